// MP3: the length from the Xing/Info or VBRI header of the first frame, or from the bit rate
// of a constant-rate file.
#include <algorithm>

#include "fileinfo/info_formats.h"

namespace brv::info {

namespace {

constexpr size_t kId3Header = 10;
// How far past the tags a first frame is looked for.
constexpr size_t kSyncSearch = 4096;

struct FrameHeader {
    unsigned version = 0; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    unsigned layer = 0;   // 1, 2 or 3
    uint32_t bitrate = 0; // bits per second
    uint32_t sampleRate = 0;
    bool mono = false;
    uint32_t samplesPerFrame = 0;
};

std::optional<FrameHeader> parseHeader(uint32_t h)
{
    if ((h & 0xFFE00000u) != 0xFFE00000u)
        return std::nullopt;
    FrameHeader f;
    f.version = (h >> 19) & 3;
    const unsigned layerBits = (h >> 17) & 3;
    const unsigned bitrateIndex = (h >> 12) & 15;
    const unsigned rateIndex = (h >> 10) & 3;
    if (f.version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return std::nullopt;
    f.layer = 4 - layerBits;
    static constexpr uint16_t kRates[3] = {44100, 48000, 32000};
    f.sampleRate = kRates[rateIndex] >> (f.version == 3 ? 0 : f.version == 2 ? 1 : 2);
    static constexpr uint16_t kBitrates[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // MPEG-1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // MPEG-1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // MPEG-1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // MPEG-2 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // MPEG-2 layers II, III
    };
    const unsigned row = f.version == 3 ? f.layer - 1 : (f.layer == 1 ? 3 : 4);
    f.bitrate = uint32_t{kBitrates[row][bitrateIndex]} * 1000;
    f.mono = ((h >> 6) & 3) == 3;
    f.samplesPerFrame = f.layer == 1 ? 384 : (f.layer == 3 && f.version != 3) ? 576 : 1152;
    return f;
}

} // namespace

bool readMp3(IByteSource& src, FileInfo& info)
{
    uint64_t start = 0;
    const std::vector<uint8_t> id3 = readBytes(src, 0, kId3Header);
    if (id3.empty())
        return false;
    if (bytesEqual(id3, 0, "ID3", 3)) {
        // The tag's size is four 7-bit bytes; a footer adds ten more.
        uint32_t size = 0;
        for (size_t i = 6; i < 10; ++i)
            size = (size << 7) | (id3[i] & 0x7F);
        start = kId3Header + size + ((id3[5] & 0x10) ? kId3Header : 0);
    } else if (!parseHeader(readBEOr<uint32_t>(id3, 0))) {
        return false;
    }
    const std::vector<uint8_t> area = readBytes(
        src, start,
        static_cast<size_t>(std::min<uint64_t>(kSyncSearch, src.Size() - std::min(start, src.Size()))));
    std::optional<FrameHeader> frame;
    size_t at = 0;
    for (; at + 4 <= area.size(); ++at)
        if (area[at] == 0xFF && (frame = parseHeader(readBEOr<uint32_t>(area, at))))
            break;
    if (!frame)
        return true;
    const uint64_t frameStart = start + at;
    // The Xing/Info header sits after the side information, VBRI 32 bytes after the header.
    const size_t sideInfo = frame->version == 3 ? (frame->mono ? 17 : 32) : (frame->mono ? 9 : 17);
    const std::vector<uint8_t> first = readBytes(
        src, frameStart, static_cast<size_t>(std::min<uint64_t>(4 + 32 + 32, src.Size() - frameStart)));
    std::optional<uint32_t> frames;
    const size_t xing = 4 + sideInfo;
    if (frame->layer == 3 && (bytesEqual(first, xing, "Xing", 4) || bytesEqual(first, xing, "Info", 4))) {
        if (readBEOr<uint32_t>(first, xing + 4) & 1)
            frames = readBE<uint32_t>(first, xing + 8);
    } else if (frame->layer == 3 && bytesEqual(first, 36, "VBRI", 4)) {
        frames = readBE<uint32_t>(first, 36 + 14);
    }
    if (frames && *frames > 0 && frame->sampleRate > 0) {
        info.durationSeconds = static_cast<double>(*frames) * frame->samplesPerFrame / frame->sampleRate;
        return true;
    }
    // No frame count: a constant bit rate over the audio bytes, less an ID3v1 tag at the end.
    uint64_t audio = src.Size() - frameStart;
    if (audio >= 128) {
        const std::vector<uint8_t> tail = readBytes(src, src.Size() - 128, 3);
        if (bytesEqual(tail, 0, "TAG", 3))
            audio -= 128;
    }
    if (frame->bitrate > 0)
        info.durationSeconds = static_cast<double>(audio) * 8.0 / frame->bitrate;
    return true;
}

} // namespace brv::info
