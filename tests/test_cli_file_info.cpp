// The CLI on a card image of photos with and without EXIF (set by exiftool), a video (ffmpeg)
// and a PDF (gs): what each file holds in the JSON listing and the save report, choosing
// files by picture size and date taken, and saving found photos by their date taken.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/raw_fixtures.h"

namespace brv {
namespace {

using rawtest::shellQuote;
namespace fs = std::filesystem;

class CliFileInfo : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_dir = new rawtest::TempDir;
        const rawtest::TempDir& d = *s_dir;
        const auto sh = [](const std::string& cmd) { return rawtest::runShell(cmd + " >/dev/null 2>&1"); };
        const auto exif = [&](const std::string& file, const std::string& date, const std::string& model) {
            return sh("exiftool -q -overwrite_original -DateTimeOriginal=" + shellQuote(date) +
                      " -Model=" + shellQuote(model) + " " + shellQuote(d.file(file)));
        };
        // Two photos of the same second from the same camera, and cameras whose model would
        // name folders if it were taken as it stands.
        rawtest::makeImage(d, "a.jpg", "-quality 80", "1024x768");
        rawtest::makeImage(d, "b.jpg", "-quality 80", "1024x700");
        rawtest::makeImage(d, "evil.jpg", "-quality 80", "900x700");
        rawtest::makeImage(d, "slash.jpg", "-quality 80", "820x620");
        rawtest::makeImage(d, "noexif.jpg", "-quality 80", "800x600");
        rawtest::makeImage(d, "thumb.jpg", "-quality 80", "64x48");
        ASSERT_EQ(exif("a.jpg", "2023:07:14 09:08:07", "Canon EOS R5"), 0)
            << "exiftool is installed by scripts/install-deps.sh (libimage-exiftool-perl)";
        ASSERT_EQ(exif("b.jpg", "2023:07:14 09:08:07", "Canon EOS R5"), 0);
        ASSERT_EQ(exif("evil.jpg", "2023:07:15 10:00:00", "../../x/.."), 0);
        ASSERT_EQ(exif("slash.jpg", "2023:07:15 11:00:00", "EOS/5D"), 0);
        ASSERT_EQ(sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 3 "
                     "-pix_fmt yuv420p -metadata creation_time=2022-01-02T03:04:05Z " +
                     shellQuote(d.file("video.mp4"))),
                  0);
        ASSERT_EQ(sh("gs -q -sDEVICE=pdfwrite -o " + shellQuote(d.file("report.pdf")) +
                     " -c \"[/Title (Quarterly Report) /DOCINFO pdfmark /Helvetica findfont 12 scalefont "
                     "setfont 72 700 moveto (one) show showpage 72 700 moveto (two) show showpage\""),
                  0);
        // Each file on a 4 KiB boundary, zeros between, as on a card.
        std::vector<uint8_t> image;
        for (const char* f : kFiles) {
            auto bytes = rawtest::readFile(d.file(f));
            ASSERT_FALSE(bytes.empty()) << f;
            bytes.resize((bytes.size() + 4095) / 4096 * 4096 + 4096, 0);
            image.insert(image.end(), bytes.begin(), bytes.end());
        }
        image.resize(image.size() + 65536, 0);
        ASSERT_TRUE(rawtest::writeFile(d.file("card.img"), image));
    }
    static void TearDownTestSuite() { delete s_dir; }
    static std::string card() { return shellQuote(s_dir->file("card.img")); }

    static constexpr const char* kFiles[] = {"a.jpg",      "b.jpg",     "evil.jpg",  "slash.jpg",
                                             "noexif.jpg", "thumb.jpg", "video.mp4", "report.pdf"};
    static inline rawtest::TempDir* s_dir = nullptr;
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

size_t countLines(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (const std::string& l : lines(text))
        n += l.find(part) != std::string::npos;
    return n;
}

