// Checks of found files by decoding: real files made by ImageMagick, gzip and zip, intact and
// damaged on purpose, graded from memory and through a file's runs on a device.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "check/file_check.h"
#include "storage/memory_device.h"
#include "support/cli_run.h"
#include "support/fault_device.h"
#include "support/output_fixture.h"
#include "support/raw_fixtures.h"

namespace brv {
namespace {

using rawtest::shellQuote;

enum class Damage { None, OverwriteMiddle, CutTail };

const char* damageName(Damage d)
{
    switch (d) {
    case Damage::None:
        return "intact";
    case Damage::OverwriteMiddle:
        return "overwritten";
    case Damage::CutTail:
        return "cut";
    }
    return "?";
}

std::vector<uint8_t> damage(std::vector<uint8_t> file, Damage d)
{
    switch (d) {
    case Damage::None:
        break;
    case Damage::OverwriteMiddle: {
        // What a file written around another one holds: someone else's bytes in the middle.
        const auto junk = rawtest::randomBytes(512, 99);
        std::copy(junk.begin(), junk.end(),
                  file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2 - 256));
        break;
    }
    case Damage::CutTail:
        file.resize(file.size() * 2 / 3);
        break;
    }
    return file;
}

// The real files, made once for the whole suite.
class CheckFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_dir = new rawtest::TempDir;
        auto& files = *new std::map<std::string, std::vector<uint8_t>>;
        s_files = &files;
        const rawtest::TempDir& dir = *s_dir;
        files["jpg"] = rawtest::makeImage(dir, "photo.jpg", "-quality 90", "640x480");
        files["jpg-progressive"] =
            rawtest::makeImage(dir, "progressive.jpg", "-interlace JPEG -quality 85", "640x480");
        files["png"] = rawtest::makeImage(dir, "picture.png", "", "320x240");
        const std::string text = dir.file("numbers.txt");
        ASSERT_EQ(rawtest::runShell("seq 1 60000 > " + shellQuote(text)), 0);
        ASSERT_EQ(rawtest::runShell("gzip -c " + shellQuote(text) + " > " + shellQuote(dir.file("n.gz"))), 0);
        files["gz"] = rawtest::readFile(dir.file("n.gz"));
        ASSERT_EQ(rawtest::runShell("cd " + shellQuote(dir.path().string()) +
                                    " && zip -q archive.zip numbers.txt picture.png photo.jpg"),
                  0)
            << "zip is installed by scripts/install-deps.sh";
        files["zip"] = rawtest::readFile(dir.file("archive.zip"));
        files["gif"] = rawtest::makeImage(dir, "picture.gif", "", "320x240");
        // Deflated strips: their data can be told from another file's bytes.
        files["tif"] = rawtest::makeImage(dir, "picture.tif", "-compress zip", "320x240");
        const std::string tone = "-f lavfi -i sine=frequency=440:duration=3";
        // H.264 video only: an overwrite in the middle lands in a video sample.
        const std::string video =
            "-f lavfi -i testsrc=duration=2:size=320x240:rate=15 -c:v libx264 -pix_fmt yuv420p -an";
        ASSERT_TRUE(ffmpeg("mp3", tone + " -c:a libmp3lame -id3v2_version 3 -write_id3v1 1", "tone.mp3"));
        ASSERT_TRUE(ffmpeg("mp4", video, "clip.mp4"));
        ASSERT_TRUE(ffmpeg("mov", video, "clip.mov"));
        ASSERT_TRUE(ffmpeg("wav", tone, "tone.wav"));
        // Frames smaller than the overwrite: it crosses a frame's chunk header, which is what
        // the chunk walk sees (a frame's own data is not decoded).
        ASSERT_TRUE(ffmpeg("avi", "-f lavfi -i testsrc=duration=2:size=96x72:rate=25 -c:v mpeg4", "clip.avi"));
        // Twelve pages of text: their content streams are deflated.
        const std::string pdf = dir.file("pages.pdf");
        ASSERT_EQ(rawtest::runShell("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + shellQuote(pdf) +
                                    " -c '/Helvetica findfont 14 scalefont setfont 1 1 12 { 1 1 50 { 15 mul 40 "
                                    "exch moveto dup 20 string cvs show ( the quick brown fox jumps over the "
                                    "lazy dog) show } for pop showpage } for' 2>&1"),
                  0)
            << "gs (ghostscript) is installed by scripts/install-deps.sh";
        files["pdf"] = rawtest::readFile(pdf);
        // An OLE compound file with one large stream and one kept in the small-stream store.
        if (rawtest::runShell("command -v gsf >/dev/null") == 0) {
            ASSERT_EQ(rawtest::runShell("seq 1 30000 > " + shellQuote(dir.file("WordDocument")) +
                                        " && seq 1 500 > " + shellQuote(dir.file("small")) + " && cd " +
                                        shellQuote(dir.path().string()) +
                                        " && gsf createole compound.doc WordDocument small >/dev/null 2>&1"),
                      0);
            files["doc"] = rawtest::readFile(dir.file("compound.doc"));
        }
        for (const auto& [ext, bytes] : files)
            ASSERT_GT(bytes.size(), 4096u) << ext;
    }
    static bool ffmpeg(const std::string& key, const std::string& args, const std::string& name)
    {
        const std::string out = s_dir->file(name);
        const int rc = rawtest::runShell("ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " " +
                                         shellQuote(out) + " 2>&1");
        EXPECT_EQ(rc, 0) << "ffmpeg is installed by scripts/install-deps.sh";
        (*s_files)[key] = rawtest::readFile(out);
        return rc == 0;
    }
    // Files a tool that may be missing makes are skipped by name.
    static bool have(const std::string& key) { return s_files->count(key) != 0; }
    static void TearDownTestSuite()
    {
        delete s_files;
        delete s_dir;
    }
    static const std::vector<uint8_t>& file(const std::string& ext) { return s_files->at(ext); }

    static inline rawtest::TempDir* s_dir = nullptr;
    static inline std::map<std::string, std::vector<uint8_t>>* s_files = nullptr;
};

