/*
 * Tests the read-only sector devices: CDiskDev over an image file or a disk picked by index,
 * CVolumeDevice opened by name or mount point, and the partition and volume windows over a
 * CMemoryDevice. Every image byte comes from imageByte, so any read can be checked against its
 * absolute offset. Buffers are prefilled with kUntouched, which shows any write past the delivered
 * sectors. DiskImageTest writes a fresh image into a temporary folder before each test. The checks
 * cover bounds and wrap-around refusals, refusals by file type with their errno, default geometry,
 * and read-only, close-on-exec descriptors.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "storage/disk_dev.h"
#include "storage/memory_device.h"
#include "test_tempdir.h"

using namespace brv;
using brvtest::TempDir;
using brvtest::writeFile;

namespace {

// Byte i of a test image; differs from sector to sector and within a sector.
uint8_t imageByte(uint64_t i)
{
    // Mixes the offset with its sector number, so a read from the wrong sector or at a shifted
    // offset returns different bytes. Multiplication binds tighter than ^, so the sector term is
    // (i / kSectorSize) * 13. The cast keeps only the low 8 bits.
    return static_cast<uint8_t>((i * 7) ^ (i / kSectorSize) * 13 ^ 0x5A);
}

// Byte i of the returned string equals imageByte(i), in the form writeFile takes.
std::string imageBytes(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(imageByte(i));
    return s;
}

// Compares a buffer holding sectors from firstSector against the image. Bytes at absolute offsets
// below fileSize must equal imageByte; bytes past the end of the file must be zero, which is how a
// partial last sector must be padded. Example: firstSector 10, one sector, fileSize 10 *
// kSectorSize + 100 means the first 100 bytes come from the image and the rest must be 0.
bool sectorsMatch(const uint8_t* buffer, uint64_t firstSector, uint64_t sectors, uint64_t fileSize)
{
    for (uint64_t i = 0; i < sectors * kSectorSize; ++i) {
        const uint64_t at = firstSector * kSectorSize + i;
        const uint8_t want = at < fileSize ? imageByte(at) : 0;
        if (buffer[i] != want)
            return false;
    }
    return true;
}

// Only the access-mode bits of the open flags, so they can be compared with O_RDONLY.
int accessMode(int fd)
{
    return fcntl(fd, F_GETFL) & O_ACCMODE;
}

// Fill value for buffers before a read; any byte still equal to it was never written by the
// device.
constexpr uint8_t kUntouched = 0xCC;

} // namespace

class DiskImageTest : public ::testing::Test {
  protected:
    // 10 whole sectors and a partial 11th of 100 bytes.
    static constexpr size_t kFileSize = 10 * kSectorSize + 100;
    // Fails the test early if the temporary folder or the image could not be made, so no test runs
    // against a missing file.
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        image = dir.file("card.img");
        ASSERT_TRUE(writeFile(image, imageBytes(kFileSize)));
    }
    TempDir dir;
    std::string image;
};

// Until GetSectorCount has been called once, ReadSectors fails and leaves the buffer untouched;
// after that, the same read of sector 0 succeeds. The count is 11 because the trailing 100 bytes
// round up to a whole sector. An image opened by path is no block device, reports DevDisk and has
// drive index -1.
TEST_F(DiskImageTest, ReadsFailUntilTheCountWasAskedFor)
{
    CDiskDev disk(image);
    ASSERT_TRUE(disk.IsOpen());
    EXPECT_FALSE(disk.IsBlockDevice());
    EXPECT_EQ(disk.GetDeviceType(), DevDisk);
    EXPECT_EQ(disk.GetDriveIndex(), -1);
    std::vector<uint8_t> buf(kSectorSize, kUntouched);
    EXPECT_FALSE(disk.ReadSectors(buf.data(), 0, 1));
    EXPECT_EQ(buf[0], kUntouched);
    EXPECT_EQ(disk.GetSectorCount(), 11u);
    EXPECT_TRUE(disk.ReadSectors(buf.data(), 0, 1));
    EXPECT_TRUE(sectorsMatch(buf.data(), 0, 1, kFileSize));
}

// delivered counts the sectors that must match the image; every byte after them must still be
// kUntouched, so a refused read writes nothing. Bounds are taken against 11 sectors: 8 + 3 ends
// exactly at 11 and passes, while 8 + 8 reaches 16 and fails. The UINT64_MAX cases catch a first +
// count that wraps to a small value: 5 + UINT64_MAX wraps to 4, which a plain sum check would let
// through.
TEST_F(DiskImageTest, ReadsThatReachPastTheEndAreRefused)
{
    struct Case {
        const char* what;
        uint64_t first, count;
        bool ok;
        uint64_t delivered; // sectors written into the buffer
    };
    const Case cases[] = {
        {"first sector", 0, 1, true, 1},
        {"last 3 sectors", 8, 3, true, 3},
        {"8 sectors from 3 before the end", 8, 8, false, 0},
        {"partial last sector, zero filled", 10, 1, true, 1},
        {"whole image", 0, 11, true, 11},
        {"start at the count", 11, 1, false, 0},
        {"start far beyond", 1000, 1, false, 0},
        {"start at the top of the range", UINT64_MAX, 1, false, 0},
        {"count that would wrap", 5, UINT64_MAX, false, 0},
    };
    CDiskDev disk(image);
    // The count is asked for first because reads fail until it has been.
    ASSERT_EQ(disk.GetSectorCount(), 11u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buf(16 * kSectorSize, kUntouched);
        EXPECT_EQ(disk.ReadSectors(buf.data(), c.first, c.count), c.ok);
        if (c.delivered) {
            EXPECT_TRUE(sectorsMatch(buf.data(), c.first, c.delivered, kFileSize));
        }
        // Nothing past the delivered sectors is written.
        for (size_t i = c.delivered * kSectorSize; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], kUntouched) << "byte " << i;
    }
}

// The device keeps its count of 11 after the file is cut to 4 sectors, so the bounds check passes
// and only the underlying read comes up short. Sectors 2 to 5 cross the new end and must fail
// rather than return partial data; sectors 0 to 3 still lie inside and succeed.
TEST_F(DiskImageTest, ImageThatShrankReadsShortAndFails)
{
    CDiskDev disk(image);
    ASSERT_EQ(disk.GetSectorCount(), 11u);
    ASSERT_EQ(truncate(image.c_str(), 4 * kSectorSize), 0);
    std::vector<uint8_t> buf(11 * kSectorSize);
    EXPECT_FALSE(disk.ReadSectors(buf.data(), 2, 4)); // the data stops inside, not at the old end
    EXPECT_TRUE(disk.ReadSectors(buf.data(), 0, 4));
}

TEST_F(DiskImageTest, GeometryOfAnImageUsesDefaultHeadsAndSectors)
{
    const std::string big = dir.file("big.img");
    ASSERT_TRUE(writeFile(big, ""));
    // 2 * 255 * 63 + 5 = 32135 sectors. At 255 heads and 63 sectors per track a cylinder holds
    // 16065 sectors, so cylinders is 32135 / 16065 = 2 and the 5 leftover sectors are dropped.
    ASSERT_EQ(truncate(big.c_str(), (2 * 255 * 63 + 5) * static_cast<off_t>(kSectorSize)), 0); // sparse
    CDiskDev disk(big);
    DiskGeometry g;
    ASSERT_TRUE(disk.GetGeometry(g));
    EXPECT_EQ(g.tracksPerCylinder, 255u);
    EXPECT_EQ(g.sectorsPerTrack, 63u);
    EXPECT_EQ(g.bytesPerSector, 512u);
    EXPECT_EQ(g.cylinders, 2u);
    EXPECT_EQ(g.mediaType, MediaFixed);

    // GetDescription fails for an image but must still clear what it is given: busType and vendor
    // hold stale values before the call and must be zero afterwards, and GetBusType stays 0.
    DiskDescription d;
    d.busType = 7;
    std::strcpy(d.vendor, "stale");
    EXPECT_FALSE(disk.GetDescription(d));
    EXPECT_EQ(d.busType, 0u);
    EXPECT_EQ(d.vendor[0], '\0');
    EXPECT_EQ(disk.GetBusType(), 0u);
}

// A missing path must report ENOENT; a folder, a FIFO and a character device must report EINVAL.
// Opening a FIFO with no writer would hang this test, so its type must be rejected without such an
// open. A closed device reports 0 sectors and refuses reads and geometry.
TEST_F(DiskImageTest, OnlyBlockDevicesAndRegularFilesOpen)
{
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* what;
        std::string path;
        int error;
    } cases[] = {
        {"missing", dir.file("nothing.img"), ENOENT},
        {"folder", dir.path(), EINVAL},
        {"fifo (would block if opened)", fifo, EINVAL},
        {"character device", "/dev/null", EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CDiskDev disk(c.path);
        EXPECT_FALSE(disk.IsOpen());
        EXPECT_EQ(disk.GetOpenError(), c.error);
        EXPECT_EQ(disk.GetSectorCount(), 0u);
        uint8_t buf[kSectorSize];
        EXPECT_FALSE(disk.ReadSectors(buf, 0, 1));
        DiskGeometry g;
        EXPECT_FALSE(disk.GetGeometry(g));
    }
}

// The image is made mode 0444, so any open for writing would fail outright. All three routes (by
// path, by index, and through openDeviceReadOnly) must yield an O_RDONLY descriptor, and the open
// by path must also set FD_CLOEXEC.
TEST_F(DiskImageTest, DevicesNeverOpenForWriting)
{
    ASSERT_EQ(chmod(image.c_str(), 0444), 0);
    CDiskDev byPath(image);
    ASSERT_TRUE(byPath.IsOpen());
    EXPECT_EQ(accessMode(byPath.NativeHandle()), O_RDONLY);
    EXPECT_NE(fcntl(byPath.NativeHandle(), F_GETFD) & FD_CLOEXEC, 0);

    // By index, through a fake device tree whose only disk is the image.
    SystemPaths paths{dir.file("sys"), dir.file("dev"), "/proc/self/mountinfo"};
    // The fake tree holds a single disk, sda, marked not removable; its node under dev is a
    // one-sector image, so index 0 selects it.
    ASSERT_TRUE(writeFile(dir.file("sys/block/sda/removable"), "0\n"));
    ASSERT_TRUE(writeFile(dir.file("dev/sda"), imageBytes(kSectorSize)));
    ASSERT_EQ(chmod(dir.file("dev/sda").c_str(), 0444), 0);
    CDiskDev byIndex(0, paths);
    ASSERT_TRUE(byIndex.IsOpen());
    EXPECT_EQ(accessMode(byIndex.NativeHandle()), O_RDONLY);

    // The shared opener used by volumes as well.
    bool isBlock = true;
    // isBlock starts out true, so the check below shows that openDeviceReadOnly sets it to false
    // for a regular file.
    const int fd = openDeviceReadOnly(image, isBlock);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(isBlock);
    EXPECT_EQ(accessMode(fd), O_RDONLY);
    closeDevice(fd);
}

// Each name either fails to resolve to a block device or resolves to something else: a bare
// number, a drive-letter form, an empty name, a regular file, a folder absent from the empty
// mountinfo, a missing path and a character device. None may open, and Open fails again when
// retried. The closed object reports zero sectors and zero media type, keeps DevVolume, refuses
// reads, and Close still returns true.
TEST(VolumeDevice, NamesThatAreNoBlockDeviceDoNotOpen)
{
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("vol.img"), std::string(4 * kSectorSize, 'v')));
    ASSERT_TRUE(writeFile(dir.file("mountinfo"), "")); // nothing mounted
    SystemPaths paths{"/sys", "/dev", dir.file("mountinfo")};
    const std::string names[] = {"1",        "C:", "", dir.file("vol.img"), dir.path(), dir.file("missing"),
                                 "/dev/null"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        CVolumeDevice vol(name, paths);
        EXPECT_FALSE(vol.IsOpen());
        EXPECT_FALSE(vol.Open());
        EXPECT_EQ(vol.GetSectorCount(), 0u);
        EXPECT_EQ(vol.GetMediaType(), 0u);
        EXPECT_EQ(vol.GetDeviceType(), DevVolume);
        uint8_t buf[kSectorSize];
        EXPECT_FALSE(vol.ReadSectors(buf, 0, 1));
        EXPECT_TRUE(vol.Close());
    }
}

// resolveVolumePath maps a folder to a device through the mountinfo file. mnt appears twice, and
// the later entry (8:18) is the top mount, which wins. When devRoot/block/<major>:<minor> exists,
// that path is returned; otherwise the mount source is used if it is a path. The space in the
// second folder must be matched through its \040 escape. tmpfs is no path, so plain resolves to
// empty, as does a folder with no entry, and the garbage line must be skipped without spoiling the
// parse.
TEST(VolumeDevice, MountPointResolvesThroughMountinfo)
{
    TempDir dir;
    const std::string mnt = dir.file("mnt");
    const std::string spaced = dir.file("my card");
    const std::string plain = dir.file("plain");
    std::filesystem::create_directories(mnt);
    std::filesystem::create_directories(spaced);
    std::filesystem::create_directories(plain);
    // Only 8:18 gets a node under dev/block, so only mnt resolves through dev/block.
    ASSERT_TRUE(writeFile(dir.file("dev/block/8:18"), "x"));
    const std::string spacedEscaped = dir.file("my\\040card");
    ASSERT_TRUE(writeFile(dir.file("mountinfo"), "22 1 0:21 / /proc rw,relatime - proc proc rw\n"
                                                 "36 25 8:17 / " +
                                                     mnt +
                                                     " rw,relatime shared:1 - vfat /dev/sdb1 rw\n"
                                                     "37 36 8:18 / " +
                                                     mnt +
                                                     " rw,relatime - exfat /dev/sdb2 rw\n"
                                                     "38 25 179:1 / " +
                                                     spacedEscaped +
                                                     " rw - vfat /dev/mmcblk0p1 rw\n"
                                                     "39 25 0:40 / " +
                                                     plain +
                                                     " rw - tmpfs tmpfs rw\n"
                                                     "garbage\n"));
    SystemPaths paths{"/sys", dir.file("dev"), dir.file("mountinfo")};
    // The top mount wins, and /dev/block/M:m is preferred when present.
    EXPECT_EQ(resolveVolumePath(mnt, paths), dir.file("dev/block/8:18"));
    // A trailing /. names the same folder and must resolve the same way.
    EXPECT_EQ(resolveVolumePath(mnt + "/.", paths), dir.file("dev/block/8:18"));
    // No /dev/block entry: the mount source.
    EXPECT_EQ(resolveVolumePath(spaced, paths), "/dev/mmcblk0p1");
    // A source that is no path, and a folder that is no mount point.
    EXPECT_EQ(resolveVolumePath(plain, paths), "");
    EXPECT_EQ(resolveVolumePath(dir.path(), paths), "");

    // Resolves, but to a regular file: refused.
    CVolumeDevice vol(mnt, paths);
    // Resolution succeeds here, but dev/block/8:18 is a regular file the test wrote, so the volume
    // must still refuse to open.
    EXPECT_FALSE(vol.IsOpen());
}

// The window maps its sectors 0 to 99 onto parent sectors 100 to 199. parent.ReadCount is sampled
// around each read: an accepted read reaches the parent exactly once, and a refused one never
// reaches it and leaves the buffer untouched. 99 + 2 reaches 101 and is refused even though the
// parent has those sectors, and 1 + UINT64_MAX wraps to 0 yet must still be refused.
TEST(WindowDevices, PartitionWindowRefusesOutsideItsBounds)
{
    std::vector<uint8_t> image(1000 * kSectorSize);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = imageByte(i);
    CMemoryDevice parent(image);
    CPartitionDevice part(&parent, 100, 100);
    EXPECT_EQ(part.GetSectorCount(), 100u);
    EXPECT_EQ(part.GetStartSector(), 100u);
    EXPECT_EQ(part.GetDeviceType(), DevPartition);

    const struct {
        uint64_t first, count;
        bool ok;
    } cases[] = {
        {99, 1, true},          {0, 100, true},         {99, 2, false},
        {100, 1, false},        {1, UINT64_MAX, false}, // first + count wraps to 0
        {UINT64_MAX, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
        std::vector<uint8_t> buf(100 * kSectorSize, kUntouched);
        const uint64_t parentReads = parent.ReadCount();
        EXPECT_EQ(part.ReadSectors(buf.data(), c.first, c.count), c.ok);
        // Refused by the window itself, not left to the parent.
        EXPECT_EQ(parent.ReadCount(), parentReads + (c.ok ? 1 : 0));
        if (c.ok) {
            // Accepted data must equal the parent image shifted by the window start of 100.
            EXPECT_TRUE(sectorsMatch(buf.data(), 100 + c.first, c.count, image.size()));
        } else {
            EXPECT_EQ(buf[0], kUntouched);
        }
    }
}

// A window given only a start sector runs to the parent's end: 1000 - 63 = 937 sectors. Reading
// 936 + 2 maps to parent sectors 999 and 1000, past the 1000-sector parent.
TEST(WindowDevices, OpenEndedWindowFollowsItsParent)
{
    std::vector<uint8_t> image(1000 * kSectorSize);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = imageByte(i);
    CMemoryDevice parent(image);
    CVolumeDev vol(&parent, 63);
    EXPECT_EQ(vol.GetSectorCount(), 937u);
    EXPECT_EQ(vol.GetDeviceType(), DevVolume);
    std::vector<uint8_t> buf(2 * kSectorSize);
    ASSERT_TRUE(vol.ReadSectors(buf.data(), 0, 1));
    EXPECT_TRUE(sectorsMatch(buf.data(), 63, 1, image.size()));
    EXPECT_FALSE(vol.ReadSectors(buf.data(), 936, 2)); // the parent refuses

    CVolumeDev beyond(&parent, 2000);
    // 2000 lies beyond the parent's 1000 sectors, so the count must be 0 and not a wrapped
    // subtraction.
    EXPECT_EQ(beyond.GetSectorCount(), 0u);
}
