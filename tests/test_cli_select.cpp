// Choosing files on `tree` and `recover` by name, size, time and state, end to end on a card
// made by mkfs.fat and mtools: both commands must pick the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "support/cli_run.h"
#include "support/fat_images.h"

using namespace brv::test;

namespace {

using Names = std::set<std::string>;

// A FAT16 card; times are modification times, UTC.
//   DCIM/IMG_0001.JPG       70000   2023-05-10 12:00:00
//   DCIM/IMG_0002.JPG      300000   2023-07-01 00:00:00
//   DCIM/Ferien Strand.jpg 123457   2024-01-15 08:30:00   deleted
//   DOCS/report 2012.doc      900   2022-12-31 23:59:58   deleted
//   notes.txt                  10   2024-03-01 10:00:00
//   Old Stuff/Old Photo.jpg  5000   2021-06-01 09:00:00   its folder deleted
class CliSelect : public ::testing::Test {
  protected:
    // Builds the shared card once for the whole suite and records success in ok instead of
    // asserting, so that SetUp can fail every test with the collected shell output.
    static void SetUpTestSuite()
    {
        card = new Card;
        card->ok = card->make();
    }
    static void TearDownTestSuite()
    {
        delete card;
        card = nullptr;
    }
    // Each test stops here when any step of make failed, and log supplies the output of the shell
    // steps that ran.
    void SetUp() override { ASSERT_TRUE(card->ok) << card->log; }

    // dir must stay declared before image, because members are initialised in declaration order
    // and image is computed from dir.
    struct Card {
        TempDir dir;
        std::string image = dir.file("card.img");
        std::string log;
        bool ok = false;

        // True only on exit status 0; the command's output goes to log for SetUp's failure
        // message.
        bool shell(const std::string& command) { return runShell(command, &log) == 0; }
        // Writes patternBytes(size, seed) to a host file named after the seed, so every call needs
        // its own seed. It then stamps the file with the table's time and copies it in; TZ=UTC on
        // both touch and mcopy -m keeps the time stored on the card equal to the UTC time listed
        // above.
        bool put(const std::string& path, size_t size, const std::string& time, uint32_t seed)
        {
            const std::string host = dir.file("src" + std::to_string(seed));
            return writeWholeFile(host, patternBytes(size, seed)) &&
                   shell("TZ=UTC touch -d " + shellQuote(time) + " " + shellQuote(host)) &&
                   shell("TZ=UTC mcopy -m -i " + shellQuote(image) + " " + shellQuote(host) + " " +
                         shellQuote("::/" + path));
        }
        // The && chain stops at the first failing step. All six files are copied while their
        // folders exist; only then are two files deleted and the whole Old Stuff tree removed,
        // which leaves three deleted files and three live ones.
        bool make()
        {
            const std::string i = " -i " + shellQuote(image) + " ";
            return shell("mkfs.fat -C -F 16 -n SELECT " + shellQuote(image) + " 16384") &&
                   shell("mmd" + i + "::/DCIM ::/DOCS " + shellQuote("::/Old Stuff")) &&
                   put("DCIM/IMG_0001.JPG", 70000, "2023-05-10 12:00:00", 1) &&
                   put("DCIM/IMG_0002.JPG", 300000, "2023-07-01 00:00:00", 2) &&
                   put("DCIM/Ferien Strand.jpg", 123457, "2024-01-15 08:30:00", 3) &&
                   put("DOCS/report 2012.doc", 900, "2022-12-31 23:59:58", 4) &&
                   put("notes.txt", 10, "2024-03-01 10:00:00", 5) &&
                   put("Old Stuff/Old Photo.jpg", 5000, "2021-06-01 09:00:00", 6) &&
                   shell("mdel" + i + shellQuote("::/DCIM/Ferien Strand.jpg") + " " +
                         shellQuote("::/DOCS/report 2012.doc")) &&
                   shell("mdeltree" + i + shellQuote("::/Old Stuff"));
        }
    };
    // Held through a raw pointer so it lives from SetUpTestSuite to TearDownTestSuite and is
    // shared by every test of the suite.
    static inline Card* card = nullptr;
};

// The file names (not folders) a `tree` listing prints.
Names listedFiles(const std::string& out)
{
    // Keeps only lines with a tab and takes the text before the first tab as the path. It drops
    // folder paths ending in '/' and keeps the last component, so "DCIM/IMG_0001.JPG\t70000\t-"
    // gives "IMG_0001.JPG"; summary lines without a tab are ignored.
    Names names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const std::string path = line.substr(0, line.find('\t'));
        if (line.find('\t') == std::string::npos || path.ends_with("/"))
            continue;
        names.insert(path.substr(path.rfind('/') + 1));
    }
    return names;
}

// Keeps file names only and drops folders; a set is enough because the six names on the card all
// differ.
Names savedFiles(const std::string& dir)
{
    Names names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            names.insert(e.path().filename().string());
    return names;
}

// Every file on the card, live and deleted; the unfiltered row and "--state live --state deleted"
// must both give exactly this set.
const Names kAll = {"IMG_0001.JPG",    "IMG_0002.JPG", "Ferien Strand.jpg",
                    "report 2012.doc", "notes.txt",    "Old Photo.jpg"};

} // namespace

