#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "storage/cached_device.h"
#include "storage/disk_dev.h"
#include "storage/memory_device.h"
#include "support/fault_device.h"
#include "support/shell.h"

using namespace brv;
using brv::test::FaultyDevice;
using brv::test::ReadCall;
using brv::test::TempDir;
using brv::test::writeWholeFile;

namespace {

// Stamps each sector with its number, so any sector can be checked without an image.
void stamp(uint8_t* sector, uint64_t number)
{
    for (size_t i = 0; i < kSectorSize; i += 8)
        for (size_t b = 0; b < 8; ++b)
            sector[i + b] = static_cast<uint8_t>((number + i) >> (8 * b));
}

bool holds(const uint8_t* buffer, uint64_t first, uint64_t count)
{
    uint8_t want[kSectorSize];
    for (uint64_t s = 0; s < count; ++s) {
        stamp(want, first + s);
        if (std::memcmp(buffer + s * kSectorSize, want, kSectorSize) != 0)
            return false;
    }
    return true;
}

std::vector<uint8_t> stampedImage(uint64_t sectors)
{
    std::vector<uint8_t> image(sectors * kSectorSize);
    for (uint64_t s = 0; s < sectors; ++s)
        stamp(image.data() + s * kSectorSize, s);
    return image;
}

struct Read {
    uint64_t first, count;
    bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r)
{
    return os << "{" << r.first << "," << r.count << "}";
}

// A device of stamped sectors that records every read; reads can be made to fail.
class RecordingDevice : public IStorageDev {
  public:
    explicit RecordingDevice(uint64_t sectors) : m_sectors(sectors) {}
    bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override
    {
        reads.push_back({first, count});
        if (failReads || first >= m_sectors || count > m_sectors - first)
            return false;
        for (uint64_t s = 0; s < count; ++s)
            stamp(static_cast<uint8_t*>(buffer) + s * kSectorSize, first + s);
        return true;
    }
    uint64_t GetSectorCount() override { return m_sectors; }
    int GetDeviceType() override { return DevDisk; }

    std::vector<Read> reads;
    bool failReads = false;

  private:
    uint64_t m_sectors;
};

} // namespace

TEST(BlockCache, BlocksAreCountedAndTheLastOneIsShort)
{
    RecordingDevice dev(2500);
    CStorageDeviceWithCache cache(&dev);
    EXPECT_EQ(cache.GetDeviceType(), DevCached);
    EXPECT_EQ(cache.GetSectorCount(), 2500u);
    EXPECT_EQ(cache.GetBlockSize(), 1000u);
    EXPECT_TRUE(cache.IsBlockIndexValid(0));
    EXPECT_TRUE(cache.IsBlockIndexValid(2));
    EXPECT_FALSE(cache.IsBlockIndexValid(3));
    EXPECT_FALSE(cache.LoadBlock(3));
    EXPECT_TRUE(dev.reads.empty());
    ASSERT_TRUE(cache.LoadBlock(2));
    EXPECT_EQ(dev.reads, (std::vector<Read>{{2000, 500}}));
    EXPECT_EQ(cache.GetLoadedBlock(), 2u);

    ASSERT_TRUE(cache.SetBlockSize(0));
    EXPECT_FALSE(cache.IsBlockIndexValid(0));
    EXPECT_FALSE(cache.LoadBlock(0));
}

