// Unreadable sectors in the scan loop: blocks are read once, wherever they lie, and lost
// sectors are counted into the scan statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "scan/intelligent_search.h"
#include "storage/memory_device.h"
#include "support/fault_device.h"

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

class LastStatistics : public IIntelligentSearchCallback {
  public:
    void SetProgressPosition(uint64_t) override {}
    void SetProgressRange(uint64_t, uint64_t) override {}
    int IsCancelled() override { return 0; }
    void PumpMessages() override {}
    void GetStatistics(ScanStatistics& out) override { out = last; }
    void SetStatistics(const ScanStatistics& in) override { last = in; }
    ScanStatistics last;
};

} // namespace

TEST(ScanReads, BlocksPastTwoTebibytesAreReadOnceAndLostSectorsCounted)
{
    HugeDevice device;
    // Lost sectors in the block just past 2^32 and at the very end of the short last block.
    device.lost = {{(uint64_t{1} << 32) + 100, 8}, {HugeDevice::kSectors - 1, 1}};
    TailChecker checker(device);
    LastStatistics callback;
    CIntelligentSearchController container;
    container.SetDevice(&device);
    container.AddController(&checker);
    ASSERT_EQ(container.RunSearch(&callback), 1);

    const uint64_t blocks = (HugeDevice::kSectors + 999) / 1000;
    const uint64_t lastBlockSectors = HugeDevice::kSectors - (blocks - 1) * 1000;
    EXPECT_EQ(checker.checkedBlocks, blocks - HugeDevice::kTail / 1000);
    EXPECT_EQ(checker.failedReads, 0u);
    EXPECT_EQ(checker.blocksNotFromCache, 0u);
    EXPECT_EQ(checker.wrongSectors, 0u);
    // One read per block; a block with lost sectors costs a retry and one read per sector.
    EXPECT_EQ(device.reads, blocks + (1 + 1000) + (1 + lastBlockSectors));
    EXPECT_EQ(callback.last.unreadableSectors, 9u);
    EXPECT_EQ(container.GetStatistics().unreadableSectors, 9u);
}
