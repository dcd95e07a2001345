#include "partial_jpeg.h"

#include <QFile>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace brv::gui {

namespace {

// Larger than any camera's picture: a forged header must not make the preview allocate more.
constexpr quint64 kMaxPixels = 100'000'000;

struct ErrorJump {
    jpeg_error_mgr base;
    jmp_buf jump;
};

void onError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}

// Warnings are the damage being stepped over: nothing to say to anyone here.
void onMessage(j_common_ptr, int) {}

// Only plain data and the QImage (made before the jump point can be reached again) live in
// this frame; after a longjmp the lines written so far are kept.
int decode(const uchar* data, size_t size, QImage& image)
{
    jpeg_decompress_struct cinfo;
    ErrorJump err;
    std::memset(&cinfo, 0, sizeof cinfo);
    std::memset(&err, 0, sizeof err);
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = onError;
    err.base.emit_message = onMessage;
    volatile int lines = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return lines;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = 512L << 20;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    if (quint64{cinfo.image_width} * cinfo.image_height > kMaxPixels) {
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    cinfo.out_color_space = JCS_EXT_RGBX;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_components != 4) {
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    image = QImage(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height),
                   QImage::Format_RGBX8888);
    if (image.isNull()) {
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    image.fill(Qt::gray);
    // Bounded by the height: every call outputs a line, or the data is spent.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = image.scanLine(static_cast<int>(cinfo.output_scanline));
        if (jpeg_read_scanlines(&cinfo, &row, 1) == 0)
            break;
        lines = static_cast<int>(cinfo.output_scanline);
    }
    jpeg_destroy_decompress(&cinfo);
    return lines;
}

} // namespace

QImage decodeJpegAsFarAsItGoes(const QString& path, int* linesDecoded)
{
    if (linesDecoded)
        *linesDecoded = 0;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Not a JPEG at all: not worth reading in.
    if (file.peek(3) != QByteArray("\xff\xd8\xff", 3))
        return {};
    const QByteArray bytes = file.readAll();
    QImage image;
    const int lines =
        decode(reinterpret_cast<const uchar*>(bytes.constData()), static_cast<size_t>(bytes.size()), image);
    if (linesDecoded)
        *linesDecoded = lines;
    return lines > 0 ? image : QImage();
}

} // namespace brv::gui