TEST(BlockCache, ReadsComeFromMemoryOnlyWhenTheyStartInsideTheBlock)
{
    RecordingDevice dev(2500);
    CStorageDeviceWithCache cache(&dev);
    std::vector<uint8_t> buf(64 * kSectorSize);

    // Nothing loaded: everything goes to the device.
    ASSERT_TRUE(cache.ReadSectors(buf.data(), 1000, 2));
    EXPECT_EQ(dev.reads, (std::vector<Read>{{1000, 2}}));

    ASSERT_TRUE(cache.LoadBlock(1));
    const struct {
        const char* what;
        uint64_t first, count;
        bool ok;
        std::vector<Read> inner;
    } cases[] = {
        {"inside", 1000, 10, true, {}},
        {"last sector of the block", 1999, 1, true, {}},
        {"starts before, reaches in", 990, 20, true, {{990, 10}, {1000, 10}}},
        {"wholly before", 10, 5, true, {{10, 5}}},
        {"starts inside, runs out", 1995, 10, true, {{2000, 5}}},
        {"wholly after", 2100, 3, true, {{2100, 3}}},
        {"past the device end: cut, then refused", 2499, 2, false, {{2499, 2}, {2499, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dev.reads.clear();
        std::fill(buf.begin(), buf.end(), 0);
        EXPECT_EQ(cache.ReadSectors(buf.data(), c.first, c.count), c.ok);
        EXPECT_EQ(dev.reads, c.inner);
        if (c.ok) {
            EXPECT_TRUE(holds(buf.data(), c.first, c.count));
        }
    }

    // Sectors before the block that the device refuses read as zeros and are counted.
    dev.failReads = true;
    std::fill(buf.begin(), buf.end(), 0xCC);
    EXPECT_TRUE(cache.ReadSectors(buf.data(), 995, 5));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 5 * kSectorSize, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(cache.GetUnreadableSectors(), 5u);
    EXPECT_EQ(cache.GetUnreadableRanges(), (std::vector<SectorSpan>{{995, 5}}));
    ASSERT_TRUE(cache.ReadSectors(buf.data(), 1000, 10)); // memory needs no device
    EXPECT_TRUE(holds(buf.data(), 1000, 10));
}

TEST(BlockCache, FailedLoadKeepsTheGoodSectorsAndZerosTheLostOnes)
{
    CMemoryDevice memory(stampedImage(3000));
    FaultyDevice dev(memory);
    CStorageDeviceWithCache cache(&dev);
    ASSERT_TRUE(cache.LoadBlock(0));
    dev.FailSectors(1500, 8);
    dev.FailSectors(1990);
    ASSERT_TRUE(cache.LoadBlock(1));
    EXPECT_EQ(cache.GetLoadedBlock(), 1u);
    EXPECT_EQ(cache.GetUnreadableSectors(), 9u);
    EXPECT_EQ(cache.GetUnreadableRanges(), (std::vector<SectorSpan>{{1500, 8}, {1990, 1}}));

    // Served from memory: the block's own sectors, zeros where the device gave nothing, and
    // never block 0's bytes or what the failed read left in the buffer.
    dev.reads.clear();
    std::vector<uint8_t> buf(1000 * kSectorSize);
    ASSERT_TRUE(cache.ReadSectors(buf.data(), 1000, 1000));
    EXPECT_TRUE(dev.reads.empty());
    for (uint64_t s = 1000; s < 2000; ++s) {
        const uint8_t* p = buf.data() + (s - 1000) * kSectorSize;
        const bool lost = (s >= 1500 && s < 1508) || s == 1990;
        if (lost)
            ASSERT_TRUE(std::all_of(p, p + kSectorSize, [](uint8_t b) { return b == 0; })) << s;
        else
            ASSERT_TRUE(holds(p, s, 1)) << s;
    }

    // Meeting the same sectors again, from memory or from the device, counts them once.
    ASSERT_TRUE(cache.LoadBlock(1));
    ASSERT_TRUE(cache.LoadBlock(2));
    ASSERT_TRUE(cache.ReadSectors(buf.data(), 1495, 20));
    EXPECT_EQ(cache.GetUnreadableSectors(), 9u);

    // A device that gives nothing at all: the block is all zeros, every sector counted.
    dev.FailSectors(0, 3000);
    ASSERT_TRUE(cache.LoadBlock(0));
    ASSERT_TRUE(cache.ReadSectors(buf.data(), 0, 1000));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(cache.GetUnreadableSectors(), 1009u);
}

TEST(BlockCache, ShortLastBlockDoesNotServeStaleSectorsPastTheEnd)
{
    CMemoryDevice dev(stampedImage(2500));
    CStorageDeviceWithCache cache(&dev);
    ASSERT_TRUE(cache.LoadBlock(1)); // fills the whole buffer
    ASSERT_TRUE(cache.LoadBlock(2)); // fills its first half only
    std::vector<uint8_t> buf(kSectorSize);
    const uint64_t readsBefore = dev.ReadCount();
    EXPECT_TRUE(cache.ReadSectors(buf.data(), 2499, 1));
    EXPECT_EQ(dev.ReadCount(), readsBefore);
    EXPECT_TRUE(holds(buf.data(), 2499, 1));
    // Sector 2500 does not exist; the buffer still holds block 1's sector 1500 there.
    EXPECT_FALSE(cache.ReadSectors(buf.data(), 2500, 1));
}

TEST(BlockCache, BlocksPastTwoTebibytesAreReadWhereTheyAre)
{
    // A sparse image of 2^32 + 2500 sectors; reads of its holes cost nothing. Markers sit at
    // sectors past 2^32, and one where a block start cut to 32 bits would land.
    constexpr uint64_t k2TiB = uint64_t{1} << 32;
    constexpr uint64_t kSectors = k2TiB + 2500;
    TempDir dir;
    const std::string image = dir.file("huge.img");
    ASSERT_TRUE(writeWholeFile(image, {}));
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(kSectors * kSectorSize)), 0);
    const uint64_t served[] = {k2TiB + 5, uint64_t{4294968000}, k2TiB + 1999, kSectors - 1};
    std::vector<uint64_t> markers(std::begin(served), std::end(served));
    markers.push_back(704);
    {
        const int fd = open(image.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (uint64_t m : markers) {
            uint8_t sector[kSectorSize];
            stamp(sector, m);
            ASSERT_EQ(pwrite(fd, sector, kSectorSize, static_cast<off_t>(m * kSectorSize)),
                      static_cast<ssize_t>(kSectorSize));
        }
        close(fd);
    }

    CDiskDev disk(image);
    ASSERT_EQ(disk.GetSectorCount(), kSectors);
    FaultyDevice counting(disk); // no faults: it only counts
    CStorageDeviceWithCache cache(&counting);
    EXPECT_TRUE(cache.IsBlockIndexValid(kSectors / 1000));
    EXPECT_FALSE(cache.IsBlockIndexValid(kSectors / 1000 + 1));

    std::vector<uint8_t> buf(kSectorSize);
    for (uint64_t m : served) {
        SCOPED_TRACE(m);
        const uint64_t block = m / 1000;
        counting.reads.clear();
        ASSERT_TRUE(cache.LoadBlock(block));
        EXPECT_EQ(counting.reads,
                  (std::vector<ReadCall>{{block * 1000, std::min<uint64_t>(1000, kSectors - block * 1000)}}));
        ASSERT_TRUE(cache.ReadSectors(buf.data(), m, 1));
        EXPECT_EQ(counting.reads.size(), 1u) << "served from the cache";
        EXPECT_TRUE(holds(buf.data(), m, 1));
    }
    EXPECT_EQ(cache.GetUnreadableSectors(), 0u);
}

namespace {

std::vector<uint8_t> chunk(uint64_t firstSector, uint32_t sectors)
{
    std::vector<uint8_t> data(sectors * kSectorSize);
    for (uint32_t s = 0; s < sectors; ++s)
        stamp(data.data() + s * kSectorSize, firstSector + s);
    return data;
}

} // namespace

TEST(Ring, WrappedReadJoinsTheEndAndTheStartOfTheRing)
{
    RecordingDevice fallback(100);
    CBufferStorageDevice ring;
    ASSERT_TRUE(ring.Init(0, &fallback, 4, 2));
    EXPECT_EQ(ring.GetDeviceType(), DevRing);
    for (uint64_t first : {0, 4, 8})
        ring.AppendChunk(chunk(first, 4).data());
    EXPECT_TRUE(ring.IsFull());
    EXPECT_EQ(ring.GetFirstSector(), 4u);
    EXPECT_EQ(ring.GetSectorCount(), 8u);

    std::vector<uint8_t> buf(8 * kSectorSize);
    ASSERT_TRUE(ring.ReadSectors(buf.data(), 6, 4)); // B's last two, C's first two
    EXPECT_TRUE(holds(buf.data(), 6, 4));
    ASSERT_TRUE(ring.ReadSectors(buf.data(), 4, 8));
    EXPECT_TRUE(holds(buf.data(), 4, 8));
    EXPECT_TRUE(fallback.reads.empty());

    // Anything not wholly held goes to the fallback device in full.
    ASSERT_TRUE(ring.ReadSectors(buf.data(), 10, 4));
    ASSERT_TRUE(ring.ReadSectors(buf.data(), 2, 4));
    EXPECT_EQ(fallback.reads, (std::vector<Read>{{10, 4}, {2, 4}}));
    EXPECT_TRUE(holds(buf.data(), 2, 4));
}

TEST(Ring, PartlyFilledRingAndMissingFallback)
{
    CBufferStorageDevice ring;
    uint8_t buf[8 * kSectorSize];
    EXPECT_FALSE(ring.ReadSectors(buf, 0, 1)); // before Init
    ring.AppendChunk(chunk(0, 4).data());      // ignored before Init
    EXPECT_EQ(ring.GetSectorCount(), 0u);
    EXPECT_FALSE(ring.IsFull());

    ASSERT_TRUE(ring.Init(0, nullptr, 4, 2));
    ring.AppendChunk(chunk(0, 4).data());
    EXPECT_FALSE(ring.IsFull());
    ASSERT_TRUE(ring.ReadSectors(buf, 0, 4));
    EXPECT_TRUE(holds(buf, 0, 4));
    EXPECT_FALSE(ring.ReadSectors(buf, 0, 5)); // past the last held sector, no fallback
    EXPECT_FALSE(ring.ReadSectors(buf, UINT64_MAX, 2));
}

TEST(Ring, RefusesAnEmptyOrOversizedCapacity)
{
    CBufferStorageDevice ring;
    uint8_t buf[kSectorSize];
    for (auto [spc, chunks] : {std::pair<uint32_t, uint32_t>{0, 20}, {1000, 0}, {65536, 65536}}) {
        EXPECT_FALSE(ring.Init(0, nullptr, spc, chunks)) << spc << "x" << chunks;
        ring.AppendChunk(buf); // must not write anywhere
        EXPECT_FALSE(ring.ReadSectors(buf, 0, 1));
    }
}

TEST(Ring, SlidingRingServesEveryHeldRangeCorrectly)
{
    RecordingDevice fallback(1000);
    CBufferStorageDevice ring;
    ASSERT_TRUE(ring.Init(16, &fallback, 3, 3));
    std::vector<uint8_t> buf(9 * kSectorSize);
    for (uint64_t appended = 0; appended < 8; ++appended) {
        ring.AppendChunk(chunk(16 + appended * 3, 3).data());
        const uint64_t held = ring.GetSectorCount();
        const uint64_t first = ring.GetFirstSector();
        ASSERT_EQ(held, std::min<uint64_t>((appended + 1) * 3, 9));
        ASSERT_EQ(first, 16 + (appended + 1) * 3 - held);
        for (uint64_t s = first; s < first + held; ++s)
            for (uint64_t n = 1; s + n <= first + held; ++n) {
                ASSERT_TRUE(ring.ReadSectors(buf.data(), s, n));
                ASSERT_TRUE(holds(buf.data(), s, n)) << "after " << appended << ": " << s << "+" << n;
            }
    }
    EXPECT_TRUE(fallback.reads.empty());
}

// The scan hands controllers the loaded frame instead of copies: the sector in front must be
// the previous block's last only when that block came just before, and nothing of an
// earlier, longer block may show behind a short one. The same must hold when each block was
// read ahead into the second buffer while the one before was in use.
TEST(BlockCache, FrameCarriesThePreviousSectorAndZerosBehindTheBlock)
{
    for (const bool readAhead : {false, true}) {
        SCOPED_TRACE(readAhead ? "read ahead" : "loaded directly");
        CMemoryDevice memory(stampedImage(2500));
        FaultyDevice dev(memory);
        CStorageDeviceWithCache cache(&dev);
        const size_t frameBytes = (1000 + 2) * kSectorSize;
        auto zeros = [](ByteSpan s) { return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; }); };
        // A block read ahead is taken without another read, and its lost sectors count only
        // once it is taken.
        auto load = [&](uint64_t index) {
            if (readAhead) {
                const uint64_t lost = cache.GetUnreadableSectors();
                const size_t reads = dev.reads.size();
                cache.PrefetchBlock(index);
                EXPECT_GT(dev.reads.size(), reads);
                EXPECT_EQ(cache.GetUnreadableSectors(), lost);
            }
            const size_t reads = dev.reads.size();
            const bool ok = cache.LoadBlock(index);
            if (readAhead) {
                EXPECT_EQ(dev.reads.size(), reads);
            }
            return ok;
        };

        EXPECT_TRUE(cache.LoadedFrame().empty());
        ASSERT_TRUE(load(0));
        ByteSpan frame = cache.LoadedFrame();
        ASSERT_EQ(frame.size(), frameBytes);
        EXPECT_FALSE(cache.LoadedAfterPrevious());
        EXPECT_TRUE(zeros(frame.first(kSectorSize)));
        EXPECT_TRUE(holds(frame.data() + kSectorSize, 0, 1000));
        EXPECT_EQ(cache.LoadedData(), frame.data() + kSectorSize);
        EXPECT_TRUE(zeros(frame.last(kSectorSize)));

        dev.FailSectors(1200, 2);
        ASSERT_TRUE(load(1));
        EXPECT_EQ(cache.GetUnreadableSectors(), 2u);
        frame = cache.LoadedFrame();
        EXPECT_TRUE(cache.LoadedAfterPrevious());
        EXPECT_TRUE(holds(frame.data(), 999, 1));
        EXPECT_TRUE(holds(frame.data() + kSectorSize, 1000, 200));
        EXPECT_TRUE(zeros(frame.subspan(201 * kSectorSize, 2 * kSectorSize))); // lost sectors
        EXPECT_TRUE(holds(frame.data() + 203 * kSectorSize, 1202, 798));

        ASSERT_TRUE(load(2)); // 500 sectors
        frame = cache.LoadedFrame();
        EXPECT_TRUE(cache.LoadedAfterPrevious());
        EXPECT_TRUE(holds(frame.data(), 1999, 1));
        EXPECT_TRUE(holds(frame.data() + kSectorSize, 2000, 500));
        EXPECT_TRUE(zeros(frame.subspan(501 * kSectorSize)));

        // Not the block before: no front sector, and a block loaded after the short one is whole.
        ASSERT_TRUE(load(0));
        EXPECT_FALSE(cache.LoadedAfterPrevious());
        EXPECT_TRUE(zeros(cache.LoadedFrame().first(kSectorSize)));
        EXPECT_TRUE(holds(cache.LoadedData(), 0, 1000));
        ASSERT_TRUE(load(2));
        EXPECT_FALSE(cache.LoadedAfterPrevious());
        EXPECT_TRUE(zeros(cache.LoadedFrame().first(kSectorSize)));

        // A block read ahead but not the one asked for is dropped: the one asked for is read.
        cache.PrefetchBlock(1);
        const size_t reads = dev.reads.size();
        ASSERT_TRUE(cache.LoadBlock(0));
        EXPECT_EQ(dev.reads.size(), reads + 1);
        EXPECT_TRUE(holds(cache.LoadedData(), 0, 1000));
        ASSERT_TRUE(cache.LoadBlock(1));
        EXPECT_TRUE(holds(cache.LoadedData(), 1000, 200));
        EXPECT_EQ(cache.GetUnreadableSectors(), 2u);
    }
}

