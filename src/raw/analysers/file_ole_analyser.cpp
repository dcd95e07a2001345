/*
 * Recognises compound documents by their eight-byte signature, measures them from their sector
 * allocation table, and names the document kind from the first directory sector. MeasureFile
 * counts the allocation sectors listed in the header and in the extension chain, and takes the
 * highest used entry in the last one to get the sector count. It then adds one sector for the
 * header. documentType reads the names of directory entries 0 to 3 to pick a type, and may also
 * lengthen a Visio drawing.
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

#include <string_view>

namespace brv {

namespace {

// Type codes of compound documents that cannot be selected and are never listed.
enum : int32_t {
    RawOLENativeContent = 52,
    RawOLEPerfectOfficeSummary = 56,
    RawOLEPerfectOffice = 63,
    RawOLEPerfectOfficeNoClass = 64,
};

class FileOLEAnalyser final : public IRawFileAnalyser {
  public:
    FileOLEAnalyser() : IRawFileAnalyser(RawOLE) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t kFree = 0xFFFFFFFFu;
constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr size_t kHeaderListEntries = 109;
constexpr size_t kHeaderListOffset = 76;
// Sector-sized blocks of 4-byte entries; the last slot of an extension sector links to the next
// one.
constexpr size_t kEntriesPerSector = 128;
constexpr size_t kEntrySize = 128;
constexpr size_t kNameChars = 32;
// Without a readable directory the document is kept only when it is small.
constexpr uint32_t kMaxWithoutDirectory = 10485760;
constexpr uint32_t kVisioExtra = 1024;

// Compound-file sector n follows the 512-byte header.
uint64_t sectorOffset(uint32_t n)
{
    // Sector 0 starts one sector in, at 512, and sector 3 starts at 2048.
    return (uint64_t{n} + 1) * kSectorSize;
}

// The UTF-16 name of a directory entry, up to its terminating NUL.
std::u16string entryName(ByteSpan dir, size_t index)
{
    std::u16string name;
    // Each directory entry is 128 bytes, with a name of up to 32 UTF-16 units at its start; a read
    // past the data also ends the name.
    const size_t base = index * kEntrySize;
    for (size_t i = 0; i < kNameChars; ++i) {
        const auto c = readLE<uint16_t>(dir, base + 2 * i);
        if (!c || *c == 0)
            break;
        name.push_back(static_cast<char16_t>(*c));
    }
    return name;
}

bool nameIs(const std::u16string& name, std::string_view ascii)
{
    if (name.size() != ascii.size())
        return false;
    for (size_t i = 0; i < ascii.size(); ++i) {
        // Compares each UTF-16 unit with the unsigned value of the matching byte; the lengths must
        // also be equal, so a longer name never matches.
        if (name[i] != static_cast<unsigned char>(ascii[i]))
            return false;
    }
    return true;
}

bool nameBegins(const std::u16string& name, std::string_view ascii)
{
    // A prefix match: a name that starts with Pictures and has more characters after it still
    // counts.
    return name.size() >= ascii.size() && nameIs(name.substr(0, ascii.size()), ascii);
}

// The document kind from the names of directory entries 0..3 and the class of entry 0;
// a later rule overrides an earlier one.
int32_t documentType(ByteSpan dir, uint32_t& length)
{
    std::u16string n[4];
    for (size_t i = 0; i < 4; ++i)
        n[i] = entryName(dir, i);
    int32_t type = RawOLEUnknown;
    // Any of the four names being WordDocument gives RawDOC unless a later rule applies.
    for (const auto& name : n) {
        if (nameIs(name, "WordDocument"))
            type = RawDOC;
    }
    if (nameIs(n[1], "Workbook") || nameIs(n[1], "Book") || nameIs(n[2], "Workbook") || nameIs(n[2], "Book"))
        type = RawXLS;
    if (nameIs(n[1], "PowerPoint Document") || nameIs(n[2], "PowerPoint Document") ||
        nameIs(n[3], "PowerPoint Document") || nameBegins(n[1], "Pictures") || nameIs(n[1], "PP40"))
        type = RawPPT;
    if (nameIs(n[1], "Scene"))
        type = RawMAX;
    if (nameIs(n[1], "VisioDocument")) {
        type = RawVSD;
        // This rule also lengthens the measured document by kVisioExtra bytes.
        length += kVisioExtra;
    }
    if (nameIs(n[1], "PerfectOffice_MAIN") && nameIs(n[2], "PerfectOffice_OBJECTS")) {
        // PerfectOffice documents are further split by entry 3's name and by the class field at
        // offset 80 of entry 0.
        type = RawOLEPerfectOffice;
        static const uint8_t kNoClass[16] = {};
        if (nameIs(n[3], std::string_view("\x05SummaryInformation")))
            type = RawOLEPerfectOfficeSummary;
        else if (bytesEqual(dir, 80, kNoClass, sizeof kNoClass))
            type = RawOLEPerfectOfficeNoClass;
    }
    if (nameIs(n[1], "Objects") && nameIs(n[2], "Quill") && nameIs(n[3], "Escher"))
        type = RawPUB;
    if (nameIs(n[1], "NativeContent_MAIN"))
        type = RawOLENativeContent;
    if (nameIs(n[1], std::string_view("\x01"
                                      "CompObj")) &&
        nameIs(n[2], "   19") && nameIs(n[3], "   29"))
        type = RawMPP;
    if (nameIs(n[1], "PropData") && nameIs(n[2], "Forms") && nameIs(n[3], "Reports"))
        type = RawADP;
    return type;
}

} // namespace

bool FileOLEAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, kSignature, sizeof kSignature))
        return false;
    file->SetFileType(RawOLE);
    return true;
}

bool FileOLEAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    ByteSpan header = subspan(r.GetAt(0), 0, kSectorSize);
    if (header.empty())
        return false;
    // The directory's start sector is at offset 48 of the header, and the first extension sector
    // is at offset 68.
    const uint32_t firstDirectory = le32(header, 48);
    const uint32_t firstExtension = le32(header, 68);

    // The allocation sectors: the header's list, then the extension chain.
    uint64_t count = 0;
    uint32_t last = kFree;
    // The header lists up to 109 allocation sectors; last keeps the number of the last used one.
    for (size_t i = 0; i < kHeaderListEntries; ++i) {
        const uint32_t e = le32(header, kHeaderListOffset + 4 * i);
        if (e != kFree) {
            ++count;
            last = e;
        }
    }
    // The chain must climb, so it ends after at most 2^32 sectors and at the data's end.
    uint32_t ext = firstExtension;
    while (ext != kEndOfChain) {
        ByteSpan s = subspan(r.GetAt(sectorOffset(ext)), 0, kSectorSize);
        if (s.empty())
            return false;
        // Only the first 127 entries name allocation sectors; the 128th is the link read below.
        for (size_t i = 0; i < kEntriesPerSector - 1; ++i) {
            const uint32_t e = le32(s, 4 * i);
            if (e != kFree) {
                ++count;
                last = e;
            }
        }
        const uint32_t next = le32(s, 4 * (kEntriesPerSector - 1));
        // A link that does not climb, or is kFree, stops the chain; kEndOfChain passes this test
        // and ends the loop at the while condition.
        if (next <= ext || next == kFree)
            break;
        ext = next;
    }
    // Without any allocation sector there is no table to measure.
    if (count == 0)
        return false;

    ByteSpan fat = subspan(r.GetAt(sectorOffset(last)), 0, kSectorSize);
    if (fat.empty())
        return false;
    uint32_t used = 0;
    // used becomes one past the highest non-free entry of the last allocation sector, so entries
    // that sit after free ones are counted too.
    for (size_t i = 0; i < kEntriesPerSector; ++i) {
        if (le32(fat, 4 * i) != kFree)
            used = static_cast<uint32_t>(i + 1);
    }
    // Every earlier allocation sector is taken as full. With 3 allocation sectors and 40 used
    // entries in the last, sectors is 40 + 2 * 128 = 296. At 512 bytes each plus the header,
    // length is 152064.
    const uint32_t sectors = used + static_cast<uint32_t>(count - 1) * kEntriesPerSector;
    uint32_t length = sectors * kSectorSize + kSectorSize;

    ByteSpan dir = subspan(r.GetAt(sectorOffset(firstDirectory)), 0, kSectorSize);
    // An unreadable directory sector leaves the kind unknown, and only documents up to 10 MiB are
    // accepted then.
    if (dir.empty()) {
        if (length > kMaxWithoutDirectory)
            return false;
        file->SetFileType(RawOLEUnknown);
        file->SetLength(length);
        return true;
    }
    // documentType may add to length before it is stored.
    const int32_t type = documentType(dir, length);
    file->SetFileType(type);
    file->SetLength(length);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawMAX, 121, u"3d Studio Max file(.max)", u"MAX", RawTypeGroup::Graphics, 1},
    {RawDOC, 144, u"Microsoft Word Document(.doc)", u"DOC", RawTypeGroup::Documents, 1},
    {RawMPP, 148, u"Microsoft Project file(.mpp)", u"MPP", RawTypeGroup::Documents, 4},
    {RawPPT, 151, u"Microsoft PowerPoint Presentation file(.ppt)", u"PPT", RawTypeGroup::Documents, 7},
    {RawPUB, 152, u"Microsoft Publisher Document(.pub)", u"PUB", RawTypeGroup::Documents, 8},
    {RawVSD, 155, u"Microsoft Visio Drawing(.vsd)", u"VSD", RawTypeGroup::Documents, 10},
    {RawXLS, 158, u"Microsoft Excel XML Documents(.xls)", u"XLS", RawTypeGroup::Documents, 11},
    {RawADP, 170, u"Access Project file(.adp)", u"ADP", RawTypeGroup::Databases, 1},
};
// Every type code that documentType or IsFileHeader can assign, including the ones kRows leaves
// out.
const int32_t kMadeFor[] = {RawADP,
                            RawDOC,
                            RawMAX,
                            RawOLEUnknown,
                            RawMPP,
                            RawOLE,
                            RawPPT,
                            RawPUB,
                            RawOLENativeContent,
                            RawOLEPerfectOfficeSummary,
                            RawVSD,
                            RawOLEPerfectOffice,
                            RawOLEPerfectOfficeNoClass,
                            RawXLS};
} // namespace

extern const FormatDescriptor kFormat_ole = {
    .analyser = "FileOLEAnalyser",
    .analyserType = RawOLE,
    .family = RawTypeGroup::Documents,
    .rows = kRows,
    .madeFor = kMadeFor,
    .leadBytes = LeadByteSet::Of({0xD0}),
    .make = MakeAnalyserOf<FileOLEAnalyser>,
};

} // namespace brv
