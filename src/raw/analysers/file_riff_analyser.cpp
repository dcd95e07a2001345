#include "raw/analysers/image_analysers.h"
#include "raw/analysers/media_analysers.h"

namespace brv {

namespace {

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

} // namespace brv
