#include "scan/intelligent_search.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "catalogue/ui_text.h"
#include "common/bytes.h"
#include "scan/task_batch.h"
#include "storage/cached_device.h"

namespace brv {

namespace {

// Passes reads through and notes whether any of them succeeded: a device that answers no
// read at all makes a failed scan, not an empty one.
class ReadWatch : public IStorageDev {
  public:
    explicit ReadWatch(IStorageDev* inner) : m_inner(inner) {}
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override
    {
        const bool ok = m_inner->ReadSectors(buffer, firstSector, sectorCount);
        m_anyRead = m_anyRead || ok;
        return ok;
    }
    uint64_t GetSectorCount() override { return m_inner->GetSectorCount(); }
    int GetDeviceType() override { return m_inner->GetDeviceType(); }
    bool AnyRead() const { return m_anyRead; }

  private:
    IStorageDev* m_inner;
    bool m_anyRead = false;
};

// Offsets of a master (or extended) boot record and of a GPT header.
constexpr size_t kMbrEntries = 0x1BE;
constexpr size_t kMbrEntrySize = 16;
constexpr size_t kMbrSignature = 0x1FE;
constexpr uint8_t kGptProtective = 0xEE;
constexpr size_t kGptMyLba = 24;

// A boot record that lists partitions: the 0x55AA mark, four entries with a boot flag of 0 or
// 0x80, at least one in use with a start and a length, and not the boot sector of a volume
// (which carries the same mark, with a BPB where an MBR keeps code). A protective MBR only
// stands in front of a GPT, which is counted for itself.
bool isBootRecordTable(ByteSpan sector)
{
    if (le16(sector, kMbrSignature) != 0xAA55)
        return false;
    const uint16_t bytesPerSector = le16(sector, 0x0B);
    const bool volumeBoot =
        (sector[0] == 0xEB || sector[0] == 0xE9) &&
        (bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 || bytesPerSector == 4096);
    if (volumeBoot)
        return false;
    bool used = false;
    for (size_t e = 0; e < 4; ++e) {
        const size_t at = kMbrEntries + e * kMbrEntrySize;
        const uint8_t flag = sector[at];
        const uint8_t type = sector[at + 4];
        if (flag != 0x00 && flag != 0x80)
            return false;
        if (type == 0)
            continue;
        if (type == kGptProtective || le32(sector, at + 8) == 0 || le32(sector, at + 12) == 0)
            return false;
        used = true;
    }
    return used;
}

// A GPT header that says it lies where it was found, in 512-byte sectors or in the larger
// logical sectors of the disk it was written for.
bool isGptHeader(ByteSpan sector, uint64_t unit)
{
    static constexpr uint8_t kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
    if (!std::equal(std::begin(kSignature), std::end(kSignature), sector.begin()))
        return false;
    const uint64_t lba = le64(sector, kGptMyLba);
    for (uint64_t unitsPerLba : {1, 2, 4, 8})
        if (unit % unitsPerLba == 0 && unit / unitsPerLba == lba)
            return true;
    return false;
}

// The partition tables in a block: MBRs and EBRs, and a GPT once (its primary header, or the
// backup when the primary was not met).
uint64_t countPartitionTables(const ScanBlock& block, bool& gptSeen)
{
    uint64_t tables = 0;
    const size_t sectors = block.bytes.size() / kSectorSize;
    const uint8_t* bytes = block.bytes.data();
    for (size_t k = 0; k < sectors; ++k) {
        // Two bytes rule out nearly every sector: this runs over the whole device.
        const uint8_t* s = bytes + k * kSectorSize;
        const bool marked = s[510] == 0x55 && s[511] == 0xAA;
        if (!marked && (gptSeen || s[0] != 'E'))
            continue;
        const ByteSpan sector = block.bytes.subspan(k * kSectorSize, kSectorSize);
        if (marked && isBootRecordTable(sector)) {
            ++tables;
        } else if (!gptSeen && isGptHeader(sector, block.firstSector + k)) {
            gptSeen = true;
            ++tables;
        }
    }
    return tables;
}

} // namespace

void CIntelligentSearchController::AddController(IFileSystemSearchController* controller)
{
    if (controller)
        m_controllers.push_back(controller);
}

void CIntelligentSearchController::SetResume(const PassPoint& from, std::function<bool()> loadStates)
{
    m_from = from;
    m_loadStates = std::move(loadStates);
}

Status CIntelligentSearchController::RunSearch(Progress& progress)
{
    if (!m_device)
        return Status::Failed("there is no device to scan");
    if (m_device->GetSectorCount() == 0)
        return Status::Failed("the device has no sectors");
    m_done = false;
    Status status = searchLoop(progress);
    m_done = true;
    return status;
}

Status CIntelligentSearchController::searchLoop(Progress& progress)
{
    ReadWatch watch(m_device);
    CStorageDeviceWithCache cache(&watch);
    cache.SetBlockSize(kBlockSize);
    uint32_t kept = 1;
    for (auto* c : m_controllers)
        kept = std::max(kept, c->KeptBlocksWanted());
    cache.SetKeptBlocks(kept);
    for (auto* c : m_controllers)
        c->SetDevice(&cache);
    for (auto* c : m_controllers)
        c->SetBlockSize(kBlockSize);
    for (auto* c : m_controllers)
        c->BeginSearch();

    const uint64_t total = cache.GetSectorCount();
    const uint64_t blocks = (total + kBlockSize - 1) / kBlockSize;
    auto endSearch = [&] {
        for (auto* c : m_controllers) {
            try {
                c->EndSearch();
            } catch (...) {
            }
        }
    };
    if (m_loadStates && (m_from.nextBlock > blocks || !m_loadStates())) {
        endSearch();
        return Status::Failed("the interrupted scan cannot be continued on this device");
    }
    const uint64_t firstBlock = m_loadStates ? m_from.nextBlock : 0;
    // Sectors found unreadable before an interruption are counted with the new ones.
    const uint64_t unreadableBefore = m_loadStates ? m_from.statistics.unreadableSectors : 0;
    if (m_loadStates)
        m_statistics = m_from.statistics;
    if (firstBlock < blocks)
        cache.LoadBlock(firstBlock);
    progress.Stage(kTextFullScan, DefaultUiText(kTextFullScan), total);
    // The counters go out about a thousand times per pass, however large the device.
    const uint64_t countersEvery = std::max<uint64_t>(1, blocks / 1000);

    // Per block, the next block is read while every controller examines this one, each on
    // whichever thread is free. Controllers share nothing during a block but the cache, which
    // serialises its device reads; each adds to counters of its own, folded into the scan's
    // in controller order once all are done, so the counts are those of one controller after
    // another.
    uint64_t index = 0;
    ScanBlock block;
    bool viewed = false;
    const size_t n = m_controllers.size();
    std::vector<ScanStatistics> counters(n);
    std::vector<std::function<void()>> tasks;
    tasks.emplace_back([&] {
        try {
            if (index + 1 < blocks)
                cache.PrefetchBlock(index + 1);
        } catch (...) {
            // Without the read-ahead the next block is read when it is loaded.
        }
    });
    for (size_t k = 0; k < n; ++k) {
        tasks.emplace_back([&, k] {
            try {
                if (viewed)
                    m_controllers[k]->SearchBlock(block, &counters[k]);
                else
                    m_controllers[k]->SearchBlock(block.firstSector, block.sectorCount, &counters[k]);
            } catch (...) {
                // The rest of this block is lost for this controller, nothing more.
            }
        });
    }
    TaskBatch batch(std::move(tasks), m_threads);

    bool cancelled = false;
    bool gptSeen = m_loadStates && m_from.gptSeen;
    uint64_t stoppedAt = blocks;
    for (uint64_t i = firstBlock; i < blocks; ++i) {
        if (progress.Cancelled()) {
            cancelled = true;
            stoppedAt = i;
            break;
        }
        for (size_t k : {8, 9, 11, 14, 15})
            m_statistics[k] = 0;
        // The first block was loaded before the loop; every block is read from the device once.
        if (cache.GetLoadedBlock() != i)
            cache.LoadBlock(i);
        // A device found gone while this block was read stops the pass before any controller
        // sees the block, so that a pass continued later examines it whole.
        if (progress.Cancelled()) {
            cancelled = true;
            stoppedAt = i;
            break;
        }
        const uint64_t first = i * kBlockSize;
        const uint64_t count = std::min<uint64_t>(kBlockSize, total - first);
        // Every controller examines the cache's one copy of the block. A block the cache
        // could not load (the device shrank) is read by each controller as before.
        index = i;
        viewed = cache.GetLoadedBlock() == i && cache.LoadedSectors() == count;
        block = viewed ? ScanBlock{first, count, ByteSpan(cache.LoadedData(), size_t(count) * kSectorSize),
                                   cache.LoadedFrame(), cache.LoadedAfterPrevious(), &cache.Recent()}
                       : ScanBlock{first, count, {}, {}, false, nullptr};
        if (i == 0 && viewed && m_onFirstBlock)
            m_onFirstBlock(block.bytes);
        for (auto& c : counters)
            c = m_statistics;
        batch.Run();
        const ScanStatistics before = m_statistics;
        for (const auto& c : counters)
            for (size_t k = 0; k < ScanStatistics::Count; ++k)
                m_statistics[k] += c[k] - before[k];
        if (viewed)
            m_statistics[ScanStatistics::PartitionTables] += countPartitionTables(block, gptSeen);
        m_statistics.unreadableSectors = unreadableBefore + cache.GetUnreadableSectors();
        progress.SetPosition(first + count);
        if ((i + 1) % countersEvery == 0 && i + 1 != blocks)
            progress.Counters(m_statistics.Reported());
    }
    // A pass that stopped counts the blocks it examined, not the one it stopped in (read, perhaps,
    // while the device went away).
    if (!cancelled)
        m_statistics.unreadableSectors = unreadableBefore + cache.GetUnreadableSectors();
    if (cancelled && m_onStop) {
        m_onStop(PassPoint{stoppedAt, gptSeen, m_statistics});
    }
    endSearch();
    progress.Counters(m_statistics.Reported());
    if (cancelled)
        return Status::Cancelled();
    if (!watch.AnyRead())
        return Status::Failed("no sector of the device could be read");
    return Status::Ok();
}

void BroadcastRawFileSet(const OwnedControllerList& controllers, RawFileSet* set)
{
    for (const auto& c : controllers)
        if (c)
            c->SetRawFileSet(set);
}

Outcome<TreePtr> BuildCandidateTree(const OwnedControllerList& controllers, CSearchedPartitionInfo& candidate,
                                    IStorageDev& device, int index, const TypeFilter& types, Progress& progress)
{
    for (const auto& c : controllers) {
        if (c && c->AcceptsFileSystemType(static_cast<int>(candidate.fileSystemType)))
            return c->BuildDirectoryTree(candidate, device, index, types, progress);
    }
    return {nullptr, Status::Failed("no scan controller reads this file system")};
}

void RankCandidates(CandidateList& candidates)
{
    auto weight = [](const CSearchedPartitionInfo& c) {
        return static_cast<double>(c.score) + 30.0 * static_cast<double>(c.foldersMatched) +
               2.0 * static_cast<double>(c.filesMatched);
    };
    double maxWeight = 0;
    for (const auto& c : candidates)
        if (c)
            maxWeight = std::max(maxWeight, weight(*c));
    const double divisor = maxWeight < 2 ? 1.0 : std::log(maxWeight);
    for (auto& c : candidates) {
        if (!c)
            continue;
        const double w = weight(*c);
        c->rank = (w < 2 ? w : std::log(w)) / divisor;
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        const double ra = a ? a->rank : -1, rb = b ? b->rank : -1;
        return ra > rb;
    });
}

