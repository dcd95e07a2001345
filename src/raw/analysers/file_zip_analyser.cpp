#include "raw/analysers/document_analysers.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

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
        return inBounds(s, 0, 22) ? 22 : 0;
    return 0;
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

// Follows local headers, central directory headers and the end record. Records whose
// sizes follow their data, or that carry extra fields or comments in the directory, end
// the walk early.
bool FileZIPAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    uint64_t pos = 0;
    // Every record is at least 22 bytes long; the walk ends at max.
    while (pos <= max) {
        const uint64_t size = recordSize(r.GetAt(pos));
        if (size == 0)
            break;
        pos += size;
    }
    if (pos == 0)
        return false;
    file->SetLength(pos);
    return true;
}

} // namespace brv
