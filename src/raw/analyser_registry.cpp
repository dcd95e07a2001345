#include "raw/analyser_registry.h"

#include "raw/analysers/image_analysers.h"
#include "raw/raw_type_table.h"
#include "scan/search_settings.h"

namespace brv {

namespace {

// Codes a compound-document analyser reports (and therefore covers).
bool isCompoundDocumentCode(int32_t code)
{
    switch (code) {
    case 2:
    case 20:
    case 34:
    case 38:
    case 42:
    case 43:
    case 47:
    case 48:
    case 52:
    case 56:
    case 61:
    case 63:
    case 64:
    case 66:
        return true;
    default:
        return false;
    }
}

// The analyser standing for exactly one code, or null.
std::unique_ptr<IRawFileAnalyser> makeSingleAnalyser(int32_t code)
{
    switch (code) {
    case RawBMP:
        return std::make_unique<FileBMPAnalyser>();
    case RawDWG:
        return std::make_unique<FileDWGAnalyser>();
    case RawDXF:
        return std::make_unique<FileDXFAnalyser>();
    case RawEMF:
        return std::make_unique<FileEMFAnalyser>();
    case RawEPS:
        return std::make_unique<FileEPSAnalyser>();
    case RawFH11:
        return std::make_unique<FileFH11Analyser>();
    case RawGIF:
        return std::make_unique<FileGIFAnalyser>();
    case RawJPG:
        return std::make_unique<FileJPGAnalyser>();
    case RawPNG:
        return std::make_unique<FilePNGAnalyser>();
    case RawPSD:
        return std::make_unique<FilePSDAnalyser>();
    case RawTIF:
        return std::make_unique<FileTIFAnalyser>();
    // Multimedia (ASF, AU, MID, MOV, MP3, MP4, SWF), documents, archives, mail and
    // database analysers (CAB, CHM, DBX, GZ, MDB, ONE, PST, RAR, RTF, TAR, ZIP) are
    // created here once they exist.
    default:
        return nullptr;
    }
}

} // namespace

RawAnalyserList& GetRawAnalyserList()
{
    static RawAnalyserList list;
    return list;
}

bool IsTypeCovered(const RawAnalyserList& list, int32_t typeCode)
{
    for (const auto& a : list) {
        if (!a)
            continue;
        if (a->analyserType == RawOLE) {
            if (isCompoundDocumentCode(typeCode))
                return true;
        } else if (a->analyserType == RawPDF) {
            if (typeCode == RawAI || typeCode == RawPDF)
                return true;
        } else if (a->analyserType == typeCode) {
            return true;
        }
    }
    return false;
}

IRawFileAnalyser* CreateAnalyserForType(int32_t typeCode, RawAnalyserList& list)
{
    if (IsTypeCovered(list, typeCode))
        return nullptr;
    std::vector<std::unique_ptr<IRawFileAnalyser>> made;
    switch (typeCode) {
    case 1: // 3GP
    case 3:
    case 7:
    case 10:
    case 12:
    case 13:
    case 16:
    case 54:
    case 62: // RIFF family
    case 4:
    case 45: // PDF, AI
    case 30: // HTML, both encodings
        // Multimedia and document analysers join here once they exist.
        break;
    default:
        if (isCompoundDocumentCode(typeCode)) {
            // FileOLEAnalyser (and for DOC FileLowDocAnalyser) join here.
            break;
        }
        if (auto a = makeSingleAnalyser(typeCode))
            made.push_back(std::move(a));
        break;
    }
    if (made.empty())
        return nullptr;
    IRawFileAnalyser* first = made.front().get();
    for (auto& a : made)
        list.push_back(std::move(a));
    return first;
}

void BuildAnalyserList(RawAnalyserList& list)
{
    list.clear();
    for (int32_t code : GetSearchSettings().enabledTypes)
        CreateAnalyserForType(code, list);
}

} // namespace brv