TEST_F(CliFileInfo, JsonListingCarriesWhatFilesHold)
{
    const test::CliRun r = test::cli("carve " + card() + " --types jpg,mp4,pdf --list --json");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(countLines(r.out, "\"startSector\""), 8u) << r.out;
    EXPECT_EQ(countLines(r.out,
                         "\"width\":1024,\"height\":768,\"taken\":\"2023-07-14T09:08:07\",\"camera\":\"Canon "
                         "EOS R5\"}"),
              1u)
        << r.out;
    EXPECT_EQ(countLines(r.out, "\"camera\":\"../../x/..\""), 1u) << r.out; // as the file states it
    EXPECT_EQ(countLines(r.out, "\"width\":64,\"height\":48}"), 1u) << r.out;
    EXPECT_EQ(
        countLines(r.out, "\"width\":320,\"height\":240,\"taken\":\"2022-01-02T03:04:05\",\"duration\":3.0"),
        1u)
        << r.out;
    EXPECT_EQ(countLines(r.out, "\"title\":\"Quarterly Report\",\"pages\":2}"), 1u) << r.out;
    // Fields only when known: no photo without EXIF claims a date.
    EXPECT_EQ(countLines(r.out, "\"taken\""), 5u) << r.out;
}

TEST_F(CliFileInfo, ChoosingByPictureSizeAndDateTaken)
{
    struct Case {
        std::string options;
        size_t files;
        std::vector<std::string> present; // a part of a listed line each
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        // The thumbnail goes; the video and the PDF are no pictures and stay.
        {"--min-picture 800x600", 7, {"\"duration\"", "\"pages\""}, {"\"width\":64"}},
        // Either way round: a portrait 700x900 limit takes the 900x700 photo.
        {"--min-picture 700x900", 5, {"\"width\":900"}, {"\"width\":820", "\"width\":800"}},
        {"--taken-after 2023-07-15 --taken-before 2023-07-15T23:59:59", 2, {"EOS/5D", "../../x/.."}, {"R5"}},
        // Both ends included, to the second.
        {"--taken-after 2023-07-14T09:08:07 --taken-before 2023-07-14T09:08:07", 2, {"Canon EOS R5"}, {}},
        {"--taken-before 2022-12-31", 1, {"\"duration\""}, {"\"width\":1024"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const test::CliRun r =
            test::cli("carve " + card() + " --types jpg,mp4,pdf --list --json " + c.options);
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(countLines(r.out, "\"startSector\""), c.files) << r.out;
        for (const std::string& p : c.present)
            EXPECT_GE(countLines(r.out, p), 1u) << p << "\n" << r.out;
        for (const std::string& a : c.absent)
            EXPECT_EQ(countLines(r.out, a), 0u) << a << "\n" << r.out;
    }
    // Nothing taken then: nothing listed, and the exit status says so.
    EXPECT_EQ(test::cli("carve " + card() + " --list --taken-after 2030-01-01").code, 1);
    // A range given backwards and a size that is none are refused before any work.
    EXPECT_EQ(
        test::cli("carve " + card() + " --list --taken-after 2024-01-01 --taken-before 2023-01-01").code, 2);
    for (const char* bad : {"800", "0x600", "800x", "x600", "800x600x2", "big"})
        EXPECT_EQ(test::cli("carve " + card() + " --list --min-picture " + std::string(bad)).code, 2) << bad;
    EXPECT_EQ(test::cli("carve " + card() + " --out x --name-by date").code, 2);
}

TEST_F(CliFileInfo, SavedByDateTakenInsideTheDestination)
{
    const std::string out = s_dir->file("dated");
    const std::string report = s_dir->file("dated.json");
    const test::CliRun r = test::cli("carve " + card() + " --types jpg,mp4,pdf --name-by exif --out " +
                                     shellQuote(out) + " --report " + shellQuote(report));
    ASSERT_EQ(r.code, 0) << r.out;
    std::set<std::string> saved;
    const fs::path top = fs::canonical(out);
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        // Nothing lands outside the destination, whatever a camera calls itself.
        const fs::path real = fs::canonical(e.path());
        EXPECT_EQ(real.string().rfind(top.string() + "/", 0), 0u) << real;
        if (e.is_regular_file())
            saved.insert(fs::relative(e.path(), out).string());
    }
    const std::set<std::string> dated = {
        "Raw Files/2023/2023-07-14/2023-07-14 09.08.07 Canon EOS R5.JPG",
        // The same second from the same camera: numbered, not overwritten.
        "Raw Files/2023/2023-07-14/2023-07-14 09.08.07 Canon EOS R5_000.JPG",
        "Raw Files/2023/2023-07-15/2023-07-15 10.00.00 _.._x_.JPG",
        "Raw Files/2023/2023-07-15/2023-07-15 11.00.00 EOS_5D.JPG",
        "Raw Files/2022/2022-01-02/2022-01-02 03.04.05.MP4",
    };
    for (const std::string& name : dated)
        EXPECT_EQ(saved.count(name), 1u) << name;
    // Without a date: the names they get today, in their type's folder.
    size_t fallback = 0;
    for (const std::string& name : saved)
        fallback += name.rfind("Raw Files/JPEG Graphics file(.jpg.jpeg)/FILE", 0) == 0;
    EXPECT_EQ(fallback, 2u);
    EXPECT_EQ(saved.count("Raw Files/Adobe Portable Document(.pdf)/FILE001.PDF"), 1u);
    EXPECT_EQ(saved.size(), 8u); // the report lies outside
    // The type folder all of whose files went to dated folders is not left empty.
    EXPECT_FALSE(fs::exists(out + "/Raw Files/MP4 Multimedia file(.mp4)"));

    // The save report names the dated files with what they hold, read back from the copies.
    const auto bytes = rawtest::readFile(report);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("2023-07-14 09.08.07 Canon EOS R5_000.JPG"), std::string::npos);
    EXPECT_NE(text.find("\"taken\":\"2023-07-14T09:08:07\",\"camera\":\"Canon EOS R5\""), std::string::npos);
    EXPECT_NE(text.find("\"title\":\"Quarterly Report\",\"pages\":2"), std::string::npos);

    // The default keeps today's names.
    const std::string plain = s_dir->file("plain");
    ASSERT_EQ(test::cli("carve " + card() + " --types jpg --out " + shellQuote(plain)).code, 0);
    EXPECT_FALSE(fs::exists(plain + "/Raw Files/2023"));
    EXPECT_TRUE(fs::exists(plain + "/Raw Files/JPEG Graphics file(.jpg.jpeg)/FILE001.JPG"));
}

