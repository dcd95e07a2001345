// FAT volumes that are valid but written unusually: a NUL-padded type text and zero dates
// (cameras, toys), a label starting with 0xE5, and a superfloppy boot sector whose table
// bytes describe the volume itself. Images from mkfs.fat and mtools, then patched by hand;
// checked through the engine and the command line, and against The Sleuth Kit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "common/bytes.h"
#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_table.h"
#include "fs/volume_opener.h"
#include "storage/disk_dev.h"
#include "storage/memory_device.h"
#include "support/fat_images.h"

using namespace brv;
using namespace brv::test;

namespace {

using brv::test::CliRun;
using brv::test::cli;

bool haveTool(const char* name)
{
    return runShell(std::string("command -v ") + name) == 0;
}

void put16(std::vector<uint8_t>& img, size_t off, uint16_t v)
{
    img[off] = uint8_t(v);
    img[off + 1] = uint8_t(v >> 8);
}

void put32(std::vector<uint8_t>& img, size_t off, uint32_t v)
{
    put16(img, off, uint16_t(v));
    put16(img, off + 2, uint16_t(v >> 16));
}

// Where the root folder and the data area of a FAT12/16 image start, in bytes.
struct Fat16Layout {
    size_t root = 0;
    size_t data = 0;
    size_t clusterBytes = 0;
    explicit Fat16Layout(const std::vector<uint8_t>& img)
    {
        const size_t reserved = le16(img, 0x0E);
        const size_t fats = img[0x10];
        const size_t perFat = le16(img, 0x16);
        root = (reserved + fats * perFat) * 512;
        data = root + size_t(le16(img, 0x11)) * 32;
        clusterBytes = size_t(img[0x0D]) * 512;
    }
    size_t Cluster(uint32_t c) const { return data + (c - 2) * clusterBytes; }
};

// Every used entry of one folder's first cluster (or of the root) gets date and time 0.
void zeroDatesIn(std::vector<uint8_t>& img, size_t folder, size_t entries)
{
    for (size_t i = 0; i < entries; ++i) {
        const size_t e = folder + i * 32;
        if (img[e] == 0)
            break;
        for (size_t off : {0x0E, 0x10, 0x12, 0x16, 0x18})
            put16(img, e + off, 0);
    }
}

// The offset of the short entry named name11 in a folder, or 0.
size_t entryNamed(const std::vector<uint8_t>& img, size_t folder, size_t entries, const char* name11)
{
    for (size_t i = 0; i < entries; ++i) {
        const size_t e = folder + i * 32;
        if (std::memcmp(&img[e], name11, 11) == 0)
            return e;
    }
    return 0;
}

// A FAT16 card as some cameras write it: "FAT16" padded with NULs, no dates anywhere.
class CameraCard : public ::testing::Test {
  protected:
    void SetUp() override
    {
        photo = patternBytes(5000, 7);
        ASSERT_TRUE(maker.Mkfs("-F 16 -s 4 -n CAM", 16384));
        ASSERT_TRUE(maker.Mmd("DCIM"));
        ASSERT_TRUE(maker.Put("DCIM/IMG_0001.JPG", photo));
        ASSERT_TRUE(maker.Put("INFO.TXT", patternBytes(100, 8)));
        ASSERT_TRUE(maker.Put("GONE.TXT", patternBytes(700, 9)));
        ASSERT_TRUE(maker.Del("GONE.TXT"));
        std::vector<uint8_t> img = maker.Bytes();
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(&img[0x36]), 8), "FAT16   ");
        std::memcpy(&img[0x36], "FAT16\0\0\0", 8);
        const Fat16Layout at(img);
        const size_t dcim = entryNamed(img, at.root, 512, "DCIM       ");
        ASSERT_NE(dcim, 0u);
        zeroDatesIn(img, at.root, 512);
        zeroDatesIn(img, at.Cluster(le16(img, dcim + 0x1A)), at.clusterBytes / 32);
        image = maker.Path();
        ASSERT_TRUE(writeWholeFile(image, img));
    }
    FatImageMaker maker;
    std::vector<uint8_t> photo;
    std::string image;
};

