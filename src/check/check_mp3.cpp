// MP3: the frame chain from the first frame to the end of the file, after an ID3v2 tag and
// before an ID3v1 tag. Every frame header tells where the next one starts, so bytes of
// another file break the chain; a Xing or LAME "Info" frame also says how long the stream
// was, which tells a file cut at a frame's edge.
#include "check/check_formats.h"
#include "raw/analysers/analyser_support.h"

namespace brv::check {

namespace {

constexpr size_t kId3v2Header = 10;
constexpr size_t kId3v1Size = 128;
// A stray byte between two frames, which some encoders leave, as the carver allows.
constexpr size_t kSlip = 1;
constexpr uint32_t kSameStream = 0xFFFE0C00; // sync, version, layer and sample rate
constexpr uint32_t kXingBytesFlag = 0x2;

std::optional<uint32_t> syncSafe(ByteSpan d, size_t off)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (!inBounds(d, off + i, 1) || (d[off + i] & 0x80))
            return std::nullopt;
        v = v << 7 | d[off + i];
    }
    return v;
}

// Where a Xing or Info header sits inside the first frame: after the side information.
size_t xingOffset(uint32_t header)
{
    const bool mpeg1 = ((header >> 19) & 3) == 3;
    const bool mono = ((header >> 6) & 3) == 3;
    return 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
}

} // namespace

CheckResult checkMp3(ByteSpan data)
{
    size_t pos = 0;
    if (bytesEqual(data, 0, "ID3", 3)) {
        const auto size = syncSafe(data, 6);
        if (!size || !inBounds(data, 0, kId3v2Header))
            return damaged("MP3: the ID3 tag is broken");
        const bool footer = data[3] == 4 && (data[5] & 0x10) != 0;
        pos = kId3v2Header + *size + (footer ? kId3v2Header : 0);
        // Padding after the tag that its size leaves out.
        while (pos < data.size() && data[pos] == 0)
            ++pos;
    }
    // An ID3v1 tag closes the file; the frames end where it starts.
    size_t end = data.size();
    if (end >= pos + kId3v1Size && bytesEqual(data, end - kId3v1Size, "TAG", 3))
        end -= kId3v1Size;
    const ByteSpan frames = data.first(end);
    const auto first = readBE<uint32_t>(frames, pos);
    if (!first || MpegAudioFrameLength(*first) == 0)
        return damaged("MP3: no audio frame where the first should be");
    const size_t start = pos;
    uint64_t count = 0;
    // Each pass moves past one frame of at least one byte.
    while (pos < end) {
        auto h = readBE<uint32_t>(frames, pos);
        uint32_t length = h && (*h & kSameStream) == (*first & kSameStream) ? MpegAudioFrameLength(*h) : 0;
        if (length == 0 && count > 0) {
            h = readBE<uint32_t>(frames, pos + kSlip);
            length = h && (*h & kSameStream) == (*first & kSameStream) ? MpegAudioFrameLength(*h) : 0;
            if (length != 0)
                pos += kSlip;
        }
        if (length == 0) {
            if (pos + kSlip >= end)
                break; // a stray last byte
            return damaged("MP3: the frame chain breaks at byte " + std::to_string(pos));
        }
        if (pos + length > end)
            return damaged("MP3: the file ends inside a frame");
        pos += length;
        ++count;
    }
    // The first frame may be a Xing or Info frame: the stream's length in bytes.
    const size_t xing = start + xingOffset(*first);
    if (bytesEqual(frames, xing, "Xing", 4) || bytesEqual(frames, xing, "Info", 4)) {
        const uint32_t flags = readBE<uint32_t>(frames, xing + 4).value_or(0);
        const size_t bytesAt = xing + 8 + ((flags & 1) ? 4 : 0);
        const auto bytes = readBE<uint32_t>(frames, bytesAt);
        if ((flags & kXingBytesFlag) && bytes && *bytes > end - start)
            return damaged("MP3: the file is shorter than its first frame says");
    }
    return intact();
}

} // namespace brv::check