// A volume's files have names of their own: --name-by exif leaves them, and the choosing
// options read what they hold through their clusters.
TEST_F(CliFileInfo, RecoverChoosesByWhatFilesHoldAndKeepsTheirNames)
{
    const std::string img = s_dir->file("fat.img");
    const auto sh = [](const std::string& cmd) { return rawtest::runShell(cmd + " >/dev/null 2>&1"); };
    ASSERT_EQ(sh("mkfs.fat -C -F 16 " + shellQuote(img) + " 16384"), 0);
    for (const char* f : {"a.jpg", "noexif.jpg", "thumb.jpg", "evil.jpg"})
        ASSERT_EQ(
            sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + shellQuote(img) + " " + shellQuote(s_dir->file(f)) + " ::/"),
            0);
    const std::string out = s_dir->file("recovered");
    const test::CliRun r =
        test::cli("recover " + shellQuote(img) + " --out " + shellQuote(out) +
                  " --taken-after 2023-07-14 --taken-before 2023-07-14T23:59:59 --name-by exif");
    ASSERT_EQ(r.code, 0) << r.out;
    const auto files = test::savedByName(out);
    ASSERT_EQ(files.size(), 1u) << r.out;
    std::string name = files.begin()->first;
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(name, "a.jpg");

    const test::CliRun listed = test::cli("tree " + shellQuote(img) + " --min-picture 800x600");
    ASSERT_EQ(listed.code, 0) << listed.out;
    std::string text = listed.out;
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(text.find("thumb.jpg"), std::string::npos) << listed.out;
    EXPECT_NE(text.find("noexif.jpg"), std::string::npos) << listed.out;
    EXPECT_NE(text.find("evil.jpg"), std::string::npos) << listed.out;
}

} // namespace
} // namespace brv
