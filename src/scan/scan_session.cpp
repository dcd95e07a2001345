/*
 * Holds one scan of a device: the settings, the search controllers and the one set of files found
 * by content that they all share. Run may be called once. It drives a CIntelligentSearchController
 * over the controllers, either fresh (taking the device fingerprint from the first block) or
 * resumed from a loaded checkpoint, and keeps a checkpoint whenever the pass stops. After any pass
 * that did not fail, Run gathers each controller's candidates, ranks them, marks the suggested
 * ones and records which controller owns each. BuildTree and BuildRawFilesTree read those results,
 * so they are meant to follow Run.
 */
#include "scan/scan_session.h"

#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fs/fat/exfat_search.h"
#include "fs/fat/fat_search.h"
#include "fs/ntfs/ntfs_search.h"
#include "raw/raw_search_controller.h"
#include "raw/raw_tree_builder.h"
#include "scan/contract/scan_state.h"

namespace brv {

// With rawOnly set and rawEnabled clear, the list is empty.
OwnedControllerList CreateScanControllers(const SearchSettings& settings)
{
    OwnedControllerList out;
    if (!settings.rawOnly) {
        out.push_back(std::make_unique<CFATSearchController>());
        out.push_back(std::make_unique<CNTFSSearchController>());
        out.push_back(std::make_unique<CExFATSearchController>());
    }
    if (settings.rawEnabled)
        out.push_back(std::make_unique<CRAWSearchController>());
    return out;
}

ScanSession::ScanSession(IStorageDev& device, SearchSettings settings)
    : ScanSession(device, settings, CreateScanControllers(settings))
{
}

ScanSession::ScanSession(IStorageDev& device, SearchSettings settings, OwnedControllerList controllers)
    : m_device(device), m_settings(std::move(settings)), m_controllers(std::move(controllers))
{
    // Null controllers are removed first, so every later loop may dereference each entry.
    std::erase(m_controllers, nullptr);
    for (auto& c : m_controllers)
        c->SetSettings(m_settings);
    // Each controller gets a pointer to the session's own set, which is valid for the session's
    // lifetime.
    BroadcastRawFileSet(m_controllers, &m_rawFiles);
}

ScanSession::~ScanSession() = default;

namespace {

// Passes the scan's reports on and adds the files found by content, counted by type, for a
// person waiting on the scan. It looks at the set between blocks, when no controller adds
// to it, and only at the records above the highest start sector it has seen: files found
// by looking back are counted at the end, when every type is counted once more.
class FoundFilesReporter : public IProgressSink {
  public:
    static constexpr auto kInterval = std::chrono::milliseconds(250);

    FoundFilesReporter(Progress& outer, IFoundFilesSink& found, const RawFileSet& files)
        : m_outer(outer), m_found(found), m_files(files)
    {
    }

    void OnStage(uint32_t textId, std::u16string_view text, uint64_t total) override
    {
        m_outer.Stage(textId, text, total);
    }
    void OnPosition(uint64_t position, uint64_t) override { m_outer.SetPosition(position); }
    void OnCounters(std::span<const uint64_t> counters) override
    {
        m_outer.Counters(counters);
        // Walks back from the highest sector and stops at the highest one already seen. Example:
        // highest 5000 and the set now holds 4000, 5000, 6000 and 7000: 7000 and 6000 are counted,
        // and 4000 waits for Finish.
        for (auto it = m_files.end(); it != m_files.begin();) {
            --it;
            if (m_seenAny && it->first <= m_highest)
                break;
            ++m_counts[it->second->fileType];
        }
        if (!m_files.Empty()) {
            m_highest = std::prev(m_files.end())->first;
            m_seenAny = true;
        }
        // A first find goes out at once; later ones wait out the interval.
        const auto now = std::chrono::steady_clock::now();
        // A report that finds no change does not reset the clock, so the next change can go out as
        // soon as the interval has passed.
        if ((!m_reportedAny || now - m_lastReport >= kInterval) && report()) {
            m_lastReport = now;
            m_reportedAny = true;
        }
    }

    // The exact counts, once the pass is over.
    void Finish()
    {
        // Counts are rebuilt from scratch, so finds added behind the highest sector are now
        // included.
        m_counts.clear();
        for (const auto& [sector, record] : m_files)
            ++m_counts[record->fileType];
        report();
    }

