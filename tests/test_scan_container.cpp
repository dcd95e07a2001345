// The combined scan: block split, cancel, contained controller failures, ranking and
// suggestion of candidates, controller set-up.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "raw/raw_file_set.h"
#include "scan/intelligent_search.h"
#include "scan/contract/search_settings.h"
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
    std::vector<Block> blocks;

  private:
    int m_kind;
};

class Callback : public IIntelligentSearchCallback {
  public:
    void SetProgressPosition(uint64_t i) override { positions.push_back(i); }
    void SetProgressRange(uint64_t first, uint64_t count) override
    {
        rangeFirst = first;
        rangeCount = count;
        ++rangeCalls;
    }
    int IsCancelled() override
    {
        return cancelAfter >= 0 && static_cast<int64_t>(positions.size()) > cancelAfter;
    }
    void PumpMessages() override { ++pumps; }
    void GetStatistics(ScanStatistics& out) override { out = last; }
    void SetStatistics(const ScanStatistics& in) override
    {
        last = in;
        block8.push_back(in[ScanStatistics::Block8]);
    }

    std::vector<uint64_t> positions;
    std::vector<uint64_t> block8;
    uint64_t rangeFirst = 99, rangeCount = 99;
    int rangeCalls = 0, pumps = 0;
    int64_t cancelAfter = -1;
    ScanStatistics last;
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
        {0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sectors);
        CMemoryDevice dev(std::vector<uint8_t>(c.sectors * 512, 0xAB));
        RecordingController a, b(ControllerNtfs);
        Callback cb;
        CIntelligentSearchController container;
        container.SetDevice(&dev);
        container.AddController(&a);
        container.AddController(&b);
        EXPECT_EQ(container.RunSearch(&cb), 1);
        EXPECT_EQ(a.blocks, c.blocks);
        EXPECT_EQ(b.blocks, c.blocks);
        EXPECT_EQ(a.blockSize, 1000u);
        EXPECT_EQ(a.begun, 1);
        EXPECT_EQ(a.ended, 1);
        EXPECT_EQ(cb.rangeCalls, 1);
        EXPECT_EQ(cb.rangeFirst, 0u);
        EXPECT_EQ(cb.rangeCount, c.blocks.size());
        EXPECT_EQ(cb.positions.size(), c.blocks.size());
        // The controllers read through the cache: one device read per block.
        if (!c.blocks.empty()) {
            EXPECT_EQ(a.deviceType, DevCached);
        }
        EXPECT_EQ(dev.ReadCount(), c.blocks.size());
        // Working counter 8 is cleared before every block; the others add up.
        for (uint64_t v : cb.block8)
            EXPECT_EQ(v, 10u);
        EXPECT_EQ(container.GetStatistics()[ScanStatistics::FatFolders], 2 * c.blocks.size());
    }
}

// Cancel during block 5: block 5 finishes, nothing after it runs, EndSearch and the
// candidates still come.
TEST(ScanContainer, CancelStopsBeforeTheNextBlock)
{
    CMemoryDevice dev(std::vector<uint8_t>(9000 * 512, 1));
    Callback cb;
    cb.cancelAfter = 5; // cancelled once block 5 has reported its position
    OwnedControllerList owned;
    owned.push_back(std::make_unique<RecordingController>());
    auto* rec = static_cast<RecordingController*>(owned[0].get());
    CandidateList candidates;
    EXPECT_EQ(RunFullScan(owned, &dev, candidates, &cb), 1);
    EXPECT_EQ(rec->blocks.size(), 6u);
    EXPECT_EQ(rec->blocks.back(), (Block{5000, 1000}));
    EXPECT_EQ(rec->ended, 1);
    EXPECT_EQ(rec->collected, 1);
    EXPECT_EQ(candidates.size(), 1u);
}

// A controller that throws costs the rest of that block for the ones behind it only.
TEST(ScanContainer, ControllerExceptionCostsOneBlock)
{
    CMemoryDevice dev(std::vector<uint8_t>(3000 * 512, 1));
    RecordingController a, b;
    a.throwInBlock = 1;
    CIntelligentSearchController container;
    container.SetDevice(&dev);
    container.AddController(&a);
    container.AddController(&b);
    EXPECT_EQ(container.RunSearch(nullptr), 1);
    EXPECT_EQ(a.blocks.size(), 3u);
    EXPECT_EQ(b.blocks, (std::vector<Block>{{0, 1000}, {2000, 1000}}));
    EXPECT_EQ(a.ended, 1);
    EXPECT_EQ(b.ended, 1);

    CIntelligentSearchController noDevice;
    EXPECT_EQ(noDevice.RunSearch(nullptr), 0);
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
        {true, false, {ControllerFat, ControllerNtfs, ControllerRaw}},
        {true, true, {ControllerRaw}},
        {false, false, {ControllerFat, ControllerNtfs}},
    };
    SetFileSystemControllerFactories(
        [] { return std::unique_ptr<IFileSystemSearchController>(new RecordingController(ControllerFat)); },
        [] { return std::unique_ptr<IFileSystemSearchController>(new RecordingController(ControllerNtfs)); });
    for (const auto& c : cases) {
        GetSearchSettings().rawEnabled = c.rawEnabled;
        GetSearchSettings().rawOnly = c.rawOnly;
        OwnedControllerList list;
        CreateScanControllers(list);
        std::vector<int> kinds;
        for (auto& ctl : list)
            kinds.push_back(ctl->GetControllerKind());
        EXPECT_EQ(kinds, c.kinds);

        RawFileSet set;
        BroadcastRawFileSet(list, &set);
        for (auto& ctl : list) {
            if (ctl->GetControllerKind() != ControllerRaw) {
                EXPECT_EQ(static_cast<RecordingController*>(ctl.get())->set, &set);
            }
        }
    }
    SetFileSystemControllerFactories(nullptr, nullptr);
    GetSearchSettings() = SearchSettings{};

    OwnedControllerList list;
    list.push_back(std::make_unique<RecordingController>());
    list.push_back(std::make_unique<RecordingController>());
    list.push_back(std::make_unique<RecordingController>());
    static_cast<RecordingController*>(list[1].get())->accepts = FsNtfs;
    static_cast<RecordingController*>(list[2].get())->accepts = FsNtfs;
    auto c = candidate(0, 10, 1);
    c->fileSystemType = FsNtfs;
    CMemoryDevice none{std::vector<uint8_t>(kSectorSize)};
    Progress progress;
    EXPECT_EQ(BuildCandidateTree(list, *c, none, 4, {}, progress).value, nullptr);
    EXPECT_EQ(static_cast<RecordingController*>(list[1].get())->built, 4);
    EXPECT_EQ(static_cast<RecordingController*>(list[2].get())->built, -1);
}
