#include <cstdio>
#include <string>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "cli/disk_set.h"

namespace brv::cli {

// Lists the volumes the engine finds on one or more disks or images: each disk's partitions with
// their probed file systems, the dynamic volumes assembled from all of them, and on request the
// lost partitions of each disk. The numbers are those --partition takes.
int cmdPartitions(const PartitionsOptions& options)
{
    DiskSet disks;
    if (!disks.open(options.images, options.map))
        return kExitFailure;
    printVolumes(stdout, disks, disks.volumes(options.lost), options.json);
    return kExitOk;
}

} // namespace brv::cli
