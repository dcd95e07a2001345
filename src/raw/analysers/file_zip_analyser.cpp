#include "raw/analysers/analyser_support.h"
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawDOCX = 100;
constexpr int32_t RawXLSX = 101;
constexpr int32_t RawPPTX = 102;
constexpr int32_t RawODT = 103;
constexpr int32_t RawODS = 104;
constexpr int32_t RawODP = 105;
constexpr int32_t RawEPUB = 106;
constexpr int32_t RawAPK = 107;
constexpr int32_t RawJAR = 108;

class FileZIPAnalyser final : public IRawFileAnalyser {
  public:
    FileZIPAnalyser() : IRawFileAnalyser(RawZIP) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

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
        return inBounds(s, 0, 22) ? 22 + uint64_t{le16(s, 20)} : 0;
    return 0;
}

bool isEndRecord(ByteSpan s)
{
    static const uint8_t kEnd[4] = {'P', 'K', 5, 6};
    return bytesEqual(s, 0, kEnd, 4);
}

// The archive's end record: the first "PK\5\6" at or after `from` whose central directory
// ends right where it stands, as offsets from the archive's first byte. An end record of a
// zip stored inside this one counts from the inner archive's start and does not fit.
std::optional<uint64_t> findEndRecord(RawFileReader& r, uint64_t from, uint64_t max)
{
    uint64_t pos = from;
    while (pos <= max) {
        ByteSpan s = r.GetAt(pos);
        if (s.empty())
            return std::nullopt;
        const size_t span = static_cast<size_t>(std::min<uint64_t>(s.size(), max - pos + 1));
        const void* hit = std::memchr(s.data(), 'P', span);
        if (!hit) {
            pos += span;
            continue;
        }
        pos += static_cast<size_t>(static_cast<const uint8_t*>(hit) - s.data());
        s = r.GetAt(pos);
        if (isEndRecord(s) && inBounds(s, 0, 22)) {
            const uint64_t directoryEnd = uint64_t{le32(s, 16)} + le32(s, 12);
            if (directoryEnd == pos)
                return pos;
        }
        ++pos;
    }
    return std::nullopt;
}

// Archives of a known kind are zip files with their own marks: OpenDocument and EPUB store
// their media type first as an uncompressed "mimetype" entry; Office Open XML has
// "[Content_Types].xml" and a folder for the application; Android packages and Java
// archives have their manifests.
struct Marks {
    bool contentTypes = false, word = false, xl = false, ppt = false;
    bool androidManifest = false, dex = false, javaManifest = false;
};

constexpr uint32_t kMaxEntriesLooked = 100000;

bool startsWith(ByteSpan name, const char* text)
{
    const size_t n = std::strlen(text);
    return name.size() >= n && bytesEqual(name, 0, text, n);
}

bool isName(ByteSpan name, const char* text)
{
    return name.size() == std::strlen(text) && startsWith(name, text);
}

int32_t mimetypeKind(RawFileReader& r)
{
    uint8_t head[30 + 8 + 64] = {};
    if (!r.Read(0, head, 30))
        return 0;
    const ByteSpan h(head, 30);
    const size_t nameLength = le16(h, 26), extraLength = le16(h, 28);
    const uint32_t size = le32(h, 18);
    if (le16(h, 8) != 0 || nameLength != 8 || size == 0 || size > 64 || !r.Read(30, head + 30, 8) ||
        !bytesEqual(ByteSpan(head), 30, "mimetype", 8))
        return 0;
    uint8_t type[64];
    if (!r.Read(30 + nameLength + extraLength, type, size))
        return 0;
    const std::string_view t(reinterpret_cast<const char*>(type), size);
    if (t == "application/vnd.oasis.opendocument.text")
        return RawODT;
    if (t == "application/vnd.oasis.opendocument.spreadsheet")
        return RawODS;
    if (t == "application/vnd.oasis.opendocument.presentation")
        return RawODP;
    if (t == "application/epub+zip")
        return RawEPUB;
    return 0;
}

