// Partition tables built sector by sector: MBR, extended chains, GPT, and the guards.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "storage/memory_device.h"
#include "fs/volume_opener.h"
#include "support/exfat_image.h"

using namespace brv;
using brv::test::put32;
using brv::test::put64;

namespace {

class Disk {
  public:
    explicit Disk(uint64_t sectors) : bytes(sectors * 512, 0) {}
    uint8_t* sector(uint64_t s) { return bytes.data() + s * 512; }
    void entry(uint64_t tableSector, int index, uint8_t type, uint32_t first, uint32_t count,
               uint8_t boot = 0)
    {
        uint8_t* e = sector(tableSector) + 446 + 16 * index;
        e[0] = boot;
        e[4] = type;
        put32(e + 8, first);
        put32(e + 12, count);
        sign(tableSector);
    }
    void sign(uint64_t s)
    {
        sector(s)[510] = 0x55;
        sector(s)[511] = 0xAA;
    }
    // A GPT entry in slot i of the array at sector 2.
    void gptEntry(int i, const uint8_t (&guid)[16], uint64_t first, uint64_t last)
    {
        uint8_t* e = sector(2) + 128 * i;
        std::memcpy(e, guid, 16);
        put64(e + 32, first);
        put64(e + 40, last);
    }
    std::vector<uint8_t> bytes;
};

// EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 as stored on disk.
constexpr uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
// 0FC63DAF-8483-4772-8E79-3D69D8477DE4 (Linux file system): not accepted.
constexpr uint8_t kLinuxData[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                    0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};

using Extent = std::tuple<uint64_t, uint64_t, uint32_t>; // start, count, type

std::vector<Extent> analyze(std::vector<uint8_t> image)
{
    CMemoryDevice dev(std::move(image));
    PartitionList records;
    const size_t n = AnalyzePartitionTable(&dev, records);
    EXPECT_EQ(n, records.size());
    std::vector<Extent> out;
    for (const auto& r : records) {
        out.emplace_back(r->startSector, r->sectorCount, r->fileSystemType);
        // Each record's window covers exactly its partition.
        EXPECT_EQ(r->device->GetSectorCount(), r->sectorCount);
        EXPECT_EQ(r->device->GetStartSector(), r->startSector);
    }
    return out;
}

} // namespace

TEST(PartitionTable, MbrWithExtendedChainListsDepthFirst)
{
    Disk d(4000);
    d.entry(0, 0, 0x06, 100, 200, 0x80);
    d.entry(0, 1, 0x0F, 1000, 2000);
    d.entry(0, 2, 0x0C, 3100, 500);
    // first EBR at 1000: logical at +10, link to the next EBR at extended base + 600
    d.entry(1000, 0, 0x07, 10, 400);
    d.entry(1000, 1, 0x05, 600, 800);
    // second EBR at 1600: logical relative to its own record
    d.entry(1600, 0, 0x0B, 20, 300);
    EXPECT_EQ(analyze(d.bytes),
              (std::vector<Extent>{{100, 200, 7}, {1010, 400, 7}, {1620, 300, 7}, {3100, 500, 7}}));
}

TEST(PartitionTable, ClampsAndDiscardsEntriesAgainstTheDiskEnd)
{
    Disk d(1000);
    d.entry(0, 0, 0x06, 100, 5000); // runs past the end: cut at the disk's end
    d.entry(0, 1, 0x06, 950, 0);    // count 0: the rest of the disk
    d.entry(0, 2, 0x06, 1000, 10);  // starts at the end: discarded
    d.entry(0, 3, 0x06, 4000, 10);  // beyond the end: discarded
    EXPECT_EQ(analyze(d.bytes), (std::vector<Extent>{{100, 900, 7}, {950, 50, 7}}));
}

TEST(PartitionTable, RefusesDynamicDisksAndInvalidTables)
{
    {
        Disk d(1000);
        d.entry(0, 0, 0x07, 100, 200);
        d.entry(0, 3, 0x42, 300, 200);
        EXPECT_TRUE(analyze(d.bytes).empty());
    }
    {
        // The dynamic test does not need the signature.
        Disk d(1000);
        d.sector(0)[446 + 16 + 4] = 0x42;
        EXPECT_TRUE(analyze(d.bytes).empty());
    }
    {
        Disk d(1000);
        d.entry(0, 0, 0x07, 100, 200, 0x81); // boot indicator neither 0 nor 0x80
        EXPECT_TRUE(analyze(d.bytes).empty());
    }
    {
        Disk d(1000);
        d.entry(0, 0, 0x07, 100, 200);
        d.sector(0)[511] = 0;
        EXPECT_TRUE(analyze(d.bytes).empty());
    }
}

