// The quick search's walk: which positions the generators give and in what order, which sectors
// are read, how hits, unreadable sectors and a cancel end up in the result. The detectors here
// are stand-ins; the real ones meet real volumes in test_lost_partitions.cpp.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "partsearch/lost_partitions.h"
#include "partsearch/partition_search.h"
#include "support/fault_device.h"

using namespace brv;
using namespace brv::test;

namespace {

// A disk of any size whose sectors read as zeros and which records what it is asked for.
class BlankDisk : public IStorageDev {
  public:
    explicit BlankDisk(uint64_t sectors) : m_sectors(sectors) {}
    bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override
    {
        reads.push_back(first);
        if (first >= m_sectors || count > m_sectors - first || failing.count(first) || failAll)
            return false;
        std::memset(buffer, 0, count * kSectorSize);
        return true;
    }
    uint64_t GetSectorCount() override { return m_sectors; }
    int GetDeviceType() override { return DevDisk; }

    std::vector<uint64_t> reads;
    std::set<uint64_t> failing;
    bool failAll = false;

  private:
    uint64_t m_sectors;
};

// Accepts the positions it is given, as a file system of its type.
class StandInDetector : public IPartitionFileSystemSearchController {
  public:
    StandInDetector(uint32_t type, std::set<uint64_t> accepts) : m_type(type), m_accepts(std::move(accepts))
    {
    }
    void SetDevice(IStorageDev* disk) override { m_disk = disk; }
    bool CheckBootSector(ByteSpan, uint64_t position, FoundPartition& result) override
    {
        if (!m_accepts.count(position))
            return false;
        result.startSector = position;
        result.sectorCount = 100;
        result.fileSystemType = m_type;
        result.device = std::make_unique<CPartitionDevice>(m_disk, position, 100);
        return true;
    }

  private:
    uint32_t m_type;
    std::set<uint64_t> m_accepts;
    IStorageDev* m_disk = nullptr;
};

std::vector<uint64_t> starts(const FoundPartitionList& found)
{
    std::vector<uint64_t> out;
    for (const FoundPartition& f : found)
        out.push_back(f.startSector);
    return out;
}

} // namespace

TEST(PartitionSearch, StandardGeneratorsMergeIntoOneAscendingWalk)
{
    BlankDisk disk(100000);
    PartitionSearchEngine engine;
    engine.SetDevice(&disk);
    auto h255 = std::make_unique<CPartitionSearchAccordingTo255Head>(disk.GetSectorCount());
    auto h240 = std::make_unique<CPartitionSearchAccordingTo240Head>(disk.GetSectorCount());
    EXPECT_EQ(h255->GetStepCount() + h240->GetStepCount(), 12u);
    engine.AddAlgorithm(std::move(h255));
    engine.AddAlgorithm(std::move(h240));
    EXPECT_EQ(engine.TakePositions(), (std::vector<uint64_t>{0, 15120, 16065, 30240, 32130, 45360, 48195,
                                                             60480, 64260, 75600, 80325, 90720, 96390}));
}

// The disk's own geometry adds a probe one track behind every position; without one (0 tracks)
// each position is read once. 1 MiB boundaries come in both cases.
TEST(PartitionSearch, DiskGeometryAddsAProbeOneTrackBehindEachPosition)
{
    struct Case {
        uint32_t tracks, sectorsPerTrack;
        std::vector<uint64_t> firstReads;
    };
    const Case cases[] = {
        {255, 63, {0, 63, 2048, 2111, 4096, 4159}},
        {0, 63, {0, 2048, 4096, 6144, 8192, 10240}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tracks);
        BlankDisk disk(40000);
        PartitionSearchEngine engine;
        engine.SetDevice(&disk);
        engine.AddAlgorithms(c.tracks, c.sectorsPerTrack);
        Progress progress;
        EXPECT_TRUE(engine.RunSearch(progress).ok());
        ASSERT_GE(disk.reads.size(), c.firstReads.size());
        EXPECT_EQ(std::vector<uint64_t>(disk.reads.begin(), disk.reads.begin() + c.firstReads.size()),
                  c.firstReads);
        // Every multiple of 16065 is probed, followed by its track when there is a geometry.
        for (uint64_t p = 16065; p < 40000; p += 16065) {
            const auto at = std::find(disk.reads.begin(), disk.reads.end(), p);
            ASSERT_NE(at, disk.reads.end()) << p;
            if (c.tracks) {
                EXPECT_EQ(*(at + 1), p + 63);
            }
        }
    }
}

