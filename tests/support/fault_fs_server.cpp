// A FUSE file server for tests: serves one image read-only as <mountpoint>/disk.img, fails
// reads that touch chosen sector ranges with EIO, and can slow reads down, as a failing card
// in a reader does.
//
//   brevindel_fault_fs IMAGE MOUNTPOINT [--bad FIRST[-LAST]]... [--delay-ms N]
//                      [--bad-delay-ms N] [fuse options such as -f]
//
// Every read goes to this server (direct I/O, no page cache), so a failure is exactly as
// wide as the sectors asked for: a one-sector read next to a bad sector succeeds.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
};

Config g_config;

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
    if (touchesBadRange(at, length)) {
        sleepMs(g_config.badDelayMs);
        return -EIO;
    }
    const ssize_t n = ::pread(g_config.fd, buf, length, offset);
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
    std::fprintf(stderr, "usage: brevindel_fault_fs IMAGE MOUNTPOINT [--bad FIRST[-LAST]]... [--delay-ms N] "
                         "[--bad-delay-ms N] [fuse options]\n");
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
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--bad" && hasValue) {
            BadRange r{};
            if (!parseRange(argv[++i], r))
                return usage();
            g_config.bad.push_back(r);
        } else if (arg == "--delay-ms" && hasValue) {
            if (!parseMs(argv[++i], g_config.delayMs))
                return usage();
        } else if (arg == "--bad-delay-ms" && hasValue) {
            if (!parseMs(argv[++i], g_config.badDelayMs))
                return usage();
        } else if (arg.rfind("--", 0) == 0) {
            return usage();
        } else {
            fuseArgs.push_back(argv[i]);
        }
    }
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
    return rc;
}
