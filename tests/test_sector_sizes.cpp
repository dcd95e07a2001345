// Logical sectors larger than 512 bytes, on hand-built sectors: how an image tells its size,
// partition tables counted in 4096-byte LBAs, and FAT and NTFS boot sectors of volumes made
// with larger sectors read in the device's 512-byte units.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/fat/fat_table.h"
#include "fs/ntfs/ntfs_record.h"
#include "fs/volume_opener.h"
#include "storage/disk_dev.h"
#include "storage/memory_device.h"
#include "support/exfat_image.h"
#include "support/shell.h"

using namespace brv;
using brv::test::put16;
using brv::test::put32;
using brv::test::put64;

namespace {

// EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 as stored on disk.
constexpr uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

void putGptHeader(std::vector<uint8_t>& disk, uint32_t lba, uint64_t entryLba, uint32_t entries,
                  uint32_t entrySize)
{
    uint8_t* h = disk.data() + lba;
    std::memcpy(h, "EFI PART", 8);
    put64(h + 0x48, entryLba);
    put32(h + 0x50, entries);
    put32(h + 0x54, entrySize);
}

void putGptEntry(std::vector<uint8_t>& disk, size_t at, uint64_t first, uint64_t last)
{
    std::memcpy(disk.data() + at, kBasicData, 16);
    put64(disk.data() + at + 32, first);
    put64(disk.data() + at + 40, last);
}

void protectiveMbr(std::vector<uint8_t>& disk)
{
    disk[446 + 4] = 0xEE;
    put32(disk.data() + 446 + 8, 1);
    put32(disk.data() + 446 + 12, 0xFFFFFFFF);
    disk[510] = 0x55;
    disk[511] = 0xAA;
}

std::vector<std::pair<uint64_t, uint64_t>> partitionsOf(CMemoryDevice& dev)
{
    PartitionList records;
    AnalyzePartitionTable(&dev, records);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& r : records)
        out.emplace_back(r->startSector, r->sectorCount);
    return out;
}

} // namespace

// An image file has no sector size of its own: the GPT header's place says it.
TEST(SectorSizes, ImageFileTellsItsSizeByItsGptHeader)
{
    for (uint32_t size : {0u, 512u, 1024u, 2048u, 4096u}) {
        SCOPED_TRACE(size);
        test::TempDir dir;
        std::vector<uint8_t> disk(1 << 20, 0);
        protectiveMbr(disk);
        if (size != 0)
            std::memcpy(disk.data() + size, "EFI PART", 8);
        ASSERT_TRUE(test::writeWholeFile(dir.file("disk.img"), disk));
        CDiskDev dev(dir.file("disk.img"));
        ASSERT_EQ(dev.GetSectorCount(), uint64_t{2048});
        EXPECT_EQ(dev.GetLogicalSectorSize(), size == 0 ? 512u : size);
        // The caller's word wins; a size no disk has is refused and changes nothing.
        EXPECT_FALSE(dev.SetLogicalSectorSize(1000));
        EXPECT_EQ(dev.GetLogicalSectorSize(), size == 0 ? 512u : size);
        EXPECT_TRUE(dev.SetLogicalSectorSize(2048));
        EXPECT_EQ(dev.GetLogicalSectorSize(), 2048u);
        // Windows onto the disk carry its size.
        CPartitionDevice part(&dev, 8, 8);
        EXPECT_EQ(part.GetLogicalSectorSize(), 2048u);
    }
}

