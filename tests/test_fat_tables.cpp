// Boot sector classification, volume check, allocation tables and the label lookup,
// on hand-built sectors.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fat/fat_table.h"
#include "storage/memory_device.h"

using namespace brv;

namespace {

// Writes v little-endian, low byte first, as the boot sector and FAT16 entries store it; for
// example 0xFFF8 becomes F8 FF.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// Same little-endian layout for 32 bits: byte i takes bits 8*i to 8*i+7, so 0x0FFFFFF8 becomes F8
// FF FF 0F.
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// The defaults describe a sector that ClassifyFatBootSector reports as FsFat16: 4 sectors per
// cluster, 1 reserved, two FATs of 32 sectors and 512 root entries. Each case changes only the
// fields it tests.
struct BootFields {
    const char* type = "FAT16   ";
    uint8_t spc = 4;
    uint16_t reserved = 1;
    uint8_t fats = 2;
    uint16_t rootEntries = 512;
    uint16_t total16 = 0;
    uint16_t spf16 = 32;
    uint32_t total32 = 65536;
    uint32_t spf32 = 0;
    uint32_t rootCluster = 2;
    bool signature = true;
};

// Only the fields below and the end signature are written; every other byte stays zero.
std::array<uint8_t, 512> makeBoot(const BootFields& s)
{
    std::array<uint8_t, 512> b{};
    b[0x0D] = s.spc;
    put16(&b[0x0E], s.reserved);
    b[0x10] = s.fats;
    put16(&b[0x11], s.rootEntries);
    put16(&b[0x13], s.total16);
    put16(&b[0x16], s.spf16);
    put32(&b[0x20], s.total32);
    put32(&b[0x24], s.spf32);
    put32(&b[0x2C], s.rootCluster);
    // Only the first five characters are compared, so an all upper-case or all lower-case FAT32
    // type puts the text at 0x52. Any other text, mixed case included, goes to 0x36.
    const bool fat32 = std::strncmp(s.type, "FAT32", 5) == 0 || std::strncmp(s.type, "fat32", 5) == 0;
    std::memcpy(&b[fat32 ? 0x52 : 0x36], s.type, 8);
    if (s.signature) {
        b[0x1FE] = 0x55;
        b[0x1FF] = 0xAA;
    }
    return b;
}

// A device holding `sectors` zero sectors.
std::vector<uint8_t> blank(size_t sectors)
{
    return std::vector<uint8_t>(sectors * 512, 0);
}

// Entry i of a FAT16 copy sits at byte i*2 from the start of sector tableSector.
void setFat16(std::vector<uint8_t>& img, size_t tableSector, uint32_t i, uint16_t v)
{
    put16(&img[tableSector * 512 + i * 2], v);
}
void setFat32(std::vector<uint8_t>& img, size_t tableSector, uint32_t i, uint32_t v)
{
    put32(&img[tableSector * 512 + i * 4], v);
}

// A FAT16 copy of `sectors` sectors at sector 0 with its first entries set.
std::vector<uint8_t> fat16Image(size_t sectors)
{
    auto img = blank(sectors);
    // Entries 0 and 1 hold the copy's start marker. The wrongStart case in Fat16Validation shows
    // that a copy whose first byte is changed fails Validate.
    setFat16(img, 0, 0, 0xFFF8);
    setFat16(img, 0, 1, 0xFFFF);
    return img;
}

} // namespace

