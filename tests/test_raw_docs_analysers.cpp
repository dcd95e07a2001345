// Document, archive, mail and database analysers over files made by zip, gzip, tar,
// gcab and ghostscript, and over hand-built compound documents, RAR archives and headers,
// each found by a full RAW scan of an image with random data around it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "raw/analyser_registry.h"
#include "raw/analysers/analyser_support.h"
#include "support/raw_scan.h"

using namespace brv;
using namespace brv::rawtest;

namespace {

// Each test gets a temp folder holding r1.bin (3000 bytes) and r2.bin (700 bytes). These are the
// inputs that make hands to zip, tar, gzip and gcab, so the archive lengths below follow from
// these sizes.
class RawDocs : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Two files of random content (nothing in them looks like a header).
        writeFile(dir.file("r1.bin"), quietRandom(3000, 3));
        writeFile(dir.file("r2.bin"), quietRandom(700, 4));
    }
    // Runs a command in the temp folder and returns the file it made.
    std::vector<uint8_t> make(const std::string& name, const std::string& cmd)
    {
        // Quoting keeps spaces in the folder path from splitting the command. Running inside the
        // folder puts the tool's output where readFile then looks.
        mustRun("cd " + shellQuote(dir.path().string()) + " && " + cmd);
        auto data = readFile(dir.file(name));
        // An empty read fails the test with the file's name but still returns, so callers that
        // need the data add their own ASSERT.
        EXPECT_FALSE(data.empty()) << name;
        return data;
    }

    TempDir dir;
};

// Holds the record found at the file's start sector. When there is none, claimed stays false and
// type and length stay 0, the values the unclaimed cases compare against.
struct Found {
    bool claimed = false;
    int32_t type = 0;
    uint64_t length = 0;
};

// Places the file at sector (41 by default, byte 20992), passes after on to mixedImage, and scans
// the image. It looks only at the record that starts at that sector, so a record anywhere else
// leaves the result unclaimed.
Found scanFor(const std::vector<uint8_t>& file, const SearchSettings& settings, uint64_t sector = 41,
              size_t after = 400)
{
    auto result = scanImage(mixedImage(file, sector, after), 16, settings);
    Found f;
    if (const RawFileRecord* r = result->at(sector)) {
        f.claimed = true;
        f.type = r->fileType;
        f.length = r->length;
    }
    return f;
}

// With every type enabled and the default size limit.
Found scanFor(const std::vector<uint8_t>& file, uint64_t sector = 41, size_t after = 400)
{
    return scanFor(file, allRawTypes(), sector, after);
}

SearchSettings withMaxSize(uint64_t bytes)
{
    SearchSettings settings = allRawTypes();
    settings.maxRawFileSize = bytes;
    return settings;
}

SearchSettings onlyTypes(std::vector<int32_t> codes)
{
    // Enables only the listed codes, in the listed order; every other field keeps its default, the
    // size limit included.
    SearchSettings settings;
    settings.enabledTypes = std::move(codes);
    return settings;
}

