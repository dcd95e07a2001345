// Archives, compressed files and databases carved from random data: 7-Zip, xz, bzip2,
// Zstandard and SQLite, and the zip-based documents and packages (Office Open XML,
// OpenDocument, EPUB, APK, JAR) told apart from plain zips. Each is made by a Debian tool
// and measured to its true end, whether random data or another file follows it directly.
#include <gtest/gtest.h>

#include "raw/raw_type_table.h"
#include "support/raw_scan.h"

using namespace brv;
using namespace brv::rawtest;

namespace {

// Looks a type up by its short name and gives -1 when no row carries it, so a missing type fails
// the ASSERT_GT against RawTXT and matches no carved type.
int32_t codeOf(std::u16string_view shortName)
{
    const RawFileTypeInfo* row = RawFileTypeTable::Get().FindByShortName(shortName);
    return row ? row->typeCode : -1;
}

// Runs `command` in dir, where notes.txt and page.html wait; the file it wrote.
std::vector<uint8_t> made(const TempDir& dir, const std::string& name, const std::string& command)
{
    // The command runs after the cd, so bare names such as notes.txt and the output file resolve
    // inside dir; `name` must be the file the command writes, since that is the one read back.
    mustRun("cd " + shellQuote(dir.path().string()) + " && " + command);
    return readFile(dir.file(name));
}

// Stays all default when nothing is recorded at sector 37; otherwise type and length come from
// that record.
struct Found {
    bool claimed = false;
    int32_t type = 0;
    uint64_t length = 0;
};

// The record of `file` at sector 37 of random data, `next` right behind it (no gap).
Found carve(const std::vector<uint8_t>& file, const std::vector<uint8_t>& next = {})
{
    // The two files are joined with no gap, so a length equal to file.size() shows the scanner
    // stopped at the file's own end rather than running on into `next`.
    std::vector<uint8_t> joined = file;
    joined.insert(joined.end(), next.begin(), next.end());
    auto result = scanImage(mixedImage(joined, 37));
    Found f;
    // A null record means no type claimed the sector, and claimed stays false.
    if (const RawFileRecord* r = result->at(37)) {
        f.claimed = true;
        f.type = r->fileType;
        f.length = r->length;
    }
    return f;
}

// Text that compresses, but not to nothing.
void makeInputs(const TempDir& dir)
{
    // Seed 4 makes notes.txt the same 40000-word text on every run, drawn from six words so it
    // compresses well; page.html is its first 3000 bytes with <p> put before each line.
    mustRun(
        "cd " + shellQuote(dir.path().string()) +
        " && python3 -c \"import random; random.seed(4); w=['card','photo','lost','found','draft','report'];"
        " open('notes.txt','w').write(' '.join(random.choice(w) for _ in range(40000)))\"" +
        " && head -c 3000 notes.txt | sed 's/^/<p>/' > page.html");
}

// A zip built by python's zipfile with the given entries (name, then content), in order.
std::string zipOf(const std::string& out, std::initializer_list<std::pair<const char*, const char*>> entries,
                  bool storeFirst = false)
{
    // Each "\\n" reaches the shell as backslash-n, which printf turns into a newline before python
    // reads the script; entry contents are python expressions, so literals carry their own single
    // quotes.
    std::string py = "import zipfile\\nz = zipfile.ZipFile('" + out + "', 'w', zipfile.ZIP_DEFLATED)\\n";
    bool first = true;
    for (const auto& [name, content] : entries) {
        // With storeFirst set, only the first entry is stored uncompressed, as in the OpenDocument
        // and EPUB cases where that entry is the mimetype.
        py += std::string("z.writestr('") + name + "', " + content +
              (first && storeFirst ? ", compress_type=zipfile.ZIP_STORED" : "") + ")\\n";
        first = false;
    }
    py += "z.close()\\n";
    // Only builds the command line; made() runs it in the temporary directory.
    return "printf \"" + py + "\" | python3 -";
}

} // namespace

