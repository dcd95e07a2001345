#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

#include <algorithm>
#include <cstring>

namespace brv {

namespace {

class FilePDFAnalyser final : public IRawFileAnalyser {
  public:
    FilePDFAnalyser() : IRawFileAnalyser(RawPDF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FilePDFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "%PDF-", 5))
        return false;
    file->SetFileType(RawPDF);
    return true;
}

namespace {

// True when the bytes at the start of s open an incremental update: an object
// ("12 0 obj") or a cross-reference section ("xref").
bool opensUpdate(ByteSpan s)
{
    if (bytesEqual(s, 0, "xref", 4))
        return true;
    size_t i = 0;
    for (int part = 0; part < 2; ++part) {
        const size_t digits = i;
        while (i < s.size() && i < 24 && s[i] >= '0' && s[i] <= '9')
            ++i;
        if (i == digits || i >= s.size() || s[i] != ' ')
            return false;
        ++i;
    }
    return bytesEqual(s, i, "obj", 3);
}

} // namespace

// Walks to the last "%%EOF" of the document: one followed by an incremental update
// continues the file. Where the data end or the size limit is reached, the last "%%EOF"
// seen ends the file.
bool FilePDFAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    uint64_t lastEnd = 0;
    uint64_t pos = 4;
    while (pos <= max) {
        ByteSpan s = r.GetAt(pos);
        if (s.empty())
            break;
        // Only a '%' can start a marker: skip to the next one within what was read.
        const size_t span = static_cast<size_t>(std::min<uint64_t>(s.size(), max - pos + 1));
        const void* hit = std::memchr(s.data(), '%', span);
        if (!hit) {
            pos += span;
            continue;
        }
        pos += static_cast<size_t>(static_cast<const uint8_t*>(hit) - s.data());
        s = r.GetAt(pos);
        if (bytesEqual(s, 0, "%!PS-Adobe", 10))
            file->SetFileType(RawAI);
        if (bytesEqual(s, 0, "%%EOF", 5)) {
            // The marker's line end belongs to the file: "\r\n", "\n" or "\r".
            size_t eol = 0;
            if (inBounds(s, 5, 1) && s[5] == '\r')
                eol = inBounds(s, 6, 1) && s[6] == '\n' ? 2 : 1;
            else if (inBounds(s, 5, 1) && s[5] == '\n')
                eol = 1;
            pos += 5 + eol;
            lastEnd = pos;
            if (!opensUpdate(r.GetAt(pos))) {
                file->SetLength(pos);
                return true;
            }
            continue;
        }
        if (bytesEqual(s, 0, "%PDF-", 5)) {
            file->SetLength(pos);
            return true;
        }
        ++pos;
    }
    if (lastEnd == 0 && pos <= max)
        return false; // the data ended before any end marker
    file->SetLength(lastEnd ? lastEnd : pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawAI, 123, u"Adobe Illustrator file(.ai)", u"AI", RawTypeGroup::Graphics, 2},
    {RawPDF, 150, u"Adobe Portable Document(.pdf)", u"PDF", RawTypeGroup::Documents, 6},
};
const int32_t kMadeFor[] = {RawAI, RawPDF};
} // namespace

extern const FormatDescriptor kFormat_pdf = {
    .analyser = "FilePDFAnalyser",
    .analyserType = RawPDF,
    .family = RawTypeGroup::Documents,
    .rows = kRows,
    .madeFor = kMadeFor,
    .leadBytes = LeadByteSet::Of({'%'}),
    .make = MakeAnalyserOf<FilePDFAnalyser>,
};

} // namespace brv
