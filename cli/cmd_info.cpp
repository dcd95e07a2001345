#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "storage/disk_dev.h"

namespace brv::cli {


// Prints what the engine sees of a disk or image: its size and, for a block device, the
// hardware description.
int cmdInfo(const std::string& path)
{
    CDiskDev disk(path);
    if (reportOpenFailure(disk, path))
        return kExitFailure;
    const uint64_t sectors = disk.GetSectorCount();
    std::printf("path: %s\n", path.c_str());
    std::printf("kind: %s\n", disk.IsBlockDevice() ? "block device" : "image file");
    std::printf("device type: %d (disk)\n", disk.GetDeviceType());
    std::printf("sectors: %" PRIu64 "\n", sectors);
    // An image file need not end on a sector boundary: its last sector is partly there.
    uint64_t bytes = sectors * kSectorSize;
    struct stat st {};
    if (!disk.IsBlockDevice() && ::fstat(disk.NativeHandle(), &st) == 0 && st.st_size >= 0)
        bytes = static_cast<uint64_t>(st.st_size);
    std::printf("size: %" PRIu64 " byte%s (%s)\n", bytes, bytes == 1 ? "" : "s", humanSize(bytes).c_str());
    if (disk.IsBlockDevice()) {
        DiskGeometry geometry;
        if (disk.GetGeometry(geometry))
            std::printf("media: %s\n", geometry.mediaType == MediaRemovable ? "removable" : "fixed");
        DiskDescription d;
        if (disk.GetDescription(d)) {
            std::printf("vendor: %s\n", d.vendor);
            std::printf("product: %s\n", d.product);
            std::printf("revision: %s\n", d.revision);
            std::printf("serial: %s\n", d.serial);
            std::printf("bus: %u%s%s\n", d.busType, d.busName[0] ? " " : "", d.busName);
        } else {
            std::printf("description: unavailable\n");
        }
    }
    return kExitOk;
}

} // namespace brv::cli
