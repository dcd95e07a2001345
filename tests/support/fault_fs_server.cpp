// A FUSE file server for tests: serves one image read-only as <mountpoint>/disk.img, fails
// reads that touch chosen sector ranges with EIO, and can slow reads down, as a failing card
// in a reader does.
//
//   brevindel_fault_fs IMAGE MOUNTPOINT [--bad FIRST[-LAST]]... [--delay-ms N]
//                      [--bad-delay-ms N] [--stats FILE] [--gone-after N [--gone-errno E]]
//                      [fuse options such as -f]
//
// With --gone-after, every read after the first N fails with errno E (EIO by default; ENODEV
// or ENXIO as an unplugged reader or a detached loop device answer): the card is pulled out.
//
// With --stats, the reads served, the reads failed and the bytes read are written to FILE when
// the file system is unmounted, for benchmarks that compare how hard programs work a card.
//
// Every read goes to this server (direct I/O, no page cache), so a failure is exactly as
// wide as the sectors asked for: a one-sector read next to a bad sector succeeds.
//
// With --dest it serves a folder instead, writable, as a destination that starts failing: once
// N bytes have been written through it, every write, create and mkdir fails with the error
// given (EIO by default: a stick pulled out mid-save), as do removals when asked.
//
//   brevindel_fault_fs --dest FOLDER MOUNTPOINT --fail-after N [--errno N] [--unlink-fails]
//                      [fuse options]
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kSectorSize = 512;
constexpr const char* kFileName = "/disk.img";

struct BadRange {
    uint64_t first, last; // sectors, inclusive
};

struct Config {
    int fd = -1;
    uint64_t size = 0;
    std::vector<BadRange> bad;
    unsigned delayMs = 0;
    unsigned badDelayMs = 0;
    std::string statsPath;
    uint64_t goneAfter = UINT64_MAX; // reads served before every read fails
    int goneError = EIO;
    // Single-threaded (-s), so plain counters do.
    uint64_t reads = 0, failedReads = 0, bytesRead = 0;
};

Config g_config;

// The destination mode: a folder passed through, failing once enough bytes went in.
struct DestConfig {
    int dirFd = -1;
    uint64_t failAfter = UINT64_MAX;
    int error = EIO;
    bool unlinkFails = false;
    uint64_t written = 0;
};

DestConfig g_dest;

