#pragma once
// Turns the files found by content into the "Raw Files" folder of the catalogue.
#include <cstdint>

#include "catalogue/dir_build_callback.h"
#include "catalogue/file_node.h"
#include "raw/raw_file_set.h"
#include "raw/raw_type_table.h"

namespace brv {

// Whether a sector lies in a cluster a found file system still uses.
class IIsClusterUsed {
  public:
    virtual ~IIsClusterUsed() = default;
    virtual bool IsClusterUsed(uint64_t sector) = 0;
};

class RawTreeBuilder {
  public:
    // Files of one type go into sub-folders of this many.
    static constexpr uint32_t kFolderSize = 300;

    // Root "Raw Files" (owned by the caller), or null when RAW recovery is off.
    CFileSystemNode* BuildRawTree(RawFileSet* files, IIsClusterUsed* usedClusters,
                                  IDIRBuildCallback* progress, bool onWorkerThread);

  private:
    CFileSystemNode* build(RawFileSet* files, IIsClusterUsed* usedClusters, IDIRBuildCallback* progress);
    void addRawFile(const RawFileRecord& record);
    CFileNode* makeTypeFolder(int32_t type);
    void finish();

    CFileSystemNode* m_root = nullptr;
    uint32_t m_counters[kRawTypeSlots] = {};
    CFileNode* m_folders[kRawTypeSlots] = {};
};

// Convenience wrapper over RawTreeBuilder::BuildRawTree.
CFileSystemNode* BuildRawTree(RawFileSet* files, IIsClusterUsed* usedClusters, IDIRBuildCallback* progress,
                              bool onWorkerThread);

} // namespace brv
