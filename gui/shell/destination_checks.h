#pragma once
// Whether a folder can take the files of a save: a usable path, a writable folder, the file
// system under it, its free space, and whether it lies on the device being recovered.
// Linux answers: mountinfo for the file system, sysfs for which disk a device sits on.
#include <cstdint>
#include <string>

#include "storage/device_enum.h"

namespace brv::shell {

enum DestinationCode : int {
    DestinationValid = 0,
    DestinationMissing = 2,  // no such folder, or not a folder
    DestinationInvalid = 4,  // a "." or ".." component
    DestinationReadOnly = 7, // read-only mount, or a file cannot be made in it
    DestinationNotAbsolute = 8,
    DestinationBadCharacter = 10, // a NUL inside the path
    DestinationTooLong = 11,      // beyond PATH_MAX, or a component beyond NAME_MAX
    DestinationEmpty = 12,
};

// Checks in this order: empty, NUL, relative, "."/"..", length, existence, writability.
// The write probe creates and removes a hidden file with a random name inside the folder.
int ValidateDestination(const std::string& path);

// The English text for a code ("Unknown error!" for codes it does not know); the GUI
// translates it. Warning codes get a warning icon, the others an information icon.
const char* DestinationMessage(int code);
bool DestinationMessageIsWarning(int code);

// Where a check looks; tests point these at fake trees.
struct DestinationPaths {
    std::string mountInfo = "/proc/self/mountinfo";
    std::string sysfsRoot = "/sys";
    // udev's database (files named b<major>:<minor>), which names the file system behind a
    // FUSE block mount ("fuseblk" says nothing of what ntfs-3g or exfat-fuse serve).
    std::string udevData = "/run/udev/data";
};

// The file-system kind (FileSystemType: 0 FAT12, 1 FAT16, 2 FAT32, 3 NTFS, 8 exFAT, 7 any
// other or unknown) of the mount the folder lies on: the mount point that is the longest
// prefix of the folder's real path.
uint32_t GetDestinationFileSystem(const std::string& path, const DestinationPaths& paths = {});

// The kind from a mount's type, its udev file-system name (may be empty) and the size of the
// volume. The kernel's vfat does not say which FAT it mounted; the width follows from the
// size the way mkfs.fat chooses it: below 16 MiB FAT12, below 2 GiB FAT16, else FAT32. Only
// the FAT16/FAT32 line matters to the callers (4 GiB files), and FAT16 ends at 2 GiB (4 GiB
// with 64 KiB clusters, which no formatter picks by default).
uint32_t FileSystemKindOf(const std::string& mountType, const std::string& udevType, uint64_t volumeBytes);

// Free bytes for this user and total bytes of the file system holding path; false (both 0)
// when statvfs fails.
bool DestinationSpace(const std::string& path, uint64_t& freeBytes, uint64_t& totalBytes);

// What was scanned, as the source check needs it. One of: a whole disk, a partition or
// volume entry, or an image file.
struct ScannedSource {
    const EnumeratedDisk* disk = nullptr;
    const DeviceListEntry* entry = nullptr;
    const DeviceInventory* inventory = nullptr;
    std::string imagePath;
};

// True when the folder lies on the scanned source: on the scanned disk (any partition of it,
// or a device-mapper/md volume built on it), or on the scanned partition or volume itself
// (or a volume built on it, or one whose extents overlap it), or inside a file system mounted
// from the scanned image file. An image is a copy: a folder next to it is no match. Answers
// false when the folder cannot be resolved. The device tests are the engine's
// (platform/linux/source_check.h), which the command line uses too.
bool DestinationOnSource(const std::string& path, const ScannedSource& source, const DestinationPaths& paths = {});

} // namespace brv::shell
