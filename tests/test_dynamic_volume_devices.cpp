// Dynamic volume devices over in-memory member disks whose sectors carry tags: which member
// sector each volume sector comes from, for every layout, and what happens when a member is
// absent or fails.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "storage/careful_read.h"
#include "storage/dynamic_volume_device.h"
#include "storage/memory_device.h"
#include "support/fault_device.h"

using namespace brv;
using namespace brv::test;

namespace {

// Sector s of disk d starts with the tag d * 1000000 + s; every other byte repeats the tag's
// low byte, so parity of tagged sectors is a plain XOR of the tags.
uint64_t tag(int disk, uint64_t sector)
{
    return static_cast<uint64_t>(disk) * 1000000 + sector;
}

void fillTagged(std::vector<uint8_t>& sector, uint64_t t)
{
    std::memset(sector.data(), static_cast<int>(t & 0xFF), kSectorSize);
    std::memcpy(sector.data(), &t, sizeof t);
}

std::unique_ptr<CMemoryDevice> taggedDisk(int disk, uint64_t sectors)
{
    std::vector<uint8_t> image(sectors * kSectorSize);
    std::vector<uint8_t> sector(kSectorSize);
    for (uint64_t s = 0; s < sectors; ++s) {
        fillTagged(sector, tag(disk, s));
        std::memcpy(image.data() + s * kSectorSize, sector.data(), kSectorSize);
    }
    return std::make_unique<CMemoryDevice>(std::move(image));
}

uint64_t tagAt(const std::vector<uint8_t>& buffer, uint64_t sector)
{
    uint64_t t;
    std::memcpy(&t, buffer.data() + sector * kSectorSize, sizeof t);
    return t;
}

VolumeMember member(IStorageDev* disk, int column, uint64_t start, uint64_t size, uint64_t offset = 0)
{
    VolumeMember m;
    m.column = column;
    m.disk = disk;
    m.absoluteStart = start;
    m.size = size;
    m.volumeOffset = offset;
    return m;
}

DynamicVolumeInfo info(uint64_t size)
{
    DynamicVolumeInfo i;
    i.volumeName = "V";
    i.size = size;
    return i;
}

// Reads `count` sectors from `first` and returns their tags.
std::vector<uint64_t> readTags(IStorageDev& dev, uint64_t first, uint64_t count, bool expectOk = true)
{
    std::vector<uint8_t> buf(count * kSectorSize);
    EXPECT_EQ(dev.ReadSectors(buf.data(), first, count), expectOk);
    std::vector<uint64_t> tags;
    for (uint64_t i = 0; i < count; ++i)
        tags.push_back(tagAt(buf, i));
    return tags;
}

class VolumeDevices : public ::testing::Test {
  protected:
    void SetUp() override
    {
        for (int d = 0; d < 3; ++d)
            disks.push_back(taggedDisk(d + 1, 2048));
    }
    IStorageDev* disk(int i) { return disks[static_cast<size_t>(i)].get(); }
    std::vector<std::unique_ptr<CMemoryDevice>> disks;
};

} // namespace

// Where volume sectors come from, layout by layout: (volume sector, disk, disk sector).
TEST_F(VolumeDevices, SectorsComeFromTheMemberTheLayoutNames)
{
    struct Where {
        uint64_t volumeSector;
        int disk;
        uint64_t diskSector;
    };
    struct Case {
        const char* name;
        std::unique_ptr<IDynamicDevice> device;
        std::vector<Where> where;
    };
    std::vector<Case> cases;
    cases.push_back({"simple",
                     std::make_unique<CSimpleVolumeDevice>(info(300), member(disk(0), 0, 63, 300)),
                     {{0, 1, 63}, {299, 1, 362}}});
    {
        // Listed out of order: pieces are placed by their volume offset.
        std::vector<VolumeMember> m = {member(disk(1), 0, 10, 50, 100), member(disk(0), 0, 500, 100, 0)};
        cases.push_back({"spanned",
                         std::make_unique<CSpannedVolumeDevice>(info(150), std::move(m)),
                         {{0, 1, 500}, {99, 1, 599}, {100, 2, 10}, {149, 2, 59}}});
    }
    {
        std::vector<VolumeMember> m = {member(disk(0), 0, 63, 512), member(disk(1), 1, 63, 512)};
        cases.push_back(
            {"striped",
             std::make_unique<CStripedVolumeDevice>(info(1024), std::move(m), 128),
             {{0, 1, 63}, {127, 1, 190}, {128, 2, 63}, {255, 2, 190}, {256, 1, 191}, {383, 1, 318}}});
    }
    {
        // Row 0: data on members 0 and 1, parity on 2. Row 1: parity on 1, data on 2 then 0.
        std::vector<VolumeMember> m = {member(disk(0), 0, 0, 400), member(disk(1), 1, 0, 400),
                                       member(disk(2), 2, 0, 400)};
        cases.push_back({"RAID-5",
                         std::make_unique<CRaid5VolumeDevice>(info(768), std::move(m), 128),
                         {{0, 1, 0},
                          {128, 2, 0},
                          {255, 2, 127},
                          {256, 3, 128},
                          {384, 1, 128},
                          {512, 2, 256},
                          {640, 3, 256}}});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Where& w : c.where)
            EXPECT_EQ(readTags(*c.device, w.volumeSector, 1)[0], tag(w.disk, w.diskSector)) << w.volumeSector;
        // One read across every piece gives the same sectors as single reads.
        const uint64_t size = c.device->GetSectorCount();
        const auto all = readTags(*c.device, 0, size);
        for (const Where& w : c.where)
            EXPECT_EQ(all[w.volumeSector], tag(w.disk, w.diskSector)) << w.volumeSector;
    }
}