TEST_F(CheckFiles, EveryFamilyGradedIntactOrDamaged)
{
    struct Case {
        std::string file; // its extension, and after a '-' which of that type
        Damage damage;
        CheckVerdict want;
        bool share; // a picture tells how much of it decodes
    };
    const std::vector<Case> cases = {
        {"jpg", Damage::None, CheckVerdict::Intact, false},
        {"jpg", Damage::OverwriteMiddle, CheckVerdict::Damaged, true},
        {"jpg", Damage::CutTail, CheckVerdict::Damaged, true},
        // A progressive picture reads every scan before its first line: no place for the damage.
        {"jpg-progressive", Damage::None, CheckVerdict::Intact, false},
        {"jpg-progressive", Damage::OverwriteMiddle, CheckVerdict::Damaged, false},
        {"jpg-progressive", Damage::CutTail, CheckVerdict::Damaged, false},
        {"png", Damage::None, CheckVerdict::Intact, false},
        {"png", Damage::OverwriteMiddle, CheckVerdict::Damaged, true},
        {"png", Damage::CutTail, CheckVerdict::Damaged, true},
        {"gz", Damage::None, CheckVerdict::Intact, false},
        {"gz", Damage::OverwriteMiddle, CheckVerdict::Damaged, false},
        {"gz", Damage::CutTail, CheckVerdict::Damaged, false},
        {"zip", Damage::None, CheckVerdict::Intact, false},
        {"zip", Damage::OverwriteMiddle, CheckVerdict::Damaged, false},
        {"zip", Damage::CutTail, CheckVerdict::Damaged, false},
        {"gif", Damage::None, CheckVerdict::Intact, false},
        {"gif", Damage::OverwriteMiddle, CheckVerdict::Damaged, true},
        {"gif", Damage::CutTail, CheckVerdict::Damaged, true},
        {"tif", Damage::None, CheckVerdict::Intact, false},
        {"tif", Damage::OverwriteMiddle, CheckVerdict::Damaged, false},
        {"tif", Damage::CutTail, CheckVerdict::Damaged, false},
        {"pdf", Damage::None, CheckVerdict::Intact, false},
        {"pdf", Damage::OverwriteMiddle, CheckVerdict::Damaged, false},
        {"pdf", Damage::CutTail, CheckVerdict::Damaged, false},
        {"mp3", Damage::None, CheckVerdict::Intact, false},
        {"mp3", Damage::OverwriteMiddle, CheckVerdict::Damaged, false},
        {"mp3", Damage::CutTail, CheckVerdict::Damaged, false},
        {"mp4", Damage::None, CheckVerdict::Intact, false},
        {"mp4", Damage::OverwriteMiddle, CheckVerdict::Damaged, false},
        {"mp4", Damage::CutTail, CheckVerdict::Damaged, false},
        {"mov", Damage::None, CheckVerdict::Intact, false},
        {"mov", Damage::OverwriteMiddle, CheckVerdict::Damaged, false},
        {"mov", Damage::CutTail, CheckVerdict::Damaged, false},
        {"avi", Damage::None, CheckVerdict::Intact, false},
        {"avi", Damage::OverwriteMiddle, CheckVerdict::Damaged, false},
        {"avi", Damage::CutTail, CheckVerdict::Damaged, false},
        {"wav", Damage::None, CheckVerdict::Intact, false},
        // A WAV's samples are one chunk of plain numbers: nothing in them can tell foreign
        // bytes, and the check must not pretend otherwise by calling sound damaged.
        {"wav", Damage::OverwriteMiddle, CheckVerdict::Intact, false},
        {"wav", Damage::CutTail, CheckVerdict::Damaged, false},
        {"doc", Damage::None, CheckVerdict::Intact, false},
        // The same for what an OLE stream holds; its sector tables live at the end.
        {"doc", Damage::OverwriteMiddle, CheckVerdict::Intact, false},
        {"doc", Damage::CutTail, CheckVerdict::Damaged, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + damageName(c.damage));
        if (!have(c.file)) {
            std::printf("skipped: no %s file (its maker is not installed)\n", c.file.c_str());
            continue;
        }
        const auto bytes = damage(file(c.file), c.damage);
        const std::string ext = c.file.substr(0, c.file.find('-'));
        const CheckResult r = CheckBytes(ext, ByteSpan(bytes));
        EXPECT_EQ(r.verdict, c.want) << r.reason;
        if (c.want == CheckVerdict::Damaged) {
            EXPECT_FALSE(r.reason.empty());
        }
        EXPECT_EQ(r.decodedShare.has_value(), c.share);
        if (c.share && r.decodedShare) {
            // Damage half way through leaves the top part whole, and never all of it.
            EXPECT_LT(*r.decodedShare, 1.0);
            EXPECT_GT(*r.decodedShare, 0.2);
        }
    }
}

