// Hand-built LDM databases for what the real disks do not show: records spread over several
// blocks, damaged records, disks left out, two copies of a database that disagree, and the
// other places a PRIVHEAD and the VMDB can be found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storage/careful_read.h"
#include "storage/dynamic_volumes.h"
#include "storage/ldm_database.h"
#include "storage/memory_device.h"
#include "support/ldm_builder.h"

using namespace brv;
using namespace brv::test;

namespace {

// The same ids go into each image's PRIVHEAD (through makeDisk) and into the group's disk records,
// and the tests expect a partition naming disk 2 to be served by the device whose PRIVHEAD carries
// kDiskB.
const std::string kDiskA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kDiskB = "bbbbbbbb-0000-4000-8000-000000000002";
// Long enough that its volume record takes three blocks.
const std::string kLongName = "Spanned-" + std::string(150, 'x');

// Record indexes of the group below, for patches.
enum : size_t { RecDiskB = 1, RecSpannedVolume = 5, RecSpannedFirstPart = 7, RecStripeComponent = 10 };

// Two disks: a simple volume on the first, a spanned one over both (first 100 sectors, then
// 50), and a volume striped over both in stripes of 8 sectors.
std::vector<ldm::Record> groupRecords()
{
    // The enum above holds indexes into this list, and one case below uses index 6 (component 21)
    // directly, so inserting or reordering entries shifts every patch. A partition's arguments
    // read as disk start, offset in the volume, size, component id and disk: Disk1-02 is volume
    // sectors 0–99 at disk sector 64, and Disk2-01 is volume sectors 100–149 at disk sector 0.
    return {
        ldm::disk(1, "Disk1", kDiskA),
        ldm::disk(2, "Disk2", kDiskB),
        ldm::volume(10, "Simple", 3, 1, 64, 0x07, "E:"),
        ldm::component(11, "Simple-01", 2, 1, 10),
        ldm::partition(12, "Disk1-01", 0, 0, 64, 11, 1),
        ldm::volume(20, kLongName, 3, 1, 150),
        ldm::component(21, "Spanned-01", 2, 2, 20),
        ldm::partition(22, "Disk1-02", 64, 0, 100, 21, 1),
        ldm::partition(23, "Disk2-01", 0, 100, 50, 21, 2),
        ldm::volume(30, "Stripe", 3, 1, 128),
        ldm::component(31, "Stripe-01", 1, 2, 30, 8, 2),
        // The second column is listed first: members go by column, not by database order.
        ldm::partition(33, "Disk2-02", 100, 0, 64, 31, 2, 1),
        ldm::partition(32, "Disk1-03", 200, 0, 64, 31, 1, 0),
    };
}

// Disk number times a million plus the data sector, e.g. tag(2, 163) = 2000163. A read therefore
// shows which disk and which sector answered. Data sectors stay below 400, so no two tags collide.
uint64_t tag(int disk, uint64_t dataSector)
{
    return static_cast<uint64_t>(disk) * 1000000 + dataSector;
}

// A disk image of the group whose data sectors carry tags.
ldm::DiskImage makeDisk(const std::string& id, int diskTag, const std::vector<ldm::Record>& records,
                        uint64_t sequence = 10, bool continuationsLast = false)
{
    // continuationsLast places the second and later blocks of multi-block records after every
    // first block rather than right behind their own first block. sequence becomes the copy's
    // committed sequence, which decides which copy of the database wins.
    ldm::DiskLayout layout;
    layout.diskId = id;
    layout.sequence = sequence;
    layout.continuationsLast = continuationsLast;
    ldm::DiskImage image(layout, records);
    // Tags the first 400 data sectors in native byte order, the same order readTag uses. That
    // covers the highest sector used, Disk2-03 ending at 332.
    for (uint64_t s = 0; s < 400; ++s) {
        const uint64_t t = tag(diskTag, s);
        std::memcpy(&image.bytes()[image.dataOffset(0, s)], &t, sizeof t);
    }
    return image;
}

// Declines every probe, so any file system type a volume reports can only come from its partition
// type byte.
bool noProbe(IStorageDev*, uint64_t, FileSystemProbe&)
{
    return false;
}

// Devices are passed in the given order; one test swaps the order to show the result does not
// depend on it.
DynamicVolumeList build(std::vector<CMemoryDevice*> disks)
{
    std::vector<IStorageDev*> devices(disks.begin(), disks.end());
    DynamicVolumeList volumes;
    BuildDynamicVolumes(devices, volumes, noProbe);
    return volumes;
}

std::set<std::string> names(const DynamicVolumeList& volumes)
{
    std::set<std::string> out;
    for (const auto& v : volumes)
        out.insert(v->volumeName);
    return out;
}

// Returns the first volume with that name, or nullptr; callers check names() first before
// dereferencing.
const DynamicVolumeRecord* find(const DynamicVolumeList& volumes, const std::string& name)
{
    for (const auto& v : volumes)
        if (v->volumeName == name)
            return v.get();
    return nullptr;
}

// A failed read is flagged with its sector, and the zeroed buffer then yields 0. Every tag is at
// least 1000000, so 0 never matches one.
uint64_t readTag(IStorageDev& dev, uint64_t sector)
{
    std::vector<uint8_t> buf(kSectorSize);
    EXPECT_TRUE(dev.ReadSectors(buf.data(), sector, 1)) << sector;
    uint64_t t;
    std::memcpy(&t, buf.data(), sizeof t);
    return t;
}

} // namespace