TEST(PartitionTable, ExtendedChainGuards)
{
    {
        // EBR 3 repeats the start of the logical in EBR 2: the rest of EBR 3 (a link
        // to EBR 4 with one more logical) is not looked at.
        Disk d(4000);
        d.entry(0, 0, 0x05, 1000, 2000);
        d.entry(1000, 0, 0x07, 10, 100);  // 1010
        d.entry(1000, 1, 0x05, 500, 400); // EBR 2 at 1500
        d.entry(1500, 0, 0x07, 10, 100);  // 1510
        d.entry(1500, 1, 0x05, 200, 400); // EBR 3 at 1200
        d.entry(1200, 0, 0x07, 310, 100); // 1510 again
        d.entry(1200, 1, 0x05, 800, 400); // EBR 4 at 1800
        d.entry(1800, 0, 0x07, 10, 100);  // 1810, never reached
        EXPECT_EQ(analyze(d.bytes), (std::vector<Extent>{{1010, 100, 7}, {1510, 100, 7}}));
    }
    {
        // Two boot records whose first entries link to each other: without a bound the
        // walk never reaches their logical entries.
        Disk d(4000);
        d.entry(0, 0, 0x0F, 1000, 2000);
        d.entry(1000, 0, 0x05, 500, 400); // -> 1500
        d.entry(1000, 1, 0x07, 10, 100);  // 1010
        d.entry(1500, 0, 0x05, 0, 400);   // -> 1000 again
        d.entry(1500, 1, 0x07, 10, 100);  // 1510
        EXPECT_EQ(analyze(d.bytes), (std::vector<Extent>{{1510, 100, 7}, {1010, 100, 7}}));
    }
    {
        // A boot record linking to itself.
        Disk d(4000);
        d.entry(0, 0, 0x05, 1000, 2000);
        d.entry(1000, 0, 0x05, 0, 2000);
        d.entry(1000, 1, 0x07, 10, 100);
        EXPECT_EQ(analyze(d.bytes), (std::vector<Extent>{{1010, 100, 7}}));
    }
}

TEST(PartitionTable, GptBehindProtectiveMbr)
{
    Disk d(2000);
    d.entry(0, 0, 0xEE, 1, 1999);
    d.gptEntry(0, kBasicData, 34, 99);
    d.gptEntry(1, kLinuxData, 100, 199);   // type not accepted
    d.gptEntry(3, kBasicData, 300, 5000);  // runs past the end
    d.gptEntry(4, kBasicData, 700, 600);   // last before first: the rest of the disk
    d.gptEntry(5, kBasicData, 2500, 2600); // beyond the end
    EXPECT_EQ(analyze(d.bytes), (std::vector<Extent>{{34, 66, 7}, {300, 1700, 7}, {700, 1300, 7}}));

    // The whole-disk test and the MBR entries are not looked at for a GPT disk.
    Disk e(2000);
    e.entry(0, 0, 0xEE, 1, 1999);
    e.entry(0, 1, 0x07, 100, 100);
    EXPECT_TRUE(analyze(e.bytes).empty());
}

TEST(PartitionTable, GuidTextAndAcceptedTypes)
{
    EXPECT_EQ(FormatGuid(ByteSpan(kBasicData, 16)), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_TRUE(IsAcceptedGptType("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
    EXPECT_TRUE(IsAcceptedGptType("2E0A753D-9E48-43B0-8337-B15192CB1B5E"));
    EXPECT_FALSE(IsAcceptedGptType(FormatGuid(ByteSpan(kLinuxData, 16))));
    EXPECT_FALSE(IsAcceptedGptType("00000000-0000-0000-0000-000000000000"));
    EXPECT_FALSE(IsAcceptedGptType("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"));
    EXPECT_EQ(AcceptedGptTypeGuids().size(), 50u); // 52 rows, two of them repeated
}

TEST(PartitionTable, ExfatAtSectorZeroAndInsideAPartition)
{
    brv::test::ExfatImage vol(64);
    vol.rootEntries = vol.systemEntries(u"CARD");
    const auto volume = vol.seal();
    const uint64_t volumeSectors = volume.size() / 512;

    // A card without a table: one record over the volume's own length.
    std::vector<uint8_t> card = volume;
    card.resize(card.size() + 100 * 512);
    CMemoryDevice cardDev(card);
    PartitionList records;
    ASSERT_EQ(AnalyzePartitionTable(&cardDev, records), 1u);
    EXPECT_EQ(records[0]->startSector, 0u);
    EXPECT_EQ(records[0]->sectorCount, volumeSectors);
    EXPECT_EQ(records[0]->fileSystemType, FsExfat);
    EXPECT_EQ(records[0]->volumeLabel, u"CARD");

    // The same volume in a partition that claims more than the disk has.
    Disk d(2048 + volumeSectors + 10);
    std::memcpy(d.sector(2048), volume.data(), volume.size());
    d.entry(0, 0, 0x07, 2048, 100000);
    CMemoryDevice dev(d.bytes);
    PartitionList inTable;
    ASSERT_EQ(AnalyzePartitionTable(&dev, inTable), 1u);
    EXPECT_EQ(inTable[0]->sectorCount, volumeSectors);
    EXPECT_EQ(inTable[0]->fileSystemType, FsExfat);
    EXPECT_EQ(inTable[0]->volumeLabel, u"CARD");

    FileSystemProbe probe;
    EXPECT_TRUE(ProbeFileSystem(probe, &dev, 2048));
    EXPECT_EQ(probe.type, FsExfat);
    EXPECT_FALSE(ProbeFileSystem(probe, &dev, 2049));
    EXPECT_FALSE(ProbeFileSystem(probe, &dev, 1u << 30));
}
