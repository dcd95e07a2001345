// SQLite databases: the header gives the page size and, when the count is current, the
// number of pages; the file is exactly those pages.
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawSQLITE = 99;

// The page size, or 0 when it is no power of two from 512 to 65536.
uint32_t pageSize(ByteSpan d)
{
    const uint32_t v = readBEOr<uint16_t>(d, 16);
    const uint32_t size = v == 1 ? 65536 : v;
    return size >= 512 && (size & (size - 1)) == 0 ? size : 0;
}

class FileSQLITEAnalyser final : public IRawFileAnalyser {
  public:
    FileSQLITEAnalyser() : IRawFileAnalyser(RawSQLITE) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    // Asked only when the header gave no length: nothing else measures the file.
    bool MeasureFile(RawFileRecord*, IStorageDev*) override { return false; }
};

} // namespace

bool FileSQLITEAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "SQLite format 3\0", 16) || !inBounds(d, 0, 100))
        return false;
    const uint32_t size = pageSize(d);
    // The fixed payload fractions, and a page count written by the same change as the
    // header's change counter (older writers leave it stale: then the end is unknown).
    if (size == 0 || d[21] != 64 || d[22] != 32 || d[23] != 32)
        return false;
    file->SetFileType(RawSQLITE);
    const uint64_t pages = readBEOr<uint32_t>(d, 28);
    const uint64_t length = pages * size;
    if (pages != 0 && readBEOr<uint32_t>(d, 24) == readBEOr<uint32_t>(d, 92) && length <= MaxFileSize())
        file->SetLength(length);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawSQLITE, 210, u"SQLite database(.sqlite)", u"SQLITE", RawTypeGroup::Databases, 3},
};
} // namespace

extern const FormatDescriptor kFormat_sqlite = {
    .analyser = "FileSQLITEAnalyser",
    .analyserType = RawSQLITE,
    .family = RawTypeGroup::Databases,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'S'}),
    .make = MakeAnalyserOf<FileSQLITEAnalyser>,
};

} // namespace brv
