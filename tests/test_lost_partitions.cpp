// The quick search on disks made by sfdisk, mkfs.fat and mkntfs whose partition entries were
// then wiped: a FAT32 volume at a 1 MiB boundary, an NTFS volume at a 255-head cylinder whose
// backup boot sector lies on a cylinder too, and a FAT16 volume at a 240-head cylinder.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "common/text.h"
#include "partsearch/disk_volumes.h"
#include "partsearch/lost_partitions.h"
#include "storage/disk_dev.h"
#include "support/fat_images.h"
#include "support/fault_device.h"
#include "support/shell.h"

using namespace brv;
using namespace brv::test;

namespace {

constexpr uint64_t kFatStart = 2048;     // 1 MiB
// 128520 is 8 x (255 x 63) = 8 x 16065, so the NTFS volume starts on a cylinder of the geometry
// that search() passes.
constexpr uint64_t kNtfsStart = 128520;  // 8 cylinders of 255 x 63
// The size the search must report, one sector below the 112456-sector table entry; 128520 + 112455
// = 240975 = 15 x 16065.
constexpr uint64_t kNtfsTotal = 112455;  // its backup boot sector: 240975, 15 cylinders
// 17 x (240 x 63) = 17 x 15120.
constexpr uint64_t kFat16Start = 257040; // 17 cylinders of 240 x 63

using brv::test::CliRun;
using brv::test::cli;

// Builds one disk image for the whole suite with the script below. s_made records whether that
// worked and s_log keeps the tools' output, so each test can fail with it instead of running on a
// missing image.
class LostPartitions : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<TempDir>();
        // 70000 bytes, the size the tree listing in the command-line test expects next to
        // DCIM/photo.jpg; the same bytes must come back from the recovered NTFS copy.
        s_photo = patternBytes(70000, 7);
        // Written before the script runs, because the script changes into this directory and
        // copies photo.jpg into both the FAT32 and the NTFS volume.
        writeWholeFile(s_dir->file("photo.jpg"), s_photo);
        // set -e stops at the first failing tool. The disk holds 320000 sectors. mkfs.fat counts
        // in 1 KiB blocks, so 50000 and 30000 give 100000 and 60000 sectors, which fill their
        // table entries exactly. The NTFS image gets 128520 hidden sectors and 255 x 63 geometry
        // to match where dd places it. Each volume is made in its own file and then copied in at
        // its start sector.
        const std::string script = R"(set -e
cd "$1"
truncate -s $((320000*512)) disk.img
printf 'label: dos\nstart=2048, size=100000, type=c\nstart=128520, size=112456, type=7\nstart=257040, size=60000, type=6\n' | sfdisk -q disk.img
mkfs.fat -F 32 -s 1 -n HOLIDAY -C p1.img 50000
mmd -i p1.img ::/DCIM
mcopy -i p1.img photo.jpg ::/DCIM/photo.jpg
truncate -s $((112456*512)) p2.img
mkntfs -q -F -Q -s 512 -p 128520 -H 255 -S 63 -L LOSTNTFS p2.img
ntfscp -q p2.img photo.jpg report.doc
mkfs.fat -F 16 -s 1 -n F16 -C p3.img 30000
dd if=p1.img of=disk.img bs=512 seek=2048 conv=notrunc status=none
dd if=p2.img of=disk.img bs=512 seek=128520 conv=notrunc status=none
dd if=p3.img of=disk.img bs=512 seek=257040 conv=notrunc status=none
rm p1.img p2.img p3.img
)";
        std::string log;
        // The script gets '_' as $0 and the directory as $1; only exit status 0 counts as made.
        s_made = runShell("bash -c " + shellQuote(script) + " _ " + shellQuote(s_dir->path()), &log) == 0;
        s_log = log;
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override { ASSERT_TRUE(s_made) << s_log; }

    // A copy of the disk whose table keeps only the entries named (1-based); the others zeroed.
    std::string diskKeeping(const std::string& name, std::vector<int> keep)
    {
        // Read afresh from the shared image on each call, so zeroing entries here never reaches
        // disk.img or another copy.
        std::vector<uint8_t> bytes = readWholeFile(s_dir->file("disk.img"));
        // MBR entries are 16 bytes each from offset 446: entry 1 is at 446, entry 3 at 478. An
        // empty keep list zeroes all four and leaves the boot code and the signature bytes
        // untouched.
        for (int e = 1; e <= 4; ++e)
            if (std::find(keep.begin(), keep.end(), e) == keep.end())
                std::fill_n(bytes.begin() + 446 + 16 * (e - 1), 16, 0);
        // Written into this test's own directory; calling again with the same name overwrites the
        // earlier copy.
        const std::string path = m_dir.file(name);
        EXPECT_TRUE(writeWholeFile(path, bytes));
        return path;
    }

    static Outcome<FoundPartitionList> search(IStorageDev& disk)
    {
        Progress progress;
        // 255 heads of 63 sectors, the geometry the NTFS volume was made with; both its start and
        // its backup boot sector fall on cylinders of it.
        DiskGeometry geometry;
        geometry.tracksPerCylinder = 255;
        geometry.sectorsPerTrack = 63;
        return SearchLostPartitions(disk, geometry, progress);
    }

    TempDir m_dir;
    static std::unique_ptr<TempDir> s_dir;
    static std::vector<uint8_t> s_photo;
    static bool s_made;
    static std::string s_log;
};

