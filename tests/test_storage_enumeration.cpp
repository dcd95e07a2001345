// Disk and volume enumeration over a fake /sys, /dev and mountinfo, and over a real loop
// device when the machine lets us make one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/text.h"
#include "fs/volume_opener.h"
#include "platform/linux/sysfs_topology.h"
#include "storage/device_enum.h"
#include "support/disk_tools.h"
#include "test_tempdir.h"

using namespace brv;
using brvtest::TempDir;
using brvtest::writeFile;
namespace fs = std::filesystem;

namespace {

// EnumerateDevices derives each disk's bus from these device paths, which yields the BusUsb,
// BusSata and BusSd expected below.
constexpr const char* kUsbPath =
    "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
constexpr const char* kSataPath = "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";
constexpr const char* kSdPath = "devices/platform/sdhci/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";

// A file system stand-in: "FS:<type>:<label>" at the start of its first sector.
std::string fsMarker(uint32_t type, const std::string& label)
{
    // The type is written as a decimal number, so markerProber can read it back with stoul.
    return "FS:" + std::to_string(type) + ":" + label;
}

// Reads the sector at start and fails if the read fails or the sector lacks the FS: prefix.
// Otherwise the type runs up to the next colon, and the label is everything after it up to the
// first NUL, so a label may itself contain colons. strnlen keeps the scan inside the sector even
// when nothing terminates it.
bool markerProber(IStorageDev* device, uint64_t start, FileSystemProbe& probe)
{
    std::vector<char> sector(kSectorSize);
    if (!device->ReadSectors(sector.data(), start, 1) || std::memcmp(sector.data(), "FS:", 3) != 0)
        return false;
    const std::string text(sector.data() + 3, strnlen(sector.data() + 3, kSectorSize - 3));
    const size_t colon = text.find(':');
    probe.type = static_cast<uint32_t>(std::stoul(text.substr(0, colon)));
    probe.label = asciiToU16(text.substr(colon + 1));
    return true;
}

// An image with an MBR listing (start, count) partitions, and markers where asked.
std::vector<char> image(uint64_t sectors, const std::vector<std::pair<uint32_t, uint32_t>>& table,
                        const std::vector<std::pair<uint64_t, std::string>>& markers)
{
    // Each table entry is 16 bytes, starting at offset 446 of sector 0 as in an MBR. The start
    // sector and count go at entry bytes 8 and 12, copied from the uint32_t values in host byte
    // order.
    std::vector<char> data(sectors * kSectorSize, 0);
    for (size_t i = 0; i < table.size(); ++i) {
        char* e = data.data() + 446 + 16 * i;
        e[4] = 0x0C;
        std::memcpy(e + 8, &table[i].first, 4);
        std::memcpy(e + 12, &table[i].second, 4);
    }
    // The 0x55 0xAA boot signature is written only when there is a table. An image without one,
    // like the SD card's, therefore has no MBR, and its sector 0 marker is expected to be found as
    // a file system spanning the whole disk.
    if (!table.empty()) {
        data[510] = 0x55;
        data[511] = static_cast<char>(0xAA);
    }
    for (const auto& [sector, text] : markers)
        std::memcpy(data.data() + sector * kSectorSize, text.data(), text.size());
    return data;
}

// Builds a fake sysfs tree, dev folder and mountinfo under a temporary folder and exposes them as
// SystemPaths for the code under test. Disks are linked from sys/block to their device folders as
// the kernel lays them out, and attributes are text files ending in a newline. Device nodes under
// dev are plain files holding the image bytes.
class FakeSystem {
  public:
    // sys/block, the dev folder and an empty mountinfo exist from the start, so enumeration works
    // even before any disk is added.
    explicit FakeSystem(const TempDir& dir) : m_paths{dir.file("sys"), dir.file("dev"), dir.file("mountinfo")}
    {
        fs::create_directories(m_paths.sysfsRoot + "/block");
        fs::create_directories(m_paths.devRoot);
        writeFile(m_paths.mountInfo, "");
    }
    const SystemPaths& paths() const { return m_paths; }

