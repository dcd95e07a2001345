#pragma once
// Whether a folder lies on the device being recovered, so that saving there cannot overwrite
// what is still to be read. sysfs tells which disk a device sits on and which image file a
// loop device reads; mountinfo tells which device a folder's file system comes from.
#include <set>
#include <string>
#include <vector>

#include "platform/linux/block_device.h"

namespace brv {

// The block devices a folder's file system lies on, by kernel name: the device of its mount
// and, through sysfs "slaves", every device a mapper or md volume is built on. disks holds
// the whole disks all of them belong to. mountSource is the source mountinfo gives for the
// folder's mount (a device node, or an image file a FUSE driver mounted without a loop device).
struct FolderDevices {
    bool resolved = false; // false when the folder's real path is unknown
    std::set<std::string> nodes;
    std::set<std::string> disks;
    std::string mountSource;
    std::string mountPoint; // of the folder's mount
    std::string mountType;  // its file-system type ("vfat", "fuse.fusefat", "fuseblk")
};
FolderDevices folderBlockDevices(const std::string& folder, const SystemPaths& paths = {});

// The mount a real (canonical) path lies on: the longest mount point that holds it; of equal
// ones the last, which is mounted on top. False when none does.
bool mountOfPath(const std::string& realPath, const std::string& mountInfo, MountInfoEntry& found);

// The kernel name a mount source such as "/dev/sdb1" or "/dev/mapper/vg-data" stands for; ""
// when the source is not under /dev.
std::string kernelNameOfMountSource(const std::string& source);

// The loop devices (kernel names, "loop3") that read this image file.
std::vector<std::string> loopDevicesOf(const std::string& imagePath, const std::string& sysfsRoot);

// The path itself when it exists, else the nearest folder above it that does (the current
// folder for a relative path none of whose folders exist), resolved to its real path; "" when
// even that cannot be resolved.
std::string nearestExistingRealPath(const std::string& path);

// True when a folder (which may not exist yet: the folder it would be made in counts) lies on
// the device or image at sourcePath: for a whole disk, on the disk or any of its partitions or
// volumes built on them; for a partition or volume, on it or a volume built on it; for an
// image file, inside a file system mounted from the image (through a loop device, or directly
// by a FUSE driver). A folder merely next to an image is fine: the image is a copy.
bool folderOnSource(const std::string& folder, const std::string& sourcePath, const SystemPaths& paths = {});

// The same question with its third answer: Unsure when the folder is on a FUSE mount whose
// server could not be told apart from processes this user may not look into, so that the
// file it writes through cannot be ruled out. folderOnSource counts Unsure as on the source.
enum class SourceRelation { Apart, OnSource, Unsure };
// procRoot: where the processes are listed (tests give a made-up one).
SourceRelation folderSourceRelation(const std::string& folder, const std::string& sourcePath,
                                    const SystemPaths& paths = {}, const std::string& procRoot = "/proc");

// True for the file-system types of FUSE mounts ("fuse", "fuse.<driver>", "fuseblk").
bool isFuseMountType(const std::string& fsType);

// What the FUSE server of a mount writes through. A driver such as fusefat mounted on an image
// shows its own name as the mount source, so the mount itself does not tell; the processes
// holding /dev/fuse open do. The servers of this mount are those whose arguments name its
// mount point; when none does, every server counts. holdsSource: a server has the source open
// (or names it in its arguments); unsure: no server was named and some process could not be
// looked into (or none holds /dev/fuse at all).
struct FuseServerFinding {
    bool holdsSource = false;
    bool unsure = false;
};
FuseServerFinding fuseServersHoldSource(const std::string& mountPoint, const std::string& sourcePath,
                                        const SystemPaths& paths = {}, const std::string& procRoot = "/proc");

// True when the folder lies on one of the named block devices (kernel names): wholeDisk
// names match the disk and everything on it, the others only themselves and volumes built on
// them.
bool folderOnBlockDevice(const FolderDevices& folder, const std::string& name, bool wholeDisk);

} // namespace brv
