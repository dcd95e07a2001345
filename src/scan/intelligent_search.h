#pragma once
// The combined scan: one pass over a device, every block handed to every controller.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "scan/contract/search_controller.h"

namespace brv {

class RawFileSet;

class IContainerofFileSystemSearchController {
  public:
    virtual ~IContainerofFileSystemSearchController() = default;
    virtual void AddController(IFileSystemSearchController* controller) = 0;
};

// The block loop a ScanSession drives.
class CIntelligentSearchController : public IContainerofFileSystemSearchController {
  public:
    static constexpr uint32_t kBlockSize = 1000;
    // "Full Scan": the stage text of the pass.
    static constexpr uint32_t kTextFullScan = 129;

    // Controllers are not owned; they are called in the order added.
    void AddController(IFileSystemSearchController* controller) override;
    void SetDevice(IStorageDev* device) { m_device = device; }
    // Threads the pass runs its controllers and read-ahead on (0: one per core; 1: all on
    // the calling thread). The results are the same for any number.
    void SetThreads(unsigned threads) { m_threads = threads; }
    // Runs the whole pass, driven from the calling thread: the stage "Full Scan" over the device's
    // sectors, the position after every block, the statistics (ScanStatistics::Reported)
    // now and then and once at the end. The token is looked at before every block; a
    // cancel still ends the controllers' search. Fails, without starting the controllers,
    // when there is no device or it has no sectors, and after the pass when not one read
    // of the device succeeded.
    Status RunSearch(Progress& progress);

    // Where a pass stopped and what it had counted by then, to go on from there.
    struct PassPoint {
        uint64_t nextBlock = 0; // the first block the controllers have not examined
        bool gptSeen = false;
        ScanStatistics statistics;
    };
    // Starts the pass at from.nextBlock with its counters; right after BeginSearch,
    // loadStates gives every controller its saved state, and the run fails when it cannot.
    void SetResume(const PassPoint& from, std::function<bool()> loadStates);
    // Called when a pass stops before its last block (a cancel, the device gone), before the
    // controllers end their search, so that their state is still the pass's.
    void SetOnStop(std::function<void(const PassPoint&)> onStop) { m_onStop = std::move(onStop); }
    // Handed the first block's bytes (unreadable sectors as zeros) when the pass examines it.
    void SetOnFirstBlock(std::function<void(ByteSpan)> onFirstBlock) { m_onFirstBlock = std::move(onFirstBlock); }

    const ScanStatistics& GetStatistics() const { return m_statistics; }
    bool IsDone() const { return m_done; }

  private:
    Status searchLoop(Progress& progress);

    std::vector<IFileSystemSearchController*> m_controllers;
    IStorageDev* m_device = nullptr;
    ScanStatistics m_statistics;
    bool m_done = false;
    unsigned m_threads = 0;
    PassPoint m_from;
    std::function<bool()> m_loadStates;
    std::function<void(const PassPoint&)> m_onStop;
    std::function<void(ByteSpan)> m_onFirstBlock;
};

using OwnedControllerList = std::vector<std::unique_ptr<IFileSystemSearchController>>;

void BroadcastRawFileSet(const OwnedControllerList& controllers, RawFileSet* set);
// The first controller that accepts the candidate's file-system type builds its tree.
Outcome<TreePtr> BuildCandidateTree(const OwnedControllerList& controllers, CSearchedPartitionInfo& candidate,
                                    IStorageDev& device, int index, const TypeFilter& types, Progress& progress);

// Weights become ranks in 0..1; the list is sorted by rank, highest first (stable).
void RankCandidates(CandidateList& candidates);
// Marks the best non-overlapping candidates that lie inside a device of n sectors.
void SuggestCandidates(CandidateList& candidates, uint64_t deviceSectors);

} // namespace brv
