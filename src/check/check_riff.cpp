// RIFF (WAV, AVI, WebP...): the chunk sizes tile the file, and inside every LIST the chunks
// tile the list. An AVI's frames are chunks of the "movi" list, so another file's bytes among
// them break the walk; a WAV's samples are one chunk, whose bytes nothing can vouch for.
#include "check/check_formats.h"

namespace brv::check {

namespace {

constexpr size_t kChunkHeader = 8;
constexpr size_t kListHeader = 12; // "LIST", size, list type
constexpr unsigned kMaxDepth = 8;

bool fourcc(ByteSpan d, size_t at)
{
    for (size_t i = 0; i < 4; ++i) {
        const uint8_t c = d[at + i];
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

// The chunks inside [from, to) follow one another, each padded to an even size; the last
// one's pad byte may be missing.
std::optional<std::string> walk(ByteSpan d, size_t from, size_t to, unsigned depth)
{
    if (depth > kMaxDepth)
        return "its lists nest too deep";
    size_t at = from;
    // Each pass moves past one chunk of at least eight bytes.
    while (at < to) {
        if (to - at < kChunkHeader || !fourcc(d, at))
            return "a chunk is broken at byte " + std::to_string(at);
        const uint64_t size = readLE<uint32_t>(d, at + 4).value_or(0);
        const uint64_t end = at + kChunkHeader + size;
        if (end > to)
            return "a chunk runs past the end of what holds it, at byte " + std::to_string(at);
        if (bytesEqual(d, at, "LIST", 4)) {
            if (size < 4)
                return "a list is broken at byte " + std::to_string(at);
            if (auto bad = walk(d, at + kListHeader, static_cast<size_t>(end), depth + 1))
                return bad;
        }
        at = static_cast<size_t>(end + (size & 1));
    }
    return std::nullopt;
}

} // namespace

CheckResult checkRiff(ByteSpan data)
{
    if (!bytesEqual(data, 0, "RIFF", 4) || !inBounds(data, 0, kListHeader))
        return damaged("RIFF: no RIFF header");
    size_t at = 0;
    // An AVI over a gigabyte goes on in further RIFF ("AVIX") lists; each pass takes one.
    while (at < data.size() && bytesEqual(data, at, "RIFF", 4)) {
        const uint64_t size = readLE<uint32_t>(data, at + 4).value_or(0);
        if (size < 4 || at + kChunkHeader + size > data.size())
            return damaged("RIFF: the file is shorter than its header says");
        const size_t end = static_cast<size_t>(at + kChunkHeader + size);
        if (auto bad = walk(data, at + kListHeader, end, 0))
            return damaged("RIFF: " + *bad);
        at = end + (size & 1);
    }
    return intact();
}

} // namespace brv::check
