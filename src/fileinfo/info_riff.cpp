// RIFF files: WebP pictures, WAV sound and AVI video.
#include <algorithm>

#include "fileinfo/info_formats.h"

namespace brv::info {

namespace {

constexpr size_t kChunkHeader = 8;
// Chunks looked at on one level; a real WAV or AVI header has a handful.
constexpr size_t kMaxChunks = 256;

void setSize(FileInfo& info, uint64_t width, uint64_t height)
{
    if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX)
        return;
    info.width = static_cast<uint32_t>(width);
    info.height = static_cast<uint32_t>(height);
}

void readWebp(IByteSource& src, FileInfo& info)
{
    const std::vector<uint8_t> c = readBytes(src, 12, 18);
    if (c.empty())
        return;
    if (bytesEqual(c, 0, "VP8 ", 4)) {
        // Frame tag (3 bytes), start code 9D 01 2A, then 14-bit width and height.
        if (c[11] == 0x9D && c[12] == 0x01 && c[13] == 0x2A)
            setSize(info, le16(c, 14) & 0x3FFF, le16(c, 16) & 0x3FFF);
    } else if (bytesEqual(c, 0, "VP8L", 4)) {
        if (c[8] == 0x2F) {
            const uint32_t bits = le32(c, 9);
            setSize(info, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
        }
    } else if (bytesEqual(c, 0, "VP8X", 4)) {
        // Flags (4 bytes), then the canvas size less one, 24 bits each.
        const uint32_t w = c[12] | (c[13] << 8) | (c[14] << 16);
        const uint32_t h = c[15] | (c[16] << 8) | (uint32_t{c[17]} << 16);
        setSize(info, uint64_t{w} + 1, uint64_t{h} + 1);
    }
}

// Calls visit(id, dataOffset, dataSize) for each chunk in [begin, end), in order; stops
// when visit returns false.
template <class Visit> void walkChunks(IByteSource& src, uint64_t begin, uint64_t end, Visit visit)
{
    uint64_t pos = begin;
    for (size_t n = 0; n < kMaxChunks && pos + kChunkHeader <= end; ++n) {
        const std::vector<uint8_t> h = readBytes(src, pos, kChunkHeader);
        if (h.empty())
            return;
        const uint32_t size = le32(h, 4);
        if (!visit(std::string_view(reinterpret_cast<const char*>(h.data()), 4), pos + kChunkHeader, size))
            return;
        pos += kChunkHeader + size + (size & 1);
    }
}

void readWav(IByteSource& src, uint64_t end, FileInfo& info)
{
    std::optional<uint32_t> byteRate;
    std::optional<uint64_t> dataBytes;
    walkChunks(src, 12, end, [&](std::string_view id, uint64_t at, uint32_t size) {
        if (id == "fmt " && size >= 12) {
            const std::vector<uint8_t> fmt = readBytes(src, at, 12);
            if (!fmt.empty())
                byteRate = le32(fmt, 8);
        } else if (id == "data") {
            // A recording cut short states more than it holds.
            dataBytes = std::min<uint64_t>(size, end > at ? end - at : 0);
            return false;
        }
        return true;
    });
    if (byteRate && *byteRate > 0 && dataBytes)
        info.durationSeconds = static_cast<double>(*dataBytes) / *byteRate;
}

void readAvi(IByteSource& src, uint64_t end, FileInfo& info)
{
    // LIST "hdrl" holds "avih": microseconds per frame, ..., total frames, ..., width, height.
    walkChunks(src, 12, end, [&](std::string_view id, uint64_t at, uint32_t size) {
        if (id != "LIST")
            return true;
        const std::vector<uint8_t> type = readBytes(src, at, 4);
        if (type.empty() || !bytesEqual(type, 0, "hdrl", 4))
            return true;
        const std::vector<uint8_t> avih = readBytes(src, at + 4, kChunkHeader + 40);
        if (avih.empty() || !bytesEqual(avih, 0, "avih", 4) || size < 4 + kChunkHeader + 40)
            return false;
        const uint32_t usPerFrame = le32(avih, kChunkHeader + 0);
        const uint32_t frames = le32(avih, kChunkHeader + 16);
        if (usPerFrame > 0 && frames > 0)
            info.durationSeconds = static_cast<double>(usPerFrame) * frames / 1e6;
        setSize(info, le32(avih, kChunkHeader + 32), le32(avih, kChunkHeader + 36));
        return false;
    });
}

} // namespace

bool readRiff(IByteSource& src, FileInfo& info)
{
    const std::vector<uint8_t> head = readBytes(src, 0, 12);
    if (head.empty() || !bytesEqual(head, 0, "RIFF", 4))
        return false;
    const uint64_t end = std::min<uint64_t>(src.Size(), uint64_t{le32(head, 4)} + 8);
    if (bytesEqual(head, 8, "WEBP", 4))
        readWebp(src, info);
    else if (bytesEqual(head, 8, "WAVE", 4))
        readWav(src, end, info);
    else if (bytesEqual(head, 8, "AVI ", 4))
        readAvi(src, end, info);
    return true;
}

} // namespace brv::info
