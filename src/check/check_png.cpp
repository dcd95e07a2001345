// PNG: every chunk's CRC, then the picture data (the IDAT chunks as one zlib stream) inflated
// to its end. For a plain (not interlaced) picture the inflated size is known, so the share of
// rows that inflate before the damage can be told.
#include <zlib.h>

#include <array>
#include <cstring>
#include <vector>

#include "check/check_formats.h"

namespace brv::check {

namespace {

constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Chunk layout: length (4, big-endian), type (4), data, CRC (4) over type and data.
constexpr size_t kChunkHead = 8;
constexpr size_t kChunkCrc = 4;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;

struct Header {
    uint32_t width = 0, height = 0;
    uint8_t bitDepth = 0, colourType = 0, interlace = 0;
};

// Bytes per row of a plain picture (with the filter byte), 0 when the header makes no sense.
uint64_t rowBytes(const Header& h)
{
    unsigned channels = 0;
    switch (h.colourType) {
    case 0:
        channels = 1;
        break;
    case 2:
        channels = 3;
        break;
    case 3:
        channels = 1;
        break;
    case 4:
        channels = 2;
        break;
    case 6:
        channels = 4;
        break;
    default:
        return 0;
    }
    const uint64_t bits = uint64_t{h.width} * channels * h.bitDepth;
    return bits == 0 ? 0 : (bits + 7) / 8 + 1;
}

bool isType(ByteSpan data, size_t at, const char* type)
{
    return std::memcmp(data.data() + at + 4, type, 4) == 0;
}

} // namespace

CheckResult checkPng(ByteSpan data)
{
    if (data.size() < kSignature.size() ||
        std::memcmp(data.data(), kSignature.data(), kSignature.size()) != 0)
        return damaged("PNG: no PNG signature");
    Header header;
    bool haveHeader = false, ended = false;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return {CheckVerdict::NotChecked, "PNG: out of memory", std::nullopt};
    std::vector<uint8_t> sink(64 * 1024);
    uint64_t inflated = 0;
    bool streamEnded = false;
    std::string zlibError;
    // Rows inflated before the damage, for a plain picture: the part that decodes.
    const auto shareNow = [&]() -> std::optional<double> {
        const uint64_t row = haveHeader && header.interlace == 0 ? rowBytes(header) : 0;
        if (row == 0 || header.height == 0)
            return std::nullopt;
        return std::min(1.0, static_cast<double>(inflated / row) / header.height);
    };
    size_t pos = kSignature.size();
    // Every pass moves past one whole chunk, so the walk ends within the file.
    while (!ended) {
        if (!inBounds(data, pos, kChunkHead)) {
            inflateEnd(&zs);
            return damaged("PNG: the file ends before its IEND chunk", shareNow());
        }
        const uint32_t length = readBE<uint32_t>(data, pos).value_or(0);
        if (length > kMaxChunkLength || !inBounds(data, pos + kChunkHead, uint64_t{length} + kChunkCrc)) {
            inflateEnd(&zs);
            return damaged(length > kMaxChunkLength ? "PNG: a chunk length is impossible"
                                                    : "PNG: the file ends inside a chunk",
                           shareNow());
        }
        const uint32_t stored = readBE<uint32_t>(data, pos + kChunkHead + length).value_or(0);
        const uint32_t crc = static_cast<uint32_t>(crc32(0L, data.data() + pos + 4, length + 4));
        if (crc != stored) {
            inflateEnd(&zs);
            std::string type(reinterpret_cast<const char*>(data.data() + pos + 4), 4);
            for (char& c : type)
                if (c < 0x20 || c > 0x7E)
                    c = '?';
            return damaged("PNG: the CRC of a " + type + " chunk does not match", shareNow());
        }
        const uint8_t* body = data.data() + pos + kChunkHead;
        if (!haveHeader) {
            if (!isType(data, pos, "IHDR") || length < 13) {
                inflateEnd(&zs);
                return damaged("PNG: the first chunk is not IHDR");
            }
            ByteSpan ihdr(body, length);
            header.width = readBE<uint32_t>(ihdr, 0).value_or(0);
            header.height = readBE<uint32_t>(ihdr, 4).value_or(0);
            header.bitDepth = ihdr[8];
            header.colourType = ihdr[9];
            header.interlace = ihdr[12];
            haveHeader = true;
        } else if (isType(data, pos, "IDAT") && !streamEnded && zlibError.empty()) {
            zs.next_in = const_cast<Bytef*>(body);
            zs.avail_in = length;
            // Each turn either consumes input or fills the sink; inflate stops at the stream end.
            while (zs.avail_in > 0) {
                zs.next_out = sink.data();
                zs.avail_out = static_cast<uInt>(sink.size());
                const int rc = inflate(&zs, Z_NO_FLUSH);
                inflated += sink.size() - zs.avail_out;
                if (rc == Z_STREAM_END) {
                    streamEnded = true;
                    break;
                }
                if (rc != Z_OK && rc != Z_BUF_ERROR) {
                    zlibError = zs.msg ? zs.msg : "bad data";
                    break;
                }
                if (rc == Z_BUF_ERROR && zs.avail_out != 0)
                    break;
            }
        } else if (isType(data, pos, "IEND")) {
            ended = true;
        }
        pos += kChunkHead + length + kChunkCrc;
    }
    inflateEnd(&zs);
    const uint64_t row = rowBytes(header);
    const bool plain = header.interlace == 0 && row != 0 && header.height != 0;
    const uint64_t expected = plain ? row * header.height : 0;
    const std::optional<double> share = shareNow();
    if (!zlibError.empty())
        return damaged("PNG: the picture data does not inflate (" + zlibError + ")", share);
    if (!streamEnded)
        return damaged("PNG: the picture data ends early", share);
    if (plain && inflated != expected)
        return damaged("PNG: the picture data has the wrong size", share);
    return intact();
}

} // namespace brv::check