std::vector<uint8_t> bytesOf(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Widens each char to a low byte plus a zero high byte, after an optional FF FE mark: "<h" gives
// FF FE 3C 00 68 00. Only ASCII comes out as the intended text.
std::vector<uint8_t> utf16(const std::string& s, bool bom = true)
{
    std::vector<uint8_t> v;
    if (bom)
        v = {0xFF, 0xFE};
    for (char c : s) {
        v.push_back(static_cast<uint8_t>(c));
        v.push_back(0);
    }
    return v;
}

// A compound document with 512-byte sectors: allocation sectors first, then extension
// sectors, one directory sector with four entries, and `dataSectors` of stream data.
// The length the allocation table implies is the file's size.
struct Compound {
    // Names for the four directory entries. Entry 0 is the root; an empty name leaves an entry
    // with name length 0 and type byte 0.
    std::vector<std::string> names = {"Root Entry", "", "", ""};
    // When false, byte 80 of the root entry becomes 0x42, which turns type 64 into 63 in
    // CompoundDocumentKinds.
    bool zeroClass = true;
    // Length of entry 1's stream in 512-byte sectors; it drives how many allocation sectors are
    // needed.
    uint32_t dataSectors = 8;
    // Writes 0x00FFFFF0 as the directory sector, far past the file.
    bool directoryPastTheEnd = false;
};

std::vector<uint8_t> buildCompound(const Compound& c)
{
    constexpr uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFatSect = 0xFFFFFFFD, kDifSect = 0xFFFFFFFC;
    uint32_t fat = 1, ext = 0;
    for (;;) {
        // The table must also list its own sectors, so its size is found by iterating until it
        // stops growing. With 300 data sectors, one sector gives 302 entries needing 3, and 3 give
        // 304, still 3. Past the 109 header slots, each extension sector lists 127 more, rounded
        // up here.
        ext = fat > 109 ? (fat - 109 + 126) / 127 : 0;
        const uint32_t total = fat + ext + 1 + c.dataSectors;
        // Each allocation sector holds 128 four-byte entries. With 110 * 128 data sectors, 111
        // sectors plus one extension sector give 14193 entries, which fit in 111.
        const uint32_t need = (total + 127) / 128;
        if (need <= fat)
            break;
        fat = need;
    }
    // Sectors run in this order: allocation sectors from 0, then extension sectors, then the
    // single directory sector, then the data.
    const uint32_t dirSector = fat + ext;
    const uint32_t total = dirSector + 1 + c.dataSectors;
    // One more sector is added for the 512-byte header: the default 8 data sectors give total 10
    // and a 5632-byte file.
    std::vector<uint8_t> f((size_t{total} + 1) * 512, 0);
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    putBytes(f, 0, sig, 8);
    putLE16(f, 24, 0x3E);
    putLE16(f, 26, 3);
    putLE16(f, 28, 0xFFFE);
    putLE16(f, 30, 9);
    putLE16(f, 32, 6);
    putLE32(f, 44, fat);
    putLE32(f, 48, c.directoryPastTheEnd ? 0x00FFFFF0 : dirSector);
    putLE32(f, 56, 4096);
    putLE32(f, 60, kEnd);
    putLE32(f, 68, ext ? fat : kEnd);
    putLE32(f, 72, ext);
    // Sector n starts after the header, at (n + 1) * 512.
    auto sectorAt = [](uint32_t n) { return (size_t{n} + 1) * 512; };
    // The header's 109 slots list allocation sectors 0 to 108; the remaining slots are free.
    for (uint32_t i = 0; i < 109; ++i)
        putLE32(f, 76 + 4 * i, i < fat ? i : kFree);
    for (uint32_t e = 0; e < ext; ++e) {
        const size_t at = sectorAt(fat + e);
        for (uint32_t i = 0; i < 127; ++i) {
            // Extension sector e lists allocation sectors from 109 + 127e. Its last slot links to
            // the next extension sector or ends the chain.
            const uint32_t n = 109 + e * 127 + i;
            putLE32(f, at + 4 * i, n < fat ? n : kFree);
        }
        putLE32(f, at + 4 * 127, e + 1 < ext ? fat + e + 1 : kEnd);
    }
    // The allocation table itself.
    for (uint32_t n = 0; n < fat * 128; ++n) {
        uint32_t v = kFree;
        if (n < fat)
            v = kFatSect;
        else if (n < dirSector)
            v = kDifSect;
        else if (n == dirSector)
            v = kEnd;
        else if (n < total)
            v = n + 1 < total ? n + 1 : kEnd;
        putLE32(f, sectorAt(n / 128) + 4 * (n % 128), v);
    }
    const size_t dir = sectorAt(dirSector);
    // Four 128-byte entries fill the one directory sector; names past the fourth are ignored.
    for (size_t e = 0; e < 4 && e < c.names.size(); ++e) {
        const size_t at = dir + e * 128;
        const std::string& name = c.names[e];
        for (size_t i = 0; i < name.size() && i < 31; ++i)
            putLE16(f, at + 2 * i, static_cast<uint8_t>(name[i]));
        // The name length counts bytes including a terminating zero: "Root Entry" gives 2 * 11 =
        // 22.
        putLE16(f, at + 64, name.empty() ? 0 : static_cast<uint16_t>(2 * (name.size() + 1)));
        f[at + 66] = e == 0 ? 5 : (name.empty() ? 0 : 2);
        putLE32(f, at + 68, kFree);
        putLE32(f, at + 72, kFree);
        // The root's child is entry 1, the only entry with a stream. That stream starts at the
        // first data sector and is dataSectors * 512 bytes long.
        putLE32(f, at + 76, e == 0 ? 1 : kFree);
        putLE32(f, at + 116, e == 1 ? dirSector + 1 : kEnd);
        putLE32(f, at + 120, e == 1 ? c.dataSectors * 512 : 0);
    }
    if (!c.zeroClass)
        f[dir + 80] = 0x42;
    for (size_t i = sectorAt(dirSector + 1); i < f.size(); ++i)
        f[i] = static_cast<uint8_t>(i * 13 + 1);
    return f;
}

uint32_t crc32(const uint8_t* p, size_t n)
{
    // Bitwise reflected CRC-32 with polynomial 0xEDB88320. 0u - (c & 1) is all ones when the low
    // bit is set and zero otherwise, so the polynomial is XORed in only then.
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// RAR 4 blocks with their header CRCs (the low 16 bits of the CRC-32 from the type on).
std::vector<uint8_t> rarBlock(uint8_t type, uint16_t flags, std::vector<uint8_t> rest)
{
    // Seven head bytes: CRC at 0, type at 2, flags at 3, header size at 5. The size is written
    // after rest is appended so it counts the whole header, and the CRC is written last, over
    // bytes 2 onward, so it covers that size.
    std::vector<uint8_t> b(7, 0);
    b[2] = type;
    putLE16(b, 3, flags);
    b.insert(b.end(), rest.begin(), rest.end());
    putLE16(b, 5, static_cast<uint16_t>(b.size()));
    putLE16(b, 0, static_cast<uint16_t>(crc32(b.data() + 2, b.size() - 2)));
    return b;
}

std::vector<uint8_t> rarStoredFile(const std::string& name, const std::vector<uint8_t>& data,
                                   uint8_t host = 3, uint32_t unpacked = ~0u)
{
    // Offsets in rest are header offsets minus 7: packed size 0, unpacked 4, host 8, data CRC 9,
    // name length 19, attributes 21, and the name from 25.
    std::vector<uint8_t> rest(25, 0);
    putLE32(rest, 0, static_cast<uint32_t>(data.size()));
    // ~0u asks for the data's size, so a stored block gets equal sizes unless a test passes
    // another unpacked value.
    putLE32(rest, 4, unpacked == ~0u ? static_cast<uint32_t>(data.size()) : unpacked);
    rest[8] = host;
    putLE32(rest, 9, crc32(data.data(), data.size()));
    putLE32(rest, 13, 0x5A8C3000); // DOS time
    rest[17] = 29;                 // version to extract
    rest[18] = 0x30;               // stored
    putLE16(rest, 19, static_cast<uint16_t>(name.size()));
    putLE32(rest, 21, 0x20);
    rest.insert(rest.end(), name.begin(), name.end());
    auto b = rarBlock(0x74, 0x8000, rest);
    // The data goes after the finished header, outside its size field and its CRC.
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The seven-byte marker; RarBlockWalk uses an eight-byte marker for the RAR 5 case.
const std::vector<uint8_t> kRarMarker = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
// Appended as literal bytes rather than built by rarBlock.
const std::vector<uint8_t> kRarEnd = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

} // namespace

// Archives made by the real tools, measured to their own length where the walk's rules
// reach the end.
TEST_F(RawDocs, ArchivesFromRealTools)
{
    struct Case {
        const char* name;
        std::string cmd;
        int32_t type;
        bool whole; // the rules reach the file's end
    };
    // -X leaves out extra file attributes, and the next test shows extra fields stopping the
    // record walk, so these archives are walked to their end. -0 stores instead of compressing.
    const Case cases[] = {
        {"plain.zip", "zip -q -X plain.zip r1.bin r2.bin", RawZIP, true},
        {"stored.zip", "zip -q -X -0 stored.zip r1.bin r2.bin", RawZIP, true},
        {"a.cab", "gcab -c a.cab r1.bin r2.bin", RawCAB, true},
        {"a.pdf",
         "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile=a.pdf -c '/Helvetica findfont 12 "
         "scalefont setfont 72 72 moveto (Hello) show showpage'",
         RawPDF, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = make(c.name, c.cmd);
        ASSERT_FALSE(file.empty());
        const Found f = scanFor(file);
        EXPECT_TRUE(f.claimed);
        EXPECT_EQ(f.type, c.type);
        // The length must be exactly the tool's file, with nothing of the random data after it.
        EXPECT_EQ(f.length, file.size());
    }
}

// Archives whose own walk stops early, and the limits that still hold.
TEST_F(RawDocs, ArchiveWalksThatStopEarly)
{
    // Sizes after the data (data descriptors) and extra fields in the central directory
    // stop the record walk; the end record, with its comment, measures the archive.
    auto descriptors = make("d.zip", "zip -q -X -fd d.zip r1.bin r2.bin");
    EXPECT_EQ(scanFor(descriptors).length, descriptors.size());
    // The echo feeds one line to zip -z, which stores it as the archive comment.
    auto extras = make("e.zip", "zip -q e.zip r1.bin r2.bin && echo 'a comment' | zip -q -z e.zip");
    EXPECT_EQ(scanFor(extras).length, extras.size());

    // TAR: the first empty entry ends the walk (the end-of-archive block is counted).
    auto tar = make("a.tar", "tar --format=ustar -cf a.tar r1.bin r2.bin");
    // 512-byte header + r1's 3000 bytes padded to 3072 + 512-byte header + r2's 700 padded to 1024
    // + one 512-byte empty block = 5632.
    EXPECT_EQ(scanFor(tar).length, 512u + 3072u + 512u + 1024u + 512u);
    // tar writes more zero blocks after that, and the walk does not count them.
    EXPECT_GT(tar.size(), 512u + 3072u + 512u + 1024u + 512u);
    // A directory as second entry ends the walk after its header.
    mustRun("mkdir -p " + shellQuote(dir.file("sub")) + " && cp " + shellQuote(dir.file("r2.bin")) + " " +
            shellQuote(dir.file("sub/")));
    auto withDir = make("d.tar", "tar --format=ustar -cf d.tar r1.bin sub");
    const Found t = scanFor(withDir);
    EXPECT_EQ(t.type, RawTAR);
    // r1's header and 3072 bytes, then the 512-byte header of sub; sub/r2.bin after it is not
    // counted.
    EXPECT_EQ(t.length, 512u + 3072u + 512u);

    // GZIP gives no length: inflating the member finds its end; one that runs past the
    // size limit keeps the limit.
    auto gz = make("r1.bin.gz", "gzip -k r1.bin");
    Found g = scanFor(gz);
    EXPECT_EQ(g.type, RawGZ);
    EXPECT_EQ(g.length, gz.size());
    ASSERT_GT(gz.size(), 1000u);
    // Here the length is the limit itself, 1000, not one byte past it as with PDF and RTF.
    EXPECT_EQ(scanFor(gz, withMaxSize(1000)).length, 1000u);
}

TEST_F(RawDocs, RarBlockWalk)
{
    // 7 head bytes + 6 = 13, above the 10-byte minimum the last case tests.
    const auto archive = rarBlock(0x73, 0, std::vector<uint8_t>(6, 0));
    const auto f1 = rarStoredFile("r1.bin", quietRandom(3000, 3));
    const auto f2 = rarStoredFile("r2.bin", quietRandom(700, 4));
    // A 13-byte header; the five text bytes are appended after it, outside its size and CRC.
    auto comment = rarBlock(0x75, 0, {5, 0, 0, 0, 0, 0});
    comment.insert(comment.end(), {'h', 'e', 'l', 'l', 'o'});
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        uint64_t length;
    };
    const auto whole = concat({kRarMarker, archive, f1, f2, kRarEnd});
    const auto noEnd = concat({kRarMarker, archive, f1, f2});
    const auto withComment = concat({kRarMarker, archive, comment, f1, kRarEnd});
    // Host 7 on the second file: the walk stops before that block, at marker + archive + f1.
    const auto badHost = concat({kRarMarker, archive, f1, rarStoredFile("x", {1, 2, 3}, 7), kRarEnd});
    // 3 packed bytes over 2 unpacked: the walk ends right after the archive header.
    const auto packedOverUnpacked =
        concat({kRarMarker, archive, rarStoredFile("x", {1, 2, 3}, 3, 2), kRarEnd});
    // Two bytes of rest give a 9-byte archive header. The sector still gets a RAR record, but of
    // length 0.
    const auto shortArchiveHeader = concat({kRarMarker, rarBlock(0x73, 0, {0, 0}), f1, kRarEnd});
    const Case cases[] = {
        {"stored files and end block", whole, whole.size()},
        {"no end block", noEnd, noEnd.size()},
        {"comment block", withComment, withComment.size()},
        {"host system 7 ends the walk", badHost, kRarMarker.size() + archive.size() + f1.size()},
        {"packed above unpacked ends the walk", packedOverUnpacked, kRarMarker.size() + archive.size()},
        {"archive header below 10 bytes", shortArchiveHeader, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Found f = scanFor(c.file);
        // Every case leaves a RAR record at the start sector, the length-0 one included.
        EXPECT_EQ(f.type, RawRAR);
        EXPECT_EQ(f.length, c.length);
    }
    // RAR 5 is not claimed.
    auto rar5 = concat({{'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00}, std::vector<uint8_t>(100, 1)});
    EXPECT_FALSE(scanFor(rar5).claimed);
}

TEST_F(RawDocs, CompoundDocumentKinds)
{
    struct Case {
        std::vector<std::string> names;
        bool zeroClass;
        int32_t type;
        uint32_t extra;
    };
    // The leading control byte is part of the name, stored as its first UTF-16 unit like any other
    // char.
    const std::string summary = std::string("\x05") + "SummaryInformation";
    const std::string compObj = std::string("\x01") + "CompObj";
    // Names are matched exactly in entries 1 to 3. Type codes without a named constant stand as
    // numbers. extra is what the measured length adds to the file's size, 1024 only for
    // VisioDocument.
    const Case cases[] = {
        {{"Root Entry", "WordDocument", "1Table", ""}, true, RawDOC, 0},
        {{"Root Entry", "1Table", "Data", "WordDocument"}, true, RawDOC, 0},
        {{"Root Entry", "Workbook", "", ""}, true, RawXLS, 0},
        {{"Root Entry", "x", "Book", ""}, true, RawXLS, 0},
        {{"Root Entry", "WordDocument", "Workbook", ""}, true, RawXLS, 0}, // later rules win
        {{"Root Entry", "Current User", "", "PowerPoint Document"}, true, RawPPT, 0},
        {{"Root Entry", "Pictures and more", "", ""}, true, RawPPT, 0},
        {{"Root Entry", "PP40", "", ""}, true, RawPPT, 0},
        {{"Root Entry", "Scene", "", ""}, true, RawMAX, 0},
        {{"Root Entry", "VisioDocument", "", ""}, true, RawVSD, 1024},
        {{"Root Entry", "PerfectOffice_MAIN", "PerfectOffice_OBJECTS", summary}, true, 56, 0},
        {{"Root Entry", "PerfectOffice_MAIN", "PerfectOffice_OBJECTS", "x"}, true, 64, 0},
        {{"Root Entry", "PerfectOffice_MAIN", "PerfectOffice_OBJECTS", "x"}, false, 63, 0},
        {{"Root Entry", "Objects", "Quill", "Escher"}, true, RawPUB, 0},
        {{"Root Entry", "NativeContent_MAIN", "", ""}, true, 52, 0},
        {{"Root Entry", compObj, "   19", "   29"}, true, RawMPP, 0},
        {{"Root Entry", "PropData", "Forms", "Reports"}, true, RawADP, 0},
        {{"Root Entry", "Contents", "", ""}, true, RawOLEUnknown, 0},
        {{"Root Entry", "workbook", "", ""}, true, RawOLEUnknown, 0}, // names are exact
    };
    for (const auto& c : cases) {
        // The trace reads names 1 to 3, so every case lists four names.
        SCOPED_TRACE(c.names[1] + "/" + c.names[2] + "/" + c.names[3]);
        Compound layout;
        layout.names = c.names;
        layout.zeroClass = c.zeroClass;
        const auto file = buildCompound(layout);
        const Found f = scanFor(file);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.length, file.size() + c.extra);
    }
}

TEST_F(RawDocs, CompoundDocumentAllocationTables)
{
    struct Case {
        const char* what;
        uint32_t dataSectors;
    };
    // One allocation sector; several; more than the header lists (extension sectors).
    const Case cases[] = {{"one", 20}, {"three", 300}, {"extension chain", 110 * 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Compound layout;
        layout.names = {"Root Entry", "WordDocument", "", ""};
        layout.dataSectors = c.dataSectors;
        const auto file = buildCompound(layout);
        const Found f = scanFor(file);
        EXPECT_EQ(f.type, RawDOC);
        EXPECT_EQ(f.length, file.size());
    }
    // A directory that cannot be read: kept as an unlisted document while it is small.
    Compound lost;
    lost.directoryPastTheEnd = true;
    // With the default 8 data sectors the file is 5632 bytes, and that length is kept though the
    // directory is unreadable.
    const auto file = buildCompound(lost);
    const Found f = scanFor(file);
    EXPECT_EQ(f.type, RawOLEUnknown);
    EXPECT_EQ(f.length, file.size());
}

TEST_F(RawDocs, PdfEndSearch)
{
    auto pdf =
        make("p.pdf", "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile=p.pdf -c showpage");
    ASSERT_FALSE(pdf.empty());
    // An update with its own xref, trailer, startxref and %%EOF, appended after gs's file; the
    // length must reach the last %%EOF.
    const std::string update =
        "3 0 obj\n<</Producer(x)>>\nendobj\nxref\n0 1\n0000000000 65535 f \ntrailer\n<</Size "
        "4/Prev 100>>\nstartxref\n9\n%%EOF\n";
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        uint64_t length;
        int32_t type;
    };
    const auto updated = concat({pdf, bytesOf(update)});
    const auto twice = concat({pdf, bytesOf(update), bytesOf(update)});
    // A new %PDF header after the end marker: the first document ends at gs's size.
    const auto followed = concat({pdf, bytesOf("%PDF-1.4\n%stuff\n")});
    // %!PS-Adobe-3.0 on the second line makes it AI; its final CR LF is counted in the length.
    const auto ai = bytesOf("%PDF-1.5\n%!PS-Adobe-3.0\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\r\n");
    const Case cases[] = {
        {"incremental update", updated, updated.size(), RawPDF},
        {"two updates", twice, twice.size(), RawPDF},
        {"another document follows", followed, pdf.size(), RawPDF},
        {"illustrator file", ai, ai.size(), RawAI},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Found f = scanFor(c.file);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.length, c.length);
    }
    // No end marker: the search stops beyond the size limit.
    auto endless = bytesOf("%PDF-1.4\n");
    endless.resize(9000, 'x');
    // 9000 bytes with no end marker under a 5000-byte limit give 5001, one byte past the limit,
    // just as RTF gives 701 for 700.
    EXPECT_EQ(scanFor(endless, withMaxSize(5000)).length, 5001u);
}

TEST_F(RawDocs, RtfBraceCount)
{
    const auto rtf = bytesOf("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Hello {\\b world}\\par}");
    EXPECT_EQ(scanFor(rtf).length, rtf.size());
    const auto trailing = concat({rtf, bytesOf("\r\n")});
    // The CR LF after the closing brace is not counted, while HTML keeps its final line end.
    EXPECT_EQ(scanFor(trailing).length, rtf.size());
    // Unmatched: to the first zero byte (the slack after the file), or to the size limit.
    const auto open = bytesOf("{\\rtf1 {\\b unclosed} text");
    EXPECT_EQ(scanFor(open).length, open.size());
    auto longOpen = bytesOf("{\\rtf1 ");
    longOpen.resize(3000, 'a');
    // 3000 bytes with no closing brace and no zero byte before the limit.
    EXPECT_EQ(scanFor(longOpen, withMaxSize(700)).length, 701u);
}

TEST_F(RawDocs, HtmlFooterSearch)
{
    struct Case {
        const char* what;
        std::string text;
        bool claimed;
        uint64_t length; // 0: the file's size
    };
    // Grown past 3000 bytes, so </html> starts several 512-byte sectors after the first.
    std::string big = "<html><body>";
    while (big.size() < 3000)
        big += "<p>some text in a paragraph</p>\n";
    // Since </Html> is not matched, the mixed-case case measures 1048576 bytes, 1 MiB, the same
    // length PST with version 15 and OneNote report.
    const Case cases[] = {
        {"doctype", "<!DOCTYPE html>\n<html><head></head><body>x</body></html>", true, 0},
        {"upper case end", "<HTML><BODY>x</BODY></HTML>", true, 0},
        {"comment first", "<!-- made by hand -->\n<HTML><body>x</body></html>", true, 0},
        {"end tag in a later sector", big + "</html>", true, 0},
        {"no html tag", "<body>x</body></html>", false, 0},
        {"mixed-case end tag is not found", "<html>x</Html>", true, 1048576},
        {"final line end", "<!DOCTYPE html>\n<html><body>x</body></html>\n", true, 0},
        {"final CR LF", "<html><body>x</body></html>\r\n", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = bytesOf(c.text);
        const Found f = scanFor(file, 41, 2100);
        EXPECT_EQ(f.claimed, c.claimed);
        if (!c.claimed)
            continue;
        EXPECT_EQ(f.type, RawHTM);
        EXPECT_EQ(f.length, c.length ? c.length : file.size());
    }
}

TEST_F(RawDocs, PlainText)
{
    std::string lines;
    for (int i = 0; lines.size() < 3000; ++i)
        lines += "line " + std::to_string(i) + " of a note about the holiday\n";
    // Two-, three- and four-byte sequences in a 28-byte round, repeated past 1500 bytes. Byte 1024
    // is 36 * 28 + 16, inside the four-byte sequence at bytes 15 to 18 of its round, so that
    // sequence straddles a sector end.
    std::string utf8;
    while (utf8.size() < 1500)
        utf8 += "Gr\xC3\xB6\xC3\x9F"
                "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xB7 ma\xC3\xB1"
                "ana\n";
    // rfind finds the last line end at or before byte 700, and head keeps it, so the cases built
    // on head stop exactly at its end.
    const std::string head = lines.substr(0, lines.rfind('\n', 700) + 1); // whole lines
    struct Case {
        const char* what;
        std::string text;
        bool claimed;
        uint64_t length; // 0: the file's size
    };
    // In the whole-sectors case, p is the last line end at or before byte 1023. p + 1 bytes of
    // lines plus 1023 - p 'x' bytes make exactly 1024 bytes, two sectors, and the length kept is p
    // + 1.
    const Case cases[] = {
        {"lines over several sectors", lines, true, 0},
        {"UTF-8 across sector ends", utf8, true, 0},
        {"whole sectors, then other data",
         lines.substr(0, lines.rfind('\n', 1023) + 1) + std::string(1023 - lines.rfind('\n', 1023), 'x'),
         true, lines.rfind('\n', 1023) + 1},
        {"a byte that is no text ends it", head + "\xFF" + lines.substr(0, 200), true, head.size()},
        {"a cut UTF-8 sequence is no text", head + "\xE6\x97" + "abc", true, head.size()},
        {"other data after a last line without its line end", head + "last words\xFF", true, head.size()},
        {"shorter than a line or two", "a short note\n", false, 0},
        {"no spaces or line ends", std::string(700, 'A') + std::string(300, 'B'), false, 0},
        {"one filler byte", std::string(1000, ' '), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = bytesOf(c.text);
        auto result = scanImage(mixedImage(file, 41, 400), 16, allRawTypes());
        const RawFileRecord* r = result->at(41);
        // A record of length 0 counts as unclaimed here, the same rule the archive test below
        // applies to text.
        EXPECT_EQ(r != nullptr && r->length > 0, c.claimed);
        if (!c.claimed || !r)
            continue;
        EXPECT_EQ(r->fileType, RawTXT);
        EXPECT_EQ(r->length, c.length ? c.length : file.size());
        // The sectors after the first continue it; none starts a file of its own.
        for (uint64_t s = 42; s * 512 < 41 * 512 + file.size(); ++s)
            EXPECT_EQ(result->at(s), nullptr) << s;
    }
}

// Text stored inside an archive belongs to the archive.
TEST_F(RawDocs, TextInsideAnotherFileIsNoFile)
{
    std::string lines;
    for (int i = 0; lines.size() < 6000; ++i)
        lines += "line " + std::to_string(i) + " of a stored note\n";
    writeFile(dir.file("note.txt"), bytesOf(lines));
    // -0 stores note.txt uncompressed, so its lines sit as plain text in the zip's sectors.
    const auto zip = make("stored.zip", "zip -q -X -0 stored.zip note.txt");
    auto result = scanImage(mixedImage(zip, 41, 400), 16, allRawTypes());
    ASSERT_NE(result->at(41), nullptr);
    EXPECT_EQ(result->at(41)->fileType, RawZIP);
    for (const auto& [start, record] : result->files) {
        // Any text record found among those sectors must have length 0.
        if (record->fileType == RawTXT) {
            EXPECT_EQ(record->length, 0u) << start;
        }
    }
}

TEST_F(RawDocs, Utf16HtmlEndSearch)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        uint64_t length;
    };
    const auto plain = utf16("<html><body>x</body></html>\n");
    const auto doctype = utf16("<!DOCTYPE html>\n<HTML><body>x</body></HTML>\n");
    const auto noTag = utf16("<body>x</body></html>\n");
    const auto unterminated = utf16("<html><body>x</body>");
    // A missing html tag still leaves an HTM record, of length 0, whereas the 8-bit search leaves
    // such a file unclaimed.
    const Case cases[] = {
        {"plain", plain, plain.size()},
        {"doctype", doctype, doctype.size()},
        {"no html tag", noTag, 0},
        {"no end tag: to the zero after it", unterminated, unterminated.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Found f = scanFor(c.file);
        EXPECT_EQ(f.type, RawHTM);
        EXPECT_EQ(f.length, c.length);
    }
}

TEST_F(RawDocs, HeaderLengthFormats)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> head;
        bool claimed;
        int32_t type;
        uint64_t length;
    };
    // Fills size bytes with 0x11 and writes each (offset, bytes) part over them.
    auto with = [](size_t size, std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> parts) {
        std::vector<uint8_t> v(size, 0x11);
        for (const auto& [at, bytes] : parts)
            putBytes(v, at, bytes.data(), bytes.size());
        return v;
    };
    auto le32 = [](uint32_t x) {
        std::vector<uint8_t> v(4);
        putLE32(v, 0, x);
        return v;
    };
    const std::vector<uint8_t> g1 = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                     0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
    std::vector<uint8_t> g2 = g1;
    g2[0] = 0x11;
    // The header length goes at 8, and the length the test expects, 123456, goes at 104.
    auto chm = [&](uint32_t headerLength) {
        auto v = with(600, {{0, bytesOf("ITSF")},
                            {4, le32(3)},
                            {8, le32(headerLength)},
                            {24, g1},
                            {40, g2},
                            {96, le32(0x1FE)},
                            {100, le32(0)},
                            {104, le32(123456)},
                            {108, le32(0)},
                            {112, le32(0)},
                            {116, le32(0)}});
        return v;
    };
    // reserved goes at 4, where only 0 is claimed; 7777 at 8 is the length reported.
    auto cab = [&](uint32_t reserved) {
        return with(600, {{0, bytesOf("MSCF")},
                          {4, le32(reserved)},
                          {8, le32(7777)},
                          {12, le32(0)},
                          {16, le32(44)},
                          {20, le32(0)},
                          {24, {3, 1}}});
    };
    const std::vector<uint8_t> dbx = {0xCF, 0xAD, 0x12, 0xFE, 0xC5, 0xFD, 0x74, 0x6F,
                                      0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0};
    const std::vector<uint8_t> one = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                      0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
    // For PST the byte at 10 picks where the length is read: 14 reads it at 168, 23 at 184, and
    // with 15 the length is 1048576, as for OneNote. Unclaimed cases expect type and length 0 from
    // Found's defaults.
    const Case cases[] = {
        {"chm", chm(96), true, RawCHM, 123456},
        {"chm with another header length", chm(120), false, 0, 0},
        {"cab", cab(0), true, RawCAB, 7777},
        {"cab with reserved bytes set", cab(1), false, 0, 0},
        {"dbx", with(600, {{0, dbx}, {124, le32(65536)}}), true, RawDBX, 65536},
        {"dbx JMF", with(600, {{0, {'J', 'M', 'F', '6', 3, 0, 0x10, 0}}, {124, le32(9000)}}), true, RawDBX,
         9000},
        {"pst ansi", with(600, {{0, bytesOf("!BDN")}, {10, {14}}, {168, le32(271360)}}), true, RawPST,
         271360},
        {"pst unicode", with(600, {{0, bytesOf("!BDN")}, {10, {23}}, {184, le32(271360)}}), true, RawPST,
         271360},
        {"pst other", with(600, {{0, bytesOf("!BDN")}, {10, {15}}}), true, RawPST, 1048576},
        {"onenote", with(600, {{0, one}}), true, RawONE, 1048576},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Found f = scanFor(c.head);
        EXPECT_EQ(f.claimed, c.claimed);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.length, c.length);
    }
}

// The page walk runs while page type bytes are at most 5 (negative bytes included).
TEST_F(RawDocs, MdbPageWalk)
{
    const uint8_t sig[20] = {0x00, 0x01, 0x00, 0x00, 'S', 't', 'a', 'n', 'd', 'a',
                             'r',  'd',  ' ',  'J',  'e', 't', ' ', 'D', 'B', 0x00};
    // Six 2048-byte pages: page 0 carries the signature, and the rest are 0x33 apart from each
    // page's first byte.
    std::vector<uint8_t> mdb(6 * 2048, 0x33);
    putBytes(mdb, 0, sig, sizeof sig);
    // 0x80 read as a signed byte is -128, which is at most 5, so the walk goes on.
    const uint8_t types[5] = {1, 2, 4, 0x80, 5};
    for (size_t p = 1; p < 6; ++p)
        mdb[p * 2048] = types[p - 1];
    auto file = mdb;
    // Page 6 starts with 0x41, 65, so the length is 6 * 2048 = 12288 bytes.
    file.resize(7 * 2048, 0x41); // a page of type 0x41 stops the walk
    EXPECT_EQ(scanFor(file).length, mdb.size());
    // Whole pages only: 5000 falls in the third page, 4096 to 6144, and the length is that page's
    // end.
    EXPECT_EQ(scanFor(file, withMaxSize(5000)).length, 3u * 2048);
}

// Older Word files are looked for only when DOC is the first compound-document type
// enabled; with every type enabled, MAX comes first.
TEST_F(RawDocs, OldWordFilesNeedDocFirst)
{
    std::vector<uint8_t> w2(600, 0x11), w1(600, 0x11);
    putBytes(w2, 0, "\xDB\xA5\x2D\x00", 4);
    // w2 stores 1000 at 292 and w1 stores 1024, yet both measure 1024 bytes.
    putLE32(w2, 292, 1000);
    putLE16(w2, 296, 0x10);
    putBytes(w1, 0, "\x94\xA6\x2E\x00", 4);
    putLE32(w1, 292, 1024);
    putLE16(w1, 296, 0);
    EXPECT_FALSE(scanFor(w2).claimed);
    const SearchSettings docOnly = onlyTypes({RawDOC});
    for (const auto& file : {w2, w1}) {
        const Found f = scanFor(file, docOnly);
        EXPECT_EQ(f.type, RawDOC);
        EXPECT_EQ(f.length, 1024u);
    }
    // Compound documents are still found through the compound-document analyser.
    Compound doc;
    doc.names = {"Root Entry", "WordDocument", "", ""};
    EXPECT_EQ(scanFor(buildCompound(doc), docOnly).type, RawDOC);
}

// Which analysers the families need: compound documents share one analyser (made for
// the first compound type enabled), RIFF types each add one, PDF covers AI.
TEST_F(RawDocs, RegistryFamilies)
{
    auto countTypes = [](const RawAnalyserList& list) {
        std::map<int32_t, int> n;
        for (const auto& a : list)
            n[a->analyserType]++;
        return n;
    };
    RawAnalyserList list;
    BuildAnalyserList(list, allRawTypes()); // every type, stored group order
    auto n = countTypes(list);
    EXPECT_EQ(n[RawOLE], 1);
    EXPECT_EQ(n[RawDOC], 0); // MAX comes before DOC: no older-Word analyser
    EXPECT_EQ(n[RawRIFF], 4);
    EXPECT_EQ(n[RawPDF], 1);
    EXPECT_EQ(n[RawHTM], 2);
    for (int32_t code : {Raw3GP, RawASF, RawAU, RawMID, RawMOV, RawMP3, RawMP4, RawSWF, RawONE, RawRTF,
                         RawCHM, RawCAB, RawGZ, RawRAR, RawTAR, RawZIP, RawDBX, RawPST, RawMDB})
        EXPECT_EQ(n[code], 1) << code;

    // Rebuilding into the same list leaves just 2 analysers, so BuildAnalyserList replaces what
    // the list held rather than adding to it.
    BuildAnalyserList(list, onlyTypes({RawDOC}));
    ASSERT_EQ(list.size(), 2u);
    // The shared compound-document analyser comes first, then the older-Word one.
    EXPECT_EQ(list[0]->analyserType, RawOLE);
    EXPECT_EQ(list[1]->analyserType, RawDOC);

    // Only ADP: the compound-document analyser finds it.
    const SearchSettings adpOnly = onlyTypes({RawADP});
    BuildAnalyserList(list, adpOnly);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->analyserType, RawOLE);
    Compound adp;
    adp.names = {"Root Entry", "PropData", "Forms", "Reports"};
    EXPECT_EQ(scanFor(buildCompound(adp), adpOnly).type, RawADP);
}
