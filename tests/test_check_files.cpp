// Checks of found files by decoding: real files made by ImageMagick, gzip and zip, intact and
// damaged on purpose, graded from memory and through a file's runs on a device.
#include <gtest/gtest.h>

#include <map>
#include <memory>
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
        for (const auto& [ext, bytes] : files)
            ASSERT_GT(bytes.size(), 4096u) << ext;
    }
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + damageName(c.damage));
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
    const CheckResult none = CheckBytes("mp3", ByteSpan(file("jpg")));
    EXPECT_EQ(none.verdict, CheckVerdict::NotChecked);
    EXPECT_STREQ(CheckVerdictName(none.verdict), "not checked");
    for (const char* ext : {"jpg", "png", "gz", "zip"})
        EXPECT_EQ(CheckBytes(ext, ByteSpan(rawtest::randomBytes(8192, 5))).verdict, CheckVerdict::Damaged)
            << ext;
    EXPECT_EQ(CheckBytes("JPG", ByteSpan(file("jpg"))).verdict, CheckVerdict::Intact);
    EXPECT_EQ(CheckBytes("docx", ByteSpan(file("zip"))).verdict, CheckVerdict::Intact);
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
    for (const std::string ext : {"jpg", "png", "gz", "zip"}) {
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
}

} // namespace
} // namespace brv