TEST_F(CheckFiles, OtherTypesAndForeignBytesAreNotChecked)
{
    // A type without a checker is never called intact, and a file of the wrong family is damaged.
    const CheckResult none = CheckBytes("bmp", ByteSpan(file("jpg")));
    EXPECT_EQ(none.verdict, CheckVerdict::NotChecked);
    EXPECT_STREQ(CheckVerdictName(none.verdict), "not checked");
    for (const char* ext : {"jpg", "png", "gz", "zip", "gif", "tif", "raf", "pdf", "mp3", "mp4", "wav", "doc"})
        EXPECT_EQ(CheckBytes(ext, ByteSpan(rawtest::randomBytes(8192, 5))).verdict, CheckVerdict::Damaged)
            << ext;
    // A MOV is checked as an MP4 and a CR2 as a TIFF: they are built the same way.
    EXPECT_EQ(CheckBytes("mov", ByteSpan(file("mp4"))).verdict, CheckVerdict::Intact);
    EXPECT_EQ(CheckBytes("cr2", ByteSpan(file("tif"))).verdict, CheckVerdict::Intact);
    EXPECT_EQ(CheckBytes("JPG", ByteSpan(file("jpg"))).verdict, CheckVerdict::Intact);
    EXPECT_EQ(CheckBytes("docx", ByteSpan(file("zip"))).verdict, CheckVerdict::Intact);
}