    // Adds a whole disk: its device folder, a relative ../<devicePath> link at sys/block/<name>,
    // and dev (major:minor) and size (sectors) attributes. Adding the same name twice makes
    // create_symlink throw.
    void disk(const std::string& name, const std::string& devicePath, const std::string& dev,
              uint64_t sectors)
    {
        fs::create_directories(m_paths.sysfsRoot + "/" + devicePath);
        fs::create_symlink(fs::path("..") / devicePath, fs::path(m_paths.sysfsRoot) / "block" / name);
        set("block/" + name + "/dev", dev + "\n");
        set("block/" + name + "/size", std::to_string(sectors) + "\n");
    }
    // block/<disk>/<name> passes through the disk's symlink, so the partition folder lands inside
    // the disk's device folder. start is counted in sectors of the whole disk.
    void partition(const std::string& diskName, const std::string& name, const std::string& dev,
                   uint64_t start, uint64_t sectors)
    {
        const std::string base = "block/" + diskName + "/" + name;
        set(base + "/partition", "1\n");
        set(base + "/dev", dev + "\n");
        set(base + "/start", std::to_string(start) + "\n");
        set(base + "/size", std::to_string(sectors) + "\n");
    }
    // A stacked volume is a virtual disk whose slaves folder names each member block device; the
    // members themselves need not exist in the tree.
    void stacked(const std::string& name, const std::string& dev, uint64_t sectors,
                 const std::vector<std::string>& members)
    {
        disk(name, "devices/virtual/block/" + name, dev, sectors);
        fs::create_directories(m_paths.sysfsRoot + "/block/" + name + "/slaves");
        for (const std::string& m : members)
            fs::create_directories(m_paths.sysfsRoot + "/block/" + name + "/slaves/" + m);
    }
    // A disk without a node here cannot be opened, which is how sda becomes unreadable.
    void node(const std::string& name, const std::vector<char>& data)
    {
        writeFile(m_paths.devRoot + "/" + name, std::string(data.begin(), data.end()));
    }
    void set(const std::string& relPath, const std::string& value)
    {
        writeFile(m_paths.sysfsRoot + "/" + relPath, value);
    }
    void mounts(const std::string& text) { writeFile(m_paths.mountInfo, text); }

  private:
    SystemPaths m_paths;
};

// Returns nullptr when no entry has that node, so callers can assert before dereferencing.
const DeviceListEntry* entryAt(const std::vector<DeviceListEntry>& entries, const std::string& node)
{
    for (const DeviceListEntry& e : entries)
        if (e.nodePath == node)
            return &e;
    return nullptr;
}

} // namespace

