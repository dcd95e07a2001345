/*
 * Recognises ustar archives by the magic at offset 257 of the first 512-byte header. MeasureFile
 * then hops from header to header, where each entry takes one header block plus its data rounded
 * up to whole blocks. The walk stops at an empty entry, a block that is not a header, the end of
 * readable data, or once past MaxFileSize.
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FileTARAnalyser final : public IRawFileAnalyser {
  public:
    FileTARAnalyser() : IRawFileAnalyser(RawTAR) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

constexpr size_t kMagicOffset = 257;
constexpr size_t kSizeOffset = 124;
constexpr size_t kSizeDigits = 11;
constexpr uint64_t kBlock = 512;

// The entry size: 11 octal digits; other characters count as 0.
uint64_t entrySize(ByteSpan h)
{
    // For example, the digits "00000001750" give octal 1750, which is 1000 bytes.
    uint64_t size = 0;
    for (size_t i = 0; i < kSizeDigits; ++i) {
        const uint8_t c = h[kSizeOffset + i];
        const uint64_t digit = (c >= '0' && c <= '9') ? uint64_t{c} - '0' : 0;
        size = size * 8 + digit;
    }
    return size;
}

} // namespace

bool FileTARAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, kMagicOffset, "ustar", 5))
        return false;
    file->SetFileType(RawTAR);
    return true;
}

// Follows the headers; the first empty entry (a terminator block, a directory, a link)
// ends the walk.
bool FileTARAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    uint64_t pos = 0;
    ByteSpan h = subspan(r.GetAt(0), 0, kBlock);
    if (h.empty())
        return false;
    // pos grows by at least 512 per header; the walk ends beyond max.
    for (;;) {
        // A block whose first byte is above a space but lacks the magic is not a header. At the
        // start this rejects the file; later it ends the walk before that block. Blocks starting
        // with a zero byte pass this test.
        if (h[0] > 32 && !bytesEqual(h, kMagicOffset, "ustar", 5)) {
            if (pos == 0)
                return false;
            break;
        }
        // The header block is counted before its size is checked, so an empty entry still adds its
        // own 512 bytes to the length.
        pos += kBlock;
        const uint64_t size = entrySize(h);
        if (size == 0)
            break;
        // Data is rounded up to whole blocks. For example, 1000 bytes take 1024, so a header at 0
        // leads to the next header at 512 + 1024 = 1536.
        pos += (size + kBlock - 1) / kBlock * kBlock;
        if (pos > max)
            break;
        h = subspan(r.GetAt(pos), 0, kBlock);
        if (h.empty())
            break;
    }
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawTAR, 166, u"TAR archive file(.tar)", u"TAR", RawTypeGroup::Archives, 4},
};
} // namespace

extern const FormatDescriptor kFormat_tar = {
    .analyser = "FileTARAnalyser",
    .analyserType = RawTAR,
    .family = RawTypeGroup::Archives,
    .rows = kRows,
    .make = MakeAnalyserOf<FileTARAnalyser>,
};

} // namespace brv