// The kept blocks stand in for the RAW search's own ring of copies: a look-back inside them
// must come from memory with the right sectors, across block ends and behind a short last
// block, and anything else must go to the device; a block loaded out of turn starts over.
TEST(BlockCache, RecentBlocksServeLookBacksFromMemory)
{
    CMemoryDevice memory(stampedImage(4500));
    FaultyDevice dev(memory);
    CStorageDeviceWithCache cache(&dev);
    cache.SetKeptBlocks(3);
    CRecentBlocks& recent = cache.Recent();
    std::vector<uint8_t> buf(2500 * kSectorSize);

    for (uint64_t b = 0; b < 5; ++b) {
        SCOPED_TRACE(b);
        cache.PrefetchBlock(b); // taken by the load, as in a scan
        ASSERT_TRUE(cache.LoadBlock(b));
        const uint64_t held = std::min<uint64_t>(b + 1, 3);
        EXPECT_EQ(recent.GetFirstSector(), (b + 1 - held) * 1000);
        EXPECT_EQ(recent.HeldSectors(), held * 1000);
    }
    // Blocks 2, 3 and 4 (500 sectors, zeros behind) are held.
    struct Case {
        uint64_t first, count;
        bool fromMemory;
    };
    const Case cases[] = {
        {2000, 1, true},    {2990, 20, true},  {2000, 2500, true}, {3999, 2, true},
        {1999, 2, false},   {4400, 100, true}, {0, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        const size_t reads = dev.reads.size();
        std::fill(buf.begin(), buf.end(), uint8_t{0xCC});
        ASSERT_TRUE(recent.ReadSectors(buf.data(), c.first, c.count));
        EXPECT_EQ(dev.reads.size() == reads, c.fromMemory);
        EXPECT_TRUE(holds(buf.data(), c.first, c.count));
    }
    // Behind the short last block the held frame is zeros, as the ring's copies were.
    ASSERT_TRUE(recent.ReadSectors(buf.data(), 4500, 500));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 500 * kSectorSize, [](uint8_t v) { return v == 0; }));

    ASSERT_TRUE(cache.LoadBlock(1));
    EXPECT_EQ(recent.GetFirstSector(), 1000u);
    EXPECT_EQ(recent.HeldSectors(), 1000u);
    EXPECT_EQ(recent.GetSectorCount(), 4500u);
}
