#include "scan/scan_session.h"

#include <map>
#include <string>
#include <utility>

#include "fs/fat/exfat_search.h"
#include "fs/fat/fat_search.h"
#include "fs/ntfs/ntfs_search.h"
#include "raw/raw_search_controller.h"
#include "raw/raw_tree_builder.h"

namespace brv {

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
    std::erase(m_controllers, nullptr);
    for (auto& c : m_controllers)
        c->SetSettings(m_settings);
    BroadcastRawFileSet(m_controllers, &m_rawFiles);
}

ScanSession::~ScanSession() = default;

Status ScanSession::Run(Progress& progress)
{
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
    Status status = container.RunSearch(progress);
    m_statistics = container.GetStatistics();
    if (!status.failed()) {
        std::map<const CSearchedPartitionInfo*, size_t> owner;
        for (size_t i = 0; i < m_controllers.size(); ++i) {
            const size_t before = m_candidates.size();
            m_controllers[i]->CollectCandidates(m_candidates);
            for (size_t k = before; k < m_candidates.size(); ++k)
                owner[m_candidates[k].get()] = i;
        }
        std::erase(m_candidates, nullptr);
        RankCandidates(m_candidates);
        SuggestCandidates(m_candidates, m_device.GetSectorCount());
        for (const auto& c : m_candidates)
            m_owners.push_back(owner[c.get()]);
    }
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
    return BuildRawTree(&m_rawFiles, nullptr, m_settings, progress);
}

} // namespace brv
