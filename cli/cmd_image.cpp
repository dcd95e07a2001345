// `image`: a rescue of a device into an image file, read through the bad-sector map as every
// command reads: good areas first, bad areas narrowed from their edges. The map (--map) makes
// the rescue resumable: a run stopped by Ctrl-C goes on where it left, reading only what the
// map does not hold as read or bad.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "cli/device_map.h"
#include "cli/scan_progress.h"
#include "cli/source_guard.h"
#include "output/image_rescue.h"
#include "storage/disk_dev.h"

namespace brv::cli {

namespace {

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The rescue's position, in sectors, as the byte progress bar.
class ImageProgressSink : public IProgressSink {
  public:
    void OnPosition(uint64_t position, uint64_t total) override
    {
        m_bar.update(position * kSectorSize, total * kSectorSize);
    }
    void OnFinish(const Status&) override { m_bar.finish(); }

  private:
    ProgressBar m_bar{"imaging", true};
};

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
    DeviceMap map;
    if (!map.open(disk, options.map))
        return kExitFailure;

    cancelOnInterrupt();
    // A card pulled out stops the rescue as Ctrl-C does: the map keeps what is still to read.
    map.mapped()->SetGoneToken(&interruptToken);
    ImageProgressSink sink;
    Progress progress(&sink, &interruptToken);
    const ImageRescueResult result = RescueToImage(*map.mapped(), map.sectorMap(), options.out, progress);
    if (result.status.failed())
        std::fprintf(stderr, "brevindel-cli: %s\n", escapedText(result.status.reason).c_str());
    if (!result.opened)
        return kExitFailure;
    const bool saved = map.save();
    std::printf("sectors: %" PRIu64 "\nunreadable sectors: %" PRIu64 "\nfailed reads: %" PRIu64 "\n",
                result.sectors, result.unreadable, result.failedReads);
    if (result.status.failed() || !saved)
        return kExitFailure;
    if (map.mapped()->DeviceGone()) {
        std::fprintf(stderr, "brevindel-cli: the device disappeared; plug it in again and run the command "
                             "once more to go on from the map\n");
        return kExitFailure;
    }
    if (result.status.cancelled()) {
        std::fprintf(stderr, "brevindel-cli: interrupted; the map says what is still to be read\n");
        return interruptedExitCode();
    }
    return result.unreadable > 0 ? kExitFailure : kExitOk;
}

} // namespace brv::cli