TEST_F(CliSelect, TreeAndRecoverChooseTheSameFiles)
{
    // Each row runs through both tree and recover. Size bounds include both ends (70000 and 123457
    // pass, 300000 does not), and --modified-after 2023-07-01 keeps the file stamped exactly at
    // midnight. A before bound of 2022-12-31T23:59 excludes the file at 23:59:58, while 23:59:58
    // itself includes it.
    const struct {
        std::string options;
        Names expected; // empty: nothing passes
    } rows[] = {
        {"", kAll},
        {"--name img", {"IMG_0001.JPG", "IMG_0002.JPG"}},
        {"--name '*.jpg'", {"IMG_0001.JPG", "IMG_0002.JPG", "Ferien Strand.jpg", "Old Photo.jpg"}},
        {"--name 'report?2012'", {"report 2012.doc"}},
        {"--name 'IMG_000?.JPG' --name 'notes'", {"notes.txt"}}, // given twice: the last counts
        {"--include '*.JPG'", {"IMG_0001.JPG", "IMG_0002.JPG", "Ferien Strand.jpg", "Old Photo.jpg"}},
        {"--include 'DCIM/*'", {"IMG_0001.JPG", "IMG_0002.JPG", "Ferien Strand.jpg"}},
        {"--include '*.doc' --include '*.txt'", {"report 2012.doc", "notes.txt"}},
        {"--min-size 100K", {"IMG_0002.JPG", "Ferien Strand.jpg"}},
        {"--max-size 1000", {"report 2012.doc", "notes.txt"}},
        {"--min-size 70000 --max-size 123457", {"IMG_0001.JPG", "Ferien Strand.jpg"}}, // both ends included
        {"--min-size 1G", {}},
        {"--modified-after 2023-07-01", {"IMG_0002.JPG", "Ferien Strand.jpg", "notes.txt"}},
        {"--modified-before 2022-12-31T23:59:58", {"report 2012.doc", "Old Photo.jpg"}},
        {"--modified-before 2022-12-31T23:59", {"Old Photo.jpg"}},
        {"--modified-after 2023-01-01 --modified-before 2023-12-31", {"IMG_0001.JPG", "IMG_0002.JPG"}},
        {"--state deleted", {"Ferien Strand.jpg", "report 2012.doc", "Old Photo.jpg"}},
        {"--deleted-only", {"Ferien Strand.jpg", "report 2012.doc", "Old Photo.jpg"}},
        {"--state live", {"IMG_0001.JPG", "IMG_0002.JPG", "notes.txt"}},
        {"--state live --state deleted", kAll},
        {"--state lost,raw", {}},
        {"--state deleted --name '*.jpg' --min-size 100K", {"Ferien Strand.jpg"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.options);
        const CliRun tree = cli("tree " + shellQuote(card->image) + " " + row.options);
        TempDir out;
        // A fresh output folder per row, so files saved by earlier rows never count.
        const CliRun saved = cli("recover " + shellQuote(card->image) + " --out " + shellQuote(out.path()) +
                                 " " + row.options);
        // Nothing passing is a failure for both commands: exit status 1, the "no file matches"
        // message, no file listed and none saved.
        if (row.expected.empty()) {
            EXPECT_EQ(tree.code, 1) << tree.out;
            EXPECT_NE(tree.out.find("no file matches"), std::string::npos) << tree.out;
            EXPECT_EQ(listedFiles(tree.out), Names{}) << tree.out;
            EXPECT_EQ(saved.code, 1) << saved.out;
            EXPECT_EQ(savedFiles(out.path()), Names{});
            continue;
        }
        // An ASSERT here returns from the test, so a failing tree run skips the remaining rows.
        ASSERT_EQ(tree.code, 0) << tree.out;
        EXPECT_EQ(listedFiles(tree.out), row.expected) << tree.out;
        EXPECT_EQ(saved.code, 0) << saved.out;
        EXPECT_EQ(savedFiles(out.path()), row.expected) << saved.out;
    }
}

TEST_F(CliSelect, FilteredListingKeepsOnlyTheFoldersOnTheWay)
{
    // Only IMG_0002.JPG and Ferien Strand.jpg reach 100K, and both are in DCIM. DCIM/ stays as the
    // folder on their way, while DOCS/, whose only file has 900 bytes, disappears.
    const CliRun text = cli("tree " + shellQuote(card->image) + " --min-size 100K");
    ASSERT_EQ(text.code, 0) << text.out;
    EXPECT_EQ(text.out.find("DOCS/"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("IMG_0001"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("DCIM/\t"), std::string::npos) << text.out;

    TempDir tmp;
    const std::string json = tmp.file("tree.json");
    ASSERT_EQ(cli("tree --json --name notes " + shellQuote(card->image) + " > " + shellQuote(json)).code, 0);
    std::string check;
    // Prints the sorted names of the root's children; only notes.txt matches, so no folder of the
    // card may appear at the top level of the JSON.
    ASSERT_EQ(runShell("python3 -c " +
                           shellQuote("import json,sys; d=json.load(open(sys.argv[1])); "
                                      "print(sorted(c['name'] for c in d['children']))") +
                           " " + shellQuote(json),
                       &check),
              0)
        << check;
    EXPECT_EQ(check, "['notes.txt']\n");
}
