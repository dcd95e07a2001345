#pragma once
// The disks of the machine and the volumes on them, as the device page lists them: every
// whole disk, every partition its table lists (or the file system written straight on it),
// and every device-mapper or md volume built on them, with file system, label and mount
// point. Only reads; a disk the user may not open is listed all the same, marked.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/block_device.h"
#include "storage/disk_dev.h"
#include "storage/partition_table.h"

namespace brv {

struct EnumeratedDisk {
    int index = -1;   // position in the disk list
    std::string name; // kernel name: "sdb"
    std::string path; // device node: "/dev/sdb"
    uint32_t major = 0, minor = 0;
    uint64_t sectorCount = 0; // from sysfs, so known even when the disk is locked
    bool removable = false;   // removable media (card readers, floppies)
    DiskDescription description;
    std::string displayName; // the hardware as a person reads it (DiskDisplayName)
    std::string backingFile; // a loop device: the file it reads, as the kernel keeps it
    // Open read-only and with its count asked for; null when it could not be opened.
    std::unique_ptr<CDiskDev> device;
    int openError = 0; // errno of the failed open (EACCES: no rights)
};

struct DeviceExtent {
    uint64_t startSector = 0;
    uint64_t sectorCount = 0;
    int diskIndex = -1; // EnumeratedDisk::index
};

enum DeviceEntryKind : int {
    EntryPartition = 0,     // a partition of one disk, or the file system written on it
    EntryStackedVolume = 1, // a device-mapper or md volume on one or more disks
};

struct DeviceListEntry {
    int kind = EntryPartition;
    uint32_t fileSystemType = FsNone;
    std::u16string label;
    std::string mountPoint; // "" when not mounted
    std::string nodePath;   // "/dev/sdb1", "/dev/dm-0"; "" when the kernel shows no node for it
    bool removable = false; // a floppy volume
    bool usb = false;       // on a disk whose bus is USB
    std::vector<DeviceExtent> extents;
    std::string description; // the hardware underneath
    // What to scan: a window onto the disk, or the volume's own node; null when unreadable.
    std::unique_ptr<IStorageDev> device;
    int openError = 0;
};

// Disks in list order with the entries found on them. The entries' devices read through
// the disks, so the entries go first when the inventory is destroyed (member order).
struct DeviceInventory {
    std::vector<EnumeratedDisk> disks;
    std::vector<DeviceListEntry> entries;
};

// Whole disks from sysfs (loop devices without a backing file, zram, ram, dm and md are not
// disks), each opened read-only. A reader without a card (size 0) is left out.
std::vector<EnumeratedDisk> EnumerateDisks(const SystemPaths& paths = {});

// The entries of the disks: partitions in disk order, then the stacked volumes. probeAt tells
// the file system of a readable partition or volume; mount points come from mountinfo.
std::vector<DeviceListEntry> EnumerateVolumes(const std::vector<EnumeratedDisk>& disks,
                                              const FileSystemProber& probeAt, const SystemPaths& paths = {});

DeviceInventory EnumerateDevices(const FileSystemProber& probeAt, const SystemPaths& paths = {});

// Card readers, USB, FireWire and buses we cannot name are external; ATA, SATA, SCSI, SAS,
// RAID, NVMe and virtual disks are internal.
bool IsExternalBus(uint32_t busType);
// "USB", "SD", "SATA", ... for listings.
const char* BusShortName(uint32_t busType);

// The disk as a person reads it: vendor, product and bus name, at most 49 characters.
std::string DiskDisplayName(const DiskDescription& description);
// The members of a stacked volume: "vendor  product" per disk, joined by ";".
std::string StackedVolumeDescription(const std::vector<const EnumeratedDisk*>& members);
// "FAT12", "FAT16", "FAT32", "NTFS", "RAW", "UNKNOWN", "exFAT".
const char* FileSystemDisplayName(uint32_t fileSystemType);
// The label, then the mount point ("*" when not mounted) and the file system in parentheses.
std::string EntryDisplayName(const DeviceListEntry& entry);

// True when some extent of a and some extent of b lie on the same disk and intersect.
bool ExtentsOverlap(const DeviceListEntry& a, const DeviceListEntry& b);

} // namespace brv
