// MP4, MOV, 3GP and the files built the same way (Canon CR3, HEIF): the top-level boxes tile
// the file, the movie box's boxes tile it, and every sample that the chunk offsets, the
// sample-to-chunk table and the sample sizes place lies inside a media data box. Samples of
// H.264 and H.265 video are length-prefixed units that must tile each sample exactly:
// that is where another file's bytes in the media data show.
#include <vector>

#include "check/check_formats.h"

namespace brv::check {

namespace {

constexpr size_t kBoxHeader = 8;
// A visual sample entry's fields before its child boxes (ISO 14496-12 VisualSampleEntry).
constexpr size_t kVisualEntryFields = 86;

struct Box {
    uint64_t at = 0;     // where its header starts, from the start of the file
    uint64_t body = 0;   // where its contents start
    uint64_t end = 0;    // one past its last byte
    std::string_view type;
};

bool printable(ByteSpan d, uint64_t at)
{
    for (size_t i = 0; i < 4; ++i) {
        const uint8_t c = d[static_cast<size_t>(at) + i];
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

// The box at `at`, which must end by `limit`; nothing when it does not.
std::optional<Box> boxAt(ByteSpan d, uint64_t at, uint64_t limit)
{
    if (at + kBoxHeader > limit)
        return std::nullopt;
    const uint32_t size = readBE<uint32_t>(d, static_cast<size_t>(at)).value_or(0);
    Box b;
    b.at = at;
    b.body = at + kBoxHeader;
    if (!printable(d, at + 4))
        return std::nullopt;
    b.type = std::string_view(reinterpret_cast<const char*>(d.data() + at + 4), 4);
    if (size == 1) {
        const auto large = readBE<uint64_t>(d, static_cast<size_t>(at + kBoxHeader));
        if (!large || *large < 16 || at + 16 > limit)
            return std::nullopt;
        b.body = at + 16;
        b.end = *large > limit - at ? limit + 1 : at + *large;
    } else if (size == 0) {
        b.end = limit; // to the end of what holds it
    } else {
        b.end = size < kBoxHeader ? limit + 1 : at + size;
    }
    if (b.end > limit)
        return std::nullopt;
    return b;
}

// The boxes inside [from, to), which must tile it.
std::optional<std::vector<Box>> children(ByteSpan d, uint64_t from, uint64_t to)
{
    std::vector<Box> kids;
    // Each pass moves past one box of at least eight bytes.
    for (uint64_t at = from; at < to;) {
        // QuickTime may close a list of boxes with a zero word.
        if (to - at == 4 && readBE<uint32_t>(d, static_cast<size_t>(at)) == 0u)
            break;
        const auto b = boxAt(d, at, to);
        if (!b)
            return std::nullopt;
        kids.push_back(*b);
        at = b->end;
    }
    return kids;
}

const Box* find(const std::vector<Box>& boxes, std::string_view type)
{
    for (const Box& b : boxes)
        if (b.type == type)
            return &b;
    return nullptr;
}

struct Range {
    uint64_t from, to;
};

class IsoCheck {
  public:
    explicit IsoCheck(ByteSpan data) : m_d(data) {}

    CheckResult run()
    {
        const auto top = children(m_d, 0, m_d.size());
        if (!top)
            return damaged("ISO media: its boxes do not tile the file");
        for (const Box& b : *top)
            if (b.type == "mdat")
                m_media.push_back({b.body, b.end});
        const Box* moov = find(*top, "moov");
        if (!moov) {
            if (find(*top, "meta") || find(*top, "moof"))
                return intact(); // a still image or a fragmented movie: its boxes are what can be told
            return damaged("ISO media: no movie box");
        }
        const auto tracks = children(m_d, moov->body, moov->end);
        if (!tracks)
            return damaged("ISO media: the boxes of its movie box are broken");
        for (const Box& trak : *tracks)
            if (trak.type == "trak")
                if (auto bad = track(trak))
                    return damaged("ISO media: " + *bad);
        return intact();
    }

  private:
    // The boxes on the path from `box` down through container types, each tiling its parent.
    std::optional<std::vector<Box>> descend(const Box& box, std::initializer_list<std::string_view> path) const
    {
        auto level = children(m_d, box.body, box.end);
        for (std::string_view type : path) {
            if (!level)
                return std::nullopt;
            const Box* next = find(*level, type);
            if (!next)
                return std::vector<Box>{};
            level = children(m_d, next->body, next->end);
        }
        return level;
    }

    std::optional<std::string> track(const Box& trak)
    {
        const auto stbl = descend(trak, {"mdia", "minf", "stbl"});
        if (!stbl)
            return "the boxes of a track are broken";
        const Box* stco = find(*stbl, "stco");
        const Box* co64 = find(*stbl, "co64");
        const Box* stsz = find(*stbl, "stsz");
        const Box* stsc = find(*stbl, "stsc");
        if (!stco && !co64)
            return std::nullopt; // no samples in this file (fragments carry them)
        const Box* offsets = stco ? stco : co64;
        const size_t width = stco ? 4 : 8;
        const uint32_t chunks = u32(offsets->body + 4);
        if (offsets->body + 8 + uint64_t{chunks} * width > offsets->end)
            return "a chunk offset table is broken";
        const auto chunkAt = [&](uint32_t i) -> uint64_t {
            const uint64_t at = offsets->body + 8 + uint64_t{i} * width;
            return width == 4 ? u32(at) : readBE<uint64_t>(m_d, static_cast<size_t>(at)).value_or(0);
        };
        for (uint32_t i = 0; i < chunks; ++i)
            if (!inMedia(chunkAt(i), 0))
                return "a chunk lies outside the media data";
        if (!stsz || !stsc)
            return std::nullopt;
        const uint32_t fixedSize = u32(stsz->body + 4);
        const uint32_t samples = u32(stsz->body + 8);
        if (fixedSize == 0 && stsz->body + 12 + uint64_t{samples} * 4 > stsz->end)
            return "the sample size table is broken";
        const uint32_t runs = u32(stsc->body + 4);
        if (stsc->body + 8 + uint64_t{runs} * 12 > stsc->end)
            return "the sample-to-chunk table is broken";
        const unsigned unitLength = nalLengthSize(*stbl);

        // Chunk by chunk, the samples each holds, laid end to end from the chunk's offset.
        uint32_t sample = 0;
        for (uint32_t run = 0; run < runs && sample < samples; ++run) {
            const uint64_t entry = stsc->body + 8 + uint64_t{run} * 12;
            const uint32_t firstChunk = u32(entry);
            const uint32_t perChunk = u32(entry + 4);
            const uint32_t lastChunk = run + 1 < runs ? u32(entry + 12) - 1 : chunks;
            if (firstChunk == 0 || lastChunk > chunks)
                return "the sample-to-chunk table is broken";
            for (uint32_t c = firstChunk; c <= lastChunk && sample < samples; ++c) {
                uint64_t at = chunkAt(c - 1);
                for (uint32_t k = 0; k < perChunk && sample < samples; ++k, ++sample) {
                    const uint32_t size = fixedSize != 0 ? fixedSize : u32(stsz->body + 12 + uint64_t{sample} * 4);
                    if (!inMedia(at, size))
                        return "a sample lies outside the media data";
                    if (unitLength != 0 && !unitsTile(at, size, unitLength))
                        return "a video sample's data is broken at byte " + std::to_string(at);
                    at += size;
                }
            }
        }
        if (sample < samples)
            return "the sample tables place fewer samples than there are";
        return std::nullopt;
    }

    // The length of the size before each unit of an H.264 or H.265 sample; 0 for other codecs.
    unsigned nalLengthSize(const std::vector<Box>& stbl) const
    {
        const Box* stsd = find(stbl, "stsd");
        if (!stsd || u32(stsd->body + 4) == 0)
            return 0;
        const auto entry = boxAt(m_d, stsd->body + 8, stsd->end);
        if (!entry || (entry->type != "avc1" && entry->type != "avc3" && entry->type != "hvc1" && entry->type != "hev1"))
            return 0;
        const auto inner = children(m_d, entry->at + kVisualEntryFields, entry->end);
        if (!inner)
            return 0;
        const bool avc = entry->type[0] == 'a';
        const Box* config = find(*inner, avc ? "avcC" : "hvcC");
        const uint64_t field = config ? config->body + (avc ? 4 : 21) : 0;
        if (!config || field >= config->end)
            return 0;
        const unsigned n = (m_d[static_cast<size_t>(field)] & 3) + 1;
        return n == 3 ? 0 : n;
    }

    // The units of one sample follow one another to its last byte, each with a clear top bit.
    bool unitsTile(uint64_t at, uint32_t size, unsigned lengthSize) const
    {
        const uint64_t end = at + size;
        // Each pass moves past one unit of at least one byte.
        while (at < end) {
            if (at + lengthSize >= end)
                return false;
            uint64_t n = 0;
            for (unsigned i = 0; i < lengthSize; ++i)
                n = n << 8 | m_d[static_cast<size_t>(at + i)];
            at += lengthSize;
            if (n == 0 || n > end - at || (m_d[static_cast<size_t>(at)] & 0x80) != 0)
                return false;
            at += n;
        }
        return true;
    }

    bool inMedia(uint64_t at, uint64_t size) const
    {
        for (const Range& r : m_media)
            if (at >= r.from && at <= r.to && size <= r.to - at)
                return true;
        return false;
    }

    uint32_t u32(uint64_t at) const { return readBE<uint32_t>(m_d, static_cast<size_t>(at)).value_or(0); }

    ByteSpan m_d;
    std::vector<Range> m_media;
};

} // namespace

CheckResult checkIsoMedia(ByteSpan data)
{
    return IsoCheck(data).run();
}

} // namespace brv::check
