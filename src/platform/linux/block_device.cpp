/*
 * Gives read-only access to block devices and image files, and reads the kernel tables in sysfs
 * and mountinfo that describe them. A descriptor comes from openDeviceReadOnly or
 * adoptDeviceReadOnly, which both check the file type and ask for sequential read-ahead. readAt
 * and the size, sector, geometry and number queries then work on that descriptor, and closeDevice
 * ends it. The sysfs helpers take a root path, so the disk list, identification, bus type and
 * removable checks all read one tree; busTypeOf sorts a disk by the canonical path of its sysfs
 * node. resolveVolumePath turns a device node or a mount point into a device path through the
 * parsed mountinfo table.
 */
#include "platform/linux/block_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace brv {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

bool startsWith(const std::string& s, const char* prefix)
{
    // rfind from position 0 can only match at the start, so the test never scans the rest of the
    // string.
    return s.rfind(prefix, 0) == 0;
}

// "usb2", "ata1", "host6": the prefix followed by digits only.
bool isNumbered(const std::string& part, const char* prefix, std::string* digits = nullptr)
{
    const size_t n = std::strlen(prefix);
    // A bare prefix is refused: "usb" has no digits and is not numbered, while "usb2" passes with
    // digits "2".
    if (part.size() <= n || part.compare(0, n, prefix) != 0)
        return false;
    // Every character after the prefix must be a digit: "host6" passes, "usb2-1" fails on the '-'.
    if (!std::all_of(part.begin() + static_cast<long>(n), part.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    if (digits)
        *digits = part.substr(n);
    return true;
}

std::vector<std::string> splitPath(const std::string& p)
{
    std::vector<std::string> parts;
    std::stringstream ss(p);
    std::string part;
    // Empty pieces are skipped, so "a//b/" yields {"a","b"}; leading, doubled and trailing slashes
    // add no parts.
    while (std::getline(ss, part, '/'))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

// Mount points in mountinfo escape space, tab, newline and backslash as octal.
std::string unescapeMountField(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash counts only when three octal digits follow it; i + 3 < s.size() keeps s[i+3]
        // in range.
        if (s[i] == '\\' && i + 3 < s.size() &&
            std::all_of(s.begin() + static_cast<long>(i) + 1, s.begin() + static_cast<long>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            // The three digits form one byte: "\040" gives (0<<6)|(4<<3)|0 = 32, a space, and
            // "\134" gives 64+24+4 = 92, a backslash.
            out.push_back(
                static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
            // Skips the digits; the loop's ++i then steps past the last one.
            i += 3;
        } else {
            // A backslash without three octal digits after it is copied as it is.
            out.push_back(s[i]);
        }
    }
    return out;
}

} // namespace

// Attributes are short; a bounded read keeps a strange file from costing much.
std::string readSysfsAttribute(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives "", the same as an empty attribute, so callers cannot
    // tell the two apart.
    if (!in)
        return {};
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // gcount is the number of bytes actually read, so the 4096-byte buffer shrinks to the real
    // length.
    text.resize(static_cast<size_t>(in.gcount()));
    // Text ends at the first NUL, so anything after it is dropped.
    const size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    // Only trailing newlines and carriage returns are removed; leading and inner text stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

namespace {

// A whole-device scan and most saves read front to back: a larger read-ahead keeps a card
// reader or a disk busy between reads (a plain front-to-back read of an image or a loop
// device from cold went about 1.5 to 2 times faster, page-cached no slower). Only advice:
// a refusal changes nothing.
void adviseSequential(int fd)
{
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

} // namespace

int openDeviceReadOnly(const std::string& path, bool& isBlockDevice)
{
    // Every failure path leaves isBlockDevice false.
    isBlockDevice = false;
    struct stat st {};
    // Checked before opening: opening a FIFO for reading would block.
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    // EINVAL marks a refused file type; a failed stat keeps the errno stat set.
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    // The type is checked again on the open descriptor because the name may point to another file
    // by the time it is opened.
    if (::fstat(fd, &st) != 0 || (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    isBlockDevice = S_ISBLK(st.st_mode);
    adviseSequential(fd);
    return fd;
}

int adoptDeviceReadOnly(int fd, bool& isBlockDevice)
{
    isBlockDevice = false;
    struct stat st {};
    // F_GETFL doubles as a validity test: a negative or closed descriptor gives EBADF and is not
    // closed here.
    const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (flags < 0) {
        errno = EBADF;
        return -1;
    }
    // Once it is ours, a refused descriptor is closed rather than leaked.
    if (::fstat(fd, &st) != 0 || (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) ||
        (flags & O_ACCMODE) != O_RDONLY) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    isBlockDevice = S_ISBLK(st.st_mode);
    adviseSequential(fd);
    return fd;
}

void closeDevice(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

bool readAt(int fd, void* buffer, size_t length, uint64_t offset, size_t& got)
{
    got = 0;
    // An offset past INT64_MAX, or one where offset + length would pass it, is refused with got 0,
    // so the off_t handed to pread never turns negative.
    if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - offset)
        return false;
    auto* out = static_cast<uint8_t*>(buffer);
    while (got < length) {
        // pread leaves the file position alone, so reads at different offsets on one descriptor do
        // not disturb each other.
        const ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            // An interrupted read is retried and adds nothing to got.
            if (errno == EINTR)
                continue;
            return false;
        }
        // End of file stops the loop but still returns true with got < length, so callers must
        // check got.
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool deviceLogicalSectorSize(int fd, uint32_t& bytes)
{
    bytes = 0;
    struct stat st {};
    // A regular image file gives false here instead of reaching the ioctl.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    int size = 0;
    // A size of zero or less is refused, so a true result never reports 0 bytes per sector.
    if (::ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0)
        return false;
    bytes = static_cast<uint32_t>(size);
    return true;
}

bool deviceByteSize(int fd, uint64_t& bytes)
{
    bytes = 0;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return false;
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
            return false;
        bytes = size;
        return true;
    }
    // Anything that is neither a block device nor a regular file, such as a directory, gives
    // false.
    if (!S_ISREG(st.st_mode) || st.st_size < 0)
        return false;
    bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

bool deviceHeadsAndSectors(int fd, uint32_t& heads, uint32_t& sectorsPerTrack)
{
    hd_geometry geo{};
    // Zero heads or sectors counts as no answer, so on true both are at least 1; on false the
    // outputs are left untouched.
    if (fd < 0 || ::ioctl(fd, HDIO_GETGEO, &geo) != 0 || geo.heads == 0 || geo.sectors == 0)
        return false;
    heads = geo.heads;
    sectorsPerTrack = geo.sectors;
    return true;
}

bool deviceNumber(int fd, uint32_t& major, uint32_t& minor)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    // st_rdev is the device the node stands for, not the device that holds the node.
    major = ::major(st.st_rdev);
    minor = ::minor(st.st_rdev);
    return true;
}

std::vector<std::string> listWholeDisks(const std::string& sysfsRoot)
{
    std::vector<std::string> names;
    std::error_code ec;
    // Increments take an error code, so an unreadable directory stops the loop and yields whatever
    // was collected.
    for (fs::directory_iterator it(sysfsRoot + "/block", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // These are name prefixes, so any name that begins with "md", for example, is left out.
        if (startsWith(name, "ram") || startsWith(name, "zram") || startsWith(name, "dm-") ||
            startsWith(name, "md"))
            continue;
        // A loop device counts only while its backing_file exists, that is while a file is bound
        // to it.
        if (startsWith(name, "loop") && !exists(sysfsRoot + "/block/" + name + "/loop/backing_file"))
            continue;
        names.push_back(name);
    }
    // This is plain string order: "nvme0n1" sorts before "sda", and "sdaa" before "sdb".
    std::sort(names.begin(), names.end());
    return names;
}

uint32_t busTypeOf(const std::string& sysfsRoot, const std::string& name)
{
    std::error_code ec;
    const fs::path root = fs::canonical(sysfsRoot, ec);
    if (ec)
        return BusUnknown;
    // The sysfs block entry is a link; canonical resolves it into the devices tree, so rel reads
    // like "devices/pci.../usb2/.../block/sdb".
    const fs::path dev = fs::canonical(fs::path(sysfsRoot) / "block" / name, ec);
    if (ec)
        return BusUnknown;
    const std::string rel = dev.lexically_relative(root).generic_string();
    const std::vector<std::string> parts = splitPath(rel);
    // The checks below return at the first match, so their order decides any path that would fit
    // several of them.
    auto any = [&](auto pred) { return std::any_of(parts.begin(), parts.end(), pred); };

    // A USB card reader or bridge shows SCSI or ATA parts further down: USB decides.
    if (any([](const std::string& p) { return isNumbered(p, "usb"); }))
        return BusUsb;
    // Any device/type other than "MMC", including a missing one, counts as SD.
    if (startsWith(name, "mmcblk") || any([](const std::string& p) { return startsWith(p, "mmc_host"); }))
        return readSysfsAttribute(sysfsRoot + "/block/" + name + "/device/type") == "MMC" ? BusMmc : BusSd;
    if (startsWith(name, "nvme") || any([](const std::string& p) { return isNumbered(p, "nvme"); }))
        return BusNvme;
    if (any([](const std::string& p) { return startsWith(p, "virtio"); }))
        return BusVirtual;
    // Loop devices are tested before the devices/virtual/ test below, which would also match them.
    if (startsWith(name, "loop"))
        return BusFileBackedVirtual;
    if (startsWith(rel, "devices/virtual/"))
        return BusVirtual;
    if (any([](const std::string& p) { return startsWith(p, "end_device-") || startsWith(p, "sas_"); }))
        return BusSas;
    for (const std::string& p : parts) {
        std::string port;
        // The digits of "ata3" name the link file "link3" under class/ata_link.
        if (isNumbered(p, "ata", &port)) {
            // libata drives both; a SATA link reports its speed ("6.0 Gbps").
            const std::string spd = readSysfsAttribute(sysfsRoot + "/class/ata_link/link" + port + "/sata_spd");
            // An empty speed, or one that does not begin with a digit, means ATA.
            return !spd.empty() && spd[0] >= '0' && spd[0] <= '9' ? BusSata : BusAta;
        }
    }
    if (any([](const std::string& p) { return isNumbered(p, "host"); }))
        return BusScsi;
    return BusUnknown;
}

bool readDiskInfo(const std::string& sysfsRoot, const std::string& name, SysfsDiskInfo& info)
{
    info = SysfsDiskInfo{};
    // Names with '/' or made only of dots are refused so that base cannot leave the block
    // directory.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    const std::string base = sysfsRoot + "/block/" + name;
    if (!exists(base))
        return false;
    // Tries each file in order and returns the first non-empty value, so "device/name" is read
    // only when "device/model" is empty.
    auto first = [&](std::initializer_list<const char*> files) {
        for (const char* f : files) {
            std::string v = readSysfsAttribute(base + "/" + f);
            if (!v.empty())
                return v;
        }
        return std::string();
    };
    info.busType = busTypeOf(sysfsRoot, name);
    info.vendor = first({"device/vendor"});
    info.model = first({"device/model", "device/name"});
    info.revision = first({"device/rev", "device/firmware_rev"});
    info.serial = first({"device/serial", "device/wwid", "wwid"});
    return true;
}

bool isRemovableDisk(const std::string& sysfsRoot, const std::string& name)
{
    return readSysfsAttribute(sysfsRoot + "/block/" + name + "/removable") == "1";
}

bool isRemovableDevice(const std::string& sysfsRoot, uint32_t major, uint32_t minor)
{
    // The M:m entry links to the device's own sysfs folder; for a partition, "../" is the folder
    // of its disk.
    const std::string base = sysfsRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    std::string v = readSysfsAttribute(base + "/removable");
    if (v.empty()) // a partition: the flag is on its disk
        v = readSysfsAttribute(base + "/../removable");
    return v == "1";
}

std::string blockNameOf(const std::string& sysfsRoot, uint32_t major, uint32_t minor)
{
    std::error_code ec;
    // The M:m link resolves to a folder whose last part is the kernel name, which is returned.
    const fs::path p = fs::canonical(
        fs::path(sysfsRoot) / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)), ec);
    if (ec)
        return {};
    return p.filename().string();
}

std::vector<MountInfoEntry> readMountInfo(const std::string& path)
{
    std::vector<MountInfoEntry> entries;
    std::ifstream in(path);
    std::string line;
    // Fields: id parent major:minor root mountpoint options [optional...] - fstype source superopts.
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, devNo, root, point;
        // Lines with fewer than five fields are skipped.
        if (!(ls >> id >> parent >> devNo >> root >> point))
            continue;
        MountInfoEntry e;
        unsigned major = 0, minor = 0;
        // A device field that is not two numbers around ':' drops the line.
        if (std::sscanf(devNo.c_str(), "%u:%u", &major, &minor) != 2)
            continue;
        e.major = major;
        e.minor = minor;
        e.root = unescapeMountField(root);
        e.mountPoint = unescapeMountField(point);
        std::string field;
        // Skips the mount options and optional fields up to the "-" separator; without a
        // separator, fsType and source stay empty.
        while (ls >> field && field != "-") {
        }
        std::string source;
        ls >> e.fsType >> source;
        e.source = unescapeMountField(source);
        entries.push_back(std::move(e));
    }
    return entries;
}

std::string resolveVolumePath(const std::string& name, const SystemPaths& paths)
{
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0)
        return {};
    // A device node is returned as given, not canonicalised.
    if (S_ISBLK(st.st_mode))
        return name;
    if (!S_ISDIR(st.st_mode))
        return {};
    std::error_code ec;
    // mountinfo holds absolute, resolved mount points, so the name is canonicalised before
    // comparing.
    const std::string mountPoint = fs::canonical(name, ec).string();
    if (ec)
        return {};
    std::string found;
    // The last entry for a mount point is the one on top.
    for (const MountInfoEntry& e : readMountInfo(paths.mountInfo)) {
        if (e.mountPoint != mountPoint)
            continue;
        const std::string byNumber =
            paths.devRoot + "/block/" + std::to_string(e.major) + ":" + std::to_string(e.minor);
        // The device-number node under devRoot is preferred; an absolute source is the fallback.
        if (exists(byNumber))
            found = byNumber;
        else if (startsWith(e.source, "/"))
            found = e.source;
        else
            found.clear();
    }
    return found;
}

} // namespace brv
