#pragma once
// Turns the files found by content into the "Raw Files" folder of the catalogue.
#include <cstdint>
#include <vector>

#include "catalogue/file_node.h"
#include "common/progress.h"
#include "raw/raw_file_set.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"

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

    // Root "Raw Files", on the calling thread; fails when RAW recovery is off. A cancel keeps
    // the files listed so far: the partial root comes back with Status::Cancelled. Does not
    // end the progress (Finish), so that a tree build can use it as one of its stages.
    Outcome<TreePtr> BuildRawTree(const RawFileSet* files, IIsClusterUsed* usedClusters,
                                  const SearchSettings& settings, Progress& progress);

  private:
    void addRawFile(const RawFileRecord& record);
    CFileNode* makeTypeFolder(int32_t type);
    void finish();

    CFileSystemNode* m_root = nullptr;
    // Indexed by type code, 0 .. RawFileTypeTable::CodeLimit() - 1.
    std::vector<uint32_t> m_counters;
    std::vector<CFileNode*> m_folders;
};

// RawTreeBuilder::BuildRawTree as a whole engine call: ends the progress with its status.
Outcome<TreePtr> BuildRawTree(const RawFileSet* files, IIsClusterUsed* usedClusters,
                              const SearchSettings& settings, Progress& progress);

} // namespace brv
