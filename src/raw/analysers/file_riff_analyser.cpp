#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

// Type codes of RIFF forms that cannot be selected and are never listed.
enum : int32_t { RawRIFFAnimatedCursor = 3, RawRIFFCorelArchive = 12, RawRIFFCorelSymbols = 16 };

class FileRIFFAnalyser final : public IRawFileAnalyser {
  public:
    FileRIFFAnalyser() : IRawFileAnalyser(RawRIFF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

struct RiffForm {
    const char* form;
    const char* chunk; // first chunk; null: any
    const char* altChunk;
    int32_t type;
};

// Tested in order; form and chunk compared ignoring case.
const RiffForm kForms[] = {
    {"WAVE", "fmt ", nullptr, RawWAV},
    {"AVI ", "LIST", nullptr, RawAVI},
    {"ACON", "LIST", "anih", RawRIFFAnimatedCursor},
};

const RiffForm kCorelForms[] = {
    {"CARC", "vrsn", nullptr, RawRIFFCorelArchive},
    {"CSL2", "vrsn", nullptr, RawRIFFCorelSymbols},
};

const char* const kCdrForms[] = {"CDR7", "CDR8", "cdr8", "CDR9", "CDRA", "CDRB", "CDRC"};

bool matches(ByteSpan d, const RiffForm& f)
{
    if (!bytesEqualNoCase(d, 8, f.form, 4))
        return false;
    return bytesEqualNoCase(d, 12, f.chunk, 4) || (f.altChunk && bytesEqualNoCase(d, 12, f.altChunk, 4));
}

int32_t formType(ByteSpan d)
{
    for (const auto& f : kForms) {
        if (matches(d, f))
            return f.type;
    }
    if (bytesEqual(d, 8, "CMX1", 4) && bytesEqual(d, 20, "{Corel Binary Meta File}", 24))
        return RawCMX;
    for (const auto& f : kCorelForms) {
        if (matches(d, f))
            return f.type;
    }
    if (bytesEqualNoCase(d, 12, "vrsn", 4)) {
        for (const char* form : kCdrForms) {
            if (bytesEqualNoCase(d, 8, form, 4))
                return RawCDR;
        }
    }
    return RawRIFF;
}

} // namespace

bool FileRIFFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "RIFF", 4))
        return false;
    file->SetFileType(formType(d));
    file->SetLength(uint64_t{le32(d, 4)} + 8);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawAVI, 113, u"Audio Video Interleave file(.avi)", u"AVI", RawTypeGroup::Multimedia, 4},
    {RawWAV, 119, u"WAVE Multimedia file(.wav)", u"WAV", RawTypeGroup::Multimedia, 10},
    {RawCDR, 125, u"COREL Draw file(.cdr)", u"CDR", RawTypeGroup::Graphics, 4},
    {RawCMX, 127, u"Corel Draw Vector Image file(.cmx)", u"CMX", RawTypeGroup::Graphics, 5},
};
const int32_t kMadeFor[] = {RawRIFFAnimatedCursor, RawAVI,  RawCDR, RawRIFFCorelArchive, RawCMX,
                            RawRIFFCorelSymbols,   RawRIFF, RawWAV};
// Only the generic code counts as found already, so each RIFF type selected adds an
// analyser of its own; the first in the list claims every RIFF header.
const int32_t kCovers[] = {RawRIFF};
} // namespace

extern const FormatDescriptor kFormat_riff = {
    .analyser = "FileRIFFAnalyser",
    .analyserType = RawRIFF,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .madeFor = kMadeFor,
    .covers = kCovers,
    .leadBytes = LeadByteSet::Of({'R'}),
    .make = MakeAnalyserOf<FileRIFFAnalyser>,
};

} // namespace brv
