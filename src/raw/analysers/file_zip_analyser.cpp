#include "raw/analysers/analyser_support.h"
#include <algorithm>
#include <cstring>
#include <optional>

#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FileZIPAnalyser final : public IRawFileAnalyser {
  public:
    FileZIPAnalyser() : IRawFileAnalyser(RawZIP) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

constexpr uint16_t kMaxMethod = 10;
constexpr uint16_t kMaxNameLength = 1040;

// The size of the record at the start of s, or 0 when it is no record the walk follows.
uint64_t recordSize(ByteSpan s)
{
    if (!bytesEqual(s, 0, "PK", 2))
        return 0;
    static const uint8_t kLocal[2] = {3, 4}, kCentral[2] = {1, 2}, kEnd[2] = {5, 6};
    if (bytesEqual(s, 2, kLocal, 2)) {
        if (!inBounds(s, 0, 30) || le16(s, 8) > kMaxMethod || le16(s, 26) > kMaxNameLength)
            return 0;
        return 30 + uint64_t{le16(s, 26)} + le16(s, 28) + le32(s, 18);
    }
    if (bytesEqual(s, 2, kCentral, 2))
        return inBounds(s, 0, 46) ? 46 + uint64_t{le16(s, 28)} : 0;
    if (bytesEqual(s, 2, kEnd, 2))
        return inBounds(s, 0, 22) ? 22 + uint64_t{le16(s, 20)} : 0;
    return 0;
}

bool isEndRecord(ByteSpan s)
{
    static const uint8_t kEnd[4] = {'P', 'K', 5, 6};
    return bytesEqual(s, 0, kEnd, 4);
}

// The archive's end record: the first "PK\5\6" at or after `from` whose central directory
// ends right where it stands, as offsets from the archive's first byte. An end record of a
// zip stored inside this one counts from the inner archive's start and does not fit.
std::optional<uint64_t> findEndRecord(RawFileReader& r, uint64_t from, uint64_t max)
{
    uint64_t pos = from;
    while (pos <= max) {
        ByteSpan s = r.GetAt(pos);
        if (s.empty())
            return std::nullopt;
        const size_t span = static_cast<size_t>(std::min<uint64_t>(s.size(), max - pos + 1));
        const void* hit = std::memchr(s.data(), 'P', span);
        if (!hit) {
            pos += span;
            continue;
        }
        pos += static_cast<size_t>(static_cast<const uint8_t*>(hit) - s.data());
        s = r.GetAt(pos);
        if (isEndRecord(s) && inBounds(s, 0, 22)) {
            const uint64_t directoryEnd = uint64_t{le32(s, 16)} + le32(s, 12);
            if (directoryEnd == pos)
                return pos + 22 + le16(s, 20);
        }
        ++pos;
    }
    return std::nullopt;
}

} // namespace

bool FileZIPAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kSignature[4] = {'P', 'K', 3, 4};
    if (!bytesEqual(d, 0, kSignature, 4))
        return false;
    file->SetFileType(RawZIP);
    return true;
}

// Follows local headers, central directory headers and the end record. Entries whose
// sizes follow their data (written by programs that stream: office documents, most
// archivers) stop that walk; the end record, which every writer puts last, then measures
// the archive.
bool FileZIPAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    uint64_t pos = 0;
    bool ended = false;
    // Every record is at least 22 bytes long; the walk ends at max.
    while (pos <= max && !ended) {
        ByteSpan s = r.GetAt(pos);
        const uint64_t size = recordSize(s);
        if (size == 0)
            break;
        ended = isEndRecord(s);
        pos += size;
    }
    if (pos == 0)
        return false;
    if (!ended)
        if (auto end = findEndRecord(r, pos, max))
            pos = *end;
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawZIP, 167, u"Zip compression file(.zip)", u"ZIP", RawTypeGroup::Archives, 5},
};
} // namespace

extern const FormatDescriptor kFormat_zip = {
    .analyser = "FileZIPAnalyser",
    .analyserType = RawZIP,
    .family = RawTypeGroup::Archives,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'P'}),
    .make = MakeAnalyserOf<FileZIPAnalyser>,
};

} // namespace brv