// A PDF indexed by a cross-reference stream (deflated rows with the PNG "up" predictor), as
// PDF 1.5 writers make them; no Debian tool here writes one, so it is built by hand.
std::vector<uint8_t> xrefStreamPdf()
{
    std::string pdf = "%PDF-1.5\n";
    std::vector<size_t> offsets;
    const auto add = [&](const std::string& body) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    const auto deflate = [](const std::string& in) {
        std::string out(compressBound(static_cast<uLong>(in.size())), '\0');
        uLongf n = static_cast<uLongf>(out.size());
        compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
                  static_cast<uLong>(in.size()), 9);
        out.resize(n);
        return out;
    };
    add("<< /Type /Catalog /Pages 2 0 R >>");
    add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
    std::string text;
    for (int line = 0; line < 40; ++line)
        text += "BT /F1 9 Tf 10 " + std::to_string(10 + line * 4) + " Td (line " + std::to_string(line) + ") Tj ET\n";
    const std::string content = deflate(text);
    add("<< /Length " + std::to_string(content.size()) + " /Filter /FlateDecode >>\nstream\n" + content +
        "\nendstream");
    offsets.push_back(pdf.size()); // object 5, the cross-reference stream itself
    // Rows of type (1 byte), offset (2), generation (1), each after its filter byte 2 (up).
    std::vector<uint8_t> rows, above(4, 0);
    for (size_t object = 0; object <= offsets.size(); ++object) {
        const size_t at = object == 0 ? 0 : offsets[object - 1];
        const uint8_t row[4] = {static_cast<uint8_t>(object == 0 ? 0 : 1), static_cast<uint8_t>(at >> 8),
                                static_cast<uint8_t>(at), static_cast<uint8_t>(object == 0 ? 0xFF : 0)};
        rows.push_back(2);
        for (size_t i = 0; i < 4; ++i)
            rows.push_back(static_cast<uint8_t>(row[i] - above[i]));
        std::copy(row, row + 4, above.begin());
    }
    const std::string xref = deflate(std::string(rows.begin(), rows.end()));
    pdf += "5 0 obj\n<< /Type /XRef /Size 6 /W [1 2 1] /Filter /FlateDecode /DecodeParms << /Columns 4 "
           "/Predictor 12 >> /Length " +
           std::to_string(xref.size()) + " >>\nstream\n" + xref + "\nendstream\nendobj\nstartxref\n" +
           std::to_string(offsets.back()) + "\n%%EOF\n";
    return {pdf.begin(), pdf.end()};
}

TEST_F(CheckFiles, PdfIndexedByACrossReferenceStream)
{
    const auto pdf = xrefStreamPdf();
    const CheckResult whole = CheckBytes("pdf", ByteSpan(pdf));
    EXPECT_EQ(whole.verdict, CheckVerdict::Intact) << whole.reason;
    const std::string text(pdf.begin(), pdf.end());
    // An object moved, the page's text broken, the tail gone: each one damaged.
    auto moved = pdf;
    moved[text.find("3 0 obj")] = '7';
    auto broken = pdf;
    const size_t stream = text.find("stream\n", text.find("4 0 obj")) + 7;
    for (size_t i = 10; i < 30; ++i)
        broken[stream + i] ^= 0x5A;
    auto cut = pdf;
    cut.resize(text.find("startxref"));
    for (const auto& bad : {moved, broken, cut}) {
        const CheckResult r = CheckBytes("pdf", ByteSpan(bad));
        EXPECT_EQ(r.verdict, CheckVerdict::Damaged) << r.reason;
    }
}

