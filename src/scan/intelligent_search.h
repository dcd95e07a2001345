#pragma once
// The combined scan: one pass over a device, every block handed to every controller.
#include <cstdint>
#include <memory>
#include <vector>

#include "scan/contract/search_controller.h"

namespace brv {

class CFileSystemNode;
class IDIRBuildCallback;
class RawFileSet;

// Progress sink of the combined scan (the full-scan dialog).
class IIntelligentSearchCallback {
  public:
    virtual ~IIntelligentSearchCallback() = default;
    // The block just finished.
    virtual void SetProgressPosition(uint64_t blockIndex) = 0;
    // Once before the first block: 0 and the number of blocks.
    virtual void SetProgressRange(uint64_t first, uint64_t blockCount) = 0;
    // Non-zero stops the scan before the next block.
    virtual int IsCancelled() = 0;
    virtual void PumpMessages() = 0;
    virtual void GetStatistics(ScanStatistics& out) = 0;
    virtual void SetStatistics(const ScanStatistics& in) = 0;
};

class IContainerofFileSystemSearchController {
  public:
    virtual ~IContainerofFileSystemSearchController() = default;
    virtual void AddController(IFileSystemSearchController* controller) = 0;
};

class CIntelligentSearchController : public IContainerofFileSystemSearchController {
  public:
    static constexpr uint32_t kBlockSize = 1000;

    // Controllers are not owned; they are called in the order added.
    void AddController(IFileSystemSearchController* controller) override;
    void SetDevice(IStorageDev* device) { m_device = device; }
    // Runs the whole pass on the calling thread. Returns 1 when it ran, 0 without a device.
    int RunSearch(IIntelligentSearchCallback* callback);

    const ScanStatistics& GetStatistics() const { return m_statistics; }
    bool IsDone() const { return m_done; }

  private:
    void searchLoop();

    std::vector<IFileSystemSearchController*> m_controllers;
    IStorageDev* m_device = nullptr;
    ScanStatistics m_statistics;
    IIntelligentSearchCallback* m_callback = nullptr;
    bool m_done = false;
};

using OwnedControllerList = std::vector<std::unique_ptr<IFileSystemSearchController>>;

// Hooks for the file-system controllers: set by the FAT and NTFS scan code so that
// CreateScanControllers can make them without this file knowing their types.
using ControllerFactory = std::unique_ptr<IFileSystemSearchController> (*)();
void SetFileSystemControllerFactories(ControllerFactory fat, ControllerFactory ntfs);
// Replaces the FAT factory alone, keeping the NTFS one.
void SetFatControllerFactory(ControllerFactory fat);
void SetNtfsControllerFactory(ControllerFactory ntfs);

// FAT and NTFS unless rawOnly, then RAW when rawEnabled.
void CreateScanControllers(OwnedControllerList& out);
void BroadcastRawFileSet(const OwnedControllerList& controllers, RawFileSet* set);
// The first controller that accepts the candidate's file-system type builds its tree.
Outcome<TreePtr> BuildCandidateTree(const OwnedControllerList& controllers, CSearchedPartitionInfo& candidate,
                                    IStorageDev& device, int index, const TypeFilter& types, Progress& progress);

// Weights become ranks in 0..1; the list is sorted by rank, highest first (stable).
void RankCandidates(CandidateList& candidates);
// Marks the best non-overlapping candidates that lie inside a device of n sectors.
void SuggestCandidates(CandidateList& candidates, uint64_t deviceSectors);

// Whole pass without a dialog: scan, collect the candidates of every controller, rank,
// sort and mark the suggested ones.
int RunFullScan(const OwnedControllerList& controllers, IStorageDev* device, CandidateList& candidates,
                IIntelligentSearchCallback* callback);

} // namespace brv
