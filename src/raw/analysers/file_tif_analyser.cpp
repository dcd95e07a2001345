#include <vector>

#include "raw/analysers/image_analysers.h"
#include "raw/raw_file_reader.h"

namespace brv {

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

bool FileTIFAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    const uint64_t max = MaxFileSize();
    RawFileReader r(device, file->startSector);
    ByteSpan head = r.GetAt(0);
    if (head.size() < 8)
        return false;
    TiffReader t(r, head[0] == 'M');
    auto ifd = t.u32(4);
    if (!ifd || *ifd > max)
        return false;
    auto entries = t.u16(*ifd);
    if (!entries || *entries > kMaxEntries)
        return false;
    std::vector<uint32_t> offsets, counts;
    for (uint32_t i = 0; i < *entries; ++i) {
        const uint64_t entry = uint64_t{*ifd} + 2 + uint64_t{i} * 12;
        auto tag = t.u16(entry);
        auto type = t.u16(entry + 2);
        auto count = t.u32(entry + 4);
        auto value = t.u32(entry + 8);
        if (!tag || !type || !count || !value) {
            file->SetLength(0);
            return false;
        }
        if (*tag == kTagStripOffsets || *tag == kTagStripByteCounts) {
            auto& list = *tag == kTagStripOffsets ? offsets : counts;
            if (!readStripList(t, entry, *type, *count, max, list)) {
                file->SetLength(0);
                return false;
            }
        }
    }
    uint32_t end = 0, sum = 0;
    const size_t n = std::min(offsets.size(), counts.size());
    for (size_t i = 0; i < n; ++i)
        end = std::max<uint32_t>(end, offsets[i] + counts[i]);
    for (uint32_t c : counts)
        sum += c;
    file->SetLength(std::max(end, sum));
    return true;
}

} // namespace brv
