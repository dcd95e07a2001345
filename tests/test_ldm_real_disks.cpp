// Ten dynamic disks made by Windows Server 2003 R2 (a simple, two spanned, a striped, a mirrored
// and a RAID-5 volume, NTFS inside), checked against what ldmtool reports for them: type, size,
// chunk size and member order, and each volume's NTFS tree opens. Then the same with disks left
// out. The disks come from the shared test data; the tests skip when it is not there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "catalogue/file_node.h"
#include "common/text.h"
#include "fs/volume_opener.h"
#include "storage/careful_read.h"
#include "storage/disk_dev.h"
#include "storage/dynamic_volumes.h"
#include "support/read_node.h"
#include "support/shell.h"

using namespace brv;
using namespace brv::test;

namespace {

// The folder with ldm-2003r2.tar.xz: $BREVINDEL_LDM_DATA, else shared/testdata/ldm beside the
// source tree or one of its parents.
std::string findTestData()
{
    // When the variable is set it alone decides: a folder without the archive gives an empty
    // result, and the source tree is not searched.
    if (const char* env = std::getenv("BREVINDEL_LDM_DATA"))
        return std::filesystem::exists(std::filesystem::path(env) / "ldm-2003r2.tar.xz") ? env : "";
    // Walks up from the source folder through each parent. At the filesystem root, parent_path()
    // returns the same path and the loop stops, so an empty result means no level had the archive.
    for (auto dir = std::filesystem::path(BREVINDEL_SOURCE_DIR); !dir.empty(); dir = dir.parent_path()) {
        const auto candidate = dir / "shared" / "testdata" / "ldm";
        if (std::filesystem::exists(candidate / "ldm-2003r2.tar.xz"))
            return candidate.string();
        if (dir == dir.parent_path())
            break;
    }
    return {};
}

// One partition line of ldmtool's report. Its start counts from its disk's data area, which is why
// the member check adds the disk's data-start to it.
struct ExpectedPartition {
    std::string name, disk;
    uint64_t start = 0, size = 0;
};

// One volume line with its partitions in the order ldmtool lists them. The tests compare that
// order index by index with the built volume's members.
struct ExpectedVolume {
    std::string name, type;
    uint64_t size = 0, chunk = 0;
    std::vector<ExpectedPartition> partitions;
};

// Keyed by LDM disk name in s_disks. device is the image file name, and dataStart is the offset
// that partition starts are added to.
struct ExpectedDisk {
    std::string device;
    uint64_t dataStart = 0;
};

// Takes one value out of a JSON-like line, first as a quoted string and then as a bare decimal
// number. For "size": 96256 the second pattern yields "96256". An absent key gives an empty
// string, on which the std::stoull calls in parseExpected throw.
std::string field(const std::string& line, const std::string& key)
{
    std::smatch m;
    const std::regex text("\"" + key + "\": \"([^\"]*)\"");
    if (std::regex_search(line, m, text))
        return m[1];
    const std::regex number("\"" + key + "\": ([0-9]+)");
    return std::regex_search(line, m, number) ? std::string(m[1]) : std::string();
}

// expected-volumes.txt: "volume {...}" lines, each followed by its "partition {...}" lines,
// and "disk {...}" lines.
void parseExpected(const std::string& path, std::vector<ExpectedVolume>& volumes,
                   std::map<std::string, ExpectedDisk>& disks)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // rfind(prefix, 0) == 0 tests whether the line starts with the prefix. Volume and disk
        // lines start at column 0 and partition lines with two spaces, so the three kinds cannot
        // be mixed up.
        if (line.rfind("volume ", 0) == 0) {
            volumes.push_back({field(line, "name"),
                               field(line, "type"),
                               std::stoull(field(line, "size")),
                               std::stoull(field(line, "chunk-size")),
                               {}});
        } else if (line.rfind("  partition ", 0) == 0 && !volumes.empty()) {
            // Each partition belongs to the most recent volume line. The guard above drops
            // partition lines that come before any volume.
            volumes.back().partitions.push_back({field(line, "name"), field(line, "disk"),
                                                 std::stoull(field(line, "start")),
                                                 std::stoull(field(line, "size"))});
        } else if (line.rfind("disk ", 0) == 0) {
            // A repeated disk name replaces the earlier entry, so the count check in SetUp sees
            // distinct names only.
            disks[field(line, "name")] = {field(line, "device"), std::stoull(field(line, "data-start"))};
        }
    }
}

