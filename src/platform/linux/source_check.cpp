#include "platform/linux/source_check.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>

namespace brv {

namespace fs = std::filesystem;

namespace {

std::string realPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool underMountPoint(const std::string& path, const std::string& mountPoint)
{
    if (mountPoint == "/")
        return true;
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

std::string numberText(uint32_t major, uint32_t minor)
{
    return std::to_string(major) + ":" + std::to_string(minor);
}

void addBlockDevice(const fs::path& dir, FolderDevices& out, int depth)
{
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    if (ec || depth > 8)
        return;
    const std::string name = real.filename().string();
    if (!out.nodes.insert(name).second)
        return;
    if (fs::exists(real / "partition", ec))
        out.disks.insert(real.parent_path().filename().string());
    else
        out.disks.insert(name);
    for (const auto& slave : fs::directory_iterator(real / "slaves", ec))
        addBlockDevice(slave.path(), out, depth + 1);
}

void addByNumber(const std::string& sysfsRoot, const std::string& number, FolderDevices& out)
{
    std::error_code ec;
    const fs::path link = fs::path(sysfsRoot) / "dev" / "block" / number;
    if (fs::exists(link, ec))
        addBlockDevice(link, out, 0);
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace

bool mountOfPath(const std::string& real, const std::string& mountInfo, MountInfoEntry& found)
{
    size_t best = 0;
    bool any = false;
    for (MountInfoEntry& e : readMountInfo(mountInfo)) {
        if (!underMountPoint(real, e.mountPoint) || e.mountPoint.size() < best)
            continue;
        best = e.mountPoint.size();
        found = std::move(e);
        any = true;
    }
    return any;
}

std::string kernelNameOfMountSource(const std::string& source)
{
    if (source.compare(0, 5, "/dev/") != 0)
        return {};
    const std::string real = realPath(source);
    return fs::path(real.empty() ? source : real).filename().string();
}

FolderDevices folderBlockDevices(const std::string& folder, const SystemPaths& paths)
{
    FolderDevices under;
    const std::string real = realPath(folder);
    if (real.empty())
        return under;
    under.resolved = true;
    struct stat st {};
    if (::stat(real.c_str(), &st) == 0)
        addByNumber(paths.sysfsRoot, numberText(major(st.st_dev), minor(st.st_dev)), under);
    // A btrfs or FUSE mount has an anonymous device number; its source names the device.
    MountInfoEntry mount;
    if (mountOfPath(real, paths.mountInfo, mount)) {
        under.mountSource = mount.source;
        addByNumber(paths.sysfsRoot, numberText(mount.major, mount.minor), under);
        const std::string name = kernelNameOfMountSource(mount.source);
        const std::string number =
            name.empty() ? std::string()
                         : readSysfsAttribute(paths.sysfsRoot + "/class/block/" + name + "/dev");
        if (!number.empty())
            addByNumber(paths.sysfsRoot, number, under);
    }
    return under;
}

std::vector<std::string> loopDevicesOf(const std::string& imagePath, const std::string& sysfsRoot)
{
    std::vector<std::string> loops;
    const std::string image = realPath(imagePath);
    if (image.empty())
        return loops;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(sysfsRoot) / "block", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, 4, "loop") != 0)
            continue;
        const std::string backing = readSysfsAttribute((entry.path() / "loop" / "backing_file").string());
        // The kernel keeps the path the file had when the loop was set up; the same inode
        // still matches after the image was moved or reached through a link.
        if (!backing.empty() && (backing == image || sameFile(backing, image)))
            loops.push_back(name);
    }
    return loops;
}

std::string nearestExistingRealPath(const std::string& path)
{
    std::string p = path;
    struct stat st {};
    while (!p.empty() && ::stat(p.c_str(), &st) != 0) {
        const size_t slash = p.find_last_of('/');
        if (slash == std::string::npos)
            p.clear();
        else
            p = slash == 0 ? std::string("/") : p.substr(0, slash);
    }
    return realPath(p.empty() ? std::string(".") : p);
}

bool folderOnBlockDevice(const FolderDevices& folder, const std::string& name, bool wholeDisk)
{
    if (name.empty())
        return false;
    return folder.nodes.count(name) > 0 || (wholeDisk && folder.disks.count(name) > 0);
}

bool folderOnSource(const std::string& folder, const std::string& sourcePath, const SystemPaths& paths)
{
    const std::string existing = nearestExistingRealPath(folder);
    if (existing.empty())
        return false;
    const FolderDevices under = folderBlockDevices(existing, paths);
    struct stat st {};
    if (::stat(sourcePath.c_str(), &st) != 0)
        return false;
    if (S_ISBLK(st.st_mode)) {
        std::string name = blockNameOf(paths.sysfsRoot, major(st.st_rdev), minor(st.st_rdev));
        if (name.empty())
            name = kernelNameOfMountSource(realPath(sourcePath));
        std::error_code ec;
        const bool partition =
            fs::exists(fs::path(paths.sysfsRoot) / "class" / "block" / name / "partition", ec);
        return folderOnBlockDevice(under, name, !partition);
    }
    if (!S_ISREG(st.st_mode))
        return false;
    for (const std::string& loop : loopDevicesOf(sourcePath, paths.sysfsRoot))
        if (folderOnBlockDevice(under, loop, true))
            return true;
    // ntfs-3g, fusefat and the like mount an image file without a loop device.
    return !under.mountSource.empty() && under.mountSource[0] == '/' &&
           sameFile(under.mountSource, sourcePath);
}

} // namespace brv