// Three disks are listed, three are left out, and of four stacked volumes three are kept. Disks
// come back ordered by name, with index equal to position: mmcblk0 0, sda 1, sdb 2. sda gets no
// dev node, so it is listed without a device, and every entry on it is unreadable too. Entries
// appear per disk first and stacked volumes after them. dm-2 is absent because its only member,
// zram0, is not listed.
TEST(Enumeration, DisksVolumesAndMountPointsFromSysfs)
{
    TempDir dir;
    FakeSystem sys(dir);
    const std::string dev = sys.paths().devRoot;

    // A USB card reader with two partitions, the first mounted (and bind-mounted elsewhere).
    sys.disk("sdb", kUsbPath, "8:16", 4200);
    // Only sdb gets a removable file, and it is the only disk expected to be removable.
    sys.set(std::string(kUsbPath) + "/removable", "1\n");
    sys.set(std::string(kUsbPath) + "/device/vendor", "Generic \n");
    sys.set(std::string(kUsbPath) + "/device/model", "STORAGE DEVICE  \n");
    sys.partition("sdb", "sdb1", "8:17", 64, 2048);
    sys.partition("sdb", "sdb2", "8:18", 2112, 2048);
    // The node carries an MBR matching the sysfs partitions, plus a FAT32 marker at sdb1's start
    // sector 64; sdb2 has no marker and must come out FsNone.
    sys.node("sdb", image(4200, {{64, 2048}, {2112, 2048}}, {{64, fsMarker(FsFat32, "CARD ONE")}}));
    // An internal SATA disk whose node the user may not open.
    sys.disk("sda", kSataPath, "8:0", 100000);
    // A link speed on ata link 1 is what makes sda count as SATA rather than plain ATA.
    sys.set("class/ata_link/link1/sata_spd", "6.0 Gbps\n");
    sys.set(std::string(kSataPath) + "/device/vendor", "ATA     \n");
    // The vendor ATA is dropped, so the display name is just the trimmed model.
    sys.set(std::string(kSataPath) + "/device/model", "WDC WD10EZEX-00BN5A0  \n");
    sys.partition("sda", "sda1", "8:1", 2048, 50000);
    // An SD card with the file system written straight on it, mounted.
    sys.disk("mmcblk0", kSdPath, "179:0", 300);
    sys.set("block/mmcblk0/device/type", "SD\n");
    // With no partition table and a marker at sector 0, the whole disk must become one partition
    // entry covering all 300 sectors.
    sys.node("mmcblk0", image(300, {}, {{0, fsMarker(FsFat16, "CANON_DC")}}));
    // Left out: an empty card reader, a loop device without a file, zram.
    sys.disk("sdc", "devices/pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc",
             "8:32", 0);
    sys.disk("loop0", "devices/virtual/block/loop0", "7:0", 100);
    sys.disk("zram0", "devices/virtual/block/zram0", "252:0", 100);
    // A volume on the card's second partition, one stacked on it, one on the card and the
    // locked disk, and one on nothing we list.
    sys.stacked("dm-0", "254:0", 2048, {"sdb2"});
    sys.set("block/dm-0/dm/name", "vault\n");
    sys.node("dm-0", image(2048, {}, {{0, fsMarker(FsNtfs, "SECRET")}}));
    // dm-1 gets no dev node, so its entry has no device.
    sys.stacked("dm-1", "254:1", 2048, {"dm-0"});
    sys.stacked("md127", "9:127", 2048, {"sda1", "sdb1"});
    sys.stacked("dm-2", "254:2", 100, {"zram0"});
    // Mounts are matched by major:minor. The /DCIM entry mounts a subfolder (its root is not /),
    // so sdb1's mount point must come from the entry whose root is /, with \040 turned back into a
    // space.
    sys.mounts("30 1 8:17 /DCIM /srv/dcim rw - vfat /dev/sdb1 rw\n"
               "31 1 8:17 / /media/u/CARD\\040ONE rw,nosuid shared:1 - vfat /dev/sdb1 rw\n"
               "32 1 179:0 / /media/u/CANON_DC rw - vfat /dev/mmcblk0 rw\n"
               "33 1 254:0 / /mnt/vault rw - ntfs3 /dev/mapper/vault rw\n");

    // markerProber is run against each candidate; an entry it fails on keeps FsNone and shows as
    // UNKNOWN.
    const DeviceInventory inv = EnumerateDevices(markerProber, sys.paths());

    ASSERT_EQ(inv.disks.size(), 3u);
    const struct {
        const char* name;
        uint32_t bus;
        bool removable, readable, external;
        uint64_t sectors;
        const char* display;
    } disks[] = {
        {"mmcblk0", BusSd, false, true, true, 300, "mmcblk0"},
        {"sda", BusSata, false, false, false, 100000, "WDC WD10EZEX-00BN5A0"},
        {"sdb", BusUsb, true, true, true, 4200, "Generic STORAGE DEVICE USB Device"},
    };
    // Disks are sorted by name, so entry i of the table is also index i.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(disks[i].name);
        const EnumeratedDisk& d = inv.disks[i];
        EXPECT_EQ(d.index, static_cast<int>(i));
        EXPECT_EQ(d.name, disks[i].name);
        EXPECT_EQ(d.path, dev + "/" + disks[i].name);
        EXPECT_EQ(d.description.busType, disks[i].bus);
        EXPECT_EQ(d.removable, disks[i].removable);
        EXPECT_EQ(d.device != nullptr, disks[i].readable);
        EXPECT_EQ(IsExternalBus(d.description.busType), disks[i].external);
        EXPECT_EQ(d.sectorCount, disks[i].sectors);
        EXPECT_EQ(d.displayName, disks[i].display);
    }
    // sda's node was never created, so its open failed with ENOENT, yet the disk is still listed.
    EXPECT_EQ(inv.disks[1].openError, ENOENT);

    // Extents are (start sector, count, disk index), using the disk indices above. A partition's
    // extent is its sysfs start and size; a stacked volume carries its members' extents in member
    // order. A stacked volume's description joins the descriptions of its member disks with ; in
    // the same order.
    const struct {
        const char* node;
        int kind;
        uint32_t type;
        const char* display;
        std::vector<DeviceExtent> extents;
        bool readable, usb;
        const char* description;
    } entries[] = {
        {"mmcblk0",
         EntryPartition,
         FsFat16,
         "CANON_DC (/media/u/CANON_DC, FAT16)",
         {{0, 300, 0}},
         true,
         false,
         "mmcblk0"},
        {"sda1",
         EntryPartition,
         FsNone,
         "(*, UNKNOWN)",
         {{2048, 50000, 1}},
         false,
         false,
         "WDC WD10EZEX-00BN5A0"},
        {"sdb1",
         EntryPartition,
         FsFat32,
         "CARD ONE (/media/u/CARD ONE, FAT32)",
         {{64, 2048, 2}},
         true,
         true,
         "Generic STORAGE DEVICE USB Device"},
        {"sdb2",
         EntryPartition,
         FsNone,
         "(*, UNKNOWN)",
         {{2112, 2048, 2}},
         true,
         true,
         "Generic STORAGE DEVICE USB Device"},
        {"dm-0",
         EntryStackedVolume,
         FsNtfs,
         "SECRET (/mnt/vault, NTFS)",
         {{2112, 2048, 2}},
         true,
         true,
         "Generic  STORAGE DEVICE"},
        {"dm-1",
         EntryStackedVolume,
         FsNone,
         "(*, UNKNOWN)",
         {{2112, 2048, 2}},
         false,
         true,
         "Generic  STORAGE DEVICE"},
        {"md127",
         EntryStackedVolume,
         FsNone,
         "(*, UNKNOWN)",
         {{2048, 50000, 1}, {64, 2048, 2}},
         false,
         false,
         "WDC WD10EZEX-00BN5A0;Generic  STORAGE DEVICE"},
    };
    ASSERT_EQ(inv.entries.size(), std::size(entries));
    for (size_t i = 0; i < std::size(entries); ++i) {
        const auto& want = entries[i];
        SCOPED_TRACE(want.node);
        const DeviceListEntry& e = inv.entries[i];
        EXPECT_EQ(e.nodePath, dev + "/" + want.node);
        EXPECT_EQ(e.kind, want.kind);
        EXPECT_EQ(e.fileSystemType, want.type);
        EXPECT_EQ(EntryDisplayName(e), want.display);
        ASSERT_EQ(e.extents.size(), want.extents.size());
        for (size_t x = 0; x < e.extents.size(); ++x) {
            EXPECT_EQ(e.extents[x].startSector, want.extents[x].startSector);
            EXPECT_EQ(e.extents[x].sectorCount, want.extents[x].sectorCount);
            EXPECT_EQ(e.extents[x].diskIndex, want.extents[x].diskIndex);
        }
        // usb must be set for the entries whose extents all lie on sdb, stacked ones included;
        // md127 also spans sda and must not be set.
        EXPECT_EQ(e.device != nullptr, want.readable);
        EXPECT_EQ(e.usb, want.usb);
        EXPECT_EQ(e.description, want.description);
    }

    // The windows read the disk where the table says.
    std::vector<char> sector(kSectorSize);
    // The sdb1 window starts at sdb's sector 64, where the FAT32 marker was written, so its own
    // sector 0 must begin with FS:.
    const DeviceListEntry* card = entryAt(inv.entries, dev + "/sdb1");
    ASSERT_TRUE(card && card->device);
    EXPECT_EQ(card->device->GetSectorCount(), 2048u);
    ASSERT_TRUE(card->device->ReadSectors(sector.data(), 0, 1));
    EXPECT_EQ(std::string(sector.data(), 3), "FS:");
}

