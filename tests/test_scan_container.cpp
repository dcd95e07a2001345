// The combined scan: block split, progress, cancel, contained controller failures, ranking
// and suggestion of candidates, controller set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "raw/raw_file_set.h"
#include "scan/contract/search_settings.h"
#include "scan/intelligent_search.h"
#include "scan/scan_session.h"
#include "scan/task_batch.h"
#include "storage/memory_device.h"

using namespace brv;

namespace {

struct Block {
    uint64_t first, count;
    bool operator==(const Block&) const = default;
};

class RecordingController : public IFileSystemSearchController {
  public:
    explicit RecordingController(int kind = ControllerFat) : m_kind(kind) {}
    void SetDevice(IStorageDev* d) override { device = d; }
    void SetBlockSize(uint32_t s) override { blockSize = s; }
    void SetSettings(const SearchSettings& s) override { settings = s; }
    void BeginSearch() override { ++begun; }
    void EndSearch() override { ++ended; }
    int SearchBlock(uint64_t first, uint64_t count, ScanStatistics* stats) override
    {
        blocks.push_back({first, count});
        deviceType = device->GetDeviceType();
        // Reads inside the block come from the cache.
        std::vector<uint8_t> buf(512);
        reads += device->ReadSectors(buf.data(), first, 1) ? 1 : 0;
        (*stats)[ScanStatistics::Block8] += 5;
        (*stats)[ScanStatistics::FatFolders] += 1;
        if (throwInBlock == static_cast<int64_t>(blocks.size()) - 1)
            throw std::runtime_error("controller failure");
        return 1;
    }
    void CollectCandidates(CandidateList& out) override
    {
        ++collected;
        auto c = std::make_unique<CSearchedPartitionInfo>();
        c->sectorCount = 10;
        out.push_back(std::move(c));
    }
    void SetRawFileSet(RawFileSet* s) override { set = s; }
    int GetControllerKind() override { return m_kind; }
    bool AcceptsFileSystemType(int fs) override { return fs == accepts; }
    Outcome<TreePtr> BuildDirectoryTree(CSearchedPartitionInfo&, IStorageDev&, int index, const TypeFilter&,
                                        Progress&) override
    {
        built = index;
        return {nullptr, Status::Failed("recording only")};
    }

    IStorageDev* device = nullptr;
    uint32_t blockSize = 0;
    int deviceType = -1;
    int begun = 0, ended = 0, collected = 0, built = -1, accepts = -1;
    int64_t throwInBlock = -1;
    uint64_t reads = 0;
    RawFileSet* set = nullptr;
    SearchSettings settings;
    std::vector<Block> blocks;

  private:
    int m_kind;
};

// Records what the scan reports; cancels the token once a position reaches cancelAt.
class RecordingSink : public IProgressSink {
  public:
    void OnStage(uint32_t id, std::u16string_view text, uint64_t total) override
    {
        stages.push_back({id, std::u16string(text), total});
    }
    void OnPosition(uint64_t position, uint64_t) override
    {
        positions.push_back(position);
        if (token && position >= cancelAt)
            token->Cancel();
    }
    void OnCounters(std::span<const uint64_t> c) override { counters.emplace_back(c.begin(), c.end()); }
    void OnFinish(const Status& status) override { finished.push_back(ToString(status)); }

    struct Stage {
        uint32_t id;
        std::u16string text;
        uint64_t total;
        bool operator==(const Stage&) const = default;
    };
    std::vector<Stage> stages;
    std::vector<uint64_t> positions;
    std::vector<std::vector<uint64_t>> counters;
    std::vector<std::string> finished;
    CancelToken* token = nullptr;
    uint64_t cancelAt = UINT64_MAX;
};

std::unique_ptr<CSearchedPartitionInfo> candidate(uint64_t start, uint64_t count, uint64_t score,
                                                  uint64_t folders = 0, uint64_t files = 0)
{
    auto c = std::make_unique<CSearchedPartitionInfo>();
    c->partitionStart = start;
    c->firstSector = start;
    c->sectorCount = count;
    c->score = score;
    c->foldersMatched = folders;
    c->filesMatched = files;
    return c;
}

} // namespace

