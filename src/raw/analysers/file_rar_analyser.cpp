#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

#include <algorithm>

namespace brv {

namespace {

class FileRARAnalyser final : public IRawFileAnalyser {
  public:
    FileRARAnalyser() : IRawFileAnalyser(RawRAR) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

const uint8_t kSignature[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
const uint8_t kEndOfArchive[7] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};
constexpr size_t kBlockHeader = 7;
constexpr size_t kFirstBlockBytes = 505;
constexpr size_t kNextBlockBytes = 32;

// The size of the block at the start of s, judged from at most `available` bytes; 0 when
// the block is not valid.
uint64_t blockSize(ByteSpan s, size_t available)
{
    s = s.first(std::min(s.size(), available));
    if (s.size() < kBlockHeader)
        return 0;
    const uint16_t headerSize = le16(s, 5);
    if (headerSize <= 6)
        return 0;
    switch (s[2]) {
    case 0x73: // archive header
        return headerSize >= 10 ? headerSize : 0;
    case 0x74: { // file
        const auto packed = readLE<uint32_t>(s, 7);
        const auto unpacked = readLE<uint32_t>(s, 11);
        if (!packed || !unpacked || !inBounds(s, 15, 1) || *unpacked < *packed || s[15] >= 5)
            return 0;
        return uint64_t{headerSize} + *packed;
    }
    case 0x75: // comment
        return inBounds(s, 7, 2) ? uint64_t{headerSize} + le16(s, 7) : 0;
    case 0x76: // authenticity
        return headerSize;
    case 0x77: // sub-block
        return inBounds(s, 13, 1) && s[13] == 0 ? uint64_t{headerSize} + le32(s, 7) : 0;
    case 0x78:
    case 0x7A:
    case 0x7B: // recovery record, new sub-block, end of archive
        return headerSize >= 10 && inBounds(s, 7, 4) ? uint64_t{headerSize} + le32(s, 7) : 0;
    default:
        return 0;
    }
}

} // namespace

bool FileRARAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, kSignature, sizeof kSignature))
        return false;
    file->SetFileType(RawRAR);
    return true;
}

// RAR 4 block walk: every block header gives its own size and that of the data behind it.
bool FileRARAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    uint64_t pos = kBlockHeader;
    const uint64_t first = blockSize(r.GetAt(pos), kFirstBlockBytes);
    if (first == 0)
        return false;
    pos += first;
    // Every block is at least 7 bytes long; the walk ends beyond max.
    for (;;) {
        ByteSpan s = r.GetAt(pos);
        if (s.empty())
            return false;
        const uint64_t size = blockSize(s, kNextBlockBytes);
        if (size == 0)
            break;
        pos += size;
        if (pos > max)
            break;
    }
    if (r.Matches(pos, kEndOfArchive, sizeof kEndOfArchive))
        pos += sizeof kEndOfArchive;
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawRAR, 165, u"RAR compression file(.rar)", u"RAR", RawTypeGroup::Archives, 3},
};
} // namespace

extern const FormatDescriptor kFormat_rar = {
    .analyser = "FileRARAnalyser",
    .analyserType = RawRAR,
    .family = RawTypeGroup::Archives,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'R'}),
    .make = MakeAnalyserOf<FileRARAnalyser>,
};

} // namespace brv
