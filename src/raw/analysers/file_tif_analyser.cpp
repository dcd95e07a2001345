#include "raw/analysers/analyser_support.h"
#include <algorithm>
#include <iterator>
#include <vector>

#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FileTIFAnalyser final : public IRawFileAnalyser {
  public:
    FileTIFAnalyser() : IRawFileAnalyser(RawTIF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FileTIFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "II*\0", 4) && !bytesEqual(d, 0, "MM\0*", 4))
        return false;
    file->SetFileType(RawTIF);
    return true;
}

namespace {

constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagStripByteCounts = 279;
constexpr uint16_t kTypeShort = 3;
constexpr uint32_t kMaxEntries = 512;

class TiffReader {
  public:
    TiffReader(RawFileReader& r, bool bigEndian) : m_r(r), m_big(bigEndian) {}
    std::optional<uint16_t> u16(uint64_t off) { return m_big ? m_r.BE16(off) : m_r.LE16(off); }
    std::optional<uint32_t> u32(uint64_t off) { return m_big ? m_r.BE32(off) : m_r.LE32(off); }

  private:
    RawFileReader& m_r;
    bool m_big;
};

// A strip list: the value itself for one entry, else `count` values at the offset. SHORT
// arrays hold 16-bit values; reading them as 32-bit ones would pair up neighbours.
bool readStripList(TiffReader& t, uint64_t entry, uint16_t fieldType, uint32_t count, uint64_t max,
                   std::vector<uint32_t>& out)
{
    const uint32_t width = fieldType == kTypeShort ? 2 : 4;
    out.clear();
    if (count == 1) {
        auto v = fieldType == kTypeShort ? std::optional<uint32_t>(t.u16(entry + 8)) : t.u32(entry + 8);
        if (!v)
            return false;
        out.push_back(*v);
        return true;
    }
    auto at = t.u32(entry + 8);
    if (!at)
        return false;
    // The list lies inside the file, which is at most max bytes long.
    if (uint64_t{*at} + uint64_t{count} * width > max)
        return false;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t off = uint64_t{*at} + uint64_t{i} * width;
        auto v = fieldType == kTypeShort ? std::optional<uint32_t>(t.u16(off)) : t.u32(off);
        if (!v)
            return false;
        out.push_back(*v);
    }
    return true;
}

} // namespace

namespace {

constexpr uint16_t kTagTileOffsets = 324;
constexpr uint16_t kTagTileByteCounts = 325;
constexpr uint16_t kTagSubIfds = 330;
constexpr uint16_t kTagExifIfd = 34665;
constexpr uint16_t kTagGpsIfd = 34853;
constexpr size_t kMaxIfds = 64;

// Bytes per value of a field type; 0 for types this reader does not know.
uint32_t typeSize(uint16_t type)
{
    static const uint8_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < std::size(sizes) ? sizes[type] : 0;
}

} // namespace

// The file ends with the last byte anything in it points at: its directories (the page
// chain, sub-images, Exif and GPS directories), their out-of-line values, and the strips
// or tiles of every page. ImageMagick writes the directory after the pixel data, so the
// data alone would cut the file short.
bool FileTIFAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    const uint64_t max = MaxFileSize();
    RawFileReader r(device, file->startSector);
    ByteSpan head = r.GetAt(0);
    if (head.size() < 8)
        return false;
    TiffReader t(r, head[0] == 'M');
    auto first = t.u32(4);
    if (!first || *first < 8 || *first > max)
        return false;

    std::vector<uint64_t> queue{*first}, seen;
    uint64_t end = 8;
    bool mainRead = false;
    std::vector<uint32_t> offsets, counts;
    while (!queue.empty() && seen.size() < kMaxIfds) {
        const uint64_t ifd = queue.back();
        queue.pop_back();
        if (ifd < 8 || ifd > max || std::find(seen.begin(), seen.end(), ifd) != seen.end())
            continue;
        seen.push_back(ifd);
        auto entries = t.u16(ifd);
        if (!entries || *entries == 0 || *entries > kMaxEntries) {
            if (!mainRead)
                return false;
            continue;
        }
        const uint64_t tableEnd = ifd + 2 + uint64_t{*entries} * 12;
        auto next = t.u32(tableEnd);
        if (!next) {
            if (!mainRead)
                return false;
            continue;
        }
        mainRead = true;
        end = std::max(end, tableEnd + 4);
        if (*next != 0)
            queue.push_back(*next);
        for (uint32_t i = 0; i < *entries; ++i) {
            const uint64_t entry = ifd + 2 + uint64_t{i} * 12;
            auto tag = t.u16(entry);
            auto type = t.u16(entry + 2);
            auto count = t.u32(entry + 4);
            auto value = t.u32(entry + 8);
            if (!tag || !type || !count || !value)
                return false;
            const uint64_t bytes = uint64_t{typeSize(*type)} * *count;
            if (bytes > 4 && uint64_t{*value} + bytes <= max)
                end = std::max(end, uint64_t{*value} + bytes);
            const bool pieces = *tag == kTagStripOffsets || *tag == kTagTileOffsets;
            const bool sizes = *tag == kTagStripByteCounts || *tag == kTagTileByteCounts;
            if (pieces || sizes) {
                if (!readStripList(t, entry, *type, *count, max, pieces ? offsets : counts))
                    return false;
                if (!offsets.empty() && offsets.size() == counts.size()) {
                    for (size_t k = 0; k < offsets.size(); ++k)
                        if (uint64_t{offsets[k]} + counts[k] <= max)
                            end = std::max(end, uint64_t{offsets[k]} + counts[k]);
                    offsets.clear();
                    counts.clear();
                }
            } else if ((*tag == kTagSubIfds || *tag == kTagExifIfd || *tag == kTagGpsIfd) &&
                       (*type == 4 || *type == 13)) {
                std::vector<uint32_t> more;
                if (readStripList(t, entry, 4, std::min<uint32_t>(*count, kMaxIfds), max, more))
                    queue.insert(queue.end(), more.begin(), more.end());
            }
        }
        offsets.clear();
        counts.clear();
    }
    file->SetLength(std::min(end, max));
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawTIF, 143, u"Tagged Image File(.tif)", u"TIF", RawTypeGroup::Graphics, 15},
};
} // namespace

extern const FormatDescriptor kFormat_tif = {
    .analyser = "FileTIFAnalyser",
    .analyserType = RawTIF,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'I', 'M'}),
    .make = MakeAnalyserOf<FileTIFAnalyser>,
};

} // namespace brv
