// `image`: a rescue of a device into an image file, read through the bad-sector map as every
// command reads: good areas first, bad areas narrowed from their edges. The map (--map) makes
// the rescue resumable: a run stopped by Ctrl-C goes on where it left, reading only what the
// map does not hold as read or bad.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "cli/device_map.h"
#include "cli/scan_progress.h"
#include "cli/source_guard.h"
#include "storage/disk_dev.h"

namespace brv::cli {

namespace {

constexpr uint64_t kImageBlockSectors = 1000;

bool writeAll(int fd, const uint8_t* data, size_t length, uint64_t offset)
{
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

int cmdImage(const ImageOptions& options)
{
    const std::string& path = options.device;
    if (!destinationAllowed(folderOf(options.out), {path}, options.allowSource))
        return kExitFailure;
    // Writing the image over its own source would be the one write this program must never make.
    struct stat source {
    }, target{};
    if (::stat(path.c_str(), &source) == 0 && ::stat(options.out.c_str(), &target) == 0 &&
        (S_ISBLK(target.st_mode) || (source.st_dev == target.st_dev && source.st_ino == target.st_ino))) {
        std::fprintf(stderr, "brevindel-cli: '%s' is %s: the image must be a file elsewhere\n",
                     escapedText(options.out).c_str(),
                     S_ISBLK(target.st_mode) ? "a device" : "the device being read");
        return kExitFailure;
    }
    CDiskDev disk(path);
    if (reportOpenFailure(disk, path))
        return kExitFailure;
    const uint64_t sectors = disk.GetSectorCount();
    DeviceMap map;
    if (!map.open(disk, options.map))
        return kExitFailure;
    CMappedDevice& device = *map.mapped();

    // Never truncated: a rescue that goes on from its map keeps what the last run wrote.
    const int fd = ::open(options.out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "brevindel-cli: cannot write '%s': %s\n", escapedText(options.out).c_str(),
                     std::strerror(errno));
        return kExitFailure;
    }
    cancelOnInterrupt();
    // A card pulled out stops the rescue as Ctrl-C does: the map keeps what is still to read.
    device.SetGoneToken(&interruptToken);
    ProgressBar bar("imaging", true);
    std::vector<uint8_t> buffer(kImageBlockSectors * kSectorSize);
    bool failed = false;
    bool cancelled = false;
    for (uint64_t first = 0; first < sectors; first += kImageBlockSectors) {
        if (interruptToken.IsCancelled()) {
            cancelled = true;
            break;
        }
        const uint64_t count = std::min(kImageBlockSectors, sectors - first);
        // Resuming: a block the map holds as read was written by an earlier run.
        const auto runs = map.sectorMap().Runs(first, count);
        if (runs.size() == 1 && runs[0].state == SectorState::Finished)
            continue;
        (void)device.ReadCarefully(buffer.data(), first, count);
        if (!writeAll(fd, buffer.data(), static_cast<size_t>(count * kSectorSize), first * kSectorSize)) {
            std::fprintf(stderr, "brevindel-cli: cannot write '%s': %s\n", escapedText(options.out).c_str(),
                         std::strerror(errno));
            failed = true;
            break;
        }
        bar.update((first + count) * kSectorSize, sectors * kSectorSize);
    }
    bar.finish();
    if (!failed && ::ftruncate(fd, static_cast<off_t>(sectors * kSectorSize)) != 0)
        failed = true;
    if (::fsync(fd) != 0)
        failed = true;
    if (::close(fd) != 0)
        failed = true;
    const bool saved = map.save();
    const uint64_t bad = map.sectorMap().UnreadableSectors();
    std::printf("sectors: %" PRIu64 "\nunreadable sectors: %" PRIu64 "\nfailed reads: %" PRIu64 "\n", sectors,
                bad, device.FailedReads());
    if (failed || !saved)
        return kExitFailure;
    if (device.DeviceGone()) {
        std::fprintf(stderr, "brevindel-cli: the device disappeared; plug it in again and run the command "
                             "once more to go on from the map\n");
        return kExitFailure;
    }
    if (cancelled) {
        std::fprintf(stderr, "brevindel-cli: interrupted; the map says what is still to be read\n");
        return interruptedExitCode();
    }
    return bad > 0 ? kExitFailure : kExitOk;
}

} // namespace brv::cli
