// Reading a failing device through its bad-sector map: a failed read is narrowed with few
// failed reads (skip ahead, growing the skip, then trim from the edges), what was learned is
// never read again, a retry scrapes the unread middle once, and the map goes to and from GNU
// ddrescue's mapfile format.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "storage/bad_sector_map.h"
#include "storage/cached_device.h"
#include "storage/mapped_device.h"
#include "storage/memory_device.h"
#include "support/fault_device.h"
#include "support/shell.h"

using namespace brv;
using namespace brv::test;

namespace {

// Every sector filled with a byte of its own (never 0), so zeros show where a read put them.
std::vector<uint8_t> numberedImage(uint64_t sectors)
{
    std::vector<uint8_t> image(sectors * kSectorSize);
    for (uint64_t s = 0; s < sectors; ++s)
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(s * kSectorSize), kSectorSize,
                    static_cast<uint8_t>(s % 251 + 1));
    return image;
}

// Sectors of buffer (read from first) that differ from the image, which must be zeros.
std::vector<SectorSpan> zeroedSpans(const std::vector<uint8_t>& image, const std::vector<uint8_t>& buffer,
                                    uint64_t first)
{
    std::vector<SectorSpan> spans;
    for (uint64_t i = 0; i * kSectorSize < buffer.size(); ++i) {
        const auto* got = buffer.data() + i * kSectorSize;
        if (std::equal(got, got + kSectorSize, image.begin() + std::ptrdiff_t((first + i) * kSectorSize)))
            continue;
        EXPECT_TRUE(std::all_of(got, got + kSectorSize, [](uint8_t b) { return b == 0; }))
            << "sector " << first + i << " is neither the device's bytes nor zeros";
        if (!spans.empty() && spans.back().first + spans.back().count == first + i)
            ++spans.back().count;
        else
            spans.push_back({first + i, 1});
    }
    return spans;
}

struct Rig {
    explicit Rig(uint64_t sectors) : image(numberedImage(sectors)), memory(image), faulty(memory) {}
    std::vector<uint8_t> image;
    CMemoryDevice memory;
    FaultyDevice faulty;
    BadSectorMap map;
};

} // namespace