// Camera samples whose offsets are all consistent, though their picture data was cut down to a
// few bytes by their maker: their directories and boxes grade them.
TEST_F(CheckFiles, CameraRawSamples)
{
    // shared/testdata/camera-raw beside the source tree or one of its parents.
    std::string base;
    for (auto dir = std::filesystem::path(BREVINDEL_SOURCE_DIR); base.empty(); dir = dir.parent_path()) {
        if (std::filesystem::exists(dir / "shared" / "testdata" / "camera-raw" / "CanonRaw.cr2"))
            base = (dir / "shared" / "testdata" / "camera-raw").string();
        if (dir == dir.parent_path())
            break;
    }
    if (base.empty())
        GTEST_SKIP() << "no camera samples (shared/testdata/camera-raw)";
    struct Sample {
        const char* name;
        const char* extension;
        CheckVerdict asGiven;
        bool directoryFirst; // a TIFF: its first directory can be overwritten
    };
    const Sample samples[] = {
        {"CanonRaw.cr2", "cr2", CheckVerdict::Intact, true},
        {"Nikon.nef", "nef", CheckVerdict::Intact, true},
        {"DNG.dng", "dng", CheckVerdict::Intact, true},
        {"Panasonic.rw2", "rw2", CheckVerdict::Intact, true},
        {"FujiFilm.raf", "raf", CheckVerdict::Intact, false},
        {"QuickTime.heic", "heic", CheckVerdict::Intact, false},
        // Its sample tables still name the 32 MB of picture its maker cut away: data missing.
        {"CanonRaw.cr3", "cr3", CheckVerdict::Damaged, false},
        {"BigTIFF.btf", "tif", CheckVerdict::NotChecked, false},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.name);
        const auto bytes = rawtest::readFile(base + "/" + s.name);
        ASSERT_GT(bytes.size(), 64u);
        const CheckResult given = CheckBytes(s.extension, ByteSpan(bytes));
        EXPECT_EQ(given.verdict, s.asGiven) << given.reason;
        if (s.asGiven == CheckVerdict::NotChecked)
            continue;
        const auto cut = damage(bytes, Damage::CutTail);
        const CheckResult tail = CheckBytes(s.extension, ByteSpan(cut));
        EXPECT_EQ(tail.verdict, CheckVerdict::Damaged);
        EXPECT_FALSE(tail.reason.empty());
        if (!s.directoryFirst)
            continue;
        // Another file's bytes over the first directory.
        auto over = bytes;
        const bool big = bytes[0] == 'M';
        const uint32_t ifd = big ? readBEOr<uint32_t>(ByteSpan(bytes), 4) : readLEOr<uint32_t>(ByteSpan(bytes), 4);
        const auto junk = rawtest::randomBytes(256, 11);
        ASSERT_LT(ifd + junk.size(), over.size());
        std::copy(junk.begin(), junk.end(), over.begin() + ifd);
        EXPECT_EQ(CheckBytes(s.extension, ByteSpan(over)).verdict, CheckVerdict::Damaged);
    }
}

// A volume of 1-sector clusters whose data area starts at sector 0: run start n is sector n.
struct Volume {
    std::vector<uint8_t> image = std::vector<uint8_t>(4096 * 512, 0);
    // Lays file out in clusters from `first`, leaving a foreign cluster after `splitAt` clusters.
    void lay(const std::vector<uint8_t>& file, uint64_t first, uint64_t splitAt)
    {
        std::vector<uint8_t> padded = file;
        padded.resize((file.size() + 511) / 512 * 512, 0);
        const size_t headBytes = static_cast<size_t>(splitAt * 512);
        rawtest::place(image, first,
                       {padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(headBytes)});
        rawtest::place(image, first + splitAt, rawtest::randomBytes(512, 3));
        rawtest::place(image, first + 1 + splitAt,
                       {padded.begin() + static_cast<std::ptrdiff_t>(headBytes), padded.end()});
    }
};