// Vendor and product are joined after trimming, and busName is appended for USB and SCSI but not
// for ATA or SATA. The ATA vendor placeholder is dropped, and a hex vendor number gives an empty
// name. The result is cut to 49 characters with trailing spaces removed: 18 + 1 + 30 characters
// fill it exactly, so the USB suffix is lost.
TEST(Enumeration, DisplayNamesFollowTheVendorAndBusRule)
{
    const struct {
        uint32_t bus;
        const char *vendor, *product, *want;
    } cases[] = {
        {BusAta, "Maxtor ", "6Y080L0 ", "Maxtor 6Y080L0"}, // ATA: no bus name
        {BusAta, "", "ST3500418AS ", "ST3500418AS"},
        {BusUsb, "Generic ", "Flash Disk ", "Generic Flash Disk USB Device"},
        {BusUsb, "", "Flash Disk ", "Flash Disk USB Device"},
        {BusScsi, "SEAGATE ", "ST373455SS ", "SEAGATE ST373455SS SCSI Disk Device"},
        {BusSata, "ATA ", "WDC WD10EZEX ", "WDC WD10EZEX"}, // libata's placeholder
        {BusVirtual, "0x1af4", "", ""},                     // a PCI vendor number
        {BusUsb, "VeryLongVendorName ", "An Extremely Long Product Name For A Reader ",
         "VeryLongVendorName An Extremely Long Product Name"}, // cut at 49
    };
    for (const auto& c : cases) {
        DiskDescription d;
        d.busType = c.bus;
        // busName comes from BusTypeName, which is empty for buses without a classic name such as
        // SATA.
        std::snprintf(d.busName, kIdentifierSize, "%s", BusTypeName(c.bus));
        std::snprintf(d.vendor, kIdentifierSize, "%s", c.vendor);
        std::snprintf(d.product, kIdentifierSize, "%s", c.product);
        const std::string name = DiskDisplayName(d);
        EXPECT_EQ(name, c.want) << c.vendor << "|" << c.product;
        EXPECT_LE(name.size(), 49u);
    }

    // Each case sets every field of the reused entry. A name is the label, then the mount point or
    // * and the file system name in parentheses. An empty label drops the first word, and an
    // unknown type code such as 42 leaves the file system name empty.
    DeviceListEntry e;
    const struct {
        const char* label;
        const char* mount;
        uint32_t type;
        const char* want;
    } entries[] = {
        {"", "", FsExfat, "(*, exFAT)"},
        {"PHOTOS", "/media/u/PHOTOS", FsFat32, "PHOTOS (/media/u/PHOTOS, FAT32)"},
        {"X", "", FsRaw, "X (*, RAW)"},
        {"", "/mnt", 42, "(/mnt, )"},
    };
    for (const auto& c : entries) {
        e.label = asciiToU16(c.label);
        e.mountPoint = c.mount;
        e.fileSystemType = c.type;
        EXPECT_EQ(EntryDisplayName(e), c.want);
    }
}