// Maps ldmtool's type words to the library's volume kinds. An unknown word gives -1, which the
// first test then compares with the reported kind.
int kindOf(const std::string& ldmtoolType)
{
    static const std::map<std::string, int> kinds = {{"simple", VolumeSimple},
                                                     {"spanned", VolumeSpanned},
                                                     {"striped", VolumeStriped},
                                                     {"mirrored", VolumeMirror},
                                                     {"RAID5", VolumeRaid5}};
    const auto it = kinds.find(ldmtoolType);
    return it == kinds.end() ? -1 : it->second;
}

// Passes BuildDynamicVolumes' probe callback arguments on to ProbeFileSystem in that function's
// own order.
bool probe(IStorageDev* device, uint64_t start, FileSystemProbe& p)
{
    return ProbeFileSystem(p, device, start);
}

class RealDynamicDisks : public ::testing::Test {
  protected:
    // Runs once for the suite. Without test data it returns early with s_data empty, and every
    // SetUp then skips. The archive is unpacked into one temporary folder shared by all tests, and
    // -S lets tar handle the images as sparse files.
    static void SetUpTestSuite()
    {
        s_data = findTestData();
        if (s_data.empty())
            return;
        s_dir = std::make_unique<TempDir>();
        s_unpacked = runShell("tar -xJSf " + shellQuote(s_data + "/ldm-2003r2.tar.xz") + " -C " +
                              shellQuote(s_dir->path())) == 0;
        parseExpected(s_data + "/expected-volumes.txt", s_volumes, s_disks);
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override
    {
        if (s_data.empty())
            GTEST_SKIP() << "no LDM test data (shared/testdata/ldm or $BREVINDEL_LDM_DATA)";
        ASSERT_TRUE(s_unpacked) << "tar could not unpack " << s_data;
        // The counts pin the expected data to six volumes and ten distinct disks, so a parse that
        // lost lines fails here rather than in later comparisons.
        ASSERT_EQ(s_volumes.size(), 6u);
        ASSERT_EQ(s_disks.size(), 10u);
    }

    // Opens the disks of every image whose name is not in `leftOut`, in the order given.
    void openDisks(std::vector<std::string> images, const std::vector<std::string>& leftOut,
                   std::vector<std::unique_ptr<CDiskDev>>& disks,
                   std::map<std::string, IStorageDev*>& byImage)
    {
        // Devices are opened and stored in the given order, which is the order BuildDynamicVolumes
        // later receives. disks owns them, and byImage keeps raw pointers keyed by image name for
        // checking each member's disk. A failed ASSERT here returns from this helper only.
        for (const std::string& image : images) {
            if (std::find(leftOut.begin(), leftOut.end(), image) != leftOut.end())
                continue;
            auto disk = std::make_unique<CDiskDev>(s_dir->file(image));
            ASSERT_TRUE(disk->IsOpen()) << image;
            disk->GetSectorCount();
            byImage[image] = disk.get();
            disks.push_back(std::move(disk));
        }
    }

    // Image names come in s_disks key order, that is, by LDM disk name sorted as strings. So Disk1
    // comes before Disk10, and Disk10 before Disk2.
    static std::vector<std::string> allImages()
    {
        std::vector<std::string> images;
        for (const auto& [name, disk] : s_disks)
            images.push_back(disk.device);
        return images;
    }

    // Linear search by volume name that returns the first match, or nullptr when none matches. The
    // tests use the nullptr to check that a volume was left out.
    static DynamicVolumeRecord* find(const DynamicVolumeList& list, const std::string& name)
    {
        for (const auto& v : list)
            if (v->volumeName == name)
                return v.get();
        return nullptr;
    }

    static std::string s_data;
    static std::unique_ptr<TempDir> s_dir;
    static bool s_unpacked;
    static std::vector<ExpectedVolume> s_volumes;
    static std::map<std::string, ExpectedDisk> s_disks;
};

std::string RealDynamicDisks::s_data;
std::unique_ptr<TempDir> RealDynamicDisks::s_dir;
// Stays false unless tar succeeded, so SetUp fails every test when unpacking did not work.
bool RealDynamicDisks::s_unpacked = false;
std::vector<ExpectedVolume> RealDynamicDisks::s_volumes;
std::map<std::string, ExpectedDisk> RealDynamicDisks::s_disks;

// Opens the volume's NTFS tree and reads test.txt, which Windows wrote into every volume.
void expectNtfsTreeOpens(IStorageDev& device, const std::string& volume)
{
    SCOPED_TRACE(volume);
    // The NTFS opener reads the volume device from sector 0 over its whole length. Only the root's
    // direct children are searched for test.txt, and its bytes are read through the opened
    // volume's readDevice rather than the device passed in.
    const FileSystemOpener* opener = FindFileSystemOpener(FsNtfs);
    ASSERT_NE(opener, nullptr);
    Progress progress;
    Outcome<OpenedVolume> opened = opener->open(device, 0, device.GetSectorCount(), progress);
    ASSERT_TRUE(opened.ok()) << ToString(opened.status);
    const CFileNode* test = nullptr;
    for (const CFileNode* n = opened.value.root->GetFirstChild(); n; n = n->GetNextSibling())
        if (n->GetProperties() && n->GetProperties()->NameView() == u"test.txt")
            test = n;
    ASSERT_NE(test, nullptr);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(readNodeBytes(*opened.value.readDevice, *test, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Filesystem test");
}

// Whole contents of two devices are equal, read in large pieces.
void expectSameContents(IStorageDev& a, IStorageDev& b)
{
    // Both devices are read 2048 sectors at a time, and the last piece is cut to what is left. For
    // 96256 sectors that is exactly 47 full pieces. The sector number in each failure message
    // points at the piece that differed.
    ASSERT_EQ(a.GetSectorCount(), b.GetSectorCount());
    constexpr uint64_t kPiece = 2048;
    std::vector<uint8_t> x(kPiece * kSectorSize), y(kPiece * kSectorSize);
    for (uint64_t s = 0; s < a.GetSectorCount(); s += kPiece) {
        const uint64_t n = std::min(kPiece, a.GetSectorCount() - s);
        ASSERT_TRUE(a.ReadSectors(x.data(), s, n)) << s;
        ASSERT_TRUE(b.ReadSectors(y.data(), s, n)) << s;
        ASSERT_EQ(0, std::memcmp(x.data(), y.data(), n * kSectorSize)) << "sectors from " << s;
    }
}

} // namespace

TEST_F(RealDynamicDisks, EveryVolumeAsLdmtoolReportsItAndItsTreeOpens)
{
    std::vector<std::unique_ptr<CDiskDev>> disks;
    std::map<std::string, IStorageDev*> byImage;
    openDisks(allImages(), {}, disks, byImage);
    std::vector<IStorageDev*> devices;
    for (const auto& d : disks)
        devices.push_back(d.get());
    DynamicVolumeList volumes;
    // Every disk carries the whole group's database: still one entry per volume.
    ASSERT_EQ(BuildDynamicVolumes(devices, volumes, probe), s_volumes.size());

    // Each expected volume is looked up by name, so the order of the built list does not matter.
    for (const ExpectedVolume& want : s_volumes) {
        SCOPED_TRACE(want.name);
        DynamicVolumeRecord* got = find(volumes, want.name);
        ASSERT_NE(got, nullptr);
        // Both the record's sizeSectors and the device's own sector count must equal ldmtool's
        // size. A chunk size of 0 is expected for volumes that are not striped, wherever ldmtool
        // reports it so.
        EXPECT_EQ(got->device->GetVolumeKind(), kindOf(want.type));
        EXPECT_EQ(got->sizeSectors, want.size);
        EXPECT_EQ(got->device->GetSectorCount(), want.size);
        EXPECT_EQ(got->stripeSize, want.chunk);
        EXPECT_EQ(got->groupName, "Red-nzv8x6obywgDg0");
        EXPECT_EQ(got->fileSystemType, FsNtfs);
        const auto members = got->device->GetMembers();
        ASSERT_EQ(members.size(), want.partitions.size());
        // Members are compared in ldmtool's order. absoluteStart must be the disk's data-start
        // plus the partition start, and the member's disk must be the very device opened from that
        // disk's image.
        for (size_t i = 0; i < members.size(); ++i) {
            const ExpectedPartition& p = want.partitions[i];
            const ExpectedDisk& d = s_disks.at(p.disk);
            EXPECT_EQ(members[i]->partitionName, p.name);
            EXPECT_EQ(members[i]->diskName, p.disk);
            EXPECT_EQ(members[i]->absoluteStart, d.dataStart + p.start);
            EXPECT_EQ(members[i]->size, p.size);
            EXPECT_EQ(members[i]->disk, byImage.at(d.device));
        }
        // The assembled volume device itself goes to the NTFS opener, so this checks the volume's
        // sectors and not only its metadata.
        expectNtfsTreeOpens(*got->device, want.name);
    }
}

TEST_F(RealDynamicDisks, DiskOrderDoesNotChangeTheVolumes)
{
    // The disks are handed over in reverse order, yet members must still come out in ldmtool's
    // order. So member order cannot depend on which disk is seen first.
    auto images = allImages();
    std::reverse(images.begin(), images.end());
    std::vector<std::unique_ptr<CDiskDev>> disks;
    std::map<std::string, IStorageDev*> byImage;
    openDisks(images, {}, disks, byImage);
    std::vector<IStorageDev*> devices;
    for (const auto& d : disks)
        devices.push_back(d.get());
    DynamicVolumeList volumes;
    ASSERT_EQ(BuildDynamicVolumes(devices, volumes, probe), s_volumes.size());
    for (const ExpectedVolume& want : s_volumes) {
        DynamicVolumeRecord* got = find(volumes, want.name);
        ASSERT_NE(got, nullptr) << want.name;
        const auto members = got->device->GetMembers();
        ASSERT_EQ(members.size(), want.partitions.size());
        for (size_t i = 0; i < members.size(); ++i)
            EXPECT_EQ(members[i]->partitionName, want.partitions[i].name);
    }
}

// A RAID-5 member or a mirror member left out: the volume reads exactly as with all its disks.
TEST_F(RealDynamicDisks, RedundantVolumesReadTheSameWithOneMemberLeftOut)
{
    // Two separate sets of devices are opened from the same images: one complete, and one without
    // raid5-2 and mirrored-1. Each redundant volume therefore lacks exactly one member.
    std::vector<std::unique_ptr<CDiskDev>> fullDisks, partDisks;
    std::map<std::string, IStorageDev*> fullByImage, partByImage;
    openDisks(allImages(), {}, fullDisks, fullByImage);
    const std::vector<std::string> leftOut = {"ldm-2003r2-raid5-2.img", "ldm-2003r2-mirrored-1.img"};
    openDisks(allImages(), leftOut, partDisks, partByImage);
    std::vector<IStorageDev*> full, part;
    for (const auto& d : fullDisks)
        full.push_back(d.get());
    for (const auto& d : partDisks)
        part.push_back(d.get());
    DynamicVolumeList all, degraded;
    BuildDynamicVolumes(full, all, probe);
    BuildDynamicVolumes(part, degraded, probe);

    // Raid1 is the RAID-5 volume and Volume3 the mirror, as the command-line listing below shows.
    for (const char* name : {"Raid1", "Volume3"}) {
        SCOPED_TRACE(name);
        DynamicVolumeRecord* whole = find(all, name);
        DynamicVolumeRecord* missing = find(degraded, name);
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(missing, nullptr);
        EXPECT_EQ(missing->kindName, whole->kindName);
        // The left-out member stays in the list, without a disk.
        const auto members = missing->device->GetMembers();
        EXPECT_EQ(
            std::count_if(members.begin(), members.end(), [](const VolumeMember* m) { return !m->disk; }), 1);
        // Every sector of the one-member-short volume must equal the complete volume's, so the
        // RAID-5 data of the missing member has to come out identical from the remaining two.
        expectSameContents(*whole->device, *missing->device);
        expectNtfsTreeOpens(*missing->device, name);
    }
}

TEST_F(RealDynamicDisks, VolumesThatCannotBeDeliveredAreLeftOutOthersStay)
{
    // Only one of the three RAID-5 members and no disk of the simple volume remain, so Raid1 and
    // Volume1 cannot be built. The build's return count is not checked, only which names are
    // present.
    std::vector<std::unique_ptr<CDiskDev>> disks;
    std::map<std::string, IStorageDev*> byImage;
    // Two of the three RAID-5 members and the simple volume's disk are gone.
    openDisks(allImages(), {"ldm-2003r2-raid5-1.img", "ldm-2003r2-raid5-3.img", "ldm-2003r2-simple-1.img"},
              disks, byImage);
    std::vector<IStorageDev*> devices;
    for (const auto& d : disks)
        devices.push_back(d.get());
    DynamicVolumeList volumes;
    BuildDynamicVolumes(devices, volumes, probe);
    EXPECT_EQ(find(volumes, "Raid1"), nullptr);
    EXPECT_EQ(find(volumes, "Volume1"), nullptr);
    // The spanned, striped and mirrored volumes lie wholly on disks that are still present, so all
    // four must be built.
    for (const char* name : {"Volume2", "Volume4", "Stripe1", "Volume3"})
        EXPECT_NE(find(volumes, name), nullptr) << name;
}

// A striped volume with a disk left out is still built; the stripes of that disk read as lost
// sectors, which careful reads count, and the other disk's stripes read as they are.
TEST_F(RealDynamicDisks, StripedVolumeWithADiskLeftOutLosesExactlyThatDisksStripes)
{
    std::vector<std::unique_ptr<CDiskDev>> fullDisks, partDisks;
    std::map<std::string, IStorageDev*> fullByImage, partByImage;
    openDisks(allImages(), {}, fullDisks, fullByImage);
    openDisks(allImages(), {"ldm-2003r2-striped-2.img"}, partDisks, partByImage);
    std::vector<IStorageDev*> full, part;
    for (const auto& d : fullDisks)
        full.push_back(d.get());
    for (const auto& d : partDisks)
        part.push_back(d.get());
    DynamicVolumeList all, degraded;
    BuildDynamicVolumes(full, all, probe);
    BuildDynamicVolumes(part, degraded, probe);
    DynamicVolumeRecord* whole = find(all, "Stripe1");
    DynamicVolumeRecord* missing = find(degraded, "Stripe1");
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(missing, nullptr);

    // 512 sectors are two full rows of the two-column stripe with 128-sector chunks. Sector s lies
    // in column (s / 128) % 2, so sector 300 is in chunk 2, column 0, on Disk4.
    std::vector<uint8_t> a(512 * kSectorSize), b(512 * kSectorSize);
    ASSERT_TRUE(whole->device->ReadSectors(a.data(), 0, 512));
    // A careful read does not fail as a whole; it returns the spans it could not read as {start,
    // count} pairs.
    const CarefulRead r = ReadSectorsCarefully(*missing->device, b.data(), 0, 512);
    // Column 1 (Disk5) holds volume sectors 128-255 and 384-511.
    EXPECT_EQ(r.unreadable, (std::vector<SectorSpan>{{128, 128}, {384, 128}}));
    // The column-0 chunks, sectors 0 to 127 and 256 to 383, must match the complete volume byte
    // for byte.
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), 128 * kSectorSize));
    EXPECT_EQ(0, std::memcmp(a.data() + 256 * kSectorSize, b.data() + 256 * kSectorSize, 128 * kSectorSize));
    // The first lost chunk's 128 × kSectorSize bytes must all be zero in the buffer.
    EXPECT_EQ(std::count(b.begin() + 128 * kSectorSize, b.begin() + 256 * kSectorSize, 0), 128 * kSectorSize);
}

