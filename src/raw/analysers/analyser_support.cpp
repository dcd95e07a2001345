#include "raw/analysers/analyser_support.h"
#include "raw/raw_search_controller.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "raw/raw_file_reader.h"

namespace brv {

namespace {

// The walk follows at most this many boxes after the first.
constexpr uint32_t kMaxHops = 499;
// A box header is a 32-bit size and a 4-byte type.
constexpr uint32_t kBoxHeader = 8;

// Asks for the sector holding the box header at byte `at` of the file, and the sector
// after it when the header crosses the sector end.
void feelBoxAt(RawFileRecord* file, uint64_t at, uint32_t hop, CRAWSearchController* controller)
{
    const uint32_t inSector = static_cast<uint32_t>(at % kSectorSize);
    const uint32_t count = kSectorSize - inSector < kBoxHeader ? 2 : 1;
    controller->AddSectorFeeler(file->startSector + at / kSectorSize, count, file, ForwardSectorFeeler, hop);
}

bool isWalkedBox(ByteSpan d, size_t at)
{
    static const char* const kTypes[] = {"mdat", "moov", "free", "moof", "mfra"};
    for (const char* t : kTypes) {
        if (bytesEqual(d, at, t, 4))
            return true;
    }
    return false;
}

} // namespace

bool bytesEqualNoCase(ByteSpan buf, size_t off, const char* text, size_t len)
{
    if (!inBounds(buf, off, len))
        return false;
    for (size_t i = 0; i < len; ++i) {
        uint8_t a = buf[off + i];
        uint8_t b = static_cast<uint8_t>(text[i]);
        if (a >= 'a' && a <= 'z')
            a = static_cast<uint8_t>(a - 32);
        if (b >= 'a' && b <= 'z')
            b = static_cast<uint8_t>(b - 32);
        if (a != b)
            return false;
    }
    return true;
}

bool FileFooterAnalyser::StartTracking(RawFileRecord* file, ByteSpan, CRAWSearchController* controller)
{
    if (!controller)
        return false;
    // The distance is the low 32 bits of the size limit, as a signed number.
    const auto maxDistance = static_cast<int32_t>(static_cast<uint32_t>(MaxFileSize()));
    controller->StartFooterSearch(m_footer, m_footerLength, maxDistance, file->startSector, file, nullptr);
    return true;
}

void FileFooterAnalyser::OnFooterSearchEnd(RawFileRecord* file, uint64_t byteOffset, int reason)
{
    const uint64_t start = file->startSector * kSectorSize;
    if (byteOffset < start)
        return;
    file->SetLength(byteOffset - start + (reason == FooterFound ? m_footerLength : 0));
}

bool FileBoxWalkAnalyser::StartTracking(RawFileRecord* file, ByteSpan d, CRAWSearchController* controller)
{
    const auto size = readBE<uint32_t>(d, 0);
    if (!size || *size == 0 || *size == 0xFFFFFFFFu)
        return false;
    if (controller && *size <= MaxFileSize())
        feelBoxAt(file, *size, 1, controller);
    file->SetLength(*size);
    return true;
}

void FileBoxWalkAnalyser::OnSectorFeeler(RawFileRecord* file, ByteSpan data, uint64_t, uint32_t, uint32_t hop,
                                         CRAWSearchController* controller)
{
    const uint64_t length = file->length;
    if (hop > kMaxHops || length > MaxFileSize())
        return;
    const size_t at = static_cast<size_t>(length % kSectorSize);
    const auto size = readBE<uint32_t>(data, at);
    if (!size || *size == 0 || *size == 0xFFFFFFFFu || !isWalkedBox(data, at + 4))
        return;
    file->SetLength(length + *size);
    if (controller)
        feelBoxAt(file, file->length, hop + 1, controller);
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
std::optional<uint64_t> MeasureTiffEnd(RawFileReader& r, uint64_t max)
{
    ByteSpan head = r.GetAt(0);
    if (head.size() < 8)
        return std::nullopt;
    TiffReader t(r, head[0] == 'M');
    auto first = t.u32(4);
    if (!first || *first < 8 || *first > max)
        return std::nullopt;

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
                return std::nullopt;
            continue;
        }
        const uint64_t tableEnd = ifd + 2 + uint64_t{*entries} * 12;
        auto next = t.u32(tableEnd);
        if (!next) {
            if (!mainRead)
                return std::nullopt;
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
                return std::nullopt;
            const uint64_t bytes = uint64_t{typeSize(*type)} * *count;
            if (bytes > 4 && uint64_t{*value} + bytes <= max)
                end = std::max(end, uint64_t{*value} + bytes);
            const bool pieces = *tag == kTagStripOffsets || *tag == kTagTileOffsets;
            const bool sizes = *tag == kTagStripByteCounts || *tag == kTagTileByteCounts;
            if (pieces || sizes) {
                if (!readStripList(t, entry, *type, *count, max, pieces ? offsets : counts))
                    return std::nullopt;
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
    return std::min(end, max);
}

} // namespace brv
