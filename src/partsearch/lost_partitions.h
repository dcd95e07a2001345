#pragma once
// The quick search of one disk end to end: FAT and NTFS boot sectors at cylinder and 1 MiB
// boundaries, less the volumes the partition table still lists.
#include <string>

#include "partsearch/partition_search.h"

namespace brv {

// Runs the search with the disk's geometry (tracks 0: the standard generators only) and drops
// every find that starts where a partition of the disk's table starts. Cancelled: the finds so
// far, filtered the same way. As with RunSearch, Progress::Finish is left to the caller.
Outcome<FoundPartitionList> SearchLostPartitions(IStorageDev& disk, const DiskGeometry& geometry,
                                                 Progress& progress,
                                                 const PartitionSearchEngine::FoundCallback& onFound = {});

// "FAT12", "FAT16", "FAT32", "NTFS", "RAW", "exFAT"; "Unknown" for any other code.
const char* LostFileSystemName(uint32_t fileSystemType);

// "Lost(NTFS)", or "Lost(FAT32-HOLIDAY)" for a volume with a label.
std::string LostPartitionName(const FoundPartition& partition);

} // namespace brv
