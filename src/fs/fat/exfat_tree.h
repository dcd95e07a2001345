#pragma once
// The deleted files of an exFAT volume as a catalogue: every deleted file, and the
// folders (live or deleted) on the paths that lead to them.
#include <cstdint>
#include <memory>

#include "catalogue/data_run_list.h"
#include "catalogue/dir_build_callback.h"
#include "catalogue/file_node.h"
#include "fs/fat/exfat.h"

namespace brv {

// The device is the volume itself. The callback (CRecoverProgressImpl, or null) is asked
// GetTotal/SetTotal/Advance as folders are read and IsCancelled before every node.
// Null on a mount failure or a cancel; otherwise the caller owns the tree (DeleteTree).
CFileSystemNode* BuildExfatTree(IStorageDev* device, IDIRBuildCallback* callback);

// Where a file's clusters are: one cluster at a time from firstCluster, c + 1 for
// contiguous data, else the FAT. Runs are in cluster - 2 units, adjacent ones merged.
std::unique_ptr<CFATDataRunList> BuildExfatRuns(ExfatVolume& volume, uint32_t firstCluster, uint64_t size,
                                                bool contiguous);

} // namespace brv
