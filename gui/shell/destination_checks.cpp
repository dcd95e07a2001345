/*
 * Implements the destination checks for saving recovered files. ValidateDestination runs text
 * checks before it touches the file system and ends with a real create-and-unlink probe.
 * GetDestinationFileSystem finds the folder's mount, asks udev for the real type (by device
 * number, then by the kernel name through sysfs) and lets FileSystemKindOf classify it.
 * DestinationOnSource compares the folder's block devices with the scanned disk, entry or image.
 * The DestinationPaths roots are passed down so tests can substitute fake proc, sysfs and udev
 * trees.
 */
#include "shell/destination_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "common/types.h"
#include "platform/linux/block_device.h"
#include "platform/linux/source_check.h"

namespace brv::shell {

namespace fs = std::filesystem;

namespace {

// Splits on '/' and drops empty pieces, so "/a//b/" gives {"a","b"}; "." and ".." are kept for the
// caller to reject.
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// pathconf gives -1 both on error and when there is no limit; in either case, and for 0, the
// compile-time fallback is used.
long limitOf(const std::string& path, int name, long fallback)
{
    errno = 0;
    const long value = ::pathconf(path.c_str(), name);
    return value > 0 ? value : fallback;
}

bool writeProbe(const std::string& folder)
{
    std::string name = folder;
    if (name.back() != '/')
        name.push_back('/');
    // mkostemp replaces the six X characters in place, which is why the name is built in a mutable
    // copy.
    name += ".brevindel-probe-XXXXXX";
    // mkostemp opens with O_CREAT|O_EXCL, so neither an existing file nor a planted symlink
    // is ever written through.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    // The probe passes only when the file can also be removed, so a folder that allows creating
    // but not deleting is reported read-only.
    return ::unlink(name.c_str()) == 0;
}

std::string realPath(const std::string& path)
{
    // With a null buffer realpath allocates the result, which is freed below; a path that cannot
    // be resolved gives an empty string.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::string lower(std::string s)
{
    // ASCII-only lowering that does not depend on the locale.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string numberText(uint32_t major, uint32_t minor)
{
    return std::to_string(major) + ":" + std::to_string(minor);
}

bool numberOfName(const std::string& sysfsRoot, const std::string& name, std::string& number)
{
    if (name.empty())
        return false;
    // The sysfs dev attribute holds "major:minor", the same form numberText builds, so the result
    // can key the udev file.
    number = readSysfsAttribute(sysfsRoot + "/class/block/" + name + "/dev");
    return !number.empty();
}

std::string udevFileSystem(const std::string& udevData, const std::string& number)
{
    std::ifstream in(udevData + "/b" + number);
    std::string line;
    const std::string key = "E:ID_FS_TYPE=";
    // Only the first E:ID_FS_TYPE= line counts; a missing file or key gives an empty string.
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
    return {};
}

std::string nodeName(const std::string& nodePath)
{
    if (nodePath.empty())
        return {};
    const std::string real = realPath(nodePath);
    // Resolving a symlinked node path yields the kernel device name as the filename; when it
    // cannot be resolved, the given path's last component is used.
    return fs::path(real.empty() ? nodePath : real).filename().string();
}

} // namespace

int ValidateDestination(const std::string& path)
{
    if (path.empty())
        return DestinationEmpty;
    if (path.find('\0') != std::string::npos)
        return DestinationBadCharacter;
    if (path.front() != '/')
        return DestinationNotAbsolute;
    const std::vector<std::string> parts = components(path);
    for (const std::string& part : parts)
        if (part == "." || part == "..")
            return DestinationInvalid;

    // The deepest folder of path that exists, for asking the file system about its limits.
    const std::string existing = nearestExistingRealPath(path);
    // The path limit is asked of the root, but the name limit of the deepest existing folder,
    // because name limits vary between file systems.
    const long pathMax = limitOf("/", _PC_PATH_MAX, PATH_MAX);
    const long nameMax = limitOf(existing, _PC_NAME_MAX, NAME_MAX);
    // PATH_MAX counts the terminating NUL.
    if (static_cast<long>(path.size()) + 1 > pathMax)
        return DestinationTooLong;
    for (const std::string& part : parts)
        if (static_cast<long>(part.size()) > nameMax)
            return DestinationTooLong;

    struct stat st {};
    // stat follows symlinks, so a link to a folder is accepted as a folder.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return DestinationMissing;
    struct statvfs vfs {};
    // A failing statvfs is not taken as read-only; the write probe below decides.
    if (::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY))
        return DestinationReadOnly;
    // Permission bits, ACLs, immutable folders and full inode tables all show here.
    if (!writeProbe(path))
        return DestinationReadOnly;
    return DestinationValid;
}

const char* DestinationMessage(int code)
{
    switch (code) {
    case 1:
        return "No disk in the drive!";
    case 2:
        return "The specified drive does not exist!";
    case 3:
        return "The drive is not formatted!";
    case 4:
        return "Invalid path!";
    case 5:
        return "The drive is RAM disk!";
    case 6:
        return "The drive is not ready!";
    case 7:
        return "The drive is not writable!";
    case 8:
        return "Invalid path!";
    case 9:
        return "Invalid parameter!";
    case 10:
        return "Invalid symbol!";
    case 11:
        return "Path is too long!";
    case 12:
        return "Please select a folder to recover!";
    default:
        return "Unknown error!";
    }
}

// Codes it does not know, like the unknown-error text, are treated as warnings.
bool DestinationMessageIsWarning(int code)
{
    switch (code) {
    case 4:
    case 8:
    case 9:
    case 10:
        return true;
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
    case 11:
    case 12:
        return false;
    default:
        return true;
    }
}

uint32_t FileSystemKindOf(const std::string& mountType, const std::string& udevType, uint64_t volumeBytes)
{
    const std::string type = lower(mountType);
    const std::string udev = lower(udevType);
    // For example, a 1 GiB vfat volume is below 2048 MiB and counts as FAT16, and an 8 GiB one
    // counts as FAT32.
    auto fatBySize = [volumeBytes]() -> uint32_t {
        constexpr uint64_t kMiB = 1024 * 1024;
        if (volumeBytes < 16 * kMiB)
            return FsFat12;
        if (volumeBytes < 2048 * kMiB)
            return FsFat16;
        return FsFat32;
    };
    if (type == "vfat" || type == "msdos" || type == "fat")
        return fatBySize();
    if (type == "exfat")
        return FsExfat;
    if (type == "ntfs" || type == "ntfs3")
        return FsNtfs;
    // FUSE: "fuseblk" with the real type only in udev, or a subtype after the dot.
    if (type == "fuseblk" || type.compare(0, 5, "fuse.") == 0 || type.compare(0, 8, "fuseblk.") == 0) {
        // The subtype is everything after the first dot: "fuse.ntfs-3g" gives "ntfs-3g", which the
        // ntfs prefix test accepts.
        const std::string subtype = type.find('.') == std::string::npos ? std::string() : type.substr(type.find('.') + 1);
        if (udev == "ntfs" || subtype.compare(0, 4, "ntfs") == 0)
            return FsNtfs;
        if (udev == "exfat" || subtype.compare(0, 5, "exfat") == 0)
            return FsExfat;
        if (udev == "vfat")
            return fatBySize();
    }
    return FsNone;
}

uint32_t GetDestinationFileSystem(const std::string& path, const DestinationPaths& paths)
{
    const std::string real = realPath(path);
    MountInfoEntry mount;
    if (real.empty() || !mountOfPath(real, paths.mountInfo, mount))
        return FsNone;
    // udev is first keyed by the mount's own device number; when that has no entry, the number is
    // looked up again through sysfs from the mount source's kernel name.
    std::string udevType = udevFileSystem(paths.udevData, numberText(mount.major, mount.minor));
    std::string number;
    if (udevType.empty() && numberOfName(paths.sysfsRoot, kernelNameOfMountSource(mount.source), number))
        udevType = udevFileSystem(paths.udevData, number);
    uint64_t freeBytes = 0, totalBytes = 0;
    // The result is ignored: if statvfs fails, totalBytes stays 0, and a vfat mount is then
    // classed by that size.
    DestinationSpace(real, freeBytes, totalBytes);
    return FileSystemKindOf(mount.fsType, udevType, totalBytes);
}

bool DestinationSpace(const std::string& path, uint64_t& freeBytes, uint64_t& totalBytes)
{
    freeBytes = totalBytes = 0;
    struct statvfs vfs {};
    if (path.empty() || ::statvfs(path.c_str(), &vfs) != 0)
        return false;
    freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    return true;
}

bool DestinationOnSource(const std::string& path, const ScannedSource& source, const DestinationPaths& paths)
{
    SystemPaths system;
    system.sysfsRoot = paths.sysfsRoot;
    system.mountInfo = paths.mountInfo;
    // An image is a copy of the device: saving beside it is fine, saving into a file system
    // mounted from it is not.
    if (!source.entry && !source.disk)
        return !source.imagePath.empty() && folderOnSource(path, source.imagePath, system);
    const FolderDevices under = folderBlockDevices(path, system);
    if (!under.resolved)
        return false;

    if (source.entry) {
        const std::string own = nodeName(source.entry->nodePath);
        if (folderOnBlockDevice(under, own, false))
            return true;
        // An entry without a node of its own: any listed volume under the folder that
        // overlaps it on disk.
        if (source.inventory)
            for (const DeviceListEntry& e : source.inventory->entries) {
                // The scanned entry itself is skipped; another listed volume matches only when its
                // node holds the folder and its extents overlap the scanned one.
                if (&e != source.entry && folderOnBlockDevice(under, nodeName(e.nodePath), false) &&
                    ExtentsOverlap(*source.entry, e))
                    return true;
            }
        return false;
    }
    return folderOnBlockDevice(under, source.disk->name, true);
}

} // namespace brv::shell