std::unique_ptr<TempDir> LostPartitions::s_dir;
std::vector<uint8_t> LostPartitions::s_photo;
bool LostPartitions::s_made = false;
std::string LostPartitions::s_log;

} // namespace

TEST_F(LostPartitions, WipedTableEveryVolumeFoundOnceWithItsNameAndSize)
{
    // {} wipes every table entry, so all three volumes must come from the search.
    CDiskDev disk(diskKeeping("wiped.img", {}));
    ASSERT_TRUE(disk.IsOpen());
    disk.GetSectorCount();
    // The search runs through this wrapper so that its reads can be checked below.
    FaultyDevice recording(disk);
    const Outcome<FoundPartitionList> out = search(recording);
    ASSERT_TRUE(out.ok()) << ToString(out.status);
    struct Want {
        uint64_t start, sectors;
        uint32_t type;
        const char* name;
    };
    // The FAT sizes come out equal to their table entries, while NTFS comes out one sector
    // smaller; the list is in start order.
    const Want want[] = {{kFatStart, 100000, FsFat32, "Lost(FAT32-HOLIDAY)"},
                         {kNtfsStart, kNtfsTotal, FsNtfs, "Lost(NTFS-LOSTNTFS)"},
                         {kFat16Start, 60000, FsFat16, "Lost(FAT16-F16)"}};
    ASSERT_EQ(out.value.size(), std::size(want));
    for (size_t i = 0; i < out.value.size(); ++i) {
        const FoundPartition& f = out.value[i];
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(f.startSector, want[i].start);
        EXPECT_EQ(f.sectorCount, want[i].sectors);
        EXPECT_EQ(f.fileSystemType, want[i].type);
        EXPECT_EQ(LostPartitionName(f), want[i].name);
        ASSERT_NE(f.device, nullptr);
        EXPECT_EQ(f.device->GetStartSector(), want[i].start);
    }
    // The backup boot sector at the NTFS volume's end is taken for what it is: no MFT is looked
    // for behind it.
    std::vector<uint8_t> boot(512);
    // Read straight from disk rather than through the wrapper, so this read does not enter the
    // recorded list.
    ASSERT_TRUE(disk.ReadSectors(boot.data(), kNtfsStart, 1));
    const uint64_t backup = kNtfsStart + kNtfsTotal;
    // Byte 0x0D of an NTFS boot sector is sectors per cluster; 0x30 and 0x38 hold the $MFT and
    // $MFTMirr cluster numbers.
    const uint64_t spc = boot[0x0D];
    const auto& reads = recording.reads;
    // The search did read the backup boot sector at 240975.
    EXPECT_NE(std::find(reads.begin(), reads.end(), ReadCall{backup, 1}), reads.end());
    for (size_t field : {0x30, 0x38}) {
        // Where the $MFT and its mirror would lie if the backup sector were taken as a volume
        // starting at 240975; no read may land there.
        const uint64_t behind = backup + le64(boot, field) * spc;
        EXPECT_EQ(
            std::count_if(reads.begin(), reads.end(), [&](const ReadCall& r) { return r.first == behind; }),
            0)
            << behind;
    }
}

TEST_F(LostPartitions, VolumesTheTableStillListsAreNotLost)
{
    struct Case {
        std::vector<int> keep;
        std::vector<uint64_t> lost;
    };
    // Keeping all three entries leaves nothing lost. Keeping only the NTFS entry leaves the two
    // FAT volumes, in start order.
    const Case cases[] = {
        {{1, 2, 3}, {}},
        {{2}, {kFatStart, kFat16Start}},
    };
    for (const Case& c : cases) {
        // The same file name is reused, so each case overwrites the previous copy.
        CDiskDev disk(diskKeeping("kept.img", c.keep));
        disk.GetSectorCount();
        const Outcome<FoundPartitionList> out = search(disk);
        ASSERT_TRUE(out.ok());
        std::vector<uint64_t> starts;
        for (const FoundPartition& f : out.value)
            starts.push_back(f.startSector);
        EXPECT_EQ(starts, c.lost);
    }
}

