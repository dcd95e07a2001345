// The `search` command end to end: a card reformatted over its old FAT32 file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fat_images.h"

using namespace brv::test;

TEST(CliSearch, FindsAndSavesTheVolumeAReformatHid)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 32 -s 2 -n OLDCARD", 131072));
    const auto photo = patternBytes(30000, 7);
    const auto notes = patternBytes(2500, 8);
    ASSERT_TRUE(img.Mmd("DCIM"));
    ASSERT_TRUE(img.Mmd("DCIM/100X"));
    ASSERT_TRUE(img.Mmd("DOCS"));
    ASSERT_TRUE(img.Put("DCIM/100X/PHOTO.BIN", photo));
    ASSERT_TRUE(img.Put("DOCS/NOTES.TXT", notes));
    ASSERT_EQ(runShell("mkfs.fat -F 16 -n NEWCARD " + shellQuote(img.Path())), 0);

    std::string listing;
    ASSERT_EQ(runShell(shellQuote(BREVINDEL_CLI_PATH) + " search " + shellQuote(img.Path()) + " 2>/dev/null", &listing),
              0);
    // The new, empty FAT16 from its boot sector, and the old FAT32 from its folders.
    EXPECT_NE(listing.find("FAT   FAT16  0 "), std::string::npos) << listing;
    const auto oldRow = listing.find("FAT   FAT32");
    ASSERT_NE(oldRow, std::string::npos) << listing;
    const std::string index = listing.substr(listing.rfind('\n', oldRow) + 1, 1);

    TempDir out;
    std::string saved;
    ASSERT_EQ(runShell(shellQuote(BREVINDEL_CLI_PATH) + " search " + shellQuote(img.Path()) + " --build " + index +
                           " --out " + shellQuote(out.path()) + " 2>/dev/null",
                       &saved),
              0)
        << saved;
    bool photoSeen = false, notesSeen = false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.path())) {
        if (!e.is_regular_file())
            continue;
        const std::string p = e.path().string();
        if (p.ends_with("/DCIM/100X/PHOTO.BIN")) {
            photoSeen = true;
            EXPECT_EQ(readWholeFile(p), photo);
        } else if (p.ends_with("/DOCS/NOTES.TXT")) {
            notesSeen = true;
            EXPECT_EQ(readWholeFile(p), notes);
        }
    }
    EXPECT_TRUE(photoSeen && notesSeen) << saved;

    std::string json;
    ASSERT_EQ(runShell(shellQuote(BREVINDEL_CLI_PATH) + " search --json " + shellQuote(img.Path()) +
                           " 2>/dev/null | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                           "assert len(d[\"candidates\"]) >= 2 and d[\"statistics\"][\"FAT folders\"] >= 3; "
                           "assert d[\"statistics\"][\"unreadable sectors\"] == 0; print(\"ok\")'",
                       &json),
              0);
    EXPECT_EQ(json, "ok\n");
}
