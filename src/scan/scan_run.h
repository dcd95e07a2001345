#pragma once
// The whole road from a device to one result catalogue: the combined scan, the choice of
// the candidates that match the chosen disk or volume, their trees with the FAT32 second
// locations, and the files found by content when nothing matches.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "catalogue/file_node.h"
#include "common/progress.h"
#include "raw/raw_file_set.h"
#include "scan/contract/search_controller.h"
#include "scan/contract/search_settings.h"
#include "storage/partition_table.h"
#include "storage/storage_dev.h"

namespace brv {

class ScanSession;

// A candidate and a listed volume are the same when their sizes differ by at most this.
inline constexpr uint64_t kMatchSlackSectors = 128;

// The first candidate, in ranked order, of the volume's file system that starts at the
// volume's first sector and is as large as the volume within kMatchSlackSectors.
std::optional<size_t> MatchCandidateToVolume(uint32_t fileSystemType, uint64_t volumeSectors,
                                             const CandidateList& candidates);

// For every partition the table lists, in table order, every candidate (in ranked order)
// of its file system that starts where it starts and matches its size: only volumes the
// table still lists are opened.
std::vector<size_t> MatchCandidatesToDisk(const PartitionList& partitions, const CandidateList& candidates);

// A FAT32 entry keeps its start cluster in two halves, and some systems clear the high half
// of a deleted entry. On a volume whose cluster numbers pass 0xFFFF, a deleted file of a
// carvable type whose stored start cluster has no high half, and whose own first cluster
// holds no found file of its type or starts another file of the tree, may have its data at a
// cluster with the same low 16 bits. When one file found by content of the same type starts
// such a cluster (or, of several, only one has the file's size in sectors), and that cluster
// starts no file of the tree and is claimed by no other such entry, a sibling named with "#2"
// before the extension is added after the file, pointing there. At most one per file.
void AddFat32AlternativeLocations(CFileNode& tree, const CSearchedPartitionInfo& candidate,
                                  const RawFileSet& rawFiles);

// Every file found by content whose first sector is the first sector of a file that a tree
// under root names (a "#2" sibling included) leaves the "Raw Files" folders under root: each
// such folder is built again from rawFiles without those files, and dropped when nothing is
// left in it.
void DropRawCopiesOfNamedFiles(CFileNode& root, const RawFileSet& rawFiles, const SearchSettings& settings);

// Where each phase of a scan run reports and what cancels it. Every phase gets a Progress
// of its own, so a user interface can show each in a dialog of its own and cancel it alone.
// The Progress a Begin... call returns must stay valid until the matching End... call.
class IScanRunPhases {
  public:
    virtual ~IScanRunPhases() = default;
    // The combined scan; EndScan follows it with how it ended.
    virtual Progress& ScanProgress() = 0;
    virtual void EndScan(const Status& status) { (void)status; }
    // Tree `index` of `count`: a chosen candidate, or a volume found on a disk whose table
    // lists none.
    virtual Progress& BeginTreeBuild(size_t index, size_t count) = 0;
    virtual void EndTreeBuild(const Status& status) { (void)status; }
    // "Raw Files" of the whole device, when no candidate is chosen.
    virtual Progress& BeginRawOnlyBuild() = 0;
    virtual void EndRawOnlyBuild(const Status& status) { (void)status; }
};

// One scan run over a whole disk (GetDeviceType() == DevDisk) or a volume: a "Root"
// folder holding the tree of every matching candidate, in the order they were built. When
// none matches, the root holds "Raw Files" of the whole device and, for a disk or a volume
// whose boot sector is gone, the trees of the suggested candidates named
// "Lost(<file system>)", those first. Files found by
// content are listed only where no tree of the result names them.
// Status and value tell what to show:
//  - Ok: the root.
//  - Cancelled with a root: the scan or the RAW-only build was cancelled and what was found
//    is kept; after a cancelled scan the trees are still built, each with its own progress.
//  - Cancelled without a root: a tree build was cancelled; nothing is kept.
//  - Failed: the scan could not read the device.
Outcome<TreePtr> BuildRootFileNode(IStorageDev& device, const SearchSettings& settings,
                                   const TypeFilter& types, IScanRunPhases& phases);

// The same run on a session that has not run yet: a new one, or one that goes on with an
// interrupted scan (ScanSession::LoadCheckpoint). The session stays the caller's, to keep a
// checkpoint when the scan is stopped again. `shown` as below.
Outcome<TreePtr> BuildRootFileNode(ScanSession& session, const TypeFilter& types, IScanRunPhases& phases,
                                   std::vector<size_t>* shown = nullptr);
Outcome<TreePtr> BuildRootFileNode(ScanSession& session, const TypeFilter& types, Progress& progress);

// The same run, keeping its session in `session` (also when the trees fail or are cancelled):
// for saving the scan or opening another of its candidates later. `shown` receives the
// candidates the result holds trees of.
Outcome<TreePtr> BuildRootFileNode(IStorageDev& device, const SearchSettings& settings,
                                   const TypeFilter& types, IScanRunPhases& phases,
                                   std::unique_ptr<ScanSession>& session, std::vector<size_t>* shown = nullptr);

// The trees of a session that has already run, or was loaded from a scan file, chosen as
// BuildRootFileNode chooses them; `scanned` is how its pass ended. The device is read only
// for the tree builds.
Outcome<TreePtr> BuildResultTree(ScanSession& session, const Status& scanned, const TypeFilter& types,
                                 IScanRunPhases& phases, std::vector<size_t>* shown = nullptr);

// One candidate's tree as `search --build` gives it: the FAT32 second locations added, and
// its files found by content listed only where the tree names no file at their place.
Outcome<TreePtr> BuildCandidateTree(ScanSession& session, size_t candidate, const TypeFilter& types,
                                    Progress& progress);

// The same run with one Progress for every phase. One token serves the whole run, so after a
// cancel during the scan the trees are built without looking at it again.
Outcome<TreePtr> BuildRootFileNode(IStorageDev& device, const SearchSettings& settings,
                                   const TypeFilter& types, Progress& progress);

} // namespace brv