TEST(ScanContainer, DevicesAreSplitIntoBlocksOf1000)
{
    struct Case {
        uint64_t sectors;
        std::vector<Block> blocks;
    };
    const Case cases[] = {
        {2500, {{0, 1000}, {1000, 1000}, {2000, 500}}},
        {1000, {{0, 1000}}},
        {1, {{0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sectors);
        CMemoryDevice dev(std::vector<uint8_t>(c.sectors * 512, 0xAB));
        RecordingController a, b(ControllerNtfs);
        RecordingSink sink;
        Progress progress(&sink, nullptr);
        CIntelligentSearchController container;
        container.SetDevice(&dev);
        container.AddController(&a);
        container.AddController(&b);
        EXPECT_TRUE(container.RunSearch(progress).ok());
        EXPECT_EQ(a.blocks, c.blocks);
        EXPECT_EQ(b.blocks, c.blocks);
        EXPECT_EQ(a.blockSize, 1000u);
        EXPECT_EQ(a.begun, 1);
        EXPECT_EQ(a.ended, 1);
        // One stage over the device's sectors; the position after every block is the
        // sector the next one starts at.
        EXPECT_EQ(sink.stages, (std::vector<RecordingSink::Stage>{{129, u"Full Scan", c.sectors}}));
        std::vector<uint64_t> ends;
        for (const Block& blk : c.blocks)
            ends.push_back(blk.first + blk.count);
        EXPECT_EQ(sink.positions, ends);
        // The controllers read through the cache: one device read per block.
        EXPECT_EQ(a.deviceType, DevCached);
        EXPECT_EQ(dev.ReadCount(), c.blocks.size());
        // Counters: the sixteen and the unreadable sectors, once per block on a small
        // device; working counter 8 is cleared before every block, the others add up.
        ASSERT_EQ(sink.counters.size(), c.blocks.size());
        for (const auto& reported : sink.counters) {
            ASSERT_EQ(reported.size(), ScanStatistics::kReportedCount);
            EXPECT_EQ(reported[ScanStatistics::Block8], 10u);
        }
        EXPECT_EQ(sink.counters.back()[ScanStatistics::FatFolders], 2 * c.blocks.size());
        EXPECT_EQ(container.GetStatistics()[ScanStatistics::FatFolders], 2 * c.blocks.size());
    }
}

// Cancel during block 5: block 5 finishes, nothing after it runs, EndSearch and the
// candidates still come.
TEST(ScanContainer, CancelStopsBeforeTheNextBlock)
{
    CMemoryDevice dev(std::vector<uint8_t>(9000 * 512, 1));
    CancelToken token;
    RecordingSink sink;
    sink.token = &token;
    sink.cancelAt = 6000; // cancelled once block 5 has reported its position
    OwnedControllerList owned;
    owned.push_back(std::make_unique<RecordingController>());
    auto* rec = static_cast<RecordingController*>(owned[0].get());
    ScanSession session(dev, SearchSettings{}, std::move(owned));
    Progress progress(&sink, &token);
    EXPECT_TRUE(session.Run(progress).cancelled());
    EXPECT_EQ(rec->blocks.size(), 6u);
    EXPECT_EQ(rec->blocks.back(), (Block{5000, 1000}));
    EXPECT_EQ(rec->ended, 1);
    EXPECT_EQ(rec->collected, 1);
    EXPECT_EQ(session.Candidates().size(), 1u);
    EXPECT_EQ(session.Statistics()[ScanStatistics::FatFolders], 6u);
    EXPECT_EQ(sink.finished, (std::vector<std::string>{"cancelled"}));
}

// A controller that throws costs the rest of that block for itself only: the others run on
// their own and see every block.
TEST(ScanContainer, ControllerExceptionCostsOneBlock)
{
    CMemoryDevice dev(std::vector<uint8_t>(3000 * 512, 1));
    RecordingController a, b;
    a.throwInBlock = 1;
    CIntelligentSearchController container;
    container.SetDevice(&dev);
    container.AddController(&a);
    container.AddController(&b);
    Progress progress;
    EXPECT_TRUE(container.RunSearch(progress).ok());
    EXPECT_EQ(a.blocks.size(), 3u);
    EXPECT_EQ(b.blocks, (std::vector<Block>{{0, 1000}, {1000, 1000}, {2000, 1000}}));
    EXPECT_EQ(a.ended, 1);
    EXPECT_EQ(b.ended, 1);
    // What a counted before it threw still counts.
    EXPECT_EQ(container.GetStatistics()[ScanStatistics::FatFolders], 6u);
}

// The batch that runs a block's controllers: every task once per run, whatever the number
// of threads (more than tasks, more than cores), and what the tasks wrote is seen by the
// caller when Run returns. A lost or doubled task, or a run that returns early, shows here.
TEST(ScanContainer, TaskBatchRunsEveryTaskOncePerRun)
{
    constexpr size_t kTasks = 6;
    constexpr int kRuns = 3000;
    for (const unsigned threads : {1u, 2u, 3u, 16u}) {
        SCOPED_TRACE(threads);
        std::vector<int> counts(kTasks, 0);
        std::vector<std::function<void()>> tasks;
        for (size_t k = 0; k < kTasks; ++k)
            tasks.emplace_back([&counts, k] { ++counts[k]; });
        TaskBatch batch(std::move(tasks), threads);
        EXPECT_EQ(batch.Threads(), std::min<unsigned>(threads, kTasks));
        for (int run = 1; run <= kRuns; ++run) {
            batch.Run();
            if (std::any_of(counts.begin(), counts.end(), [&](int c) { return c != run; })) {
                ADD_FAILURE() << "after run " << run;
                break;
            }
        }
    }
}

TEST(ScanContainer, RankingUsesLogWeights)
{
    CandidateList list;
    list.push_back(candidate(0, 10, 10));        // weight 10
    list.push_back(candidate(100, 10, 40, 2));   // 40 + 60 = 100
    list.push_back(candidate(200, 10, 1));       // weight 1
    list.push_back(candidate(300, 10, 6, 0, 2)); // 6 + 4 = 10, same rank as the first
    RankCandidates(list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_DOUBLE_EQ(list[0]->rank, 1.0);
    EXPECT_EQ(list[0]->partitionStart, 100u);
    EXPECT_DOUBLE_EQ(list[1]->rank, 0.5);
    EXPECT_EQ(list[1]->partitionStart, 0u); // equal ranks keep their order
    EXPECT_EQ(list[2]->partitionStart, 300u);
    EXPECT_NEAR(list[3]->rank, 1.0 / std::log(100.0), 1e-12);

    CandidateList single;
    single.push_back(candidate(0, 10, 1));
    RankCandidates(single);
    EXPECT_DOUBLE_EQ(single[0]->rank, 1.0);
}

TEST(ScanContainer, SuggestionTakesTheBestNonOverlapping)
{
    CandidateList list;
    list.push_back(candidate(100, 500, 100)); // best
    list.push_back(candidate(300, 500, 50));  // overlaps the best
    list.push_back(candidate(700, 200, 10));  // elsewhere
    list.push_back(candidate(950, 100, 80));  // beyond the device end (1000)
    list.push_back(candidate(0, 100, 0));     // rank 0: never taken
    list[4]->score = 0;
    RankCandidates(list);
    SuggestCandidates(list, 1000);
    std::vector<uint64_t> suggested;
    for (const auto& c : list)
        if (c->suggested)
            suggested.push_back(c->partitionStart);
    std::sort(suggested.begin(), suggested.end());
    EXPECT_EQ(suggested, (std::vector<uint64_t>{100, 700}));
}

TEST(ScanContainer, ControllerSetUpFollowsTheSettings)
{
    struct Case {
        bool rawEnabled, rawOnly;
        std::vector<int> kinds;
    };
    const Case cases[] = {
        {true, false, {ControllerFat, ControllerNtfs, ControllerExfat, ControllerRaw}},
        {true, true, {ControllerRaw}},
        {false, false, {ControllerFat, ControllerNtfs, ControllerExfat}},
    };
    CMemoryDevice dev{std::vector<uint8_t>(kSectorSize)};
    for (const auto& c : cases) {
        SearchSettings settings;
        settings.rawEnabled = c.rawEnabled;
        settings.rawOnly = c.rawOnly;
        ScanSession session(dev, settings);
        std::vector<int> kinds;
        for (auto& ctl : session.Controllers())
            kinds.push_back(ctl->GetControllerKind());
        EXPECT_EQ(kinds, c.kinds);
    }

    // Controllers given to a session get its settings and its RAW file set.
    SearchSettings settings;
    settings.maxRawFileSize = 777;
    settings.useFoundBootSectors = false;
    OwnedControllerList given;
    given.push_back(std::make_unique<RecordingController>());
    given.push_back(std::make_unique<RecordingController>(ControllerNtfs));
    ScanSession session(dev, settings, std::move(given));
    for (auto& ctl : session.Controllers()) {
        const auto* rec = static_cast<const RecordingController*>(ctl.get());
        EXPECT_EQ(rec->set, &session.RawFiles());
        EXPECT_EQ(rec->settings.maxRawFileSize, 777u);
        EXPECT_FALSE(rec->settings.useFoundBootSectors);
    }

    OwnedControllerList list;
    list.push_back(std::make_unique<RecordingController>());
    list.push_back(std::make_unique<RecordingController>());
    list.push_back(std::make_unique<RecordingController>());
    static_cast<RecordingController*>(list[1].get())->accepts = FsNtfs;
    static_cast<RecordingController*>(list[2].get())->accepts = FsNtfs;
    auto c = candidate(0, 10, 1);
    c->fileSystemType = FsNtfs;
    Progress progress;
    EXPECT_EQ(BuildCandidateTree(list, *c, dev, 4, {}, progress).value, nullptr);
    EXPECT_EQ(static_cast<RecordingController*>(list[1].get())->built, 4);
    EXPECT_EQ(static_cast<RecordingController*>(list[2].get())->built, -1);
}
