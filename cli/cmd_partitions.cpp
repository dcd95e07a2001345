#include <cstdio>
#include <string>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "cli/disk_set.h"

namespace brv::cli {

// Lists the volumes the engine finds on one or more disks or images: each disk's partitions with
// their probed file systems, the dynamic volumes assembled from all of them, and on request the
// lost partitions of each disk. The numbers are those --partition takes.
int cmdPartitions(int argc, char** argv)
{
    Args args(argc, argv, {}, {"json", "lost"});
    if (!args.ok() || args.positionals().empty()) {
        if (!args.ok())
            std::fprintf(stderr, "brevindel-cli: %s\n", args.error().c_str());
        std::fprintf(stderr, "usage: brevindel-cli partitions <device|image>... [--lost] [--json]\n");
        return kExitUsage;
    }
    DiskSet disks;
    if (!disks.open(args.positionals()))
        return kExitFailure;
    printVolumes(stdout, disks, disks.volumes(args.flag("lost")), args.flag("json"));
    return kExitOk;
}

} // namespace brv::cli