TEST_F(VolumeDevices, SpannedReadAcrossTwoPiecesTakesTenSectorsFromEach)
{
    std::vector<VolumeMember> m = {member(disk(0), 0, 0, 100, 0), member(disk(1), 0, 0, 50, 100)};
    CSpannedVolumeDevice dev(info(150), std::move(m));
    const auto tags = readTags(dev, 90, 20);
    for (uint64_t i = 0; i < 10; ++i) {
        EXPECT_EQ(tags[i], tag(1, 90 + i));
        EXPECT_EQ(tags[10 + i], tag(2, i));
    }
}

TEST_F(VolumeDevices, ReadsOutsideTheVolumeAreRefused)
{
    CSimpleVolumeDevice dev(info(100), member(disk(0), 0, 0, 100));
    std::vector<uint8_t> buf(4 * kSectorSize);
    EXPECT_FALSE(dev.ReadSectors(buf.data(), 98, 4));
    EXPECT_FALSE(dev.ReadSectors(buf.data(), 101, 1));
    EXPECT_FALSE(dev.ReadSectors(buf.data(), UINT64_MAX, 2));
    EXPECT_TRUE(dev.ReadSectors(buf.data(), 100, 0));
    EXPECT_TRUE(dev.ReadSectors(buf.data(), 96, 4));
}

// A member whose piece claims more than its disk has: the sectors past the disk are lost, the
// rest read.
TEST_F(VolumeDevices, PieceLargerThanItsDiskLosesOnlyWhatIsMissing)
{
    std::vector<VolumeMember> m = {member(disk(0), 0, 2000, 100, 0)};
    CSpannedVolumeDevice dev(info(100), std::move(m));
    std::vector<uint8_t> buf(100 * kSectorSize);
    const CarefulRead r = ReadSectorsCarefully(dev, buf.data(), 0, 100);
    EXPECT_EQ(r.unreadable, (std::vector<SectorSpan>{{48, 52}}));
    EXPECT_EQ(tagAt(buf, 47), tag(1, 2047));
}

TEST_F(VolumeDevices, AbsentMembersReadAsLostSectorsExceptWhereRedundancyCovers)
{
    // Striped over two disks, the second absent: its stripes are lost, the first disk's are not.
    {
        std::vector<VolumeMember> m = {member(disk(0), 0, 0, 256), member(nullptr, 1, 0, 256)};
        CStripedVolumeDevice dev(info(512), std::move(m), 128);
        std::vector<uint8_t> buf(512 * kSectorSize, 0xEE);
        const CarefulRead r = ReadSectorsCarefully(dev, buf.data(), 0, 512);
        EXPECT_EQ(r.unreadable, (std::vector<SectorSpan>{{128, 128}, {384, 128}}));
        EXPECT_EQ(tagAt(buf, 256), tag(1, 128));
        EXPECT_EQ(tagAt(buf, 130), 0u);
    }
    // A simple volume without its disk gives nothing.
    {
        CSimpleVolumeDevice dev(info(10), member(nullptr, 0, 0, 10));
        std::vector<uint8_t> buf(kSectorSize);
        EXPECT_FALSE(dev.ReadSectors(buf.data(), 0, 1));
    }
}

