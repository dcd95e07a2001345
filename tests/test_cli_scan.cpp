// `scan` end to end: a card formatted without a table lists and saves its volume under
// "Root"; a bad type list is a usage error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/cli_run.h"
#include "support/fat_images.h"
#include "support/fault_fs.h"

using namespace brv::test;

TEST(CliScan, ListsAndSavesTheCardsVolume)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -s 1 -n CARD", 4096));
    ASSERT_TRUE(img.Mmd("DOCS"));
    const auto notes = patternBytes(2500, 8);
    ASSERT_TRUE(img.Put("DOCS/NOTES.TXT", notes));
    const std::string cli = shellQuote(BREVINDEL_CLI_PATH) + " scan " + shellQuote(img.Path());

    std::string listing;
    ASSERT_EQ(runShell(cli + " 2>/dev/null", &listing), 0) << listing;
    EXPECT_NE(listing.find("FAT16/DOCS/NOTES.TXT\t2500\t"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Lost("), std::string::npos) << listing;

    std::string json;
    ASSERT_EQ(runShell(cli + " --json --types jpg 2>/dev/null", &json), 0);
    EXPECT_NE(json.find("\"name\":\"NOTES.TXT\""), std::string::npos) << json;

    TempDir out;
    std::string saved;
    ASSERT_EQ(runShell(cli + " --out " + shellQuote(out.path()) + " 2>/dev/null", &saved), 0) << saved;
    bool found = false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.path()))
        if (e.path().filename() == "NOTES.TXT")
            found = readWholeFile(e.path().string()) == notes;
    EXPECT_TRUE(found);

    EXPECT_EQ(runShell(cli + " --types nosuchtype 2>/dev/null"), 2);
}

// Ctrl-C during the scan of a slow card: what was found so far is listed, and the exit status
// says the run was interrupted, as every other command's does.
TEST(CliScan, InterruptedScanExitsWith130)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n SLOW", 16384));
    ASSERT_TRUE(img.Put("A.BIN", patternBytes(40000, 3)));
    FaultyImageMount slow(img.Path(), {{}, 150, 0});
    if (!slow.mounted())
        GTEST_SKIP() << slow.skipReason();
    TempDir dir;
    CliProcess run("scan " + shellQuote(slow.path()), dir.file("log"));
    ASSERT_TRUE(run.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(run.signalAndWait(SIGINT));
    const int status = run.status();
    const std::string text = run.log();
    ASSERT_NE(text.find("interrupted"), std::string::npos) << "the scan ended before the signal\n" << text;
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 130) << text;
}
