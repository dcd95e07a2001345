#pragma once
// An exFAT volume as a catalogue: every file and folder its folders hold, live or deleted
// (deleted ones carry the deleted state).
#include <cstdint>
#include <memory>

#include "catalogue/data_run_list.h"
#include "catalogue/file_node.h"
#include "common/progress.h"
#include "fs/fat/exfat.h"

namespace brv {

// The device is the volume itself. Progress counts the folders read against a total that
// grows as subfolders are found (it starts at 1 plus the root's subfolders). Fails when the
// volume does not mount; a cancel, checked before every node, discards the tree.
Outcome<TreePtr> BuildExfatTree(IStorageDev* device, Progress& progress);

// Reads every folder below `from` (read already) depth-first; every file and folder met
// stays, live or deleted. Progress advances per folder. False when cancelled.
bool ReadExfatFolders(ExfatVolume& volume, ExfatNode* from, Progress& progress);

// Copies the nodes below `from` under `to` as catalogue nodes with their runs.
void CopyExfatNodes(ExfatVolume& volume, const ExfatNode* from, CFileNode* to);

// Where a file's clusters are: one cluster at a time from firstCluster, c + 1 for
// contiguous data, else the FAT. A deleted file whose chain was cleared goes on through the
// clusters the allocation bitmap marks free. Runs are in cluster - 2 units, adjacent ones
// merged.
std::unique_ptr<CFATDataRunList> BuildExfatRuns(ExfatVolume& volume, uint32_t firstCluster, uint64_t size,
                                                bool contiguous, bool deleted);

} // namespace brv
