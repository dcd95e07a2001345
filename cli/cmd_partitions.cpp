#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "common/text.h"
#include "storage/disk_dev.h"
#include "fs/volume_opener.h"

namespace brv::cli {

// Lists the partitions the engine finds on a disk or image, each with its probed file system.
int cmdPartitions(int argc, char** argv)
{
    std::string path;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (path.empty() && argv[i][0] != '\0' && argv[i][0] != '-') {
            path = argv[i];
        } else {
            path.clear();
            break;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: brevindel-cli partitions <device|image> [--json]\n");
        return kExitUsage;
    }
    CDiskDev disk(path);
    if (reportOpenFailure(disk, path))
        return kExitFailure;
    const uint64_t sectors = disk.GetSectorCount();
    PartitionList records;
    AnalyzePartitionTable(&disk, records);

    if (json) {
        std::printf("{\"device\": %s, \"sectors\": %" PRIu64 ", \"partitions\": [", jsonString(path).c_str(),
                    sectors);
        for (size_t i = 0; i < records.size(); ++i) {
            const PartitionRecord& r = *records[i];
            std::printf("%s\n  {\"index\": %zu, \"start\": %" PRIu64 ", \"sectors\": %" PRIu64
                        ", \"bytes\": %" PRIu64
                        ", \"fileSystem\": \"%s\", \"fileSystemType\": %u, \"label\": %s}",
                        i ? "," : "", i + 1, r.startSector, r.sectorCount, r.sectorCount * kSectorSize,
                        fileSystemName(r.fileSystemType), r.fileSystemType,
                        jsonString(toUtf8(r.volumeLabel)).c_str());
        }
        std::printf("%s]}\n", records.empty() ? "" : "\n");
        return kExitOk;
    }
    if (records.empty()) {
        std::printf("no partitions found\n");
        return kExitOk;
    }
    std::printf("%-3s %-12s %-12s %-10s %-6s %s\n", "#", "start", "sectors", "size", "fs", "label");
    for (size_t i = 0; i < records.size(); ++i) {
        const PartitionRecord& r = *records[i];
        std::printf("%-3zu %-12" PRIu64 " %-12" PRIu64 " %-10s %-6s %s\n", i + 1, r.startSector,
                    r.sectorCount, humanSize(r.sectorCount * kSectorSize).c_str(),
                    fileSystemName(r.fileSystemType), printableText(toUtf8(r.volumeLabel)).c_str());
    }
    return kExitOk;
}

} // namespace brv::cli