// Any code outside the listed internal buses counts as external, including BusUnknown and the
// unlisted 99.
TEST(Enumeration, ExternalBuses)
{
    for (uint32_t bus : {uint32_t(BusUsb), uint32_t(BusSd), uint32_t(BusMmc), uint32_t(Bus1394),
                         uint32_t(BusUnknown), uint32_t(BusFibre), 99u})
        EXPECT_TRUE(IsExternalBus(bus)) << bus;
    for (uint32_t bus : {BusScsi, BusAtapi, BusAta, BusSsa, BusRaid, BusSas, BusSata, BusNvme, BusVirtual,
                         BusFileBackedVirtual})
        EXPECT_FALSE(IsExternalBus(bus)) << bus;
}

// Extents are half-open ranges on a disk index, and two entries overlap when any pair of their
// extents shares a disk and intersects. Each case is run both ways round, since the answer must
// not depend on order. An empty extent overlaps nothing. UINT64_MAX - 5 + 10 would wrap to 4 and
// must not be taken to cover sectors 0 to 9. Disk index -1 overlaps nothing, not even itself.
TEST(Enumeration, ExtentsOverlapOnTheSameDiskOnly)
{
    auto entry = [](std::vector<DeviceExtent> extents) {
        DeviceListEntry e;
        e.extents = std::move(extents);
        return e;
    };
    const struct {
        std::vector<DeviceExtent> a, b;
        bool overlap;
    } cases[] = {
        {{{0, 1000, 1}}, {{500, 1000, 1}}, true},
        {{{0, 1000, 1}}, {{500, 1000, 2}}, false}, // another disk
        {{{0, 1000, 1}}, {{1000, 10, 1}}, false},  // touching, half-open
        {{{999, 1, 1}}, {{0, 1000, 1}}, true},
        {{{0, 10, 1}, {0, 10, 3}}, {{5, 1, 3}}, true}, // the second extent
        {{{5, 0, 1}}, {{0, 1000, 1}}, false},          // empty
        {{{UINT64_MAX - 5, 10, 1}}, {{0, 10, 1}}, false},
        {{{0, 10, -1}}, {{0, 10, -1}}, false}, // no disk
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtentsOverlap(entry(c.a), entry(c.b)), c.overlap);
        EXPECT_EQ(ExtentsOverlap(entry(c.b), entry(c.a)), c.overlap);
    }
}

