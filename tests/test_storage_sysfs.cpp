/*
 * Tests the sysfs readers over FakeSysfs, a temporary tree laid out like /sys. It covers
 * identifier trimming, bus names, bus detection from a disk's device path, the description and
 * geometry of a CDiskDev opened by index, cutting long attributes, and looking up a block name and
 * the removable flag by major and minor number. Disks are symlinks from block/<name> into
 * devices/, and attributes can be written through either path, so the readers must follow those
 * links.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/block_device.h"
#include "storage/disk_dev.h"
#include "test_tempdir.h"

using namespace brv;
using brvtest::TempDir;
using brvtest::writeFile;
namespace fs = std::filesystem;

namespace {

// A fake /sys: block/<name> links to devices/<path>, as the kernel lays it out.
class FakeSysfs {
  public:
    explicit FakeSysfs(const std::string& root) : m_root(root) {}
    const std::string& root() const { return m_root; }

    // The link is relative, ../<devicePath>, so it resolves inside the fake root and not against
    // the real /sys.
    void addDisk(const std::string& name, const std::string& devicePath)
    {
        const fs::path target = fs::path(m_root) / devicePath;
        fs::create_directories(target);
        fs::create_directories(fs::path(m_root) / "block");
        fs::create_symlink(fs::path("..") / devicePath, fs::path(m_root) / "block" / name);
    }
    // relPath is relative to the root and may run through the block/ links into a device folder.
    void set(const std::string& relPath, const std::string& value)
    {
        writeFile(m_root + "/" + relPath, value);
    }

  private:
    std::string m_root;
};

} // namespace

// One leading space is skipped, then the text is cut after the first space that another space
// follows, keeping that one space. When a string starts with two or more spaces, that run comes
// first and the result is empty. "ATA     " keeps "ATA ", and " A B " has no double space, so its
// trailing space stays.
TEST(TrimIdentifier, CutsAtFirstDoubleSpaceAndSkipsLeadingSpaces)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"ABC", "ABC"},
        {" ABC", "ABC"},
        {"   ABC", ""}, // a leading run of spaces is a first run too
        {"ATA     ", "ATA "},
        {"AB  CD", "AB "},
        {"Ultra Fit  rest", "Ultra Fit "},
        {" S123  ", "S123 "},
        {"   ", ""},
        {" A B ", "A B "},
        {"X   Y   Z", "X "},
    };
    for (const auto& c : cases) {
        char text[64];
        std::strcpy(text, c.in);
        EXPECT_STREQ(TrimIdentifier(text), c.out) << '"' << c.in << '"';
    }
}

// Only codes 1, 3, 7 and 8 have names; every other code, up to the largest uint32_t, gives an
// empty string, never a null pointer.
TEST(BusTypeName, NamesOnlyTheClassicBuses)
{
    EXPECT_STREQ(BusTypeName(1), "SCSI Disk Device");
    EXPECT_STREQ(BusTypeName(3), "ATA Bus");
    EXPECT_STREQ(BusTypeName(7), "USB Device");
    EXPECT_STREQ(BusTypeName(8), "RAID Disk Device");
    for (uint32_t code : {0u, 9u, 10u, 11u, 12u, 17u, 0xFFFFFFFFu})
        EXPECT_STREQ(BusTypeName(code), "") << code;
}

// The bus is taken from the components of the path that block/<name> links to. ata1, whose link
// reports a speed, is SATA, and ata3, whose link reports <unknown>, is ATA. An end_device is SAS,
// and a bare host is SCSI. The card type file separates SD from MMC, nvme is NVMe, virtio and nbd
// are virtual, and loop is file backed. Any other path, or a name with no block link, is
// BusUnknown.
TEST(Sysfs, BusTypeComesFromTheDevicePath)
{
    TempDir dir;
    FakeSysfs sys(dir.file("sys"));
    const struct {
        const char* name;
        const char* path;
        uint32_t bus;
    } cases[] = {
        {"sdb", "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb",
         BusUsb},
        {"sda", "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", BusSata},
        {"sdc", "devices/pci0000:00/0000:00:1f.1/ata3/host2/target2:0:0/2:0:0:0/block/sdc", BusAta},
        {"sdd", "devices/pci0000:00/0000:00:10.0/host4/target4:0:0/4:0:0:0/block/sdd", BusScsi},
        {"sde", "devices/pci0000:00/0000:00:11.0/host5/port-5:0/end_device-5:0/target5:0:0/5:0:0:0/block/sde",
         BusSas},
        {"mmcblk0", "devices/platform/sdhci/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", BusSd},
        {"mmcblk1", "devices/platform/sdhci/mmc_host/mmc1/mmc1:0001/block/mmcblk1", BusMmc},
        {"nvme0n1", "devices/pci0000:00/0000:00:04.0/nvme/nvme0/nvme0n1", BusNvme},
        {"vda", "devices/pci0000:00/0000:00:02.0/virtio1/block/vda", BusVirtual},
        {"loop1", "devices/virtual/block/loop1", BusFileBackedVirtual},
        {"nbd0", "devices/virtual/block/nbd0", BusVirtual},
        {"xyz", "devices/platform/foo/block/xyz", BusUnknown},
    };
    for (const auto& c : cases)
        sys.addDisk(c.name, c.path);
    sys.set("class/ata_link/link1/sata_spd", "6.0 Gbps\n");
    sys.set("class/ata_link/link3/sata_spd", "<unknown>\n");
    sys.set("devices/platform/sdhci/mmc_host/mmc0/mmc0:aaaa/type", "SD\n");
    sys.set("devices/platform/sdhci/mmc_host/mmc1/mmc1:0001/type", "MMC\n");
    // mmcblkN/device is the card folder in the real tree; a plain folder here.
    sys.set("block/mmcblk0/device/type", "SD\n");
    sys.set("block/mmcblk1/device/type", "MMC\n");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(busTypeOf(sys.root(), c.name), c.bus);
    }
    EXPECT_EQ(busTypeOf(sys.root(), "missing"), BusUnknown);
}

// Drive indices follow the sorted list of whole disks. ram, zram, dm, md and loop devices without
// a backing file are left out; loop3 stays because it has one. Each dev node is 2048 bytes, so
// every opened disk reports 4 sectors.
TEST(Sysfs, DescriptionOfADiskByIndex)
{
    TempDir dir;
    FakeSysfs sys(dir.file("sys"));
    SystemPaths paths{sys.root(), dir.file("dev"), "/proc/self/mountinfo"};
    const std::string usb =
        "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    const std::string sata = "devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";
    sys.addDisk("sdb", usb);
    sys.addDisk("sda", sata);
    sys.addDisk("nvme0n1", "devices/pci0000:00/0000:00:04.0/nvme/nvme0/nvme0n1");
    for (const char* skipped : {"ram0", "zram0", "dm-0", "md127", "loop0"})
        sys.addDisk(skipped, std::string("devices/virtual/block/") + skipped);
    sys.addDisk("loop3", "devices/virtual/block/loop3");
    sys.set("devices/virtual/block/loop3/loop/backing_file", "/srv/card.img\n");
    sys.set(usb + "/removable", "1\n");
    sys.set(usb + "/device/vendor", "Generic \n");
    sys.set(usb + "/device/model", "STORAGE DEVICE  \n");
    sys.set(usb + "/device/rev", "1206\n");
    sys.set(sata + "/removable", "0\n");
    sys.set(sata + "/device/vendor", "ATA     \n");
    sys.set(sata + "/device/model", "WDC WD10EZEX-00BN5A0  \n");
    sys.set("class/ata_link/link1/sata_spd", "6.0 Gbps\n");
    sys.set(sata + "/device/rev", "1A01\n");
    sys.set(sata + "/device/wwid", "t10.ATA     WDC WD10EZEX-0  WD-WCC6Y1\n");
    sys.set("devices/pci0000:00/0000:00:04.0/nvme/nvme0/nvme0n1/device/model", "Samsung SSD 970 EVO  \n");
    sys.set("devices/pci0000:00/0000:00:04.0/nvme/nvme0/nvme0n1/device/firmware_rev", "2B2QEXE7\n");
    sys.set("devices/pci0000:00/0000:00:04.0/nvme/nvme0/nvme0n1/device/serial", " S466NX0K      \n");
    for (const char* node : {"loop3", "nvme0n1", "sda", "sdb"})
        ASSERT_TRUE(writeFile(dir.file(std::string("dev/") + node), std::string(2048, 'd')));

    EXPECT_EQ(listWholeDisks(sys.root()), (std::vector<std::string>{"loop3", "nvme0n1", "sda", "sdb"}));

    // USB takes vendor, model and rev and gets a bus name. SATA keeps its ATA vendor and takes its
    // serial from wwid, cut at the first double space. NVMe takes model, firmware_rev and serial,
    // and the loop disk has none of these. Every string passes through TrimIdentifier, so one
    // trailing space can remain. Media is removable only where removable reads 1.
    const struct {
        int index;
        const char* node;
        uint32_t bus;
        const char *busName, *vendor, *product, *revision, *serial;
        uint32_t media;
    } cases[] = {
        {0, "loop3", BusFileBackedVirtual, "", "", "", "", "", MediaFixed},
        {1, "nvme0n1", BusNvme, "", "", "Samsung SSD 970 EVO ", "2B2QEXE7", "S466NX0K ", MediaFixed},
        {2, "sda", BusSata, "", "ATA ", "WDC WD10EZEX-00BN5A0 ", "1A01", "t10.ATA ", MediaFixed},
        {3, "sdb", BusUsb, "USB Device", "Generic ", "STORAGE DEVICE ", "1206", "", MediaRemovable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        CDiskDev disk(c.index, paths);
        ASSERT_TRUE(disk.IsOpen());
        EXPECT_EQ(disk.GetPath(), dir.file(std::string("dev/") + c.node));
        EXPECT_EQ(disk.GetDriveIndex(), c.index);
        EXPECT_EQ(disk.GetBusType(), 0u); // until described
        DiskDescription d;
        ASSERT_TRUE(disk.GetDescription(d));
        EXPECT_EQ(d.busType, c.bus);
        // GetDescription also stores the bus type, which GetBusType returns from then on.
        EXPECT_EQ(disk.GetBusType(), c.bus);
        EXPECT_STREQ(d.busName, c.busName);
        EXPECT_STREQ(d.vendor, c.vendor);
        EXPECT_STREQ(d.product, c.product);
        EXPECT_STREQ(d.revision, c.revision);
        EXPECT_STREQ(d.serial, c.serial);
        DiskGeometry g;
        ASSERT_TRUE(disk.GetGeometry(g));
        EXPECT_EQ(g.mediaType, c.media);
        EXPECT_EQ(disk.GetSectorCount(), 4u);
    }

    // Past the last disk, and outside 0..31: closed.
    for (int index : {4, 31, 32, -1, 1000}) {
        CDiskDev disk(index, paths);
        EXPECT_FALSE(disk.IsOpen()) << index;
    }
    // GetDriveIndex keeps 32 even though that disk stays closed, while 33 and negative values
    // report -1.
    EXPECT_EQ(CDiskDev(32, paths).GetDriveIndex(), 32);
    EXPECT_EQ(CDiskDev(33, paths).GetDriveIndex(), -1);
    EXPECT_EQ(CDiskDev(-5, paths).GetDriveIndex(), -1);
}

// A 5000-byte model must be cut to kIdentifierSize - 1 characters plus the terminator, and a
// missing vendor file leaves vendor empty. The one-byte node only lets the open by index succeed.
TEST(Sysfs, LongAttributesAreCutToTheFieldSize)
{
    TempDir dir;
    FakeSysfs sys(dir.file("sys"));
    SystemPaths paths{sys.root(), dir.file("dev"), "/proc/self/mountinfo"};
    const std::string path = "devices/pci0000:00/0000:00:10.0/host4/target4:0:0/4:0:0:0/block/sda";
    sys.addDisk("sda", path);
    sys.set(path + "/device/model", std::string(5000, 'M'));
    ASSERT_TRUE(writeFile(dir.file("dev/sda"), "x"));
    CDiskDev disk(0, paths);
    DiskDescription d;
    ASSERT_TRUE(disk.GetDescription(d));
    EXPECT_EQ(std::strlen(d.product), kIdentifierSize - 1);
    EXPECT_EQ(d.vendor[0], '\0');
}

// blockNameOf follows root/dev/block/<major>:<minor> and returns the name of the folder the link
// targets, or an empty string when there is no link. isRemovableDevice reads removable from the
// disk itself, or for a partition from the disk folder that holds it; an unknown number counts as
// not removable.
TEST(Sysfs, BlockNameAndRemovableByDeviceNumber)
{
    TempDir dir;
    FakeSysfs sys(dir.file("sys"));
    const std::string disk =
        "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    sys.addDisk("sdb", disk);
    sys.set(disk + "/removable", "1\n");
    sys.set(disk + "/sdb1/partition", "1\n");
    fs::create_directories(sys.root() + "/dev/block");
    fs::create_symlink("../../" + disk, sys.root() + "/dev/block/8:16");
    fs::create_symlink("../../" + disk + "/sdb1", sys.root() + "/dev/block/8:17");

    EXPECT_EQ(blockNameOf(sys.root(), 8, 16), "sdb");
    EXPECT_EQ(blockNameOf(sys.root(), 8, 17), "sdb1");
    EXPECT_EQ(blockNameOf(sys.root(), 8, 99), "");
    EXPECT_TRUE(isRemovableDevice(sys.root(), 8, 16));
    EXPECT_TRUE(isRemovableDevice(sys.root(), 8, 17)); // from the disk it lies on
    EXPECT_FALSE(isRemovableDevice(sys.root(), 8, 99));
}