TEST(LdmDatabase, GroupOfTwoDisksGivesEachVolumeOnceWithItsLayout)
{
    // Both block layouts must give the same database and the same volumes.
    for (bool continuationsLast : {false, true}) {
        SCOPED_TRACE(continuationsLast ? "continuations after all first blocks" : "continuations in place");
        ldm::DiskImage a = makeDisk(kDiskA, 1, groupRecords(), 10, continuationsLast);
        ldm::DiskImage b = makeDisk(kDiskB, 2, groupRecords(), 10, continuationsLast);
        // The 158-character name forces three blocks, which the damage cases below patch one by
        // one.
        ASSERT_EQ(a.blockCount(RecSpannedVolume), 3u);
        CMemoryDevice da(a.bytes()), db(b.bytes());

        LdmDatabase parsed;
        // Only disk A's copy is read here, yet it describes both disks: 3 volumes, 3 components, 5
        // partitions and 2 disks.
        ASSERT_TRUE(ReadLdmDatabase(da, parsed));
        EXPECT_EQ(parsed.privHead.diskId, kDiskA);
        EXPECT_EQ(parsed.privHead.groupName, "TestDg0");
        EXPECT_EQ(parsed.committedSequence, 10u);
        EXPECT_EQ(parsed.volumes.size(), 3u);
        EXPECT_EQ(parsed.components.size(), 3u);
        EXPECT_EQ(parsed.partitions.size(), 5u);
        EXPECT_EQ(parsed.disks.size(), 2u);
        EXPECT_EQ(parsed.droppedRecords, 0u);

        const DynamicVolumeList volumes = build({&da, &db});
        ASSERT_EQ(names(volumes), (std::set<std::string>{"Simple", kLongName, "Stripe"}));
        const DynamicVolumeRecord* simple = find(volumes, "Simple");
        const DynamicVolumeRecord* spanned = find(volumes, kLongName);
        const DynamicVolumeRecord* stripe = find(volumes, "Stripe");
        EXPECT_EQ(simple->kindName, "SIMPLE");
        EXPECT_EQ(simple->driveLetter, 'E');
        EXPECT_EQ(simple->fileSystemType, FsNtfs); // from the partition type, nothing probed
        EXPECT_EQ(spanned->kindName, "SPANNED");
        EXPECT_EQ(spanned->sizeSectors, 150u);
        EXPECT_EQ(stripe->kindName, "STRIPPED");
        EXPECT_EQ(stripe->stripeSize, 8u);
        const auto members = stripe->device->GetMembers();
        ASSERT_EQ(members.size(), 2u);
        EXPECT_EQ(members[0]->partitionName, "Disk1-03");
        // Member 0 is Disk1-03 (column 0) even though it comes last in the records; its start is
        // the data area's start plus 200.
        EXPECT_EQ(members[0]->absoluteStart, a.logicalStart() + 200);
        EXPECT_EQ(members[1]->disk, &db);

        struct Where {
            const DynamicVolumeRecord* volume;
            uint64_t sector;
            uint64_t tag;
        };
        // Stripe mapping with 8-sector stripes over 2 columns: sector 8 is stripe 1, column 1, so
        // Disk2-02 at 100. Sector 16 is stripe 2, column 0, row 1, so 200+8=208. Sector 127 is
        // stripe 15, column 1, row 7, so 100+56+7=163.
        const Where where[] = {
            {simple, 0, tag(1, 0)},    {simple, 63, tag(1, 63)},   {spanned, 99, tag(1, 163)},
            {spanned, 100, tag(2, 0)}, {spanned, 149, tag(2, 49)}, {stripe, 0, tag(1, 200)},
            {stripe, 8, tag(2, 100)},  {stripe, 16, tag(1, 208)},  {stripe, 127, tag(2, 163)}};
        for (const Where& w : where)
            EXPECT_EQ(readTag(*w.volume->device, w.sector), w.tag) << w.volume->volumeName << " " << w.sector;
    }
}