// Members that are themselves stacked are replaced by their own members, leaving leaf names. dm-0
// and dm-1 name each other, so the walk must stop at the repeat: dm-0 expands dm-1 to sdc
// (dropping dm-0) and then keeps sdb1. md0's title comes from md/level.
TEST(Enumeration, StackedVolumesUnrollAndStopOnLoops)
{
    TempDir dir;
    FakeSystem sys(dir);
    sys.stacked("dm-0", "254:0", 10, {"dm-1", "sdb1"});
    sys.stacked("dm-1", "254:1", 10, {"dm-0", "sdc"}); // a loop sysfs should never show
    sys.stacked("md0", "9:0", 10, {"sdd1", "sde1"});
    sys.set("block/md0/md/level", "raid1\n");
    const std::vector<StackedVolume> volumes = listStackedVolumes(sys.paths().sysfsRoot);
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0].node.name, "dm-0");
    EXPECT_EQ(volumes[0].members, (std::vector<std::string>{"sdc", "sdb1"}));
    EXPECT_EQ(volumes[2].title, "raid1");
    EXPECT_EQ(volumes[2].members, (std::vector<std::string>{"sdd1", "sde1"}));
}

// The real kernel: a loop device over an image with two FAT partitions.
TEST(Enumeration, LoopDeviceWithPartitions)
{
    using namespace brv::test::disk;
    if (geteuid() != 0 || run("losetup -f").status != 0)
        GTEST_SKIP() << "loop devices are not available here (needs root and a free loop device)";
    TempDir dir;
    const std::string img = dir.file("card.img");
    // 48 MiB is 98304 sectors of 512 bytes. The table puts one partition at 2048 for 40960 sectors
    // and a second from 43008 to the end of the image.
    mustRun("truncate -s 48M " + quote(img));
    mustRun("printf 'label: dos\\nstart=2048, size=40960, type=c\\nstart=43008, type=6\\n' | sfdisk -q " +
            quote(img));
    // mkfs.fat takes --offset in sectors and the size in 1 KiB blocks: 20480 blocks fill the first
    // partition's 40960 sectors, and (98304 - 43008) / 2 = 27648 blocks fill the second.
    mustRun("mkfs.fat -F 32 -n LOOPCARD --offset=2048 " + quote(img) + " 20480");
    mustRun("mkfs.fat -F 16 -n SECOND --offset=43008 " + quote(img) + " " +
            std::to_string((98304 - 43008) / 2));
    // -P asks the kernel to scan the new device's partition table, and --show prints the node
    // name, whose first line is kept.
    const CommandResult attach = run("losetup -f --show -P " + quote(img));
    if (attach.status != 0)
        GTEST_SKIP() << "losetup refused: " << attach.output;
    std::string loop = attach.output.substr(0, attach.output.find('\n'));
    // The destructor detaches the loop device on every exit from the test, failed assertions
    // included.
    struct Detach {
        std::string node;
        ~Detach() { run("losetup -d " + quote(node)); }
    } detach{loop};

    // Uses the real system paths and the table prober instead of the markers.
    const DeviceInventory inv = EnumerateDevices(TableProber());
    const auto disk = std::find_if(inv.disks.begin(), inv.disks.end(),
                                   [&](const EnumeratedDisk& d) { return d.path == loop; });
    ASSERT_NE(disk, inv.disks.end()) << loop << " is not listed";
    EXPECT_EQ(disk->description.busType, BusFileBackedVirtual);
    EXPECT_FALSE(IsExternalBus(disk->description.busType));
    EXPECT_EQ(disk->sectorCount, 98304u);
    EXPECT_EQ(disk->backingFile, fs::canonical(img).string());
    ASSERT_TRUE(disk->device);

    // Entries with exactly one extent on the loop disk are its partitions; volumes stacked across
    // several extents are left out.
    std::vector<const DeviceListEntry*> mine;
    for (const DeviceListEntry& e : inv.entries)
        if (e.extents.size() == 1 && e.extents.front().diskIndex == disk->index)
            mine.push_back(&e);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0]->extents.front().startSector, 2048u);
    EXPECT_EQ(mine[0]->fileSystemType, FsFat32);
    EXPECT_EQ(toUtf8(mine[0]->label), "LOOPCARD");
    EXPECT_EQ(mine[1]->extents.front().startSector, 43008u);
    EXPECT_EQ(mine[1]->fileSystemType, FsFat16);
    EXPECT_EQ(toUtf8(mine[1]->label), "SECOND");
    // The kernel's partition nodes appear only where it scanned the table (not in every
    // container); when they are there they must be matched by start sector.
    if (fs::exists("/sys/block/" + fs::path(loop).filename().string() + "/" +
                   fs::path(loop).filename().string() + "p1")) {
        EXPECT_EQ(mine[0]->nodePath, loop + "p1");
        EXPECT_EQ(mine[1]->nodePath, loop + "p2");
    } else {
        EXPECT_EQ(mine[0]->nodePath, "");
    }
    // The new file systems are never mounted, so there is no mount point.
    EXPECT_EQ(mine[0]->mountPoint, "");

    // The CLI lists the same.
    const CommandResult json = run(quote(BREVINDEL_CLI_PATH) + " devices --json");
    // The JSON output must start with the disks array and list the loop disk with bus loop right
    // after its path. The text form must show the same display names, and an unknown option must
    // exit with status 2.
    EXPECT_EQ(json.status, 0) << json.output;
    EXPECT_EQ(json.output.rfind("{\"disks\":[", 0), 0u) << json.output;
    EXPECT_NE(json.output.find("\"path\":\"" + loop + "\",\"bus\":\"loop\""), std::string::npos)
        << json.output;
    EXPECT_NE(json.output.find("\"display\":\"LOOPCARD (*, FAT32)\""), std::string::npos) << json.output;
    const CommandResult text = run(quote(BREVINDEL_CLI_PATH) + " devices");
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.output.find("SECOND (*, FAT16)"), std::string::npos) << text.output;
    EXPECT_EQ(run(quote(BREVINDEL_CLI_PATH) + " devices --bogus").status, 2);
}