TEST_F(CameraCard, IsRecognisedAsFat16)
{
    CMemoryDevice dev(readWholeFile(image));
    FileSystemProbe probe;
    ASSERT_TRUE(ProbeFileSystem(probe, &dev, 0));
    EXPECT_EQ(probe.type, FsFat16);
    EXPECT_EQ(probe.label, u"CAM");

    const CliRun parts = cli("partitions " + shellQuote(image));
    EXPECT_EQ(parts.code, 0) << parts.out;
    EXPECT_NE(parts.out.find("FAT16"), std::string::npos) << parts.out;

    if (haveTool("fsstat")) {
        std::string tsk;
        ASSERT_EQ(runShell("fsstat " + shellQuote(image), &tsk), 0) << tsk;
        EXPECT_NE(tsk.find("FAT16"), std::string::npos) << tsk;
    }
}

// Entries without dates are ordinary entries, both when the tree is read from the boot
// sector and when the whole-disk search rebuilds it.
TEST_F(CameraCard, EntriesWithoutDatesAreListedByTreeAndSearch)
{
    const CliRun tree = cli("tree " + shellQuote(image));
    ASSERT_EQ(tree.code, 0) << tree.out;
    for (const char* name : {"DCIM/IMG_0001.JPG", "INFO.TXT", "#ONE.TXT\t700\tD"})
        EXPECT_NE(tree.out.find(name), std::string::npos) << name << "\n" << tree.out;

    const CliRun found = cli("search " + shellQuote(image));
    ASSERT_EQ(found.code, 0) << found.out;
    EXPECT_NE(found.out.find("FAT   FAT16  0 "), std::string::npos) << found.out;
    const CliRun search = cli("search " + shellQuote(image) + " --build 1");
    ASSERT_EQ(search.code, 0) << search.out;
    for (const char* name : {"DCIM/IMG_0001.JPG", "INFO.TXT"})
        EXPECT_NE(search.out.find(name), std::string::npos) << name << "\n" << search.out;

    if (haveTool("fls")) {
        std::string tsk;
        ASSERT_EQ(runShell("fls -r " + shellQuote(image), &tsk), 0) << tsk;
        EXPECT_NE(tsk.find("IMG_0001.JPG"), std::string::npos) << tsk;
    }

    TempDir out;
    ASSERT_TRUE(out.ok());
    const CliRun saved = cli("recover " + shellQuote(image) + " --out " + shellQuote(out.path()) +
                             " --include 'IMG_0001.JPG'");
    EXPECT_EQ(saved.code, 0) << saved.out;
    EXPECT_EQ(readWholeFile(out / "1 FAT16/DCIM/IMG_0001.JPG"), photo);
}

// The entry check: a date word of 0 is no date; a month or day of 0 in a date that is
// otherwise set is not a date at all.
TEST(FatEntryDates, ZeroMeansNoDate)
{
    struct Case {
        const char* what;
        uint16_t date;
        bool plausible;
    };
    const Case cases[] = {
        {"no date", 0x0000, true},
        {"2024-05-17", uint16_t((44 << 9) | (5 << 5) | 17), true},
        {"month 0", uint16_t((44 << 9) | (0 << 5) | 17), false},
        {"day 0", uint16_t((44 << 9) | (5 << 5) | 0), false},
        {"month 13", uint16_t((44 << 9) | (13 << 5) | 1), false},
    };
    for (const Case& c : cases) {
        for (size_t field : {0x10, 0x12, 0x18}) {
            std::vector<uint8_t> e(32, ' ');
            std::memcpy(e.data(), "PHOTO   JPG", 11);
            e[0x0B] = 0x20; // archive
            std::fill(e.begin() + 0x0C, e.end(), 0);
            put16(e, field, c.date);
            for (bool clusters : {false, true})
                EXPECT_EQ(IsPlausibleEntry(e, clusters, SearchSettings{}), c.plausible)
                    << c.what << " at 0x" << std::hex << field;
        }
    }
}