// RAID-5 over three disks whose parity is real: a lost member is rebuilt; two lost pieces of
// the same row cannot be.
TEST_F(VolumeDevices, Raid5RebuildsOneLostMemberFromParity)
{
    // Stripe of 4 sectors. Each row: (data column, member offset) twice, then the parity column.
    struct Row {
        int dataColumns[2];
        int parityColumn;
    };
    const Row rows[3] = {{{0, 1}, 2}, {{2, 0}, 1}, {{1, 2}, 0}};
    constexpr uint64_t S = 4;
    std::vector<std::vector<uint8_t>> images(3, std::vector<uint8_t>(3 * S * kSectorSize));
    std::vector<uint8_t> a(kSectorSize), b(kSectorSize);
    uint64_t volumeSector = 0;
    std::vector<uint64_t> expected;
    for (uint64_t r = 0; r < 3; ++r) {
        for (uint64_t i = 0; i < S; ++i) {
            const uint64_t off = (r * S + i) * kSectorSize;
            fillTagged(a, tag(9, volumeSector + i));
            fillTagged(b, tag(9, volumeSector + S + i));
            std::memcpy(&images[static_cast<size_t>(rows[r].dataColumns[0])][off], a.data(), kSectorSize);
            std::memcpy(&images[static_cast<size_t>(rows[r].dataColumns[1])][off], b.data(), kSectorSize);
            for (size_t k = 0; k < kSectorSize; ++k)
                images[static_cast<size_t>(rows[r].parityColumn)][off + k] = a[k] ^ b[k];
        }
        volumeSector += 2 * S;
    }
    for (uint64_t s = 0; s < 6 * S; ++s)
        expected.push_back(tag(9, s));
    std::vector<std::unique_ptr<CMemoryDevice>> members;
    for (auto& image : images)
        members.push_back(std::make_unique<CMemoryDevice>(image));

    for (int lost = -1; lost < 3; ++lost) {
        SCOPED_TRACE(lost);
        std::vector<VolumeMember> m;
        for (int c = 0; c < 3; ++c)
            m.push_back(member(c == lost ? nullptr : members[static_cast<size_t>(c)].get(), c, 0, 3 * S));
        CRaid5VolumeDevice dev(info(6 * S), std::move(m), S);
        EXPECT_EQ(readTags(dev, 0, 6 * S), expected);
    }

    // Member 0 absent and member 1 failing in row 1: the piece of row 1 that lies on member 0
    // cannot be rebuilt; everything else reads, directly or rebuilt.
    FaultyDevice failing(*members[1]);
    failing.FailSectors(S, S);
    std::vector<VolumeMember> m = {member(nullptr, 0, 0, 3 * S), member(&failing, 1, 0, 3 * S),
                                   member(members[2].get(), 2, 0, 3 * S)};
    CRaid5VolumeDevice dev(info(6 * S), std::move(m), S);
    std::vector<uint8_t> buf(6 * S * kSectorSize);
    const CarefulRead r = ReadSectorsCarefully(dev, buf.data(), 0, 6 * S);
    EXPECT_EQ(r.unreadable, (std::vector<SectorSpan>{{3 * S, S}}));
    EXPECT_EQ(tagAt(buf, 0), expected[0]);
    EXPECT_EQ(tagAt(buf, 2 * S), expected[2 * S]);
    EXPECT_EQ(tagAt(buf, 4 * S), expected[4 * S]);
}

TEST_F(VolumeDevices, MirrorTakesEachSectorFromAPlexThatHasIt)
{
    // Two plexes with the same contents on different disks.
    auto copy = std::make_unique<CMemoryDevice>(disks[0]->Data());
    FaultyDevice first(*disks[0]);
    FaultyDevice second(*copy);
    first.FailSectors(70);
    auto plexes = [&]() {
        std::vector<std::unique_ptr<IDynamicDevice>> p;
        p.push_back(std::make_unique<CSimpleVolumeDevice>(info(1000), member(&first, 0, 0, 1000)));
        p.push_back(std::make_unique<CSimpleVolumeDevice>(info(1000), member(&second, 0, 0, 1000)));
        return p;
    };
    {
        CMirrorVolumeDevice dev(info(1000), plexes());
        const auto tags = readTags(dev, 0, 200);
        for (uint64_t i = 0; i < 200; ++i)
            EXPECT_EQ(tags[i], tag(1, i)) << i;
    }
    // Both plexes lose sector 70 and the second also 75: only sector 70 is lost.
    second.FailSectors(70);
    second.FailSectors(75);
    CMirrorVolumeDevice dev(info(1000), plexes());
    std::vector<uint8_t> buf(200 * kSectorSize);
    const CarefulRead r = ReadSectorsCarefully(dev, buf.data(), 0, 200);
    EXPECT_EQ(r.unreadable, (std::vector<SectorSpan>{{70, 1}}));
    EXPECT_EQ(tagAt(buf, 75), tag(1, 75));
    EXPECT_EQ(tagAt(buf, 71), tag(1, 71));
}