  private:
    // False when nothing changed since the last report.
    bool report()
    {
        std::vector<FoundCount> changed;
        // Only types whose count differs from the last report are sent.
        for (const auto& [type, count] : m_counts)
            if (m_reported[type] != count) {
                m_reported[type] = count;
                changed.push_back({type, count});
            }
        if (changed.empty())
            return false;
        m_found.OnFilesFound(changed);
        return true;
    }

    Progress& m_outer;
    IFoundFilesSink& m_found;
    const RawFileSet& m_files;
    std::map<int32_t, uint64_t> m_counts;
    std::map<int32_t, uint64_t> m_reported;
    uint64_t m_highest = 0;
    bool m_seenAny = false;
    bool m_reportedAny = false;
    std::chrono::steady_clock::time_point m_lastReport{};
};

} // namespace

Status ScanSession::Run(Progress& progress)
{
    // A second call is refused, and its Progress is still finished so that whoever watches it sees
    // an end.
    if (m_ran) {
        Status again = Status::Failed("this scan session has run already");
        progress.Finish(again);
        return again;
    }
    m_ran = true;
    CIntelligentSearchController container;
    container.SetDevice(&m_device);
    container.SetThreads(m_settings.scanThreads);
    for (auto& c : m_controllers)
        container.AddController(c.get());
    if (m_resume) {
        // The resume check fails if any controller rejects its saved state, if the reader reports
        // an error, or if bytes are left unread.
        container.SetResume(m_from, [this] {
            const uint64_t sectors = m_device.GetSectorCount();
            for (size_t i = 0; i < m_controllers.size(); ++i) {
                ScanStateReader in(m_passStates[i], sectors);
                if (!m_controllers[i]->LoadPassState(in) || !in.ok() || !in.AtEnd())
                    return false;
            }
            return true;
        });
    }
    // A continued pass has the fingerprint its checkpoint was checked against.
    if (!m_resume)
        container.SetOnFirstBlock([this](ByteSpan first) { takeFingerprint(first); });
    // Every stop keeps a checkpoint, so a cancelled pass can be continued later.
    container.SetOnStop([this](const CIntelligentSearchController::PassPoint& point) { keepCheckpoint(point); });
    Status status;
    // Only a sink that also takes found-file reports gets the reporter. The inner Progress shares
    // the outer token, so cancelling still works.
    if (auto* found = dynamic_cast<IFoundFilesSink*>(progress.Sink())) {
        FoundFilesReporter reporter(progress, *found, m_rawFiles);
        Progress scanProgress(&reporter, progress.Token());
        status = container.RunSearch(scanProgress);
        reporter.Finish();
    } else {
        status = container.RunSearch(progress);
    }
    // Statistics are kept even when the pass failed.
    m_statistics = container.GetStatistics();
    if (!status.failed()) {
        std::map<const CSearchedPartitionInfo*, size_t> owner;
        for (size_t i = 0; i < m_controllers.size(); ++i) {
            const size_t before = m_candidates.size();
            m_controllers[i]->CollectCandidates(m_candidates);
            // Candidates appended by controller i are mapped to i, by address.
            for (size_t k = before; k < m_candidates.size(); ++k)
                owner[m_candidates[k].get()] = i;
        }
        std::erase(m_candidates, nullptr);
        // Nulls are removed before ranking; since the map is keyed by address, the reordering does
        // not break it.
        RankCandidates(m_candidates);
        SuggestCandidates(m_candidates, m_device.GetSectorCount());
        // m_owners follows the ranked order one for one with m_candidates.
        for (const auto& c : m_candidates)
            m_owners.push_back(owner[c.get()]);
    }
    // A cancelled pass is not complete, though its candidates were still collected.
    m_complete = status.ok();
    progress.Finish(status);
    return status;
}

Outcome<TreePtr> ScanSession::BuildTree(size_t candidate, const TypeFilter& types, Progress& progress)
{
    if (candidate >= m_candidates.size() || !m_candidates[candidate])
        return {nullptr, Status::Failed("there is no candidate " + std::to_string(candidate + 1))};
    return BuildCandidateTree(m_controllers, *m_candidates[candidate], m_device, static_cast<int>(candidate),
                              types, progress);
}

Outcome<TreePtr> ScanSession::BuildRawFilesTree(Progress& progress)
{
    // Builds over the whole set with no filter, so every file found by content is listed.
    return BuildRawTree(&m_rawFiles, nullptr, m_settings, progress);
}

} // namespace brv