// Another NTFS reader agrees: The Sleuth Kit lists test.txt in each assembled volume, saved as an
// image file.
TEST_F(RealDynamicDisks, SleuthKitReadsTheAssembledVolumes)
{
    std::vector<std::unique_ptr<CDiskDev>> disks;
    std::map<std::string, IStorageDev*> byImage;
    openDisks(allImages(), {}, disks, byImage);
    std::vector<IStorageDev*> devices;
    for (const auto& d : disks)
        devices.push_back(d.get());
    DynamicVolumeList volumes;
    BuildDynamicVolumes(devices, volumes, probe);
    TempDir out;
    for (const auto& v : volumes) {
        SCOPED_TRACE(v->volumeName);
        // Each volume is written to its own image file so that fls and fsstat read only the
        // assembled bytes.
        const std::string image = out.file(v->volumeName + ".img");
        // The whole volume is held in memory, up to 192512 sectors for Raid1, and each image is
        // removed at the end of its pass.
        std::vector<uint8_t> bytes(v->sizeSectors * kSectorSize);
        ASSERT_TRUE(v->device->ReadSectors(bytes.data(), 0, v->sizeSectors));
        ASSERT_TRUE(writeWholeFile(image, bytes));
        std::string listing;
        ASSERT_EQ(runShell("fls -p " + shellQuote(image), &listing), 0) << listing;
        EXPECT_NE(listing.find("test.txt"), std::string::npos) << listing;
        std::string label;
        // fsstat's Volume Name line must contain the label the library found, in UTF-8. An empty
        // label would be found in any line, hence the check that the label is not empty.
        runShell("fsstat " + shellQuote(image) + " | grep 'Volume Name'", &label);
        EXPECT_NE(label.find(toUtf8(v->volumeLabel)), std::string::npos) << label;
        EXPECT_FALSE(v->volumeLabel.empty());
        std::filesystem::remove(image);
    }
}