// The path below the served folder, as openat() takes it relative to dirFd.
std::string rel(const char* path)
{
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

bool failing()
{
    return g_dest.written >= g_dest.failAfter;
}

int destGetattr(const char* path, struct stat* st, fuse_file_info*)
{
    return ::fstatat(g_dest.dirFd, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int destReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    const int fd = ::openat(g_dest.dirFd, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return -errno;
    }
    while (const dirent* e = ::readdir(dir))
        fill(buf, e->d_name, nullptr, 0, fuse_fill_dir_flags{});
    ::closedir(dir);
    return 0;
}

int destMkdir(const char* path, mode_t mode)
{
    if (failing())
        return -g_dest.error;
    return ::mkdirat(g_dest.dirFd, rel(path).c_str(), mode) == 0 ? 0 : -errno;
}

int destCreate(const char* path, mode_t mode, fuse_file_info* fi)
{
    if (failing())
        return -g_dest.error;
    const int fd = ::openat(g_dest.dirFd, rel(path).c_str(), fi->flags | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

int destOpen(const char* path, fuse_file_info* fi)
{
    if (failing() && (fi->flags & O_ACCMODE) != O_RDONLY)
        return -g_dest.error;
    const int fd = ::openat(g_dest.dirFd, rel(path).c_str(), fi->flags | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

int destRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int destWrite(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    if (failing())
        return -g_dest.error;
    // Part of a write may go in before the device gives up, as on a real stick.
    size = static_cast<size_t>(std::min<uint64_t>(size, g_dest.failAfter - g_dest.written));
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    if (n < 0)
        return -errno;
    g_dest.written += static_cast<uint64_t>(n);
    return static_cast<int>(n);
}

int destRelease(const char*, fuse_file_info* fi)
{
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int destUnlink(const char* path)
{
    if (failing() && g_dest.unlinkFails)
        return -g_dest.error;
    return ::unlinkat(g_dest.dirFd, rel(path).c_str(), 0) == 0 ? 0 : -errno;
}

int destRmdir(const char* path)
{
    return ::unlinkat(g_dest.dirFd, rel(path).c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

int destTruncate(const char* path, off_t size, fuse_file_info* fi)
{
    if (failing())
        return -g_dest.error;
    if (fi)
        return ::ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : -errno;
    const int fd = ::openat(g_dest.dirFd, rel(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const int rc = ::ftruncate(fd, size) == 0 ? 0 : -errno;
    ::close(fd);
    return rc;
}

int destUtimens(const char* path, const timespec tv[2], fuse_file_info*)
{
    return ::utimensat(g_dest.dirFd, rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int destChmod(const char* path, mode_t mode, fuse_file_info*)
{
    return ::fchmodat(g_dest.dirFd, rel(path).c_str(), mode, 0) == 0 ? 0 : -errno;
}

int destChown(const char* path, uid_t uid, gid_t gid, fuse_file_info*)
{
    return ::fchownat(g_dest.dirFd, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int destRename(const char* from, const char* to, unsigned int flags)
{
    if (failing())
        return -g_dest.error;
    return ::renameat2(g_dest.dirFd, rel(from).c_str(), g_dest.dirFd, rel(to).c_str(), flags) == 0 ? 0
                                                                                                   : -errno;
}

int destLink(const char* from, const char* to)
{
    if (failing())
        return -g_dest.error;
    return ::linkat(g_dest.dirFd, rel(from).c_str(), g_dest.dirFd, rel(to).c_str(), 0) == 0 ? 0 : -errno;
}

int destFsync(const char*, int, fuse_file_info* fi)
{
    if (failing())
        return -g_dest.error;
    return ::fsync(static_cast<int>(fi->fh)) == 0 ? 0 : -errno;
}

int destStatfs(const char*, struct statvfs* st)
{
    return ::fstatvfs(g_dest.dirFd, st) == 0 ? 0 : -errno;
}

int runDestination(const char* folder, std::vector<char*>& fuseArgs)
{
    g_dest.dirFd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_dest.dirFd < 0) {
        std::fprintf(stderr, "brevindel_fault_fs: cannot open '%s': %s\n", folder, std::strerror(errno));
        return 1;
    }
    fuse_operations ops{};
    ops.getattr = destGetattr;
    ops.readdir = destReaddir;
    ops.mkdir = destMkdir;
    ops.create = destCreate;
    ops.open = destOpen;
    ops.read = destRead;
    ops.write = destWrite;
    ops.release = destRelease;
    ops.unlink = destUnlink;
    ops.rmdir = destRmdir;
    ops.truncate = destTruncate;
    ops.utimens = destUtimens;
    ops.chmod = destChmod;
    ops.chown = destChown;
    ops.rename = destRename;
    ops.link = destLink;
    ops.fsync = destFsync;
    ops.statfs = destStatfs;
    const int rc = fuse_main(static_cast<int>(fuseArgs.size()), fuseArgs.data(), &ops, nullptr);
    ::close(g_dest.dirFd);
    return rc;
}

bool touchesBadRange(uint64_t offset, uint64_t length)
{
    if (length == 0)
        return false;
    const uint64_t first = offset / kSectorSize;
    const uint64_t last = (offset + length - 1) / kSectorSize;
    for (const BadRange& r : g_config.bad)
        if (first <= r.last && r.first <= last)
            return true;
    return false;
}

void sleepMs(unsigned ms)
{
    if (ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int getattrOp(const char* path, struct stat* st, fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, kFileName) == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(g_config.size);
        return 0;
    }
    return -ENOENT;
}

int readdirOp(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, kFileName + 1, nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int openOp(const char* path, fuse_file_info* fi)
{
    if (std::strcmp(path, kFileName) != 0)
        return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    fi->direct_io = 1;
    return 0;
}

int readOp(const char*, char* buf, size_t size, off_t offset, fuse_file_info*)
{
    sleepMs(g_config.delayMs);
    if (offset < 0)
        return -EINVAL;
    const auto at = static_cast<uint64_t>(offset);
    if (at >= g_config.size)
        return 0;
    const uint64_t length = std::min<uint64_t>(size, g_config.size - at);
    ++g_config.reads;
    if (g_config.reads > g_config.goneAfter) {
        ++g_config.failedReads;
        return -g_config.goneError;
    }
    if (touchesBadRange(at, length)) {
        ++g_config.failedReads;
        sleepMs(g_config.badDelayMs);
        return -EIO;
    }
    const ssize_t n = ::pread(g_config.fd, buf, length, offset);
    if (n > 0)
        g_config.bytesRead += static_cast<uint64_t>(n);
    return n < 0 ? -errno : static_cast<int>(n);
}

bool parseRange(const char* text, BadRange& range)
{
    char* end = nullptr;
    errno = 0;
    range.first = std::strtoull(text, &end, 10);
    if (errno || end == text)
        return false;
    range.last = range.first;
    if (*end == '-') {
        const char* from = end + 1;
        range.last = std::strtoull(from, &end, 10);
        if (errno || end == from || range.last < range.first)
            return false;
    }
    return *end == '\0';
}

bool parseMs(const char* text, unsigned& ms)
{
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v > 60000)
        return false;
    ms = static_cast<unsigned>(v);
    return true;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: brevindel_fault_fs IMAGE MOUNTPOINT [--bad FIRST[-LAST]]... [--delay-ms N] "
                 "[--bad-delay-ms N] [--stats FILE] [--gone-after N [--gone-errno E]] [fuse options]\n"
                 "   or: brevindel_fault_fs --dest FOLDER MOUNTPOINT --fail-after N [--errno N] "
                 "[--unlink-fails] [fuse options]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    // A test that dies must not leave its card mounted: FUSE unmounts on SIGTERM.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Our own options are taken out; the rest (the mount point, -f, -o ...) go to FUSE.
    std::vector<char*> fuseArgs{argv[0]};
    const bool dest = std::strcmp(argv[1], "--dest") == 0;
    if (dest && argc < 4)
        return usage();
    for (int i = dest ? 3 : 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (dest && arg == "--fail-after" && hasValue) {
            char* end = nullptr;
            g_dest.failAfter = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0')
                return usage();
        } else if (dest && arg == "--errno" && hasValue) {
            g_dest.error = std::atoi(argv[++i]);
            if (g_dest.error <= 0)
                return usage();
        } else if (dest && arg == "--unlink-fails") {
            g_dest.unlinkFails = true;
        } else if (arg == "--bad" && hasValue) {
            BadRange r{};
            if (!parseRange(argv[++i], r))
                return usage();
            g_config.bad.push_back(r);
        } else if (arg == "--delay-ms" && hasValue) {
            if (!parseMs(argv[++i], g_config.delayMs))
                return usage();
        } else if (arg == "--gone-after" && hasValue) {
            char* end = nullptr;
            g_config.goneAfter = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0')
                return usage();
        } else if (arg == "--gone-errno" && hasValue) {
            g_config.goneError = std::atoi(argv[++i]);
            if (g_config.goneError <= 0)
                return usage();
        } else if (arg == "--stats" && hasValue) {
            g_config.statsPath = argv[++i];
        } else if (arg == "--bad-delay-ms" && hasValue) {
            if (!parseMs(argv[++i], g_config.badDelayMs))
                return usage();
        } else if (arg.rfind("--", 0) == 0) {
            return usage();
        } else {
            fuseArgs.push_back(argv[i]);
        }
    }
    if (dest)
        return runDestination(argv[2], fuseArgs);
    g_config.fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (g_config.fd < 0 || ::fstat(g_config.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "brevindel_fault_fs: cannot open '%s': %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    g_config.size = static_cast<uint64_t>(st.st_size);

    fuse_operations ops{};
    ops.getattr = getattrOp;
    ops.readdir = readdirOp;
    ops.open = openOp;
    ops.read = readOp;
    const int rc = fuse_main(static_cast<int>(fuseArgs.size()), fuseArgs.data(), &ops, nullptr);
    ::close(g_config.fd);
    if (!g_config.statsPath.empty()) {
        if (FILE* f = std::fopen(g_config.statsPath.c_str(), "w")) {
            std::fprintf(f, "reads %llu\nfailed reads %llu\nbytes read %llu\n",
                         static_cast<unsigned long long>(g_config.reads),
                         static_cast<unsigned long long>(g_config.failedReads),
                         static_cast<unsigned long long>(g_config.bytesRead));
            std::fclose(f);
        }
    }
    return rc;
}
