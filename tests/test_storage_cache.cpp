#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "storage/cached_device.h"
#include "storage/memory_device.h"

using namespace brv;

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
        {"after, past the device end", 2499, 2, false, {{2499, 2}}},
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

    // A failing device read before the block fails the whole request.
    dev.reads.clear();
    dev.failReads = true;
    EXPECT_FALSE(cache.ReadSectors(buf.data(), 995, 10));
    EXPECT_TRUE(cache.ReadSectors(buf.data(), 1000, 10)); // memory needs no device
}

TEST(BlockCache, FailedLoadIsNotNoticed)
{
    RecordingDevice dev(3000);
    CStorageDeviceWithCache cache(&dev);
    dev.failReads = true;
    EXPECT_TRUE(cache.LoadBlock(1));
    EXPECT_EQ(cache.GetLoadedBlock(), 1u);
    dev.failReads = false;
    dev.reads.clear();
    std::vector<uint8_t> buf(kSectorSize, 0xEE);
    // The zeroed buffer is served as the block's content, and reported as read.
    EXPECT_TRUE(cache.ReadSectors(buf.data(), 1500, 1));
    EXPECT_TRUE(dev.reads.empty());
    EXPECT_EQ(buf, std::vector<uint8_t>(kSectorSize, 0));
}

TEST(BlockCache, ShortLastBlockDoesNotServeStaleSectorsPastTheEnd)
{
    std::vector<uint8_t> image(2500 * kSectorSize);
    for (uint64_t s = 0; s < 2500; ++s)
        stamp(image.data() + s * kSectorSize, s);
    CMemoryDevice dev(image);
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

TEST(BlockCache, BlockStartIsComputedIn32BitsConsistently)
{
    // 2^33 sectors; block 4294968 of 1000 sectors starts at 4294968000, which in 32 bits is 704.
    RecordingDevice dev(uint64_t{1} << 33);
    CStorageDeviceWithCache cache(&dev);
    ASSERT_TRUE(cache.LoadBlock(4294968));
    EXPECT_EQ(dev.reads, (std::vector<Read>{{704, 1000}}));
    dev.reads.clear();
    std::vector<uint8_t> buf(kSectorSize);
    // The real block sectors come from the device, with the right content...
    ASSERT_TRUE(cache.ReadSectors(buf.data(), 4294968000ull, 1));
    EXPECT_EQ(dev.reads, (std::vector<Read>{{4294968000ull, 1}}));
    EXPECT_TRUE(holds(buf.data(), 4294968000ull, 1));
    // ...and what the buffer holds is served as what it is.
    dev.reads.clear();
    ASSERT_TRUE(cache.ReadSectors(buf.data(), 704, 1));
    EXPECT_TRUE(dev.reads.empty());
    EXPECT_TRUE(holds(buf.data(), 704, 1));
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
