/*
 * Decides whether a folder lies on the same storage as a source (a disk, a partition or an image
 * file), answering OnSource, Apart or Unsure. folderBlockDevices gathers the block devices under
 * the folder from its device number, its mount entry and the sysfs slaves chains;
 * onSourceByDevices compares them with the source's kernel name, its loop devices or the image a
 * mount reads. When that finds nothing and the folder sits on a FUSE mount, fuseServersHoldSource
 * scans the process table for holders of /dev/fuse and checks whether their open files or
 * arguments reach the source. SourceIdentity and FolderDevices carry the two sides of these
 * comparisons.
 */
#include "platform/linux/source_check.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace brv {

namespace fs = std::filesystem;

namespace {

std::string realPath(const std::string& path)
{
    // With a null buffer realpath allocates the result, which is freed after copying; a path that
    // does not exist gives "".
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool underMountPoint(const std::string& path, const std::string& mountPoint)
{
    // The root covers every path; for others, "/mnt/a" covers "/mnt/a" and "/mnt/a/x" but not
    // "/mnt/ab".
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
    // The depth cap of 8 bounds the slaves walk.
    if (ec || depth > 8)
        return;
    const std::string name = real.filename().string();
    // A name already recorded is not walked again, which ends repeated branches.
    if (!out.nodes.insert(name).second)
        return;
    // A partition's sysfs folder sits inside its disk's folder, so the parent name is the disk.
    if (fs::exists(real / "partition", ec))
        out.disks.insert(real.parent_path().filename().string());
    else
        out.disks.insert(name);
    // The slaves folder lists the devices this one is built on, so the disks below a stacked
    // device count too.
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

// What a FUSE server's open file or argument must be to reach the source: the image itself
// (or the file a loop device source reads), or a block device on or under the source.
struct SourceIdentity {
    // True when fileDev and fileIno name a file that carries the source's bytes.
    bool haveFile = false;
    dev_t fileDev = 0;
    ino_t fileIno = 0;
    std::vector<std::pair<std::string, bool>> devices; // kernel name, whole disk
    // A partition source: its disk, which reaches it too.
    std::string diskOfPartition;
};

SourceIdentity identify(const std::string& sourcePath, const SystemPaths& paths)
{
    SourceIdentity id;
    struct stat st {};
    if (::stat(sourcePath.c_str(), &st) != 0)
        return id;
    // An image file counts through its inode and through every loop device bound to it, each as a
    // whole disk.
    if (S_ISREG(st.st_mode)) {
        id.haveFile = true;
        id.fileDev = st.st_dev;
        id.fileIno = st.st_ino;
        for (const std::string& loop : loopDevicesOf(sourcePath, paths.sysfsRoot))
            id.devices.emplace_back(loop, true);
        return id;
    }
    if (!S_ISBLK(st.st_mode))
        return id;
    std::string name = blockNameOf(paths.sysfsRoot, major(st.st_rdev), minor(st.st_rdev));
    // When sysfs has no entry for the number, the kernel name comes from the node's resolved path.
    if (name.empty())
        name = kernelNameOfMountSource(realPath(sourcePath));
    if (name.empty())
        return id;
    std::error_code ec;
    const fs::path node = fs::canonical(fs::path(paths.sysfsRoot) / "class" / "block" / name, ec);
    // A missing partition entry, or a failed canonical, counts as a whole disk.
    const bool partition = !ec && fs::exists(node / "partition", ec);
    id.devices.emplace_back(name, !partition);
    if (partition)
        id.diskOfPartition = node.parent_path().filename().string();
    // A loop device source: the image it reads is the same bytes.
    const std::string backing =
        readSysfsAttribute(paths.sysfsRoot + "/class/block/" + name + "/loop/backing_file");
    struct stat bs {};
    if (!backing.empty() && ::stat(backing.c_str(), &bs) == 0 && S_ISREG(bs.st_mode)) {
        id.haveFile = true;
        id.fileDev = bs.st_dev;
        id.fileIno = bs.st_ino;
    }
    return id;
}

bool reachesSource(const struct stat& st, const SourceIdentity& id, const SystemPaths& paths)
{
    // A regular file reaches the source only when it is the same inode.
    if (S_ISREG(st.st_mode))
        return id.haveFile && st.st_dev == id.fileDev && st.st_ino == id.fileIno;
    if (!S_ISBLK(st.st_mode))
        return false;
    FolderDevices held;
    // Collects the opened device and everything below it through slaves.
    addByNumber(paths.sysfsRoot, numberText(major(st.st_rdev), minor(st.st_rdev)), held);
    for (const auto& [name, whole] : id.devices)
        if (folderOnBlockDevice(held, name, whole))
            return true;
    // A held whole disk reaches a partition source: if the process holds sda and the source is
    // sda1, diskOfPartition is "sda".
    return !id.diskOfPartition.empty() && held.nodes.count(id.diskOfPartition) > 0;
}

bool isFuseDevice(const struct stat& st)
{
    // /dev/fuse is misc device 10:229 on every Linux system.
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 10 && minor(st.st_rdev) == 229;
}

std::vector<std::string> processArguments(const fs::path& process)
{
    std::ifstream in(process / "cmdline", std::ios::binary);
    // cmdline holds the arguments separated by NULs; an unreadable file gives no arguments.
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        // Empty pieces are skipped, so "a\0b\0" yields {"a","b"} and every argument has a first
        // character.
        if (end > start)
            args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

} // namespace

bool isFuseMountType(const std::string& fsType)
{
    // "fuse." covers typed subtypes, such as "fuse.sshfs".
    return fsType == "fuse" || fsType == "fuseblk" || fsType.compare(0, 5, "fuse.") == 0;
}

FuseServerFinding fuseServersHoldSource(const std::string& mountPoint, const std::string& sourcePath,
                                        const SystemPaths& paths, const std::string& procRoot)
{
    FuseServerFinding finding;
    const SourceIdentity id = identify(sourcePath, paths);
    bool hidden = false, anyServer = false, anyNamed = false, namedHolds = false, anyHolds = false;
    // Processes come and go while they are listed: every step takes an error code, so one
    // that ends midway is skipped instead of throwing.
    std::error_code ec;
    for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const std::string pid = entry.path().filename().string();
        // Only entries named by digits alone are processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code fdError;
        fs::directory_iterator fds(entry.path() / "fd", fdError);
        if (fdError) {
            // Another user's process, say: it may be the server we are looking for. Only a
            // process that has ended since is known not to be.
            if (fdError != std::errc::no_such_file_or_directory)
                hidden = true;
            continue;
        }
        bool server = false, holds = false;
        for (fs::directory_iterator end; !fdError && fds != end; fds.increment(fdError)) {
            struct stat st {};
            // stat follows the fd link to the opened object itself.
            if (::stat(fds->path().c_str(), &st) != 0)
                continue;
            server = server || isFuseDevice(st);
            holds = holds || reachesSource(st, id, paths);
        }
        if (!server)
            continue;
        anyServer = true;
        // A driver that opens the image again for each request holds it only now and then;
        // its arguments name it all the time. They also tell which mount it serves.
        std::error_code cwdError;
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", cwdError);
        bool named = false;
        for (const std::string& arg : processArguments(entry.path())) {
            // A relative argument is taken from the process's working folder; when that cannot be
            // read, it is tried as written.
            const fs::path p = arg[0] == '/' || cwdError ? fs::path(arg) : cwd / arg;
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0)
                continue;
            holds = holds || reachesSource(st, id, paths);
            named = named || (S_ISDIR(st.st_mode) && realPath(p.string()) == mountPoint);
        }
        anyHolds = anyHolds || holds;
        anyNamed = anyNamed || named;
        namedHolds = namedHolds || (named && holds);
    }
    // When a server names this mount point, only the servers that name it count, so another FUSE
    // server holding the source does not tip the answer.
    if (anyNamed) {
        finding.holdsSource = namedHolds;
        return finding;
    }
    finding.holdsSource = anyHolds;
    // No holder counts as unsure when some process could not be inspected or no FUSE server was
    // found at all.
    finding.unsure = !anyHolds && (hidden || !anyServer);
    return finding;
}

bool mountOfPath(const std::string& real, const std::string& mountInfo, MountInfoEntry& found)
{
    size_t best = 0;
    bool any = false;
    for (MountInfoEntry& e : readMountInfo(mountInfo)) {
        // The longest mount point wins; on an equal length the later entry wins, which is the
        // mount on top.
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
    // Only /dev/ paths name a kernel device; realPath resolves links such as /dev/disk/by-uuid,
    // and the text is kept when it cannot be resolved.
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
    // st_dev is the device of the file system that holds the folder.
    if (::stat(real.c_str(), &st) == 0)
        addByNumber(paths.sysfsRoot, numberText(major(st.st_dev), minor(st.st_dev)), under);
    // A btrfs or FUSE mount has an anonymous device number; its source names the device.
    MountInfoEntry mount;
    if (mountOfPath(real, paths.mountInfo, mount)) {
        under.mountSource = mount.source;
        under.mountPoint = mount.mountPoint;
        under.mountType = mount.fsType;
        addByNumber(paths.sysfsRoot, numberText(mount.major, mount.minor), under);
        const std::string name = kernelNameOfMountSource(mount.source);
        // The dev attribute gives the "M:m" number that addByNumber needs.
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
        // Only loop devices can have a backing file.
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
    // Walks up until something exists: "/a/b/c" to "/a/b", then "/a", then "/"; a relative name
    // with no slash ends at ".".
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
    // Any name can match the nodes themselves, but only a whole disk also matches the disks that
    // hold the folder's partitions.
    return folder.nodes.count(name) > 0 || (wholeDisk && folder.disks.count(name) > 0);
}

namespace {

bool onSourceByDevices(const FolderDevices& under, const std::string& sourcePath, const SystemPaths& paths)
{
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
        // A partition source must be among the nodes itself; a whole disk also matches through its
        // partitions.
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

} // namespace

SourceRelation folderSourceRelation(const std::string& folder, const std::string& sourcePath,
                                    const SystemPaths& paths, const std::string& procRoot)
{
    const std::string existing = nearestExistingRealPath(folder);
    // A path with no existing part resolves to nothing and counts as Apart.
    if (existing.empty())
        return SourceRelation::Apart;
    const FolderDevices under = folderBlockDevices(existing, paths);
    if (onSourceByDevices(under, sourcePath, paths))
        return SourceRelation::OnSource;
    struct stat st {};
    // Only a FUSE mount leads on to the process scan.
    if (!isFuseMountType(under.mountType) || ::stat(sourcePath.c_str(), &st) != 0)
        return SourceRelation::Apart;
    const FuseServerFinding servers = fuseServersHoldSource(under.mountPoint, sourcePath, paths, procRoot);
    if (servers.holdsSource)
        return SourceRelation::OnSource;
    return servers.unsure ? SourceRelation::Unsure : SourceRelation::Apart;
}

bool folderOnSource(const std::string& folder, const std::string& sourcePath, const SystemPaths& paths)
{
    // Unsure counts as on the source, so only a sure Apart gives false.
    return folderSourceRelation(folder, sourcePath, paths) != SourceRelation::Apart;
}

} // namespace brv
