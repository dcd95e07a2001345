#pragma once
// The NTFS tree of a device for tests that only want the tree: no progress, no cancel.
#include "catalogue/file_node.h"
#include "common/progress.h"
#include "fs/ntfs/ntfs_tree.h"

namespace brv::test {

// Null when the build fails; the caller frees the tree (DeleteTree).
inline CFileSystemNode* ntfsTree(IStorageDev* device, uint64_t startSector = 0)
{
    Progress progress;
    return BuildNtfsTree(device, startSector, progress).value.release();
}

} // namespace brv::test
