// JPEG: decoded with libjpeg-turbo to the last scan line. libjpeg reports corrupt entropy data
// as warnings and goes on with grey blocks, so the first such warning marks the damage, and
// the lines output before it are the part of the picture that decodes.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "check/check_formats.h"

namespace brv::check {

namespace {

// Above this many pixels a picture is not decoded: no camera makes one, and a forged header
// would otherwise cost minutes of grey lines.
constexpr uint64_t kMaxPixels = 400'000'000;

struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
    bool warned;
    unsigned warningLine; // output_scanline when the first warning came
    char message[JMSG_LENGTH_MAX];
};

// Warnings about metadata say nothing about the picture's data.
bool harmlessWarning(int code)
{
    return code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_BOGUS_ICC;
}

void onError(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    // The first warning, when there was one, is where the damage began.
    if (!err->warned)
        (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void onMessage(j_common_ptr cinfo, int level)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (level >= 0 || err->warned || harmlessWarning(cinfo->err->msg_code))
        return;
    err->warned = true;
    err->warningLine =
        cinfo->is_decompressor ? reinterpret_cast<j_decompress_ptr>(cinfo)->output_scanline : 0;
    (*cinfo->err->format_message)(cinfo, err->message);
}

enum class Decoded { Whole, Warned, Failed, TooLarge };

struct DecodeOutcome {
    Decoded state = Decoded::Failed;
    unsigned height = 0;
    unsigned goodLines = 0;
    bool progressive = false; // all its scans are read before the first line is output
    char message[JMSG_LENGTH_MAX] = {};
};

// Only plain C data lives in this frame: a longjmp out of libjpeg skips no destructor.
void decode(const uint8_t* data, size_t size, DecodeOutcome& out)
{
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    std::memset(&cinfo, 0, sizeof cinfo);
    std::memset(&err, 0, sizeof err);
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = onError;
    err.base.emit_message = onMessage;
    if (setjmp(err.jump)) {
        out.state = Decoded::Failed;
        out.goodLines = err.warned ? err.warningLine : cinfo.output_scanline;
        std::memcpy(out.message, err.message, sizeof out.message);
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    jpeg_create_decompress(&cinfo);
    // Bound what a forged header can make the library allocate.
    cinfo.mem->max_memory_to_use = 512L << 20;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    out.height = cinfo.image_height;
    out.progressive = cinfo.progressive_mode != 0;
    if (uint64_t{cinfo.image_width} * cinfo.image_height > kMaxPixels) {
        out.state = Decoded::TooLarge;
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    // Every coefficient is still entropy-decoded, which is where damage shows; an eighth of the
    // picture skips most of the inverse transform and colour work, which tell nothing more.
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    // Grey output skips the colour components' transform and the colour conversion; their
    // data is still entropy-decoded, as it is interleaved with the luminance.
    if (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_GRAYSCALE)
        cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    out.height = cinfo.output_height;
    const JDIMENSION rowBytes = cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components);
    JSAMPARRAY row =
        (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, rowBytes, 1);
    // Bounded by the height: every call outputs a line, or the source is spent.
    while (cinfo.output_scanline < cinfo.output_height && !err.warned) {
        if (jpeg_read_scanlines(&cinfo, row, 1) == 0)
            break;
    }
    if (!err.warned && cinfo.output_scanline == cinfo.output_height)
        jpeg_finish_decompress(&cinfo);
    out.goodLines = err.warned ? err.warningLine : cinfo.output_scanline;
    out.state = err.warned
                    ? Decoded::Warned
                    : (cinfo.output_scanline == cinfo.output_height ? Decoded::Whole : Decoded::Failed);
    if (err.warned)
        std::memcpy(out.message, err.message, sizeof out.message);
    else if (out.state == Decoded::Failed)
        std::snprintf(out.message, sizeof out.message, "the picture data ends early");
    jpeg_destroy_decompress(&cinfo);
}

} // namespace

CheckResult checkJpeg(ByteSpan data)
{
    DecodeOutcome out;
    decode(data.data(), data.size(), out);
    const std::optional<double> share =
        out.height > 0 && !out.progressive
            ? std::optional<double>(static_cast<double>(out.goodLines) / out.height)
            : std::nullopt;
    switch (out.state) {
    case Decoded::Whole:
        return intact();
    case Decoded::TooLarge:
        return {CheckVerdict::NotChecked, "the picture is too large to decode", std::nullopt};
    case Decoded::Warned:
    case Decoded::Failed:
        break;
    }
    return damaged(std::string("JPEG: ") + out.message, share);
}

} // namespace brv::check