// Damage the detectors must see through, or must not be fooled by.
TEST_F(LostPartitions, DamagedVolumes)
{
    const std::string path = diskKeeping("damaged.img", {});
    std::vector<uint8_t> bytes = readWholeFile(path);
    const uint8_t* ntfsBoot = &bytes[kNtfsStart * 512];
    const uint64_t spc = ntfsBoot[0x0D];
    // Sector numbers on the whole disk: the volume start plus the cluster number times sectors per
    // cluster.
    const uint64_t mft = kNtfsStart + le64(ByteSpan(ntfsBoot, 512), 0x30) * spc;
    const uint64_t mirror = kNtfsStart + le64(ByteSpan(ntfsBoot, 512), 0x38) * spc;
    // The reserved sector count of the FAT32 boot sector; the first allocation table begins that
    // many sectors after kFatStart.
    const uint64_t reserved = le16(ByteSpan(&bytes[kFatStart * 512], 512), 0x0E);
    struct Case {
        const char* name;
        std::vector<uint64_t> zeroed; // sectors
        std::vector<uint64_t> found;
    };
    // The NTFS cases zero two sectors per record. Losing record 0 alone still finds NTFS through
    // the mirror, and losing both copies drops it. A zeroed first FAT sector drops FAT32 while the
    // other two volumes stay.
    const Case cases[] = {
        {"NTFS: $MFT's first record gone, its mirror intact",
         {mft, mft + 1},
         {kFatStart, kNtfsStart, kFat16Start}},
        {"NTFS: $MFT and its mirror gone", {mft, mft + 1, mirror, mirror + 1}, {kFatStart, kFat16Start}},
        {"FAT32: first allocation table sector gone", {kFatStart + reserved}, {kNtfsStart, kFat16Start}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the undamaged bytes, so damage from an earlier case does not carry
        // over.
        std::vector<uint8_t> damaged = bytes;
        for (uint64_t s : c.zeroed)
            std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(s * 512), 512, 0);
        ASSERT_TRUE(writeWholeFile(path, damaged));
        CDiskDev disk(path);
        disk.GetSectorCount();
        const Outcome<FoundPartitionList> out = search(disk);
        std::vector<uint64_t> starts;
        for (const FoundPartition& f : out.value)
            starts.push_back(f.startSector);
        EXPECT_EQ(starts, c.found);
    }
}

// The command line: `partitions --lost` lists them, and --partition N opens a lost volume in
// tree, recover and search like any other.
TEST_F(LostPartitions, CommandLineListsAndOpensLostVolumes)
{
    const std::string disk = shellQuote(diskKeeping("cli.img", {}));
    const CliRun list = cli("partitions " + disk + " --lost");
    ASSERT_EQ(list.code, 0) << list.out;
    EXPECT_NE(list.out.find("lost partitions:"), std::string::npos) << list.out;
    // Each row holds the index, name, start sector and sector count; NTFS shows 112455, not the
    // 112456 of its wiped entry.
    for (const char* row : {"1   Lost(FAT32-HOLIDAY)      2048         100000",
                            "2   Lost(NTFS-LOSTNTFS)      128520       112455",
                            "3   Lost(FAT16-F16)          257040       60000"})
        EXPECT_NE(list.out.find(row), std::string::npos) << row << "\n" << list.out;

    const std::string json = m_dir.file("lost.json");
    ASSERT_EQ(cli("partitions " + disk + " --lost --json > " + shellQuote(json)).code, 0);
    std::string check;
    // The JSON must list the lost volumes in start order with 1-based indexes, while the disk's
    // own partition list and the dynamic volumes stay empty.
    ASSERT_EQ(
        runShell("python3 -c " +
                     shellQuote("import json,sys; d=json.load(open(sys.argv[1])); l=d['lostPartitions']; "
                                "assert [x['name'] for x in l]==['Lost(FAT32-HOLIDAY)','Lost(NTFS-LOSTNTFS)',"
                                "'Lost(FAT16-F16)'], l; assert l[1]['start']==128520 and l[1]['index']==2; "
                                "assert d['disks'][0]['partitions']==[] and d['dynamicVolumes']==[]") +
                     " " + shellQuote(json),
                 &check),
        0)
        << check;

    // No --lost needed: numbers past the table's partitions count on into the lost ones.
    const CliRun tree = cli("tree " + disk + " --partition 1");
    ASSERT_EQ(tree.code, 0) << tree.out;
    // tree prints the path and the size separated by a tab; 70000 is the photo copied into FAT32.
    EXPECT_NE(tree.out.find("DCIM/photo.jpg\t70000"), std::string::npos) << tree.out;

    TempDir out;
    const CliRun saved = cli("recover " + disk + " --partition 2 --out " + shellQuote(out.path()));
    ASSERT_EQ(saved.code, 0) << saved.out;
    // ntfscp stored photo.jpg's bytes as report.doc, and recover writes the volume under a folder
    // named '1 NTFS'.
    EXPECT_EQ(readWholeFile(out.path() + "/1 NTFS/report.doc"), s_photo);

    const CliRun search = cli("search " + disk + " --partition 3");
    ASSERT_EQ(search.code, 0) << search.out;
    EXPECT_NE(search.out.find("FAT16  0 "), std::string::npos) << search.out;

    // Three lost volumes and no table entries, so 4 is out of range.
    const CliRun none = cli("tree " + disk + " --partition 4");
    EXPECT_EQ(none.code, 2); // past the lost partitions too: a usage error
    EXPECT_NE(none.out.find("there is no volume 4 (found 3)"), std::string::npos) << none.out;
}