TEST(RawArchives, FilesAreFoundUnderTheirTypeAndMeasuredToTheirEnd)
{
    TempDir dir;
    makeInputs(dir);
    // The PNG serves as the other file that directly follows each archive in the second pass.
    const std::vector<uint8_t> next = made(dir, "next.png", "convert -size 40x30 plasma:fractal next.png");
    // A python expression, not a literal, so the large entry holds all of notes.txt.
    const char* body = "open('notes.txt').read()";
    struct Case {
        std::string what;
        std::vector<uint8_t> file;
        std::u16string shortName;
    };
    // Each case is built up front, so a tool that fails to run stops the test before any carving.
    const std::vector<Case> cases = {
        {"7z", made(dir, "a.7z", "7z a -bd -bso0 a.7z notes.txt page.html"), u"7Z"},
        {"7z solid, no compression of names",
         made(dir, "b.7z", "7z a -bd -bso0 -mx=1 -mhc=off b.7z notes.txt page.html"), u"7Z"},
        {"xz", made(dir, "notes.txt.xz", "xz -k -f notes.txt"), u"XZ"},
        {"xz in blocks with sizes", made(dir, "b.xz", "xz -c -T2 --block-size=20000 notes.txt > b.xz"),
         u"XZ"},
        {"bzip2", made(dir, "notes.txt.bz2", "bzip2 -k -f notes.txt"), u"BZ2"},
        {"bzip2 small blocks", made(dir, "b.bz2", "bzip2 -c -1 notes.txt > b.bz2"), u"BZ2"},
        // As parallel compressors write: streams one after another.
        {"bzip2 of two streams", made(dir, "c.bz2", "(bzip2 -c notes.txt; bzip2 -c page.html) > c.bz2"),
         u"BZ2"},
        {"zstd", made(dir, "notes.txt.zst", "zstd -q -f notes.txt"), u"ZST"},
        {"zstd without checksum or size", made(dir, "b.zst", "cat notes.txt | zstd -q --no-check -c > b.zst"),
         u"ZST"},
        {"sqlite",
         made(dir, "a.sqlite",
              "sqlite3 a.sqlite \"create table t(a, b); insert into t values (1, 'one');"
              " insert into t select a + 1, b || b from t; insert into t select a + 2, b || b from t;"
              " insert into t values(9, readfile('notes.txt'));\""),
         u"SQLITE"},
        {"plain zip", made(dir, "a.zip", "zip -q -X a.zip notes.txt page.html"), u"ZIP"},
        {"docx",
         made(dir, "a.docx",
              zipOf("a.docx", {{"[Content_Types].xml", "'<Types/>'"},
                               {"_rels/.rels", "'<R/>'"},
                               {"word/document.xml", body}})),
         u"DOCX"},
        {"xlsx",
         made(dir, "a.xlsx",
              zipOf("a.xlsx", {{"[Content_Types].xml", "'<Types/>'"}, {"xl/workbook.xml", body}})),
         u"XLSX"},
        {"pptx",
         made(dir, "a.pptx",
              zipOf("a.pptx", {{"[Content_Types].xml", "'<Types/>'"}, {"ppt/presentation.xml", body}})),
         u"PPTX"},
        {"odt",
         made(dir, "a.odt",
              zipOf("a.odt",
                    {{"mimetype", "'application/vnd.oasis.opendocument.text'"}, {"content.xml", body}},
                    true)),
         u"ODT"},
        {"ods",
         made(dir, "a.ods",
              zipOf("a.ods",
                    {{"mimetype", "'application/vnd.oasis.opendocument.spreadsheet'"}, {"content.xml", body}},
                    true)),
         u"ODS"},
        {"odp",
         made(
             dir, "a.odp",
             zipOf("a.odp",
                   {{"mimetype", "'application/vnd.oasis.opendocument.presentation'"}, {"content.xml", body}},
                   true)),
         u"ODP"},
        {"epub",
         made(dir, "a.epub",
              zipOf("a.epub", {{"mimetype", "'application/epub+zip'"}, {"OEBPS/text.xhtml", body}}, true)),
         u"EPUB"},
        {"apk",
         made(dir, "a.apk",
              zipOf("a.apk", {{"AndroidManifest.xml", "'<m/>'"},
                              {"classes.dex", body},
                              {"META-INF/MANIFEST.MF", "'Manifest-Version: 1.0'"}})),
         u"APK"},
        {"jar",
         made(dir, "a.jar",
              zipOf("a.jar", {{"META-INF/MANIFEST.MF", "'Manifest-Version: 1.0'"}, {"a/B.class", body}})),
         u"JAR"},
        // Office marks without the application's folder, and a mimetype of another kind.
        {"zip with only a content types entry",
         made(dir, "c.zip", zipOf("c.zip", {{"[Content_Types].xml", "'<Types/>'"}, {"notes.txt", body}})),
         u"ZIP"},
        {"zip with another mimetype",
         made(dir, "d.zip", zipOf("d.zip", {{"mimetype", "'text/plain'"}, {"notes.txt", body}}, true)),
         u"ZIP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rejects a near-empty output from a tool before it is carved.
        ASSERT_GT(c.file.size(), 200u);
        if (c.shortName != u"ZIP") {
            // ZIP is skipped here; every other short name must exist and have a code above RawTXT.
            ASSERT_GT(codeOf(c.shortName), RawTXT); // appended: no older code moved
        }
        // Every case is carved twice: once with only random data after it, once with the PNG right
        // behind it.
        for (const bool followed : {false, true}) {
            SCOPED_TRACE(followed ? "another file follows" : "random data follows");
            const Found f = carve(c.file, followed ? next : std::vector<uint8_t>{});
            EXPECT_TRUE(f.claimed);
            EXPECT_EQ(f.type, codeOf(c.shortName));
            // The measured length must equal the file's size in both passes; anything more or less
            // fails.
            EXPECT_EQ(f.length, c.file.size());
        }
    }
}

// Cut or damaged archives get no length rather than a wrong one.
TEST(RawArchives, DamagedArchivesGiveNoFile)
{
    TempDir dir;
    makeInputs(dir);
    // Files are made as in the first test but with fewer inputs, then damaged in memory below.
    const auto sevenZip = made(dir, "a.7z", "7z a -bd -bso0 a.7z notes.txt");
    const auto xz = made(dir, "notes.txt.xz", "xz -k -f notes.txt");
    const auto bz2 = made(dir, "notes.txt.bz2", "bzip2 -k -f notes.txt");
    const auto zst = made(dir, "notes.txt.zst", "zstd -q -f notes.txt");
    const auto db = made(dir, "a.sqlite", "sqlite3 a.sqlite 'create table t(a); insert into t values (1);'");
    // Takes the vector by value, so each case damages its own copy and the originals stay whole.
    auto cut = [](std::vector<uint8_t> v, size_t keep) {
        v.resize(keep);
        return v;
    };
    auto flipped = [](std::vector<uint8_t> v, size_t at) {
        // at() throws on an index past the end instead of writing outside the vector.
        v.at(at) ^= 0x10;
        return v;
    };
    auto zstReserved = zst;
    // Byte 4 follows the four-byte zstd magic and is the frame header descriptor; 0x08 sets its
    // reserved bit, which the format requires to be zero.
    zstReserved.at(4) |= 0x08;
    auto staleCount = db; // the change counter moved on without the page count
    // SQLite keeps the change counter big-endian at offsets 24 to 27 and trusts the page count at
    // 28 only while the counter matches the version-valid-for number; flipping byte 27 breaks that
    // match.
    staleCount.at(27) ^= 1;
    struct Broken {
        const char* what;
        std::vector<uint8_t> file;
        std::u16string shortName; // empty: not claimed
    };
    // Byte 14 lies inside the 7z start header that the CRC at offset 8 covers, so flipping it
    // breaks that CRC and the file should not be claimed; the last bytes of the file fall inside
    // its end header instead.
    const Broken cases[] = {
        {"7z start header crc wrong", flipped(sevenZip, 14), u""},
        {"7z end header damaged", flipped(sevenZip, sevenZip.size() - 5), u"7Z"},
        {"7z cut", cut(sevenZip, sevenZip.size() - 40), u"7Z"},
        {"xz cut", cut(xz, xz.size() - 8), u"XZ"},
        {"xz damaged in its data", flipped(xz, xz.size() / 2), u"XZ"},
        {"bzip2 cut", cut(bz2, bz2.size() - 5), u"BZ2"},
        {"bzip2 damaged in its data", flipped(bz2, bz2.size() / 2), u"BZ2"},
        {"zstd frame header with its reserved bit", zstReserved, u""},
        {"sqlite page count stale", staleCount, u"SQLITE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Found f = carve(c.file);
        // An empty short name accepts either outcome: no record at all, or a record of length 0.
        if (c.shortName.empty()) {
            EXPECT_TRUE(!f.claimed || f.length == 0) << "claimed as " << f.type;
            continue;
        }
        EXPECT_TRUE(f.claimed);
        EXPECT_EQ(f.type, codeOf(c.shortName));
        // A claimed but damaged file must give length 0, never a guess at its size.
        EXPECT_EQ(f.length, 0u);
    }
}
