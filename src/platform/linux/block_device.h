#pragma once
// Raw access to block devices and image files, always read-only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brv {

// Where the system's device tables live; tests point these at fake trees.
struct SystemPaths {
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    std::string mountInfo = "/proc/self/mountinfo";
};

// Opens a block device or a regular file with O_RDONLY (never for writing). Anything else
// (directories, FIFOs, character devices) is refused without being opened. -1 on failure.
int openDeviceReadOnly(const std::string& path, bool& isBlockDevice);
void closeDevice(int fd);
// Takes over a descriptor someone else opened (UDisks2 for a user without the rights): kept
// only when it is a block device or regular file open read-only, else closed. -1 on refusal.
int adoptDeviceReadOnly(int fd, bool& isBlockDevice);

// Reads up to `length` bytes at `offset`, looping over short reads and EINTR; stops at
// end of file. `got` receives the bytes read. False on a read error.
bool readAt(int fd, void* buffer, size_t length, uint64_t offset, size_t& got);

// Size in bytes: BLKGETSIZE64 for a block device, the file size otherwise.
bool deviceByteSize(int fd, uint64_t& bytes);
// Bytes per logical sector of a block device (BLKSSZGET); false for anything else.
bool deviceLogicalSectorSize(int fd, uint32_t& bytes);
// Heads and sectors per track from HDIO_GETGEO; false when the driver does not answer.
bool deviceHeadsAndSectors(int fd, uint32_t& heads, uint32_t& sectorsPerTrack);
// Major and minor number of an open block device.
bool deviceNumber(int fd, uint32_t& major, uint32_t& minor);

// ---- sysfs

// A sysfs attribute without its trailing newline; "" when missing.
std::string readSysfsAttribute(const std::string& path);

// Whole disks in name order, as the drive indexes count them: ram*, zram*, dm-*, md* and
// loop devices without a backing file are left out.
std::vector<std::string> listWholeDisks(const std::string& sysfsRoot);

struct SysfsDiskInfo {
    uint32_t busType = 0; // STORAGE_BUS_TYPE code
    std::string vendor, model, revision, serial;
};

// Bus type codes as the platform numbers them.
enum BusTypeCode : uint32_t {
    BusUnknown = 0,
    BusScsi = 1,
    BusAtapi = 2,
    BusAta = 3,
    Bus1394 = 4,
    BusSsa = 5,
    BusFibre = 6,
    BusUsb = 7,
    BusRaid = 8,
    BusSas = 10,
    BusSata = 11,
    BusSd = 12,
    BusMmc = 13,
    BusVirtual = 14,
    BusFileBackedVirtual = 15,
    BusNvme = 17,
};

// Identification of the disk `name` (e.g. "sdb"); false when sysfs does not know it.
bool readDiskInfo(const std::string& sysfsRoot, const std::string& name, SysfsDiskInfo& info);
uint32_t busTypeOf(const std::string& sysfsRoot, const std::string& name);
bool isRemovableDisk(const std::string& sysfsRoot, const std::string& name);
// Removable flag of a disk or of the disk a partition lies on, by device number.
bool isRemovableDevice(const std::string& sysfsRoot, uint32_t major, uint32_t minor);
// Kernel name ("sdb") of the block device with this number, or "".
std::string blockNameOf(const std::string& sysfsRoot, uint32_t major, uint32_t minor);

// ---- volumes

// One line of /proc/self/mountinfo.
struct MountInfoEntry {
    uint32_t major = 0, minor = 0;
    std::string root;       // the mounted folder of the file system ("/" for the whole of it)
    std::string mountPoint; // unescaped
    std::string fsType;
    std::string source;     // unescaped
};
// The table in file order (later entries are mounted on top of earlier ones).
std::vector<MountInfoEntry> readMountInfo(const std::string& path);

// The block device node a volume name stands for: a device node itself, or a mount point
// looked up in mountinfo (then <devRoot>/block/M:m, else the mount source). "" when the
// name is neither.
std::string resolveVolumePath(const std::string& name, const SystemPaths& paths);

} // namespace brv