void SuggestCandidates(CandidateList& candidates, uint64_t deviceSectors)
{
    struct Interval {
        uint64_t begin, end; // [begin, end)
    };
    std::vector<Interval> free{{0, deviceSectors}};
    auto freeIntervalOf = [&](const CSearchedPartitionInfo& c) -> int {
        const uint64_t b = c.partitionStart;
        if (c.sectorCount > ~0ULL - b)
            return -1;
        const uint64_t e = b + c.sectorCount;
        for (size_t i = 0; i < free.size(); ++i)
            if (b >= free[i].begin && e <= free[i].end)
                return static_cast<int>(i);
        return -1;
    };
    std::vector<CSearchedPartitionInfo*> pool;
    for (auto& c : candidates)
        if (c)
            pool.push_back(c.get());
    for (;;) {
        CSearchedPartitionInfo* best = nullptr;
        size_t bestAt = 0;
        int bestInterval = -1;
        for (size_t i = 0; i < pool.size(); ++i) {
            const int at = freeIntervalOf(*pool[i]);
            if (at < 0 || !(pool[i]->rank > 0))
                continue;
            if (!best || pool[i]->rank > best->rank) {
                best = pool[i];
                bestAt = i;
                bestInterval = at;
            }
        }
        if (!best)
            break;
        best->suggested = true;
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(bestAt));
        const Interval cut = free[static_cast<size_t>(bestInterval)];
        free.erase(free.begin() + bestInterval);
        const uint64_t b = best->partitionStart, e = best->partitionStart + best->sectorCount;
        if (cut.begin < b)
            free.push_back({cut.begin, b});
        if (e < cut.end)
            free.push_back({e, cut.end});
        std::erase_if(pool, [&](CSearchedPartitionInfo* c) { return freeIntervalOf(*c) < 0; });
    }
}

} // namespace brv