// The clusters a sweep reads after failures show the skip growing; trimming then finds the
// bad area's edges with one failed read each, and its middle is never read on its own.
TEST(MappedDevice, SweepSkipsAheadThenTrimsTheEdges)
{
    struct Case {
        const char* name;
        SectorSpan bad;
        uint32_t cluster;
        std::vector<ReadCall> failedClusters; // cluster reads of the sweep that failed
        uint64_t failedReads;                 // all of them: the whole read, sweep, trim
    };
    const Case cases[] = {
        // A 64-sector area inside one cluster: the cluster after it is skipped, and trimmed.
        {"small area", {300, 64}, 128, {{256, 128}}, 4},
        // A dead area: every failure doubles the skip (50, 100, 200, then to the end).
        {"dead area", {100, 800}, 50, {{100, 50}, {200, 50}, {350, 50}, {600, 50}}, 7},
        // An area across a cluster boundary: the skip covers the second cluster, which trimming reads.
        {"across a boundary", {120, 16}, 128, {{0, 128}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(1000);
        rig.faulty.FailSectors(c.bad.first, c.bad.count);
        CMappedDevice device(rig.faulty, rig.map);
        device.SetClusterSectors(c.cluster);
        std::vector<uint8_t> buffer(1000 * kSectorSize);

        const CarefulRead read = ReadSectorsCarefully(device, buffer.data(), 0, 1000);
        EXPECT_EQ(read.unreadable, std::vector<SectorSpan>{c.bad});
        EXPECT_EQ(read.unreadableSectors, c.bad.count);
        EXPECT_EQ(zeroedSpans(rig.image, buffer, 0), std::vector<SectorSpan>{c.bad});
        EXPECT_EQ(rig.faulty.failedReads, c.failedReads);
        EXPECT_EQ(device.FailedReads(), c.failedReads);

        std::vector<ReadCall> failedClusters;
        for (const ReadCall& r : rig.faulty.reads) {
            const bool failed = r.first < c.bad.first + c.bad.count && c.bad.first < r.first + r.count;
            if (failed && r.count == c.cluster)
                failedClusters.push_back(r);
            // Only the edges of the bad area are read one sector at a time.
            if (r.count == 1) {
                EXPECT_FALSE(r.first > c.bad.first && r.first < c.bad.first + c.bad.count - 1) << r.first;
            }
        }
        EXPECT_EQ(failedClusters, c.failedClusters);
        // The edges are known bad, the middle was never read on its own.
        EXPECT_EQ(rig.map.Runs(c.bad.first, c.bad.count),
                  (std::vector<BadSectorMap::Run>{{c.bad.first, 1, SectorState::Bad},
                                                  {c.bad.first + 1, c.bad.count - 2, SectorState::NonScraped},
                                                  {c.bad.first + c.bad.count - 1, 1, SectorState::Bad}}));
    }
}

// What one reader learned spares the next: the save reads a file over the bad area after the
// scan's block cache met it, and asks the device for none of its bad sectors.
TEST(MappedDevice, KnownBadSectorsAreNeverReadAgain)
{
    Rig rig(3000);
    rig.faulty.FailSectors(1500, 64);
    CMappedDevice device(rig.faulty, rig.map);
    CStorageDeviceWithCache cache(&device);
    for (uint64_t block = 0; block < 3; ++block)
        ASSERT_TRUE(cache.LoadBlock(block));
    EXPECT_EQ(cache.GetUnreadableSectors(), 64u);
    const uint64_t failedAfterScan = rig.faulty.failedReads;
    EXPECT_LE(failedAfterScan, 4u);

    // As the writer reads a file: 128-sector chunks over the area.
    rig.faulty.reads.clear();
    for (uint64_t first = 1400; first < 1700; first += 128) {
        std::vector<uint8_t> chunk(128 * kSectorSize);
        const CarefulRead read = ReadSectorsCarefully(device, chunk.data(), first, 128);
        EXPECT_EQ(zeroedSpans(rig.image, chunk, first), read.unreadable);
    }
    EXPECT_EQ(rig.faulty.failedReads, failedAfterScan);
    for (const ReadCall& r : rig.faulty.reads)
        EXPECT_FALSE(r.first < 1564 && 1500 < r.first + r.count) << r;
}

// With a retry asked for, the middle the trim left is read sector by sector once: the good
// sectors in it are recovered, the bad ones stay bad and are not tried again.
TEST(MappedDevice, RetryScrapesTheUnreadMiddleOnce)
{
    Rig rig(1000);
    rig.faulty.FailSectors(300, 10);
    rig.faulty.FailSectors(330, 10); // good sectors 310..329 between the two
    CMappedDevice device(rig.faulty, rig.map);
    std::vector<uint8_t> buffer(1000 * kSectorSize);
    CarefulRead read = ReadSectorsCarefully(device, buffer.data(), 0, 1000);
    EXPECT_EQ(read.unreadable, (std::vector<SectorSpan>{{300, 40}}));

    device.SetRetryBadAreas(true);
    const uint64_t before = rig.faulty.failedReads;
    read = ReadSectorsCarefully(device, buffer.data(), 0, 1000);
    EXPECT_EQ(read.unreadable, (std::vector<SectorSpan>{{300, 10}, {330, 10}}));
    EXPECT_EQ(zeroedSpans(rig.image, buffer, 0), read.unreadable);
    // The middle 301..338 once each: 18 of them bad.
    EXPECT_EQ(rig.faulty.failedReads - before, 18u);

    const uint64_t afterRetry = rig.faulty.failedReads;
    read = ReadSectorsCarefully(device, buffer.data(), 0, 1000);
    EXPECT_EQ(rig.faulty.failedReads, afterRetry);
    EXPECT_EQ(read.unreadableSectors, 20u);
}

// A device that is pulled out fails every read. Told by ENODEV/ENXIO at once, or by a sector
// that read before failing after a run of failures; then the device is asked for nothing more,
// the map forgets the failures (they are not bad sectors) and the scan's token is cancelled.
// A dead area of a device that is still there is not mistaken for that.
TEST(MappedDevice, AGoneDeviceIsToldFromADeadArea)
{
    // Fails every read after `goodReads`, with errno `error`.
    class Unplugged : public IStorageDev {
      public:
        Unplugged(IStorageDev& inner, uint64_t goodReads, int error)
            : m_inner(inner), m_goodReads(goodReads), m_error(error)
        {
        }
        bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override
        {
            if (++reads <= m_goodReads)
                return m_inner.ReadSectors(buffer, first, count);
            errno = m_error;
            return false;
        }
        uint64_t GetSectorCount() override { return m_inner.GetSectorCount(); }
        int GetDeviceType() override { return m_inner.GetDeviceType(); }
        uint64_t reads = 0;

      private:
        IStorageDev& m_inner;
        uint64_t m_goodReads;
        int m_error;
    };
    const struct {
        int error;
        uint64_t maxReadsAfterUnplug; // the failed reads it took to tell
    } cases[] = {
        {ENODEV, 1},
        {ENXIO, 1},
        // Failures, then the probe of a sector that read before.
        {EIO, CMappedDevice::kGoneProbeEvery + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Rig rig(100000);
        Unplugged unplugged(rig.memory, 3, c.error);
        CMappedDevice device(unplugged, rig.map);
        CancelToken token;
        device.SetGoneToken(&token);
        std::vector<uint8_t> buffer(1000 * kSectorSize);
        uint64_t block = 0;
        for (; block < 100 && !device.DeviceGone(); ++block) {
            const CarefulRead read = ReadSectorsCarefully(device, buffer.data(), block * 1000, 1000);
            if (block < 3) {
                EXPECT_TRUE(read.ok());
            }
        }
        EXPECT_TRUE(device.DeviceGone());
        EXPECT_TRUE(token.IsCancelled());
        EXPECT_LE(unplugged.reads - 3, c.maxReadsAfterUnplug);
        // Nothing learned after the unplug is kept as bad: a run with the device back reads it.
        EXPECT_EQ(rig.map.UnreadableSectors(), 0u);
        EXPECT_EQ(rig.map.SectorsIn(SectorState::Finished), 3000u);
        // Later reads fail whole without asking the device.
        const uint64_t readsBefore = unplugged.reads;
        const CarefulRead later = ReadSectorsCarefully(device, buffer.data(), 50000, 1000);
        EXPECT_EQ(later.unreadable, (std::vector<SectorSpan>{{50000, 1000}}));
        EXPECT_EQ(unplugged.reads, readsBefore);
    }

    // A dead area of 60000 sectors on a device that is still there: many failures in a row,
    // but the probes read, so the whole device is read and the area is bad.
    Rig rig(100000);
    rig.faulty.FailSectors(20000, 60000);
    CMappedDevice device(rig.faulty, rig.map);
    CancelToken token;
    device.SetGoneToken(&token);
    std::vector<uint8_t> buffer(1000 * kSectorSize);
    for (uint64_t block = 0; block < 100; ++block)
        ReadSectorsCarefully(device, buffer.data(), block * 1000, 1000);
    EXPECT_GT(rig.faulty.failedReads, CMappedDevice::kGoneProbeEvery);
    EXPECT_FALSE(device.DeviceGone());
    EXPECT_FALSE(token.IsCancelled());
    EXPECT_EQ(rig.map.UnreadableSectors(), 60000u);
    const CarefulRead after = ReadSectorsCarefully(device, buffer.data(), 90000, 1000);
    EXPECT_TRUE(after.ok());
}

TEST(BadSectorMap, MapfileRoundTrip)
{
    BadSectorMap map(4096);
    map.Mark(0, 1000, SectorState::Finished);
    map.Mark(1000, 1, SectorState::Bad);
    map.Mark(1001, 62, SectorState::NonScraped);
    map.Mark(1063, 1, SectorState::Bad);
    map.Mark(1064, 936, SectorState::Finished);
    map.Mark(2000, 128, SectorState::NonTrimmed);
    const std::string text = map.ToMapfile("brevindel-cli scan card.img");
    EXPECT_NE(text.find("\n0x00000000     ?               1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n0x0007D000  0x00000200  -\n"), std::string::npos) << text;

    BadSectorMap back;
    std::string error;
    ASSERT_TRUE(back.ParseMapfile(text, error)) << error;
    back.SetDeviceSectors(4096);
    EXPECT_EQ(back.Runs(), map.Runs());
    EXPECT_EQ(back.UnreadableSectors(), 64u + 128u);
    EXPECT_EQ(back.Unreadable(990, 20), (std::vector<SectorSpan>{{1000, 10}}));
}

// Blocks as ddrescue writes them for any device: byte positions not on sector boundaries. A
// sector only partly read is unreadable; parts of a sector that were read are not enough.
TEST(BadSectorMap, ReadsDdrescueMapfiles)
{
    const char* text = "# Mapfile. Created by GNU ddrescue version 1.27\n"
                       "# Command line: ddrescue -n /dev/sdb card.img card.map\n"
                       "# current_pos  current_status  current_pass\n"
                       "0x00010000     +               1\n"
                       "#      pos        size  status\n"
                       "0x00000000  0x00010100  +\n"
                       "0x00010100  0x00000100  -\n"
                       "0x00010200  0x00001000  /\n"
                       "0x00011200  0x00000E00  *\n"
                       "0x00012000  0x00002000  ?\n"
                       "0x00014000  16384  +\n";
    BadSectorMap map;
    std::string error;
    ASSERT_TRUE(map.ParseMapfile(text, error)) << error;
    EXPECT_EQ(map.Unreadable(0, 200), (std::vector<SectorSpan>{{128, 16}}));
    EXPECT_EQ(map.Runs(120, 100), (std::vector<BadSectorMap::Run>{{120, 8, SectorState::Finished},
                                                                  {128, 1, SectorState::Bad},
                                                                  {129, 8, SectorState::NonScraped},
                                                                  {137, 7, SectorState::NonTrimmed},
                                                                  {144, 16, SectorState::NonTried},
                                                                  {160, 32, SectorState::Finished},
                                                                  {192, 28, SectorState::NonTried}}));

    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {"0 +\n0 512 +\n512 512 -\n256 512 +\n", "line 4: blocks overlap or are out of order"},
        {"0 +\n0 512 x\n", "line 2: not a mapfile block (position, size, one of ?*/-+)"},
        {"0 +\n0 0 +\n", "line 2: a block of size 0"},
        {"0 512 +\n", "line 1: not a mapfile status line"},
        {"# nothing\n", "no mapfile status line"},
        {"0 +\n0x 512 +\n", "line 2: not a mapfile block (position, size, one of ?*/-+)"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        BadSectorMap kept;
        kept.Mark(5, 1, SectorState::Bad);
        std::string why;
        EXPECT_FALSE(kept.ParseMapfile(r.text, why));
        EXPECT_EQ(why, r.error);
        EXPECT_EQ(kept.UnreadableSectors(), 1u) << "a refused mapfile changes nothing";
    }
}

// ddrescue's own tool takes the map we write, and counts the same bad sectors.
TEST(BadSectorMap, DdrescuelogAcceptsTheMapWritten)
{
    if (runShell("command -v ddrescuelog >/dev/null") != 0)
        GTEST_SKIP() << "ddrescuelog (gddrescue) is not installed";
    BadSectorMap map(2048);
    map.Mark(0, 2048, SectorState::Finished);
    map.Mark(700, 1, SectorState::Bad);
    map.Mark(701, 30, SectorState::NonScraped);
    map.Mark(731, 1, SectorState::Bad);
    TempDir dir;
    const std::string path = dir.file("card.map");
    std::string error;
    ASSERT_TRUE(map.Save(path, "brevindel-cli scan card.img --map card.map", error)) << error;
    std::string listed;
    ASSERT_EQ(runShell("ddrescuelog -b 512 '-l-/' " + shellQuote(path), &listed), 0) << listed;
    std::vector<std::string> expected;
    for (int s = 700; s <= 731; ++s)
        expected.push_back(std::to_string(s));
    EXPECT_EQ(lines(listed), expected);
}