// 0xE5 marks a deleted entry, so a label or name really starting with 0xE5 (CP437 'σ')
// is stored with 0x05.
TEST(FatStoredE5, LabelAndNameShowTheirFirstCharacter)
{
    FatImageMaker maker;
    ASSERT_TRUE(maker.Mkfs("-F 16 -n ABC", 16384));
    ASSERT_TRUE(maker.Put("XY.TXT", patternBytes(10, 1)));
    std::vector<uint8_t> img = maker.Bytes();
    const Fat16Layout at(img);
    const size_t label = entryNamed(img, at.root, 512, "ABC        ");
    const size_t file = entryNamed(img, at.root, 512, "XY      TXT");
    ASSERT_NE(label, 0u);
    ASSERT_NE(file, 0u);
    img[label] = 0x05;
    img[0x2B] = 0xE5; // the boot sector's copy holds the byte as it is
    img[file] = 0x05;
    ASSERT_TRUE(writeWholeFile(maker.Path(), img));

    CMemoryDevice dev(img);
    FileSystemProbe probe;
    ASSERT_TRUE(ProbeFileSystem(probe, &dev, 0));
    EXPECT_EQ(probe.label, u"\u03C3BC");

    const CliRun tree = cli("tree " + shellQuote(maker.Path()) + " --json");
    ASSERT_EQ(tree.code, 0) << tree.out;
    EXPECT_NE(tree.out.find("\u03C3Y.TXT"), std::string::npos) << tree.out;
    EXPECT_EQ(tree.out.find("#Y.TXT"), std::string::npos) << tree.out;
    const CliRun parts = cli("partitions " + shellQuote(maker.Path()) + " --json");
    EXPECT_NE(parts.out.find("\"label\": \"\u03C3BC\""), std::string::npos) << parts.out;
}

// A superfloppy whose boot code bytes at 0x1BE read as a partition entry for the volume
// itself: one volume at sector 0, which `tree` takes without asking.
TEST(SuperfloppySelfEntry, IsOneVolume)
{
    struct Case {
        const char* what;
        uint8_t boot;
        uint8_t type;
        uint32_t first;
        uint32_t count; // 0: the whole image
    };
    const Case cases[] = {
        {"whole device", 0x80, 0x06, 0, 0},
        {"the volume's own size", 0x00, 0x0E, 0, 32768},
        {"an oversized count", 0x00, 0x06, 0, 0xFFFFFFFF},
        {"extended at sector 0", 0x00, 0x05, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FatImageMaker maker;
        ASSERT_TRUE(maker.Mkfs("-F 16 -n FLOPPY", 16384));
        ASSERT_TRUE(maker.Put("A.TXT", patternBytes(10, 2)));
        std::vector<uint8_t> img = maker.Bytes();
        const size_t e = 0x1BE;
        img[e] = c.boot;
        img[e + 4] = c.type;
        put32(img, e + 8, c.first);
        put32(img, e + 12, c.count ? c.count : uint32_t(img.size() / 512));
        ASSERT_TRUE(writeWholeFile(maker.Path(), img));

        CDiskDev dev(maker.Path());
        ASSERT_TRUE(dev.IsOpen());
        PartitionList records;
        ASSERT_EQ(AnalyzePartitionTable(&dev, records), 1u);
        EXPECT_EQ(records[0]->startSector, 0u);
        EXPECT_EQ(records[0]->fileSystemType, FsFat16);

        const CliRun parts = cli("partitions " + shellQuote(maker.Path()) + " --json");
        EXPECT_EQ(parts.code, 0) << parts.out;
        EXPECT_NE(parts.out.find("\"index\": 1,"), std::string::npos) << parts.out;
        EXPECT_EQ(parts.out.find("\"index\": 2,"), std::string::npos) << parts.out;
        const CliRun tree = cli("tree " + shellQuote(maker.Path()));
        EXPECT_EQ(tree.code, 0) << tree.out;
        EXPECT_NE(tree.out.find("A.TXT"), std::string::npos) << tree.out;
    }
}

} // namespace
