/*
 * Finds HTML pages by their opening tag and sizes them through the search controller.
 * StartTracking asks the controller to look for the end tag in upper or lower case. OnFooterFound
 * and OnFooterSearchEnd turn the device byte offset they are given into a length from the file's
 * start sector.
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_search_controller.h"

#include <algorithm>

namespace brv {

namespace {

class FileHTMAnalyser final : public IRawFileAnalyser {
  public:
    FileHTMAnalyser() : IRawFileAnalyser(RawHTM) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool StartTracking(RawFileRecord* file, ByteSpan sectorData, CRAWSearchController* controller) override;
    void OnFooterSearchEnd(RawFileRecord* file, uint64_t byteOffset, int reason) override;
    void OnFooterFound(RawFileRecord* file, uint64_t byteOffset, ByteSpan from) override;
    bool TracksDuringScan() const override { return true; }
};

const uint8_t kEnd[7] = {'<', '/', 'H', 'T', 'M', 'L', '>'};
const uint8_t kEndLower[7] = {'<', '/', 'h', 't', 'm', 'l', '>'};
constexpr uint64_t kMaxDistance = 1048576;
// "<HTML>" may follow a "<!" prologue anywhere in the first sector.
constexpr size_t kLastTagStart = 504;

} // namespace

bool FileHTMAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (d.empty() || d[0] != '<')
        return false;
    bool yes = bytesEqualNoCase(d, 0, "<!DOCTYPE HTML", 14) || bytesEqualNoCase(d, 0, "<HTML>", 6);
    if (!yes && bytesEqual(d, 0, "<!", 2)) {
        // Any of the first 505 offsets may hold the tag; one starting at 504 ends at offset 509.
        for (size_t at = 0; at <= kLastTagStart && !yes; ++at)
            yes = d.size() > at && d[at] == '<' && bytesEqualNoCase(d, at, "<HTML>", 6);
    }
    if (!yes)
        return false;
    file->SetFileType(RawHTM);
    return true;
}

bool FileHTMAnalyser::StartTracking(RawFileRecord* file, ByteSpan, CRAWSearchController* controller)
{
    if (!controller)
        return false;
    // Searches no farther than 1 MiB, or the size limit when that is smaller.
    const uint64_t distance = std::min<uint64_t>(kMaxDistance, MaxFileSize());
    controller->StartFooterSearch(kEnd, sizeof kEnd, static_cast<int32_t>(static_cast<uint32_t>(distance)),
                                  file->startSector, file, kEndLower);
    return true;
}

void FileHTMAnalyser::OnFooterSearchEnd(RawFileRecord* file, uint64_t byteOffset, int reason)
{
    // Offsets count from the start of the device. A file starting at byte S whose end tag lies at
    // S + 3880 gets 3880 + 7 = 3887 bytes when the tag was found, and 3880 otherwise. An offset
    // before S leaves the length alone.
    const uint64_t start = file->startSector * kSectorSize;
    if (byteOffset < start)
        return;
    file->SetLength(byteOffset - start + (reason == FooterFound ? sizeof kEnd : 0));
}

void FileHTMAnalyser::OnFooterFound(RawFileRecord* file, uint64_t byteOffset, ByteSpan from)
{
    // Editors and browsers end the last line too: "\r\n", "\n" or "\r" after the end tag
    // belongs to the page.
    size_t eol = 0;
    // A CR counts 2 when an LF follows it and 1 alone, and a lone LF counts 1. Bytes beyond the
    // span count nothing.
    if (inBounds(from, sizeof kEnd, 1) && from[sizeof kEnd] == '\r')
        eol = inBounds(from, sizeof kEnd + 1, 1) && from[sizeof kEnd + 1] == '\n' ? 2 : 1;
    else if (inBounds(from, sizeof kEnd, 1) && from[sizeof kEnd] == '\n')
        eol = 1;
    OnFooterSearchEnd(file, byteOffset, FooterFound);
    // No line end is added while the length reads zero, as when the offset lay before the file's
    // start.
    if (file->length != 0)
        file->SetLength(file->length + eol);
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawHTM, 146, u"HTML Documents file(.htm/.html)", u"HTM", RawTypeGroup::Documents, 3},
};
} // namespace

extern const FormatDescriptor kFormat_htm = {
    .analyser = "FileHTMAnalyser",
    .analyserType = RawHTM,
    .family = RawTypeGroup::Documents,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'<'}),
    .make = MakeAnalyserOf<FileHTMAnalyser>,
};

} // namespace brv