TEST(FatBoot, Classification)
{
    struct Case {
        const char* what;
        BootFields fields;
        uint32_t expected;
    };
    // Starts from the default fields and applies one change, so each case differs from a valid
    // FAT16 sector in only what it names.
    auto with = [](auto f) {
        BootFields s;
        f(s);
        return s;
    };
    // From these rows: 201 sectors per FAT is rejected for FAT12 but accepted for FAT16. Cluster
    // sizes of 0 and 3 fail and 128 passes. Root entry counts of 208, 520 and 2064 fail while 512
    // and 2048 pass. The type text, the signature and a nonzero sectors-per-FAT field are each
    // required.
    const Case cases[] = {
        {"FAT16", {}, FsFat16},
        {"FAT12 at the limits",
         with([](BootFields& s) { s.type = "FAT12   ", s.rootEntries = 2048, s.spf16 = 200; }), FsFat12},
        {"FAT12 with 201 sectors per FAT", with([](BootFields& s) { s.type = "FAT12   ", s.spf16 = 201; }),
         FsNone},
        {"FAT16 with 201 sectors per FAT", with([](BootFields& s) { s.spf16 = 201; }), FsFat16},
        {"lower-case fat32", with([](BootFields& s) { s.type = "fat32   ", s.spf32 = 600; }), FsFat32},
        {"FAT32 without sectors per FAT", with([](BootFields& s) { s.type = "FAT32   ", s.spf32 = 0; }),
         FsNone},
        {"lower-case fat12", with([](BootFields& s) { s.type = "fat12   ", s.spf16 = 8; }), FsFat12},
        {"one FAT", with([](BootFields& s) { s.fats = 1; }), FsNone},
        {"three sectors per cluster", with([](BootFields& s) { s.spc = 3; }), FsNone},
        {"no sectors per cluster", with([](BootFields& s) { s.spc = 0; }), FsNone},
        {"128 sectors per cluster", with([](BootFields& s) { s.spc = 128; }), FsFat16},
        {"root entries 208", with([](BootFields& s) { s.rootEntries = 208; }), FsNone},
        {"root entries 2064", with([](BootFields& s) { s.rootEntries = 2064; }), FsNone},
        {"root entries 520", with([](BootFields& s) { s.rootEntries = 520; }), FsNone},
        {"FAT16 without sectors per FAT", with([](BootFields& s) { s.spf16 = 0; }), FsNone},
        {"no signature", with([](BootFields& s) { s.signature = false; }), FsNone},
        {"type text FAT     ", with([](BootFields& s) { s.type = "FAT     "; }), FsNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClassifyFatBootSector(makeBoot(c.fields)), c.expected) << c.what;
    // A buffer of 511 bytes is rejected even though its fields are valid, so a full 512-byte
    // sector is required.
    EXPECT_EQ(ClassifyFatBootSector(ByteSpan(makeBoot({})).first(511)), FsNone);
}

TEST(FatBoot, DerivedValuesAndGeometry)
{
    BootFields s16;
    s16.total16 = 0;
    s16.total32 = 70000;
    // Geometry from the defaults: FATs at 101 and 133 (base 100 + 1 reserved, then + 32), root at
    // 165, and 512 entries × 32 bytes = 32 sectors, so data starts at 197.
    FatBootInfo b16(makeBoot(s16));
    ASSERT_EQ(b16.GetType(), FsFat16);
    EXPECT_EQ(b16.TotalSectors(), 70000u); // 16-bit field 0: the 32-bit one
    EXPECT_EQ(b16.RootFolderSectors(), 32u);
    EXPECT_EQ(b16.FirstFatSector(100), 101u);
    EXPECT_EQ(b16.SecondFatSector(100), 133u);
    EXPECT_EQ(b16.RootFolderSector(100), 165u);
    EXPECT_EQ(b16.DataAreaSector(100), 197u);
    // Cluster 5 is three clusters past the first data cluster, 2, and clusters are 4 sectors each,
    // so 197 + 3*4 = 209.
    EXPECT_EQ(b16.ClusterToSector(100, 5), 197u + 12);
    EXPECT_EQ(b16.ClusterToSector(100, 2), 197u);
    // Clusters 0 and 1 hold no data: no sector, rather than a start that wrapped around.
    EXPECT_EQ(b16.ClusterToSector(100, 1), kNoFatSector);
    EXPECT_EQ(b16.ClusterToSector(100, 0), kNoFatSector);
    // makeBoot also writes 2 into the root cluster field, yet FAT16 reports 0, so the field is
    // ignored unless the type is FAT32.
    EXPECT_EQ(b16.RootCluster(), 0u);

    BootFields s12 = s16;
    s12.type = "FAT12   ";
    s12.spf16 = 3;
    s12.total16 = 0;
    FatBootInfo b12(makeBoot(s12));
    ASSERT_EQ(b12.GetType(), FsFat12);
    EXPECT_EQ(b12.TotalSectors(), 0u); // FAT12 takes the 16-bit field only

    BootFields s32;
    s32.type = "FAT32   ";
    s32.spf32 = 600;
    s32.reserved = 32;
    s32.spc = 8;
    s32.rootCluster = 4;
    s32.total16 = 1234;
    s32.total32 = 500000;
    FatBootInfo b32(makeBoot(s32));
    ASSERT_EQ(b32.GetType(), FsFat32);
    EXPECT_EQ(b32.SectorsPerFat(), 600u);
    EXPECT_EQ(b32.TotalSectors(), 500000u);
    // The smallest FAT32 volumes mkfs.fat makes count their sectors in the 16-bit field only.
    BootFields small32 = s32;
    small32.total32 = 0;
    EXPECT_EQ(FatBootInfo(makeBoot(small32)).TotalSectors(), 1234u);
    // Data start = 32 reserved + 2 FATs × 600 sectors = 1232. The root at cluster 4 lies (4 - 2) ×
    // 8 = 16 sectors further on.
    EXPECT_EQ(b32.DataAreaSector(0), 32u + 1200);
    EXPECT_EQ(b32.RootFolderSector(0), 32u + 1200 + 16);
    s32.rootCluster = 0; // a damaged root cluster field names no sector
    EXPECT_EQ(FatBootInfo(makeBoot(s32)).RootFolderSector(0), kNoFatSector);

    BootFields none = s16;
    none.fats = 3;
    FatBootInfo bn(makeBoot(none));
    EXPECT_EQ(bn.GetType(), FsNone);
    // When a sector is classified FsNone, each field accessor reports zero; the sum checks them
    // all at once.
    EXPECT_EQ(bn.SectorsPerCluster() + bn.ReservedSectors() + bn.SectorsPerFat() + bn.TotalSectors() +
                  bn.RootEntries() + bn.NumberOfFats(),
              0u);
}

TEST(FatBoot, VolumeCheck)
{
    // The volume lays out one reserved sector, then FAT copies at sectors 1 and 13, each 12
    // sectors long.
    BootFields s;
    s.total32 = 200;
    s.spf16 = 12;
    s.rootEntries = 224;
    auto img = blank(200);
    const auto boot = makeBoot(s);
    std::memcpy(img.data(), boot.data(), 512);
    FatBootInfo info(boot);
    CMemoryDevice noSignature(img);
    // Both table areas are still all zero, so neither copy begins with a FAT signature.
    EXPECT_FALSE(CheckFatVolume(&noSignature, info, 0));

    // Only the second copy carries a signature: still accepted.
    const uint8_t sig16[] = {0xF8, 0xFF, 0xFF, 0xFF};
    // Sector 13 is where the second copy starts: 1 reserved + 12 sectors of the first copy.
    std::memcpy(&img[13 * 512], sig16, 4);
    CMemoryDevice second(img);
    EXPECT_TRUE(CheckFatVolume(&second, info, 0));

    // Too small to hold two tables.
    BootFields small = s;
    // The reserved sector and two 12-sector copies need 25 sectors, more than the 23 declared.
    small.total32 = 23;
    EXPECT_FALSE(CheckFatVolume(&second, FatBootInfo(makeBoot(small)), 0));

    // Tables past the end of the device cannot be read.
    img.resize(12 * 512);
    CMemoryDevice truncated(img);
    EXPECT_FALSE(CheckFatVolume(&truncated, info, 0));
}

TEST(FatBoot, SignatureTests)
{
    struct Case {
        std::vector<uint8_t> bytes;
        bool expected;
    };
    const Case cases[] = {
        {{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}, true}, // FAT32
        {{0xF8, 0xFF, 0xFF, 0xFF, 0xF8, 0xFF, 0xFF, 0xF7}, true}, // FAT32, low bits of entry 1 ignored
        {{0xF8, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, true}, // FAT16
        {{0xF0, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}, true}, // FAT12
        {{0xE0, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
        {{0xF8, 0xFE, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, false},
        {{0xF8, 0xFF}, false},
    };
    // Rows accept F8 or F0 followed by FF FF. They reject an E0 first byte, an FE second byte and
    // a buffer of only 2 bytes.
    for (const Case& c : cases)
        EXPECT_EQ(HasFatSignature(c.bytes), c.expected);
}

TEST(FatTable, Fat12Entries)
{
    auto img = blank(1);
    // Entries: 0 = 0xFF0, 1 = 0xFFF, 2 = 0x003, 3 = 0xFF7 (bad), 4 = 0xFF8, 5 = 0xFFE.
    auto set12 = [&](uint32_t i, uint16_t v) {
        // Entry i starts at byte i*3/2. An even entry owns all of its first byte and the low
        // nibble of the next byte; an odd entry owns the high nibble and the whole next byte. For
        // example, entry 3 starts at byte 4.
        uint8_t* p = &img[i * 3 / 2];
        if (i & 1) {
            p[0] = uint8_t((p[0] & 0x0F) | ((v & 0x0F) << 4));
            p[1] = uint8_t(v >> 4);
        } else {
            p[0] = uint8_t(v);
            p[1] = uint8_t((p[1] & 0xF0) | ((v >> 8) & 0x0F));
        }
    };
    set12(0, 0xFF0);
    set12(1, 0xFFF);
    set12(2, 0x003);
    set12(3, 0xFF7);
    set12(4, 0xFF8);
    set12(5, 0xFFE);
    // Entry 0 = 0xFF0 makes byte 0 equal F0, the value the signature check accepts for FAT12.
    ASSERT_EQ(img[0], 0xF0);
    CMemoryDevice dev(img);
    CFAT12Table t(&dev, 0, 1);
    ASSERT_TRUE(t.Validate());
    // One 512-byte sector holds 4096 bits, and 4096 / 12 = 341 whole entries.
    EXPECT_EQ(t.GetEntryCount(), 341u);
    EXPECT_EQ(t.GetEntry(0), 0xFF0u);
    // Reads come back in a shared 32-bit form. 0xFFF reads as all ones, while 0xFF8 and 0xFFE both
    // read as 0x0FFFFFF8. The bad-cluster value 0xFF7 and ordinary links pass through unchanged.
    EXPECT_EQ(t.GetEntry(1), 0xFFFFFFFFu);
    EXPECT_EQ(t.GetEntry(2), 3u);
    EXPECT_EQ(t.GetEntry(3), 0xFF7u);
    EXPECT_EQ(t.GetEntry(4), 0x0FFFFFF8u);
    EXPECT_EQ(t.GetEntry(5), 0x0FFFFFF8u);
    // Entry 341 starts at byte 341*3/2 = 511, so its second byte would be byte 512.
    EXPECT_EQ(t.GetEntry(341), 0u); // its second byte lies past the table
    EXPECT_EQ(t.GetEntry(100000), 0u);

    CMemoryDevice big(blank(13));
    EXPECT_FALSE(CFAT12Table(&big, 0, 13).Validate()); // longer than a FAT12 table can be
}

TEST(FatTable, Fat16Validation)
{
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint16_t>> entries;
        bool valid;
    };
    // Twelve sectors hold 12 × 256 = 3072 entries, so 3071 is the highest cluster a link may name.
    // Links to oneself, to entry 1, past the table, into a shared tail or around a cycle all fail.
    // 0xFFF7 and 0xFFF8 to 0xFFFF end a chain.
    const Case cases[] = {
        {"chains ending properly", {{2, 3}, {3, 4}, {4, 0xFFFF}, {7, 0xFFF8}, {9, 0xFFF7}}, true},
        {"entry pointing to itself", {{5, 5}}, false},
        {"entry 1 as a next cluster", {{5, 1}}, false},
        {"next cluster past the table", {{5, 3072}}, false},
        {"last cluster of the table", {{5, 3071}, {3071, 0xFFFF}}, true},
        {"two chains joining", {{3, 6}, {4, 6}, {6, 0xFFFF}}, false},
        {"two chains joining late", {{20, 21}, {21, 30}, {10, 30}, {30, 0xFFFF}}, false},
        {"a cycle", {{5, 6}, {6, 5}}, false},
        {"a longer cycle", {{9, 7}, {7, 8}, {8, 9}}, false},
        {"a chain running into a cycle", {{3, 5}, {5, 6}, {6, 7}, {7, 5}}, false},
        {"bad-cluster marker ends a chain", {{5, 0xFFF7}}, true},
        {"descending chain", {{8, 7}, {7, 6}, {6, 5}, {5, 0xFFFF}}, true},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh image, so entries set by earlier cases do not carry over.
        auto img = fat16Image(12);
        for (auto [i, v] : c.entries)
            setFat16(img, 0, i, v);
        CMemoryDevice dev(img);
        CFAT16Table t(&dev, 0, 12);
        EXPECT_EQ(t.Validate(), c.valid) << c.what;
    }

    auto wrongStart = fat16Image(12);
    // The first byte changes from F8 to F0. F0 is accepted for FAT12 but not for a FAT16 copy.
    wrongStart[0] = 0xF0;
    CMemoryDevice d1(wrongStart);
    EXPECT_FALSE(CFAT16Table(&d1, 0, 12).Validate());

    CMemoryDevice d2(fat16Image(12));
    // An 11-sector table over the same 12-sector image is not loaded, and an unloaded table fails
    // Validate.
    CFAT16Table eleven(&d2, 0, 11);
    EXPECT_FALSE(eleven.IsLoaded());
    EXPECT_FALSE(eleven.Validate());

    // Reads past the device end fail the copy.
    CMemoryDevice d3(fat16Image(12));
    // Starting at sector 1, the copy's twelfth sector would be sector 12, one past the device's
    // last.
    EXPECT_FALSE(CFAT16Table(&d3, 1, 12).Validate());
}

TEST(FatTable, Fat16EntryMapping)
{
    auto img = fat16Image(12);
    setFat16(img, 0, 2, 0xFFF7);
    setFat16(img, 0, 3, 0xFFF8);
    setFat16(img, 0, 4, 0xFFFE);
    setFat16(img, 0, 5, 0xFFFF);
    setFat16(img, 0, 6, 0x0007);
    CMemoryDevice dev(img);
    CFAT16Table t(&dev, 0, 12);
    ASSERT_TRUE(t.Validate());
    EXPECT_EQ(t.GetEntry(2), 0xFFF7u);
    EXPECT_EQ(t.GetEntry(3), 0x0FFFFFF8u);
    EXPECT_EQ(t.GetEntry(4), 0x0FFFFFF8u);
    EXPECT_EQ(t.GetEntry(5), 0xFFFFFFFFu);
    EXPECT_EQ(t.GetEntry(6), 7u);
    // 3072 is the first index past the 12-sector table, and it reads as 0.
    EXPECT_EQ(t.GetEntry(3072), 0u);
}

TEST(FatTable, LongChainsValidateInLinearTime)
{
    // One chain through every cluster, walked from its tail end first: each walk that
    // began from an earlier cluster must not be walked again.
    const uint32_t sectors = 255, n = sectors * 256;
    auto img = fat16Image(sectors);
    // Each entry links to the one below it, so the single chain runs from n-1 down to 2. Walks
    // from low starts reach cluster 2 quickly, and later walks reach clusters already checked.
    for (uint32_t i = 3; i < n; ++i)
        setFat16(img, 0, i, uint16_t(i - 1));
    setFat16(img, 0, 2, 0xFFFF);
    CMemoryDevice dev(img);
    CFAT16Table t(&dev, 0, sectors);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(t.Validate());
    // A walk that re-followed checked clusters would cost roughly n²/2 steps here. The time bound
    // catches that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // The same chain closed into a ring fails.
    setFat16(img, 0, 2, uint16_t(n - 1));
    CMemoryDevice ringDev(img);
    EXPECT_FALSE(CFAT16Table(&ringDev, 0, sectors).Validate());
}

TEST(FatTable, Fat32Validation)
{
    auto img = blank(256);
    setFat32(img, 0, 0, 0xFFFFFFF8); // upper bits ignored
    setFat32(img, 0, 1, 0x0FFFFFFF);
    setFat32(img, 0, 2, 0x0FFFFFFF);
    setFat32(img, 0, 5, 0xF0000006); // upper four bits carried
    setFat32(img, 0, 6, 0x0FFFFFF8);
    CMemoryDevice dev(img);
    CFAT32Table t(&dev, 0, 256);
    ASSERT_TRUE(t.Validate());
    EXPECT_EQ(t.GetEntry(5), 0xF0000006u);
    EXPECT_EQ(t.GetEntry(6), 0x0FFFFFF8u);
    // 256 sectors × 128 four-byte entries = 32768, so index 32768 is the first one past the table.
    EXPECT_EQ(t.GetEntry(256 * 128), 0u);

    CFAT32Table short32(&dev, 0, 255);
    EXPECT_FALSE(short32.IsLoaded());
    EXPECT_FALSE(short32.Validate());

    // Cluster 9 links to itself.
    setFat32(img, 0, 9, 9);
    CMemoryDevice selfDev(img);
    EXPECT_FALSE(CFAT32Table(&selfDev, 0, 256).Validate());

    setFat32(img, 0, 9, 0x0FFFFFF7);  // bad cluster
    // 0x00100000 = 1048576, far past the 32768 entries, so the copy fails even though entry 9 is
    // now valid.
    setFat32(img, 0, 10, 0x00100000); // past the table
    CMemoryDevice pastDev(img);
    EXPECT_FALSE(CFAT32Table(&pastDev, 0, 256).Validate());
}

TEST(FatTable, OpenTablesChoosesACopy)
{
    const size_t spf = 12;
    // Both copies are 12 sectors long. The first maps 5 → 6 and the second maps 5 → 7, so
    // GetEntry(5) shows which copy answers.
    auto img = fat16Image(2 * spf);
    setFat16(img, spf, 0, 0xFFF8);
    setFat16(img, spf, 1, 0xFFFF);
    setFat16(img, 0, 5, 6);
    setFat16(img, 0, 6, 0xFFFF);
    setFat16(img, spf, 5, 7);
    setFat16(img, spf, 7, 0xFFFF);

    {
        CMemoryDevice dev(img);
        auto t = OpenFATTables(&dev, 0, FsFat16, spf, true, true);
        EXPECT_TRUE(t->First());
        EXPECT_FALSE(t->Second()); // never loaded when the first is good
        EXPECT_EQ(t->GetEntry(5), 6u);
        // Only one device read happened, so the second copy was never read.
        EXPECT_EQ(dev.ReadCount(), 1u);
    }
    {
        CMemoryDevice dev(img);
        // With the fourth argument false, the first copy is not used and entry 5 comes from the
        // second copy.
        auto t = OpenFATTables(&dev, 0, FsFat16, spf, false, true);
        EXPECT_FALSE(t->First());
        EXPECT_EQ(t->GetEntry(5), 7u);
    }
    // Entry 8 links to itself, so the first copy fails Validate and the second copy is loaded in
    // its place.
    setFat16(img, 0, 8, 8); // first copy now fails
    {
        CMemoryDevice dev(img);
        auto t = OpenFATTables(&dev, 0, FsFat16, spf, true, true);
        EXPECT_FALSE(t->First());
        ASSERT_TRUE(t->Second());
        EXPECT_EQ(t->GetEntry(5), 7u);
    }
    setFat16(img, spf, 8, 8); // both fail: every entry reads 0
    {
        CMemoryDevice dev(img);
        auto t = OpenFATTables(&dev, 0, FsFat16, spf, true, true);
        EXPECT_FALSE(t->First());
        EXPECT_FALSE(t->Second());
        EXPECT_EQ(t->GetEntry(5), 0u);
        // With neither copy valid, the count is also zero, so a caller walking entries up to the
        // count reads nothing.
        EXPECT_EQ(t->GetEntryCount(), 0u);
    }
    CMemoryDevice dev(img);
    // A type other than the FAT types gives no table.
    EXPECT_FALSE(CreateFATTable(&dev, FsNtfs, 0, spf));
}

TEST(FatLabel, ReadsTheFirstLabelEntry)
{
    // FAT16: reserved 1, two FATs of 12 sectors, 224 root entries (14 sectors), 4 sectors per cluster.
    BootFields s;
    s.spf16 = 12;
    s.rootEntries = 224;
    s.total32 = 200;
    const auto boot = makeBoot(s);
    auto makeRoot = [&](std::vector<std::array<uint8_t, 32>> entries) {
        auto img = blank(200);
        std::memcpy(img.data(), boot.data(), 512);
        // The root folder starts at 1 reserved + 2 × 12 FAT sectors = sector 25.
        size_t off = 25 * 512;
        for (auto& e : entries) {
            std::memcpy(&img[off], e.data(), 32);
            off += 32;
        }
        return img;
    };
    auto entry = [](const char* name11, uint8_t attr) {
        std::array<uint8_t, 32> e{};
        std::memcpy(e.data(), name11, 11);
        e[0x0B] = attr;
        return e;
    };
    FatBootInfo info(boot);
    struct Case {
        const char* what;
        std::vector<std::array<uint8_t, 32>> entries;
        bool found;
        std::u16string label;
    };
    // From these rows: a label needs attribute 0x08 exactly, since 0x28 is rejected. A name
    // starting E5 is skipped. A name holding '?' stops the search before later entries. Trailing
    // spaces are removed, while an 11-character name is kept whole.
    const Case cases[] = {
        {"label after a file", {entry("FILE    TXT", 0x20), entry("MY DISK    ", 0x08)}, true, u"MY DISK"},
        {"deleted label skipped",
         {entry("\xE5OLD       ", 0x08), entry("NEWLABELXYZ", 0x08)},
         true,
         u"NEWLABELXYZ"},
        {"label with archive bit is no label", {entry("NOTALABEL  ", 0x28)}, false, u""},
        {"invalid entry ends the lookup",
         {entry("FI?E    TXT", 0x20), entry("MY DISK    ", 0x08)},
         false,
         u""},
        {"no entries", {}, false, u""},
    };
    for (const Case& c : cases) {
        CMemoryDevice dev(makeRoot(c.entries));
        std::u16string label;
        EXPECT_EQ(ReadVolumeLabel(&dev, 0, info, label), c.found) << c.what;
        // When no label is found, the label string is not checked.
        if (c.found) {
            EXPECT_EQ(label, c.label) << c.what;
        }
    }
}

TEST(FatLabel, Fat32RootChainLoopEnds)
{
    // FAT32: reserved 32, two FATs of 256 sectors, 1 sector per cluster, root at cluster 2.
    BootFields s;
    s.type = "FAT32   ";
    s.spc = 1;
    s.reserved = 32;
    s.spf32 = 256;
    s.total32 = 1000;
    s.rootCluster = 2;
    const auto boot = makeBoot(s);
    auto img = blank(1000);
    std::memcpy(img.data(), boot.data(), 512);
    // The first copy starts after the 32 reserved sectors.
    setFat32(img, 32, 0, 0x0FFFFFF8);
    setFat32(img, 32, 1, 0x0FFFFFFF);
    setFat32(img, 32, 2, 3);
    // The root chain runs 2 → 3 → 2. The lookup must stop and return false rather than loop
    // forever.
    setFat32(img, 32, 3, 2); // the root chain loops without a label
    CMemoryDevice dev(img);
    std::u16string label;
    EXPECT_FALSE(ReadVolumeLabel(&dev, 0, FatBootInfo(boot), label));

    // A label in the second cluster of the chain is found.
    const size_t cluster3 = (32 + 512 + 1) * 512;
    std::memcpy(&img[cluster3], "SECOND     ", 11);
    img[cluster3 + 0x0B] = 0x08;
    CMemoryDevice dev2(img);
    EXPECT_TRUE(ReadVolumeLabel(&dev2, 0, FatBootInfo(boot), label));
    EXPECT_EQ(label, u"SECOND");
}