namespace {

using brv::test::CliRun;
using brv::test::cli;

} // namespace

// The command line: a basic card and the ten dynamic disks listed together, numbered once
// (the card's partition first, then the dynamic volumes), and volumes opened by number.
TEST_F(RealDynamicDisks, CommandLineListsAndOpensDynamicVolumes)
{
    TempDir work;
    const std::string card = work.file("card.img");
    // mkfs.fat -C creates card.img with 4096 blocks of 1 KiB each, which gives the 8192 sectors
    // and 4.0 MiB of the golden first row.
    ASSERT_EQ(runShell("mkfs.fat -C -n CARD " + shellQuote(card) + " 4096"), 0);
    // Disk numbers follow command-line order: the card is disk 1 and the ten images are 2 to 11.
    // So raid5-1, raid5-2 and raid5-3 are disks 4, 5 and 6, as Disk8-01(4), Disk9-01(5) and
    // Disk10-01(6) in the golden text show.
    std::string disks = shellQuote(card);
    for (const char* image : {"mirrored-1", "mirrored-2", "raid5-1", "raid5-2", "raid5-3", "simple-1",
                              "spanned-1", "spanned-2", "striped-1", "striped-2"})
        disks += " " + shellQuote(s_dir->file(std::string("ldm-2003r2-") + image + ".img"));

    const CliRun list = cli("partitions " + disks);
    ASSERT_EQ(list.code, 0) << list.out;
    // Dynamic volumes are numbered after the card's single partition, 2 to 7. Stripe1's 122880
    // sectors at 512 bytes each are the 60.0 MiB shown.
    const std::string golden = "#   disk start        sectors      size       fs     label\n"
                               "1   1    0            8192         4.0 MiB    FAT12  CARD\n"
                               "\n"
                               "dynamic volumes:\n"
                               "#   name             type     sectors      size       members (disk)         "
                               "              fs     label\n"
                               "2   Volume2          SPANNED  192512       94.0 MiB   "
                               "Disk3-01(9),Disk2-01(8)              NTFS   Spanned\n"
                               "3   Volume1          SIMPLE   96256        47.0 MiB   Disk1-01(7)            "
                               "              NTFS   Simple\n"
                               "4   Volume4          SPANNED  69632        34.0 MiB   "
                               "Disk4-02(10),Disk5-02(11)            NTFS   Spanned2\n"
                               "5   Stripe1          STRIPPED 122880       60.0 MiB   "
                               "Disk4-01(10),Disk5-01(11)            NTFS   Striped\n"
                               "6   Raid1            RAID5    192512       94.0 MiB   "
                               "Disk10-01(6),Disk9-01(5),Disk8-01(4) NTFS   Raid5\n"
                               "7   Volume3          MIRROR   96256        47.0 MiB   "
                               "Disk6-01(2),Disk7-01(3)              NTFS   Mirrored\n";
    EXPECT_EQ(list.out, golden);

    const std::string json = work.file("volumes.json");
    // The JSON goes through a shell redirect into a file. A Python one-liner then checks the
    // indices, the RAID-5 members with their disk numbers and starts, the card's label, and that
    // no lostPartitions key appears. Its output is shown on failure.
    ASSERT_EQ(cli("partitions " + disks + " --json > " + shellQuote(json)).code, 0);
    std::string check;
    ASSERT_EQ(
        runShell("python3 -c " +
                     shellQuote("import json,sys; d=json.load(open(sys.argv[1])); v=d['dynamicVolumes']; "
                                "assert [x['index'] for x in v]==[2,3,4,5,6,7]; "
                                "r=[x for x in v if x['name']=='Raid1'][0]; "
                                "assert r['type']=='RAID5' and r['sectors']==192512 and r['label']=='Raid5'; "
                                "assert [(m['partition'],m['disk'],m['start']) for m in r['members']]=="
                                "[('Disk10-01',6,63),('Disk9-01',5,63),('Disk8-01',4,63)]; "
                                "assert d['disks'][0]['partitions'][0]['label']=='CARD'; "
                                "assert 'lostPartitions' not in d") +
                     " " + shellQuote(json),
                 &check),
        0)
        << check;

    // Partitions 2, 5, 6 and 7 are the spanned, striped, RAID-5 and mirrored volumes. In the
    // tab-separated tree lines, 15 is the length of "Filesystem test".
    for (const char* n : {"2", "5", "6", "7"}) {
        const CliRun tree = cli("tree " + disks + " --partition " + n);
        ASSERT_EQ(tree.code, 0) << n << "\n" << tree.out;
        EXPECT_NE(tree.out.find("test.txt\t15\t-"), std::string::npos) << n << "\n" << tree.out;
    }
    // Two disks of the RAID-5 volume are enough, and it is the only volume then.
    const CliRun degraded = cli("tree " + shellQuote(s_dir->file("ldm-2003r2-raid5-1.img")) + " " +
                                shellQuote(s_dir->file("ldm-2003r2-raid5-3.img")));
    ASSERT_EQ(degraded.code, 0) << degraded.out;
    EXPECT_NE(degraded.out.find("test.txt\t15\t-"), std::string::npos) << degraded.out;

    // Partition 7 is the mirror, Volume3, and its test.txt is expected under "1 NTFS" inside the
    // output folder.
    const CliRun saved = cli("recover " + disks + " --partition 7 --out " + shellQuote(work.path()));
    ASSERT_EQ(saved.code, 0) << saved.out;
    const std::vector<uint8_t> text = readWholeFile(work.path() + "/1 NTFS/test.txt");
    EXPECT_EQ(std::string(text.begin(), text.end()), "Filesystem test");

    const CliRun search = cli("search " + disks + " --partition 5");
    ASSERT_EQ(search.code, 0) << search.out;
    // Stripe1's search must report NTFS from sector 0 to 122879, the last of its 122880 sectors.
    EXPECT_NE(search.out.find("NTFS  NTFS   0            122879"), std::string::npos) << search.out;
    // Several disks and no volume named: the scan would not know what to read.
    EXPECT_EQ(cli("search " + disks).code, 2);
    // tree fails with code 2 just as search does when several disks are given and no partition is
    // named.
    EXPECT_EQ(cli("tree " + disks).code, 2);
}