TEST_F(CheckFiles, ReadsTheFileThroughItsRuns)
{
    for (const std::string ext : {"jpg", "png", "gz", "zip", "gif", "pdf", "mp3", "mp4", "avi"}) {
        SCOPED_TRACE(ext);
        const auto& bytes = file(ext);
        const uint64_t clusters = (bytes.size() + 511) / 512;
        const uint64_t split = clusters / 2;
        Volume vol;
        vol.lay(bytes, 100, split);
        CMemoryDevice device(vol.image);
        std::unique_ptr<CFileSystemNode> root(test::makeRoot(u"Root", 0, 1));
        const std::u16string name = u"FILE." + std::u16string(ext.begin(), ext.end());
        // The runs skip the foreign cluster: the file is whole.
        CFileNode* whole = test::addFile(root.get(), name, bytes.size(),
                                         {{100, split}, {100 + split + 1, clusters - split}});
        // Read straight on, as a deleted file's chain is guessed: a foreign cluster inside.
        CFileNode* straight = test::addFile(root.get(), name, bytes.size(), {{100, clusters}});
        EXPECT_EQ(CheckFile(whole, &device).verdict, CheckVerdict::Intact)
            << CheckFile(whole, &device).reason;
        EXPECT_EQ(CheckFile(straight, &device).verdict, CheckVerdict::Damaged);

        // A sector the device will not give makes it damaged, even where the decoder might not see it.
        test::FaultyDevice faulty(device);
        faulty.FailSectors(101);
        const CheckResult lost = CheckFile(whole, &faulty);
        EXPECT_EQ(lost.verdict, CheckVerdict::Damaged);
        EXPECT_NE(lost.reason.find("could not be read"), std::string::npos) << lost.reason;

        // A run that ends before the file does leaves it short.
        CFileNode* shortRuns = test::addFile(root.get(), name, bytes.size(), {{100, split}});
        EXPECT_EQ(CheckFile(shortRuns, &device).verdict, CheckVerdict::Damaged);
        DeleteTree(root.release());
    }
}

TEST_F(CheckFiles, CancelledCheckIsNotAVerdict)
{
    Volume vol;
    vol.lay(file("gz"), 10, 1);
    CMemoryDevice device(vol.image);
    std::unique_ptr<CFileSystemNode> root(test::makeRoot(u"Root", 0, 1));
    CFileNode* node = test::addFile(root.get(), u"a.gz", file("gz").size(), {{10, 1}, {12, 200}});
    CancelToken cancel;
    cancel.Cancel();
    EXPECT_EQ(CheckFile(node, &device, &cancel).verdict, CheckVerdict::NotChecked);
    DeleteTree(root.release());
}