// Table LBAs count the disk's own sectors; the records count 512-byte units.
TEST(SectorSizes, PartitionTablesCountInTheDisksSectors)
{
    constexpr uint32_t kLba = 4096;
    struct Case {
        const char* name;
        uint64_t entryLba;
        uint32_t entries;
        uint32_t entrySize;
        bool header;
    } cases[] = {
        {"usual layout", 2, 128, 128, true},
        {"array where the header puts it", 6, 4, 256, true},
        {"no header: the usual place", 2, 128, 128, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> disk(4096 * kLba, 0);
        protectiveMbr(disk);
        if (c.header)
            putGptHeader(disk, kLba, c.entryLba, c.entries, c.entrySize);
        const size_t array = c.entryLba * kLba;
        putGptEntry(disk, array, 256, 1279);
        putGptEntry(disk, array + c.entrySize, 2048, 4000);
        CMemoryDevice dev(disk);
        dev.SetLogicalSectorSize(kLba);
        const auto parts = partitionsOf(dev);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0], std::make_pair(uint64_t{256 * 8}, uint64_t{1024 * 8}));
        EXPECT_EQ(parts[1], std::make_pair(uint64_t{2048 * 8}, uint64_t{1953 * 8}));
    }

    // An MBR with an extended chain: starts and links in 4096-byte sectors too.
    std::vector<uint8_t> disk(4096 * kLba, 0);
    auto entry = [&](uint64_t lba, int i, uint8_t type, uint32_t first, uint32_t count) {
        uint8_t* e = disk.data() + lba * kLba + 446 + 16 * i;
        e[4] = type;
        put32(e + 8, first);
        put32(e + 12, count);
        disk[lba * kLba + 510] = 0x55;
        disk[lba * kLba + 511] = 0xAA;
    };
    entry(0, 0, 0x07, 256, 512);
    entry(0, 1, 0x05, 1024, 2048);
    entry(1024, 0, 0x07, 16, 100);  // logical: from its own boot record
    entry(1024, 1, 0x05, 512, 200); // next link: from the extended partition's start
    entry(1536, 0, 0x07, 16, 50);
    CMemoryDevice dev(disk);
    dev.SetLogicalSectorSize(kLba);
    const auto parts = partitionsOf(dev);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], std::make_pair(uint64_t{256 * 8}, uint64_t{512 * 8}));
    EXPECT_EQ(parts[1], std::make_pair(uint64_t{1040 * 8}, uint64_t{100 * 8}));
    EXPECT_EQ(parts[2], std::make_pair(uint64_t{1552 * 8}, uint64_t{50 * 8}));
}

// A volume's boot sector gives its counts in its own sectors; they come out in 512-byte units
// whatever the device says, so an image copied onto a disk of other sectors still opens.
TEST(SectorSizes, FatBootSectorCountsComeOutIn512ByteUnits)
{
    struct Case {
        uint16_t bytesPerSector;
        uint32_t unit; // 512-byte units per volume sector
    } cases[] = {{512, 1}, {1024, 2}, {2048, 4}, {4096, 8}, {3000, 1}, {0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytesPerSector);
        std::vector<uint8_t> s(512, 0);
        s[0] = 0xEB;
        put16(&s[0x0B], c.bytesPerSector);
        s[0x0D] = 4;            // sectors per cluster
        put16(&s[0x0E], 1);     // reserved
        s[0x10] = 2;            // FATs
        put16(&s[0x11], 240);   // root entries: 7680 bytes
        put16(&s[0x13], 40000); // total
        put16(&s[0x16], 40);    // sectors per FAT
        std::memcpy(&s[0x36], "FAT16   ", 8);
        s[0x1FE] = 0x55;
        s[0x1FF] = 0xAA;
        const FatBootInfo boot(s);
        ASSERT_EQ(boot.GetType(), uint32_t{FsFat16});
        EXPECT_EQ(boot.BytesPerSector(), 512 * c.unit);
        EXPECT_EQ(boot.SectorsPerCluster(), 4 * c.unit);
        EXPECT_EQ(boot.ReservedSectors(), 1 * c.unit);
        EXPECT_EQ(boot.SectorsPerFat(), 40 * c.unit);
        EXPECT_EQ(boot.TotalSectors(), uint64_t{40000} * c.unit);
        // The root folder fills whole sectors of the volume: 7680 bytes take 15 of 512 bytes
        // but two of 4096.
        const uint32_t ownRootSectors = (7680 + 512 * c.unit - 1) / (512 * c.unit);
        EXPECT_EQ(boot.RootFolderSectors(), ownRootSectors * c.unit);
        EXPECT_EQ(boot.DataAreaSector(100), 100 + (1 + 80) * c.unit + ownRootSectors * c.unit);
    }
}

TEST(SectorSizes, NtfsBootSectorCountsComeOutIn512ByteUnits)
{
    for (uint16_t bytesPerSector : {512, 1024, 2048, 4096, 1000}) {
        SCOPED_TRACE(bytesPerSector);
        std::vector<uint8_t> s(512, 0);
        std::memcpy(&s[3], "NTFS    ", 8);
        put16(&s[0x0B], bytesPerSector);
        s[0x0D] = 2;
        put64(&s[0x28], 10000);
        put64(&s[0x30], 100);
        s[0x40] = 1; // one cluster a record
        s[0x1FE] = 0x55;
        s[0x1FF] = 0xAA;
        if (bytesPerSector == 1000) {
            EXPECT_FALSE(IsNtfsBootSector(s));
            continue;
        }
        ASSERT_TRUE(IsNtfsBootSector(s));
        const uint32_t unit = bytesPerSector / 512;
        const NtfsBootInfo info = ParseNtfsBootSector(s);
        EXPECT_EQ(info.sectorsPerCluster, 2 * unit);
        EXPECT_EQ(info.totalSectors, uint64_t{10000} * unit);
        EXPECT_EQ(info.recordSize, 2u * bytesPerSector);
    }
}
