// Unreadable sectors in the scan loop and in the recovery writer: blocks are read once,
// wherever they lie, lost sectors are counted into the scan statistics, and saved files keep
// every sector the device gave, with zeros and a report for the rest.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "output/recovery_writer.h"
#include "scan/intelligent_search.h"
#include "storage/memory_device.h"
#include "support/fault_device.h"
#include "support/output_fixture.h"

using namespace brv;
using namespace brv::test;

namespace {

// 2^32 + 2500 sectors whose content is only made near and past sector 2^32: scanning all of
// it takes a moment, and the blocks there are the ones a 32-bit block start would misplace.
class HugeDevice : public IStorageDev {
  public:
    static constexpr uint64_t kSectors = (uint64_t{1} << 32) + 2500;
    static constexpr uint64_t kTail = (uint64_t{1} << 32) - 1000;

    bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override
    {
        ++reads;
        if (first >= kSectors || count > kSectors - first)
            return false;
        for (const ReadCall& b : lost)
            if (first < b.first + b.count && b.first < first + count)
                return false;
        for (uint64_t s = std::max(first, kTail); s < first + count; ++s)
            std::memcpy(static_cast<uint8_t*>(buffer) + (s - first) * kSectorSize, &s, sizeof s);
        return true;
    }
    uint64_t GetSectorCount() override { return kSectors; }
    int GetDeviceType() override { return DevDisk; }

    bool isLost(uint64_t s) const
    {
        for (const ReadCall& b : lost)
            if (s >= b.first && s < b.first + b.count)
                return true;
        return false;
    }

    std::vector<ReadCall> lost;
    uint64_t reads = 0;
};

// Reads every block of the tail through the scan's device and checks each sector's number.
class TailChecker : public IFileSystemSearchController {
  public:
    explicit TailChecker(HugeDevice& raw) : m_raw(raw) {}
    void SetDevice(IStorageDev* device) override { m_device = device; }
    void SetBlockSize(uint32_t) override {}
    void BeginSearch() override {}
    int SearchBlock(uint64_t first, uint64_t count, ScanStatistics*) override
    {
        if (first + count <= HugeDevice::kTail)
            return 1;
        ++checkedBlocks;
        std::vector<uint8_t> block(count * kSectorSize, 0xCC);
        const uint64_t readsBefore = m_raw.reads;
        if (!m_device->ReadSectors(block.data(), first, count))
            ++failedReads;
        if (m_raw.reads != readsBefore)
            ++blocksNotFromCache;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t number = 0;
            std::memcpy(&number, block.data() + i * kSectorSize, sizeof number);
            const uint64_t s = first + i;
            if (s >= HugeDevice::kTail && number != (m_raw.isLost(s) ? 0 : s))
                ++wrongSectors;
        }
        return 1;
    }
    void CollectCandidates(CandidateList&) override {}
    void SetRawFileSet(RawFileSet*) override {}
    int GetControllerKind() override { return ControllerRaw; }

    uint64_t checkedBlocks = 0, failedReads = 0, blocksNotFromCache = 0, wrongSectors = 0;

  private:
    HugeDevice& m_raw;
    IStorageDev* m_device = nullptr;
};

// Keeps the last counters the scan reported; the unreadable count comes after the sixteen.
class LastCounters : public IProgressSink {
  public:
    void OnCounters(std::span<const uint64_t> counters) override { last.assign(counters.begin(), counters.end()); }
    std::vector<uint64_t> last;
};

} // namespace

TEST(ScanReads, BlocksPastTwoTebibytesAreReadOnceAndLostSectorsCounted)
{
    HugeDevice device;
    // Lost sectors in the block just past 2^32 and at the very end of the short last block.
    device.lost = {{(uint64_t{1} << 32) + 100, 8}, {HugeDevice::kSectors - 1, 1}};
    TailChecker checker(device);
    LastCounters sink;
    Progress progress(&sink, nullptr);
    CIntelligentSearchController container;
    container.SetDevice(&device);
    container.AddController(&checker);
    // One thread: the checker tells a read of its own from the cache's by the device's read
    // count, which a read-ahead on another thread would move under it.
    container.SetThreads(1);
    ASSERT_TRUE(container.RunSearch(progress).ok());

    const uint64_t blocks = (HugeDevice::kSectors + 999) / 1000;
    const uint64_t lastBlockSectors = HugeDevice::kSectors - (blocks - 1) * 1000;
    EXPECT_EQ(checker.checkedBlocks, blocks - HugeDevice::kTail / 1000);
    EXPECT_EQ(checker.failedReads, 0u);
    EXPECT_EQ(checker.blocksNotFromCache, 0u);
    EXPECT_EQ(checker.wrongSectors, 0u);
    // One read per block; a block with lost sectors costs a retry and one read per sector.
    EXPECT_EQ(device.reads, blocks + (1 + 1000) + (1 + lastBlockSectors));
    ASSERT_EQ(sink.last.size(), ScanStatistics::kReportedCount);
    EXPECT_EQ(sink.last[ScanStatistics::Count], 9u);
    EXPECT_EQ(container.GetStatistics().unreadableSectors, 9u);
}

