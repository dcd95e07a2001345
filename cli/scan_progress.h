#pragma once
// Progress of the combined scan on stderr, with Ctrl-C as cancel.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>

#include "cli/cli_util.h"
#include "scan/intelligent_search.h"

namespace brv::cli {

inline std::atomic<bool>& scanInterrupted()
{
    static std::atomic<bool> flag{false};
    return flag;
}

// Ctrl-C stops the scan before the next block; what was found so far is kept.
inline void catchInterrupt()
{
    struct sigaction sa {};
    sa.sa_handler = [](int) { scanInterrupted() = true; };
    sigaction(SIGINT, &sa, nullptr);
}

class ScanProgress : public IIntelligentSearchCallback {
public:
    ScanProgress(const char* label, uint64_t sectors) : m_bar(label, true), m_sectors(sectors) {}
    void SetProgressPosition(uint64_t block) override
    {
        const uint64_t done = std::min(m_sectors, (block + 1) * CIntelligentSearchController::kBlockSize);
        m_bar.update(done * kSectorSize, m_sectors * kSectorSize);
    }
    void SetProgressRange(uint64_t, uint64_t) override {}
    int IsCancelled() override { return scanInterrupted() ? 1 : 0; }
    void PumpMessages() override {}
    void GetStatistics(ScanStatistics& out) override { out = m_stats; }
    void SetStatistics(const ScanStatistics& in) override { m_stats = in; }
    void finish() { m_bar.finish(); }
    const ScanStatistics& statistics() const { return m_stats; }

private:
    ProgressBar m_bar;
    uint64_t m_sectors;
    ScanStatistics m_stats;
};

// The combined scan over `device` with its controllers (made from the settings, all sharing
// `rawFiles`), progress on stderr and Ctrl-C as cancel. Returns the scan counters.
inline ScanStatistics runScanWithProgress(const char* label, IStorageDev* device, OwnedControllerList& controllers,
                                          RawFileSet& rawFiles, CandidateList& candidates)
{
    CreateScanControllers(controllers);
    BroadcastRawFileSet(controllers, &rawFiles);
    catchInterrupt();
    ScanProgress progress(label, device->GetSectorCount());
    RunFullScan(controllers, device, candidates, &progress);
    progress.finish();
    if (scanInterrupted())
        std::fprintf(stderr, "brevindel-cli: interrupted; keeping what was found so far\n");
    return progress.statistics();
}

} // namespace brv::cli
