/*
 * Copies a device into an image file one 1000-sector block at a time, writing each block at its
 * own offset so that blocks skipped on a resume leave the earlier run's bytes in place. Failures
 * go into result.status, the first one winning, and the closing steps still run after a failure or
 * cancel.
 */
#include "output/image_rescue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "output/file_io.h"

namespace brv {

namespace {

// Large enough to keep a healthy device streaming, small enough that Ctrl-C is felt at once.
constexpr uint64_t kImageBlockSectors = 1000;

// Like writeFull but positioned with pwrite, so the file offset never matters and blocks may be
// written with gaps between them.
bool writeAt(int fd, const uint8_t* data, size_t length, uint64_t offset)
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

std::string failure(const std::string& what, const std::string& path, int error)
{
    return what + " '" + path + "': " + std::strerror(error);
}

} // namespace

ImageRescueResult RescueToImage(CMappedDevice& device, const BadSectorMap& map, const std::string& outPath,
                                Progress& progress)
{
    ImageRescueResult result;
    const uint64_t sectors = device.GetSectorCount();
    result.sectors = sectors;
    const uint64_t failedBefore = device.FailedReads();

    // No O_TRUNC: an existing image keeps what an earlier run wrote.
    FileHandle out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!out) {
        result.status = Status::Failed(failure("cannot write", outPath, errno));
        progress.Finish(result.status);
        return result;
    }
    result.opened = true;
    progress.Stage(0, u"Copying the device into an image", sectors);
    std::vector<uint8_t> buffer(kImageBlockSectors * kSectorSize);
    bool cancelled = false;
    for (uint64_t first = 0; first < sectors; first += kImageBlockSectors) {
        if (progress.Cancelled()) {
            cancelled = true;
            break;
        }
        // The last block may be shorter: 2500 sectors give blocks at 0, 1000 and 2000, the last of
        // 500.
        const uint64_t count = std::min(kImageBlockSectors, sectors - first);
        // Resuming: a block the map holds as read was written by an earlier run.
        const auto runs = map.Runs(first, count);
        // Skipped only when the map holds the whole block as one finished run; a partly read block
        // is read and written again.
        if (runs.size() == 1 && runs[0].state == SectorState::Finished) {
            progress.SetPosition(first + count);
            continue;
        }
        (void)device.ReadCarefully(buffer.data(), first, count);
        if (!writeAt(out.get(), buffer.data(), static_cast<size_t>(count * kSectorSize),
                     first * kSectorSize)) {
            result.status = Status::Failed(failure("cannot write", outPath, errno));
            break;
        }
        result.writtenSectors += count;
        progress.SetPosition(first + count);
    }
    // Also runs after a cancel, so an image cut short still gets the device's size unless a write
    // failed.
    if (result.status.ok() && ::ftruncate(out.get(), static_cast<off_t>(sectors * kSectorSize)) != 0)
        result.status = Status::Failed(failure("cannot set the size of", outPath, errno));
    if (::fsync(out.get()) != 0 && result.status.ok())
        result.status = Status::Failed(failure("cannot write", outPath, errno));
    if (!out.close() && result.status.ok())
        result.status = Status::Failed(failure("cannot write", outPath, errno));
    // Cancelled is reported only when nothing failed.
    if (result.status.ok() && cancelled)
        result.status = Status::Cancelled();
    result.unreadable = map.UnreadableSectors();
    // Counts only this run's refused reads, against the total taken at the start.
    result.failedReads = device.FailedReads() - failedBefore;
    progress.Finish(result.status);
    return result;
}

} // namespace brv