// Damage in one disk's copy: the damaged record is dropped and counted, every other is kept.
TEST(LdmDatabase, DamagedRecordsAreDroppedTheRestKept)
{
    using Patch = std::function<void(ldm::DiskImage&)>;
    // Points at one 128-byte block of a record; part 0 is the first block and parts 1 and 2 are
    // continuations.
    auto block = [](ldm::DiskImage& img, size_t record, size_t part) {
        return &img.bytes()[img.blockOffset(record, part)];
    };
    struct Case {
        const char* name;
        Patch patch;
        size_t volumes, components, partitions, disks;
    };
    // Each patch spoils exactly one record, so the expected counts lose one item of that record's
    // kind. The spanned volume goes in the first three cases, partition 22 in the fourth, disk B
    // in the fifth, and stripe component 31 in the last.
    const Case cases[] = {
        {"second continuation missing",
         [&](ldm::DiskImage& i) { std::memset(block(i, RecSpannedVolume, 2), 0, 128); }, 2, 3, 5, 2},
        {"a continuation repeated",
         [&](ldm::DiskImage& i) {
             // Block 1 then appears twice and block 2 not at all, so the record cannot be put back
             // together.
             std::memcpy(block(i, RecSpannedVolume, 2), block(i, RecSpannedVolume, 1), 128);
         },
         2, 3, 5, 2},
        {"a block numbered past its record's count",
         [&](ldm::DiskImage& i) { block(i, RecSpannedVolume, 1)[0x0D] = 7; }, 2, 3, 5, 2},
        // Data: id (length byte and two digits), then the name's length byte.
        {"a name running past the record",
         [&](ldm::DiskImage& i) { block(i, RecSpannedFirstPart, 0)[0x18 + 2] = 0xF0; }, 3, 3, 4, 2},
        {"a number wider than 64 bits", [&](ldm::DiskImage& i) { block(i, RecDiskB, 0)[0x18] = 9; }, 3, 3, 5,
         1},
        {"a data size past the block",
         [&](ldm::DiskImage& i) {
             // Writes a big-endian 4-byte data size at offset 0x14, far beyond the 128-byte block.
             ldm::putBEAt(i.bytes(), i.blockOffset(RecStripeComponent, 0) + 0x14, 0x7FFFFFFF, 4);
         },
         3, 2, 5, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh image per case, since every patch changes the bytes in place.
        ldm::DiskImage a = makeDisk(kDiskA, 1, groupRecords());
        c.patch(a);
        CMemoryDevice da(a.bytes());
        LdmDatabase db;
        ASSERT_TRUE(ReadLdmDatabase(da, db));
        EXPECT_EQ(db.volumes.size(), c.volumes);
        EXPECT_EQ(db.components.size(), c.components);
        EXPECT_EQ(db.partitions.size(), c.partitions);
        EXPECT_EQ(db.disks.size(), c.disks);
        EXPECT_EQ(db.droppedRecords, 1u);
    }
}

// Records that parse but do not add up: the volume they describe is left out, or its size is
// taken from its partitions.
TEST(LdmDatabase, VolumesWhoseRecordsDoNotAddUp)
{
    using Edit = std::function<void(std::vector<ldm::Record>&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::set<std::string> volumes;
        uint64_t spannedSize;
    };
    const std::set<std::string> all = {"Simple", kLongName, "Stripe"};
    // In the first three cases the spanned volume is left out. In the last two its recorded size
    // is replaced by the sum of its partitions, 100+50=150. A spannedSize of 0 skips that check.
    const Case cases[] = {
        {"a partition names a disk no record carries",
         [](auto& r) { r[RecSpannedFirstPart] = ldm::partition(22, "Disk1-02", 64, 0, 100, 21, 99); },
         {"Simple", "Stripe"},
         0},
        {"a component claims more partitions than it has",
         [](auto& r) { r[6] = ldm::component(21, "Spanned-01", 2, 3, 20); },
         {"Simple", "Stripe"},
         0},
        {"a volume of an unknown type",
         [](auto& r) { r[RecSpannedVolume] = ldm::volume(20, kLongName, 9, 1, 150); },
         {"Simple", "Stripe"},
         0},
        {"a volume larger than its partitions",
         [](auto& r) { r[RecSpannedVolume] = ldm::volume(20, kLongName, 3, 1, 100000); }, all, 150},
        {"a volume of size 0", [](auto& r) { r[RecSpannedVolume] = ldm::volume(20, kLongName, 3, 1, 0); },
         all, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both disks get the same edited records, so neither copy of the database looks less
        // damaged and the edit cannot be sidestepped by choosing the other copy.
        auto records = groupRecords();
        c.edit(records);
        ldm::DiskImage a = makeDisk(kDiskA, 1, records);
        ldm::DiskImage b = makeDisk(kDiskB, 2, records);
        CMemoryDevice da(a.bytes()), db(b.bytes());
        const DynamicVolumeList volumes = build({&da, &db});
        EXPECT_EQ(names(volumes), c.volumes);
        if (c.spannedSize) {
            EXPECT_EQ(find(volumes, kLongName)->sizeSectors, c.spannedSize);
        }
    }
}

TEST(LdmDatabase, CopiesOfAGroupsDatabaseNewestAndLeastDamagedWins)
{
    // The first disk's copy lost a record: the second disk's copy is used, in either order.
    {
        ldm::DiskImage a = makeDisk(kDiskA, 1, groupRecords());
        // Wipes continuation 1 of the spanned volume on disk A only; disk A's copy would lose that
        // volume, but 3 volumes still come, from disk B's intact copy.
        std::memset(&a.bytes()[a.blockOffset(RecSpannedVolume, 1)], 0, 128);
        ldm::DiskImage b = makeDisk(kDiskB, 2, groupRecords());
        CMemoryDevice da(a.bytes()), db(b.bytes());
        EXPECT_EQ(build({&da, &db}).size(), 3u);
        EXPECT_EQ(build({&db, &da}).size(), 3u);
    }
    // The second disk's copy is newer and knows a fourth volume: it wins, in either order.
    {
        auto newer = groupRecords();
        newer.push_back(ldm::volume(40, "Later", 3, 1, 32));
        newer.push_back(ldm::component(41, "Later-01", 2, 1, 40));
        newer.push_back(ldm::partition(42, "Disk2-03", 300, 0, 32, 41, 2));
        // Equal records except three more on disk B, whose copy has sequence 11 against 10.
        ldm::DiskImage a = makeDisk(kDiskA, 1, groupRecords(), 10);
        ldm::DiskImage b = makeDisk(kDiskB, 2, newer, 11);
        CMemoryDevice da(a.bytes()), db(b.bytes());
        for (const auto& volumes : {build({&da, &db}), build({&db, &da})}) {
            EXPECT_EQ(names(volumes), (std::set<std::string>{"Simple", kLongName, "Stripe", "Later"}));
            // Later sits at disk 2 sector 300, so its sector 0 must carry tag(2, 300).
            EXPECT_EQ(readTag(*find(volumes, "Later")->device, 0), tag(2, 300));
        }
    }
}

// Only the first disk given: the spanned and striped volumes still come, their pieces on the
// absent disk read as lost sectors.
TEST(LdmDatabase, DiskLeftOutLeavesItsPiecesLost)
{
    ldm::DiskImage a = makeDisk(kDiskA, 1, groupRecords());
    CMemoryDevice da(a.bytes());
    const DynamicVolumeList volumes = build({&da});
    ASSERT_EQ(names(volumes), (std::set<std::string>{"Simple", kLongName, "Stripe"}));
    const DynamicVolumeRecord* spanned = find(volumes, kLongName);
    // Member 1 is Disk2-01; with disk B absent it has no device.
    EXPECT_EQ(spanned->device->GetMembers()[1]->disk, nullptr);
    std::vector<uint8_t> buf(150 * kSectorSize);
    const CarefulRead r = ReadSectorsCarefully(*spanned->device, buf.data(), 0, 150);
    // Volume sectors 100–149 lie on disk B and are reported as one lost span, while the rest still
    // reads.
    EXPECT_EQ(r.unreadable, (std::vector<SectorSpan>{{100, 50}}));
    EXPECT_EQ(readTag(*spanned->device, 99), tag(1, 163));

    const DynamicVolumeRecord* stripe = find(volumes, "Stripe");
    const CarefulRead s = ReadSectorsCarefully(*stripe->device, buf.data(), 0, 32);
    // Of the first 32 stripe sectors, stripes 1 and 3 (sectors 8–15 and 24–31) are column 1 on the
    // absent disk.
    EXPECT_EQ(s.unreadable, (std::vector<SectorSpan>{{8, 8}, {24, 8}}));
}

// Where the PRIVHEAD, the table of contents and the VMDB are found when their usual copies are
// gone, and a disk whose records carry disk ids as raw bytes.
TEST(LdmDatabase, DatabaseFoundWhereverACopyOfItsHeadersSurvives)
{
    using Patch = std::function<void(ldm::DiskImage&)>;
    // Sectors here are 512 bytes. Sector 4095 holds the second PRIVHEAD copy, as the case wiping
    // both copies shows.
    auto zeroSector = [](ldm::DiskImage& i, uint64_t s) { std::memset(&i.bytes()[s * 512], 0, 512); };
    const uint64_t last = 4095;
    struct Case {
        const char* name;
        Patch patch;
        bool found;
    };
    const Case cases[] = {
        {"PRIVHEAD in sector 6 wiped", [&](ldm::DiskImage& i) { zeroSector(i, 6); }, true},
        {"both PRIVHEAD copies wiped",
         [&](ldm::DiskImage& i) {
             zeroSector(i, 6);
             zeroSector(i, last);
         },
         false},
        {"GPT disk: PRIVHEAD at the end of the LDM metadata partition",
         [&](ldm::DiskImage& i) {
             // Puts a PRIVHEAD copy in sector 1000, the metadata partition's last LBA, before
             // wiping both usual copies.
             std::memcpy(&i.bytes()[1000 * 512], &i.bytes()[6 * 512], 512);
             zeroSector(i, 6);
             zeroSector(i, last);
             // Protective MBR, and the metadata partition's entry at LBA 2, from 34 to 1000.
             i.bytes()[446 + 4] = 0xEE;
             const uint8_t type[16] = {0xAA, 0xC8, 0x08, 0x58, 0x8F, 0x7E, 0xE0, 0x42,
                                       0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3};
             std::memcpy(&i.bytes()[2 * 512], type, 16);
             // The GPT entry's starting LBA is at offset 32 and its ending LBA at offset 40, both
             // little-endian; 1000 = 0x03E8 gives the bytes 0xE8 and 0x03.
             i.bytes()[2 * 512 + 32] = 34;
             i.bytes()[2 * 512 + 40] = 1000 & 0xFF;
             i.bytes()[2 * 512 + 41] = 1000 >> 8;
         },
         true},
        {"first two TOCBLOCKs wiped",
         [&](ldm::DiskImage& i) {
             // TOCBLOCKs sit at config sectors 1, 2, 2045 and 2046; wiping the first pair leaves
             // the later pair.
             zeroSector(i, i.configStart() + 1);
             zeroSector(i, i.configStart() + 2);
         },
         true},
        {"every TOCBLOCK wiped: the VMDB at its usual sector",
         [&](ldm::DiskImage& i) {
             // With no TOCBLOCK left, the VMDB is still looked for at config sector 17; wiping
             // that sector alone, in the next case, loses the database.
             for (uint64_t s : {1, 2, 2045, 2046})
                 zeroSector(i, i.configStart() + s);
         },
         true},
        {"VMDB wiped", [&](ldm::DiskImage& i) { zeroSector(i, i.configStart() + 17); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ldm::DiskImage a = makeDisk(kDiskA, 1, groupRecords());
        c.patch(a);
        CMemoryDevice da(a.bytes());
        LdmDatabase db;
        EXPECT_EQ(ReadLdmDatabase(da, db), c.found);
        if (c.found) {
            EXPECT_EQ(db.volumes.size(), 3u);
        }
    }

    // Disk records of the later kind: disk ids as 16 bytes.
    auto records = groupRecords();
    // Disk records that carry their ids as 16 raw bytes instead of text.
    records[0] = ldm::diskRaw(1, "Disk1", kDiskA);
    records[RecDiskB] = ldm::diskRaw(2, "Disk2", kDiskB);
    ldm::DiskImage a = makeDisk(kDiskA, 1, records);
    ldm::DiskImage b = makeDisk(kDiskB, 2, records);
    CMemoryDevice da(a.bytes()), db(b.bytes());
    const DynamicVolumeList volumes = build({&da, &db});
    ASSERT_EQ(volumes.size(), 3u);
    // Volume sector 100 maps to disk B sector 0, so the raw ids still tie each partition to the
    // right device.
    EXPECT_EQ(readTag(*find(volumes, kLongName)->device, 100), tag(2, 0));
}