namespace {

constexpr uint64_t kFirstSector = 100;
constexpr uint32_t kSpc = 4; // 2 KiB clusters
constexpr uint64_t kCluster = kSpc * kSectorSize;

uint64_t sectorOf(uint64_t cluster, uint64_t sectorInCluster = 0)
{
    return kFirstSector + cluster * kSpc + sectorInCluster;
}

// The file's bytes as the image holds them, with zeros over the given device sectors.
std::string expectedBytes(const std::vector<uint8_t>& image, const std::vector<DataRun>& runs, uint64_t size,
                          const std::vector<uint64_t>& zeroed)
{
    std::string out;
    for (const DataRun& r : runs)
        for (uint64_t s = sectorOf(r.start); s < sectorOf(r.start + r.length); ++s) {
            const bool zero = std::find(zeroed.begin(), zeroed.end(), s) != zeroed.end();
            const char* bytes = reinterpret_cast<const char*>(image.data()) + s * kSectorSize;
            out += zero ? std::string(kSectorSize, '\0') : std::string(bytes, kSectorSize);
        }
    out.resize(size);
    return out;
}

} // namespace

TEST(WriterReads, OnlyTheLostSectorsAreZeroedAndTheDamagedFilesListed)
{
    const std::vector<uint8_t> image = patternImage(4096);
    CMemoryDevice memory(image);
    FaultyDevice device(memory);
    TreePtr root{makeRoot(u"Vol", kFirstSector, kSpc)};
    TempDir dest;
    LogCapture log;

    struct File {
        std::u16string name;
        std::vector<DataRun> runs;
        uint64_t size;
        std::vector<uint64_t> lost; // device sectors
        uint16_t attributes;
        uint64_t unreadable; // as reported for the file
    };
    const File files[] = {
        {u"clean.bin", {{10, 10}}, 10 * kCluster - 7, {}, 0, 0},
        // Longer than one 128-sector read: a single lost sector, and a run of three across the
        // boundary between the first and the second read.
        {u"chunks.bin",
         {{40, 75}},
         75 * kCluster - 100,
         {sectorOf(40, 5), sectorOf(40, 127), sectorOf(40, 128), sectorOf(40, 129)},
         0,
         4},
        {u"fragments.bin", {{200, 2}, {150, 2}}, 4 * kCluster, {sectorOf(151, 3)}, 0, 1},
        // The lost sector lies behind the file's end, in its last cluster: nothing of the file is lost.
        {u"slack.bin", {{400, 2}}, kCluster + 100, {sectorOf(401, 3)}, 0, 0},
        // NTFS-compressed, but a unit of 16 clusters all on disk is stored as it is.
        {u"stored.bin", {{300, 16}}, 16 * kCluster, {sectorOf(310, 1)}, AttrCompressed, 1},
    };
    for (const File& f : files) {
        CFileNode* node = addFile(root.get(), f.name, f.size, {}, f.attributes);
        propsOf(node)->SetRuns([&] {
            auto list = std::make_unique<IDataRunList>();
            for (const DataRun& r : f.runs)
                list->AppendRun(r);
            return list;
        }());
        root->SetCheckState(node, false, CheckChecked);
        for (uint64_t s : f.lost)
            device.FailSectors(s);
    }

    Progress progress;
    RecoveryWriter writer(&device, progress);
    std::string created;
    ASSERT_TRUE(writer.RecoverTree(root.get(), dest.path(), created).ok());
    EXPECT_EQ(writer.GetRecoveredCount(), std::size(files)) << "files with lost sectors are still saved";
    EXPECT_EQ(writer.GetFailedCount(), 0u);
    std::vector<std::pair<std::string, uint64_t>> damaged;
    for (const File& f : files) {
        SCOPED_TRACE(toUtf8(f.name));
        const std::string path = created + "/" + toUtf8(f.name);
        EXPECT_EQ(readFile(path), expectedBytes(image, f.runs, f.size, f.lost));
        if (f.unreadable)
            damaged.emplace_back(path, f.unreadable);
    }
    std::vector<std::pair<std::string, uint64_t>> reported;
    for (const DamagedFile& d : writer.GetDamagedFiles())
        reported.emplace_back(d.path, d.unreadableSectors);
    EXPECT_EQ(reported, damaged);

    const uint64_t boundary = sectorOf(40, 127);
    for (const std::string& line :
         {"unreadable sectors " + std::to_string(sectorOf(40, 5)) + "-" + std::to_string(sectorOf(40, 5)) +
              " (1)",
          "unreadable sectors " + std::to_string(boundary) + "-" + std::to_string(boundary) + " (1)",
          "unreadable sectors " + std::to_string(boundary + 1) + "-" + std::to_string(boundary + 2) + " (2)"})
        EXPECT_TRUE(log.contains(line + ", read as zeros")) << line << "\n" << log.text();
}