// The kind of the archive whose end record stands at endAt; RawZIP when it has no marks.
int32_t archiveKind(RawFileReader& r, uint64_t endAt)
{
    if (const int32_t kind = mimetypeKind(r))
        return kind;
    uint8_t end[22];
    if (!r.Read(endAt, end, sizeof end))
        return RawZIP;
    const ByteSpan e(end);
    const uint64_t directory = le32(e, 16);
    const uint32_t count = std::min<uint32_t>(le16(e, 10), kMaxEntriesLooked);
    Marks m;
    uint64_t pos = directory;
    for (uint32_t i = 0; i < count && pos < endAt; ++i) {
        uint8_t entry[46];
        if (!r.Read(pos, entry, sizeof entry) || !bytesEqual(ByteSpan(entry), 0, "PK\1\2", 4))
            break;
        const ByteSpan c(entry);
        const size_t nameLength = std::min<size_t>(le16(c, 28), 64);
        uint8_t nameBytes[64];
        if (!r.Read(pos + 46, nameBytes, nameLength))
            break;
        const ByteSpan name(nameBytes, nameLength);
        m.contentTypes = m.contentTypes || isName(name, "[Content_Types].xml");
        m.word = m.word || startsWith(name, "word/");
        m.xl = m.xl || startsWith(name, "xl/");
        m.ppt = m.ppt || startsWith(name, "ppt/");
        m.androidManifest = m.androidManifest || isName(name, "AndroidManifest.xml");
        m.dex = m.dex || isName(name, "classes.dex");
        m.javaManifest = m.javaManifest || isName(name, "META-INF/MANIFEST.MF");
        pos += 46 + uint64_t{le16(c, 28)} + le16(c, 30) + le16(c, 32);
    }
    if (m.contentTypes && m.word)
        return RawDOCX;
    if (m.contentTypes && m.xl)
        return RawXLSX;
    if (m.contentTypes && m.ppt)
        return RawPPTX;
    if (m.androidManifest && m.dex)
        return RawAPK;
    if (m.javaManifest)
        return RawJAR;
    return RawZIP;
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

// Follows local headers, central directory headers and the end record. Entries whose
// sizes follow their data (written by programs that stream: office documents, most
// archivers) stop that walk; the end record, which every writer puts last, then measures
// the archive. The central directory then tells documents and packages from plain zips.
bool FileZIPAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    uint64_t pos = 0;
    std::optional<uint64_t> endAt;
    // Every record is at least 22 bytes long; the walk ends at max.
    while (pos <= max && !endAt) {
        ByteSpan s = r.GetAt(pos);
        const uint64_t size = recordSize(s);
        if (size == 0)
            break;
        if (isEndRecord(s))
            endAt = pos;
        pos += size;
    }
    if (pos == 0)
        return false;
    if (!endAt)
        if ((endAt = findEndRecord(r, pos, max)))
            if (auto end = r.GetAt(*endAt); inBounds(end, 0, 22))
                pos = *endAt + 22 + le16(end, 20);
    if (endAt)
        file->SetFileType(archiveKind(r, *endAt));
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawZIP, 167, u"Zip compression file(.zip)", u"ZIP", RawTypeGroup::Archives, 5},
    {RawDOCX, 211, u"Word document(.docx)", u"DOCX", RawTypeGroup::Documents, 13},
    {RawXLSX, 212, u"Excel workbook(.xlsx)", u"XLSX", RawTypeGroup::Documents, 14},
    {RawPPTX, 213, u"PowerPoint presentation(.pptx)", u"PPTX", RawTypeGroup::Documents, 15},
    {RawODT, 214, u"OpenDocument text(.odt)", u"ODT", RawTypeGroup::Documents, 16},
    {RawODS, 215, u"OpenDocument spreadsheet(.ods)", u"ODS", RawTypeGroup::Documents, 17},
    {RawODP, 216, u"OpenDocument presentation(.odp)", u"ODP", RawTypeGroup::Documents, 18},
    {RawEPUB, 217, u"EPUB electronic book(.epub)", u"EPUB", RawTypeGroup::Documents, 19},
    {RawAPK, 218, u"Android application package(.apk)", u"APK", RawTypeGroup::Archives, 10},
    {RawJAR, 219, u"Java archive(.jar)", u"JAR", RawTypeGroup::Archives, 11},
};
const int32_t kCodes[] = {RawZIP, RawDOCX, RawXLSX, RawPPTX, RawODT, RawODS, RawODP, RawEPUB, RawAPK, RawJAR};
} // namespace

extern const FormatDescriptor kFormat_zip = {
    .analyser = "FileZIPAnalyser",
    .analyserType = RawZIP,
    .family = RawTypeGroup::Archives,
    .rows = kRows,
    .madeFor = kCodes,
    .leadBytes = LeadByteSet::Of({'P'}),
    .make = MakeAnalyserOf<FileZIPAnalyser>,
};

} // namespace brv
