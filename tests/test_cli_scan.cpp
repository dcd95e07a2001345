// `scan` end to end: a card formatted without a table lists and saves its volume under
// "Root"; a bad type list is a usage error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fat_images.h"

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
