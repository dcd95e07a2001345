/*
 * Measures Access databases found by their 20-byte header signature. MeasureFile counts 2048-byte
 * pages after the header page and stops at the first page whose first byte reads above 5 as a
 * signed byte, is unreadable, or lies past the size limits.
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FileMDBAnalyser final : public IRawFileAnalyser {
  public:
    FileMDBAnalyser() : IRawFileAnalyser(RawMDB) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

namespace {
const uint8_t kSignature[20] = {0x00, 0x01, 0x00, 0x00, 'S', 't', 'a', 'n', 'd', 'a',
                                'r',  'd',  ' ',  'J',  'e', 't', ' ', 'D', 'B', 0x00};
constexpr uint64_t kPage = 2048;
constexpr uint64_t kMaxLength = 104857599;
// Page types run from 0 to 5; anything else is not a database page.
constexpr int8_t kLastPageType = 5;
} // namespace

bool FileMDBAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, kSignature, sizeof kSignature))
        return false;
    file->SetFileType(RawMDB);
    return true;
}

bool FileMDBAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    uint64_t pos = kPage;
    // The length is the offset of the first page that failed. With pages at 2048 and 4096 passing
    // and one at 6144 failing, the file is 6144 bytes.
    for (;;) {
        // pos steps in whole pages, so the first offset above kMaxLength is 104857600, or 51200
        // pages, and that becomes the length.
        if (pos > kMaxLength || pos > max)
            break;
        const auto type = r.Byte(pos);
        if (!type || static_cast<int8_t>(*type) > kLastPageType)
            break;
        pos += kPage;
    }
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawMDB, 171, u"Access Database file(.mdb)", u"MDB", RawTypeGroup::Databases, 2},
};
} // namespace

extern const FormatDescriptor kFormat_mdb = {
    .analyser = "FileMDBAnalyser",
    .analyserType = RawMDB,
    .family = RawTypeGroup::Databases,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({0x00}),
    .make = MakeAnalyserOf<FileMDBAnalyser>,
};

} // namespace brv