// The CLI grades what it carves, and the save report grades what it saved, file by file.
TEST_F(CheckFiles, CarveListAndSaveReportCarryTheCheck)
{
    struct Laid {
        std::string file;
        Damage damage;
        const char* verdict;
        uint64_t sector = 0;
    };
    std::vector<Laid> laid = {
        {"jpg", Damage::None, "intact"},
        {"jpg", Damage::OverwriteMiddle, "damaged"},
        {"png", Damage::None, "intact"},
        {"png", Damage::OverwriteMiddle, "damaged"},
        {"gz", Damage::None, "intact"},
        {"gz", Damage::OverwriteMiddle, "damaged"},
        {"jpg-progressive", Damage::None, "intact"},
    };
    // Files on sector boundaries with zero sectors between them, behind random sectors.
    std::vector<uint8_t> image = rawtest::quietRandom(50 * 512, 8);
    for (Laid& l : laid) {
        l.sector = image.size() / 512;
        auto bytes = damage(file(l.file), l.damage);
        bytes.resize((bytes.size() + 511) / 512 * 512 + 8 * 512, 0);
        image.insert(image.end(), bytes.begin(), bytes.end());
    }
    image.resize(image.size() + 100 * 512, 0);
    const std::string img = s_dir->file("card.img");
    ASSERT_TRUE(rawtest::writeFile(img, image));

    const test::CliRun listed =
        test::cli("carve " + shellQuote(img) + " --types jpg,png,gz --list --check --json");
    ASSERT_EQ(listed.code, 0) << listed.out;
    const std::string report = s_dir->file("report.json");
    const std::string out = s_dir->file("saved");
    const test::CliRun saved = test::cli("carve " + shellQuote(img) + " --types jpg,png,gz --out " +
                                         shellQuote(out) + " --report " + shellQuote(report));
    // The overwritten GZIP is measured past the image's end: it is saved in part, and the save
    // fails (exit 1) as it should; the report names every file all the same.
    ASSERT_TRUE(std::filesystem::exists(report)) << saved.out;
    const auto reportBytes = rawtest::readFile(report);
    const std::string reportText(reportBytes.begin(), reportBytes.end());

    // One line per file in both documents, the list's starting with its start sector.
    for (const Laid& l : laid) {
        SCOPED_TRACE(l.file + " " + damageName(l.damage));
        const std::string key = "{\"startSector\":" + std::to_string(l.sector) + ",";
        const size_t at = listed.out.find(key);
        ASSERT_NE(at, std::string::npos) << listed.out;
        const std::string line = listed.out.substr(at, listed.out.find('\n', at) - at);
        EXPECT_NE(line.find(std::string("\"verdict\":\"") + l.verdict + "\""), std::string::npos) << line;

        const std::string run = "\"runs\":[{\"firstSector\":" + std::to_string(l.sector) + ",";
        const size_t rat = reportText.find(run);
        ASSERT_NE(rat, std::string::npos) << reportText;
        const std::string rline = reportText.substr(rat, reportText.find('\n', rat) - rat);
        EXPECT_NE(rline.find(std::string("\"check\":{\"verdict\":\"") + l.verdict + "\""), std::string::npos)
            << rline;
    }

    // scan grades the files of the tree it rebuilt the same way: its JSON file by file, its
    // text in two more columns.
    const test::CliRun scanned = test::cli("scan " + shellQuote(img) + " --types jpg,png,gz --check --json");
    ASSERT_EQ(scanned.code, 0) << scanned.out;
    for (const Laid& l : laid) {
        SCOPED_TRACE(l.file + " " + damageName(l.damage));
        const size_t at = scanned.out.find("\"runs\":[{\"start\":" + std::to_string(l.sector) + ",");
        ASSERT_NE(at, std::string::npos) << scanned.out;
        const size_t check = scanned.out.find("\"check\":{\"verdict\":", at);
        ASSERT_NE(check, std::string::npos);
        EXPECT_EQ(scanned.out.compare(check + 19, std::strlen(l.verdict) + 2, std::string("\"") + l.verdict + "\""), 0)
            << scanned.out.substr(at, 200);
    }
    const test::CliRun text = test::cli("scan " + shellQuote(img) + " --types jpg,png,gz --check");
    ASSERT_EQ(text.code, 0) << text.out;
    std::map<std::string, size_t> verdicts, want;
    for (const Laid& l : laid)
        ++want[l.verdict];
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) {
        // path, size, state, time, verdict, detail: a folder's verdict is "-".
        std::vector<std::string> columns;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            columns.push_back(cell);
        if (columns.size() >= 5 && columns[4] != "-")
            ++verdicts[columns[4]];
    }
    EXPECT_EQ(verdicts, want) << text.out;
}

} // namespace
} // namespace brv