TEST(PartitionSearch, HitsDetectorOrderUnreadableSectorsAndCancel)
{
    // A sector both detectors take is reported once, by the first; an unreadable one is passed
    // over and the walk goes on.
    {
        BlankDisk disk(100000);
        disk.failing = {30240};
        StandInDetector fat(FsFat32, {15120, 30240, 64260});
        StandInDetector ntfs(FsNtfs, {15120, 48195});
        PartitionSearchEngine engine;
        engine.SetDevice(&disk);
        engine.AddDetector(&fat);
        engine.AddDetector(&ntfs);
        engine.AddAlgorithms(0, 0);
        Progress progress;
        Outcome<FoundPartitionList> out = engine.RunSearch(progress);
        ASSERT_TRUE(out.ok()) << ToString(out.status);
        EXPECT_EQ(starts(out.value), (std::vector<uint64_t>{15120, 48195, 64260}));
        EXPECT_EQ(out.value[0].fileSystemType, FsFat32);
        EXPECT_EQ(out.value[1].fileSystemType, FsNtfs);
    }
    // Cancelled after the first hit: exactly that hit, and the walk stops there.
    {
        BlankDisk disk(100000);
        StandInDetector fat(FsFat32, {15120, 30240});
        PartitionSearchEngine engine;
        engine.SetDevice(&disk);
        engine.AddDetector(&fat);
        engine.AddAlgorithms(0, 0);
        CancelToken cancel;
        Progress progress(nullptr, &cancel);
        Outcome<FoundPartitionList> out =
            engine.RunSearch(progress, [&](const FoundPartition&) { cancel.Cancel(); });
        EXPECT_TRUE(out.status.cancelled());
        EXPECT_EQ(starts(out.value), (std::vector<uint64_t>{15120}));
        EXPECT_LT(disk.reads.back(), 30240u);
    }
}

TEST(PartitionSearch, FailsWithoutADiskItCanRead)
{
    BlankDisk disk(100000);
    disk.failAll = true;
    for (IStorageDev* d : {static_cast<IStorageDev*>(&disk), static_cast<IStorageDev*>(nullptr)}) {
        PartitionSearchEngine engine;
        engine.SetDevice(d);
        engine.AddAlgorithms(255, 63);
        Progress progress;
        const Outcome<FoundPartitionList> out = engine.RunSearch(progress);
        EXPECT_TRUE(out.status.failed());
        EXPECT_TRUE(out.value.empty());
    }
}

TEST(PartitionSearch, LostNamesCarryTheFileSystemAndTheLabel)
{
    struct Case {
        uint32_t type;
        std::u16string label;
        const char* name;
    };
    const Case cases[] = {
        {FsFat32, u"HOLIDAY", "Lost(FAT32-HOLIDAY)"},
        {FsNtfs, u"", "Lost(NTFS)"},
        {FsFat12, u"A", "Lost(FAT12-A)"},
        {FsFat16, u"", "Lost(FAT16)"},
        {FsExfat, u"", "Lost(exFAT)"},
        {FsNone, u"", "Lost(Unknown)"},
    };
    for (const Case& c : cases) {
        FoundPartition f;
        f.fileSystemType = c.type;
        f.volumeLabel = c.label;
        EXPECT_EQ(LostPartitionName(f), c.name);
    }
}
