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
    // Boot sectors of volumes are no partition tables.
    EXPECT_NE(listing.find("\npartition tables   0\n"), std::string::npos) << listing;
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

// The scan counts the partition tables it meets: an MBR, each extended boot record, a GPT once
// (its primary header; the backup copy and the protective MBR are the same table).
TEST(CliSearch, CountsThePartitionTablesItMeets)
{
    const struct {
        const char* layout; // sfdisk input
        int tables;
    } cases[] = {
        {"label: dos\nstart=2048, size=4096, type=c\n", 1},
        {"label: gpt\nstart=2048, size=4096\n", 1},
        {"label: dos\nstart=2048, size=2048, type=c\nstart=4096, size=12288, type=5\n"
         "start=6144, size=2048, type=c\nstart=10240, size=2048, type=7\n",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        TempDir dir;
        const std::string disk = dir.file("disk.img");
        ASSERT_EQ(runShell("truncate -s 10M " + shellQuote(disk)), 0);
        ASSERT_EQ(runShell("printf '" + std::string(c.layout) + "' | sfdisk -q " + shellQuote(disk)), 0);
        std::string listing;
        runShell(shellQuote(BREVINDEL_CLI_PATH) + " search " + shellQuote(disk) + " 2>/dev/null", &listing);
        EXPECT_NE(listing.find("\npartition tables   " + std::to_string(c.tables) + "\n"), std::string::npos)
            << listing;
    }
}
