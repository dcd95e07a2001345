#include "raw/analyser_registry.h"

#include <algorithm>

#include "raw/analysers/document_analysers.h"
#include "raw/analysers/image_analysers.h"
#include "raw/analysers/media_analysers.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"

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

template <class T> std::unique_ptr<IRawFileAnalyser> withLeadBytes(std::initializer_list<uint8_t> bytes)
{
    auto a = std::make_unique<T>();
    a->SetLeadBytes(bytes);
    return a;
}

// The analyser standing for exactly one code, or null. The graphics analysers get the
// first bytes of their signatures here (EMF's signature lies at offset 40).
std::unique_ptr<IRawFileAnalyser> makeSingleAnalyser(int32_t code)
{
    switch (code) {
    case RawBMP:
        return withLeadBytes<FileBMPAnalyser>({'B'});
    case RawDWG:
        return withLeadBytes<FileDWGAnalyser>({'A'});
    case RawDXF:
        return withLeadBytes<FileDXFAnalyser>({' '});
    case RawEMF:
        return std::make_unique<FileEMFAnalyser>();
    case RawEPS:
        return withLeadBytes<FileEPSAnalyser>({0xC5});
    case RawFH11:
        return withLeadBytes<FileFH11Analyser>({0x1C});
    case RawGIF:
        return withLeadBytes<FileGIFAnalyser>({'G'});
    case RawJPG:
        return withLeadBytes<FileJPGAnalyser>({0xFF});
    case RawPNG:
        return withLeadBytes<FilePNGAnalyser>({0x89});
    case RawPSD:
        return withLeadBytes<FilePSDAnalyser>({'8'});
    case RawTIF:
        return withLeadBytes<FileTIFAnalyser>({'I', 'M'});
    case RawASF:
        return std::make_unique<FileASFAnalyser>();
    case RawAU:
        return std::make_unique<FileAUAnalyser>();
    case RawMID:
        return std::make_unique<FileMIDAnalyser>();
    case RawMOV:
        return std::make_unique<FileMOVAnalyser>();
    case RawMP3:
        return std::make_unique<FileMP3Analyser>();
    case RawMP4:
        return std::make_unique<FileMP4Analyser>();
    case RawSWF:
        return std::make_unique<FileSWFAnalyser>();
    case RawCAB:
        return std::make_unique<FileCABAnalyser>();
    case RawCHM:
        return std::make_unique<FileCHMAnalyser>();
    case RawDBX:
        return std::make_unique<FileDBXAnalyser>();
    case RawGZ:
        return std::make_unique<FileGZAnalyser>();
    case RawMDB:
        return std::make_unique<FileMDBAnalyser>();
    case RawONE:
        return std::make_unique<FileONEAnalyser>();
    case RawPST:
        return std::make_unique<FilePSTAnalyser>();
    case RawRAR:
        return std::make_unique<FileRARAnalyser>();
    case RawRTF:
        return std::make_unique<FileRTFAnalyser>();
    case RawTAR:
        return std::make_unique<FileTARAnalyser>();
    case RawZIP:
        return std::make_unique<FileZIPAnalyser>();
    case RawTXT:
        return std::make_unique<FileTXTAnalyser>();
    default:
        return nullptr;
    }
}

} // namespace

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
    case 1:
        made.push_back(std::make_unique<File3GPAnalyser>());
        break;
    case 3:
    case 7:
    case 10:
    case 12:
    case 13:
    case 16:
    case 54:
    case 62: // RIFF family
        made.push_back(std::make_unique<FileRIFFAnalyser>());
        break;
    case 4:
    case 45: // PDF, AI
        made.push_back(std::make_unique<FilePDFAnalyser>());
        break;
    case 30: // HTML, both encodings
        made.push_back(std::make_unique<FileHTMAnalyser>());
        made.push_back(std::make_unique<FileUnicodeHTMAnalyser>());
        break;
    default:
        if (isCompoundDocumentCode(typeCode)) {
            made.push_back(std::make_unique<FileOLEAnalyser>());
            if (typeCode == RawDOC)
                made.push_back(std::make_unique<FileLowDocAnalyser>());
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

void BuildAnalyserList(RawAnalyserList& list, const SearchSettings& settings)
{
    list.clear();
    for (int32_t code : settings.enabledTypes)
        CreateAnalyserForType(code, list);
    // Text is what is left when no format claims a sector: its analyser is asked last.
    std::stable_partition(list.begin(), list.end(),
                          [](const auto& a) { return !a || a->analyserType != RawTXT; });
    for (auto& a : list)
        a->SetMaxFileSize(settings.maxRawFileSize);
}

} // namespace brv
