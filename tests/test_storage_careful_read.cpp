// Careful reads: a failed read is retried, then narrowed to the sectors really lost, which read
// as zeros, are counted and logged once per run; sectors past the device end are not "lost".
#include <gtest/gtest.h>

#include <vector>

#include "storage/careful_read.h"
#include "storage/memory_device.h"
#include "support/fault_device.h"
#include "support/output_fixture.h"

using namespace brv;
using namespace brv::test;

namespace {

// Sixty-four sectors, so reads starting at 60 run past the end and one starting at 64 lies wholly
// beyond it.
constexpr uint64_t kDeviceSectors = 64;

// Every sector filled with its own number + 1, so zeros only appear where a read put them.
std::vector<uint8_t> numberedImage()
{
    std::vector<uint8_t> image(kDeviceSectors * kSectorSize);
    // Sector s holds the byte s + 1, so with 64 sectors the values run from 1 to 64 and never wrap
    // to zero.
    for (uint64_t s = 0; s < kDeviceSectors; ++s)
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(s * kSectorSize), kSectorSize,
                    static_cast<uint8_t>(s + 1));
    return image;
}

// Which sectors of the buffer hold the device's bytes and which hold zeros.
std::string sectorKinds(const std::vector<uint8_t>& buffer, uint64_t first, uint64_t count)
{
    std::string kinds;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* p = buffer.data() + i * kSectorSize;
        const bool device =
            std::all_of(p, p + kSectorSize, [&](uint8_t b) { return b == uint8_t(first + i + 1); });
        const bool zero = std::all_of(p, p + kSectorSize, [](uint8_t b) { return b == 0; });
        // A sector that is neither is marked '?', such as one still holding the 0xCC the buffer
        // was filled with, which means the read left it untouched.
        kinds += device ? 'd' : zero ? '0' : '?';
    }
    return kinds;
}

} // namespace

TEST(CarefulRead, NarrowsFailuresToTheLostSectors)
{
    struct Case {
        const char* what;
        std::vector<ReadCall> bad;
        unsigned glitches;
        uint64_t first, count;
        std::vector<SectorSpan> unreadable;
        bool pastEnd;
        std::string kinds;   // per sector: d device bytes, 0 zeros
        uint64_t innerReads; // how often the device was asked
        std::vector<std::string> log;
    };
    // Where the range was narrowed, read counts are written as sums: the whole-range attempts
    // first, then one read per sector, so 8 sectors with lost runs cost 2 + 8. A count of zero
    // makes no read at all, even on a device that fails every sector.
    const Case cases[] = {
        {"readable: one read", {}, 0, 10, 6, {}, false, "dddddd", 1, {}},
        {"a glitch: the retry gets it", {}, 1, 10, 6, {}, false, "dddddd", 2, {}},
        {"two glitches: sector by sector gets it", {}, 2, 10, 4, {}, false, "dddd", 2 + 4, {}},
        {"lost sectors in runs",
         {{12, 3}, {16, 1}},
         0,
         10,
         8,
         {{12, 3}, {16, 1}},
         false,
         "dd000d0d",
         2 + 8,
         {"unreadable sectors 12-14 (3), read as zeros", "unreadable sectors 16-16 (1), read as zeros"}},
        {"past the end: cut, not lost", {}, 0, 60, 6, {}, true, "dddd00", 2, {}},
        {"wholly past the end", {}, 0, 64, 2, {}, true, "00", 1, {}},
        {"lost sector near the end",
         {{62, 1}},
         0,
         60,
         6,
         {{62, 1}},
         true,
         "dd0d00",
         2 + 4,
         {"unreadable sectors 62-62 (1), read as zeros"}},
        {"nothing asked", {{0, 64}}, 0, 5, 0, {}, false, "", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        CMemoryDevice memory(numberedImage());
        FaultyDevice device(memory);
        for (const ReadCall& b : c.bad)
            device.FailSectors(b.first, b.count);
        // One glitch is cured by the retry; two push the read to sector-by-sector reads that then
        // succeed.
        device.FailNextReads(c.glitches);
        // Filled with 0xCC so that a sector the read never wrote shows as '?' rather than as zeros
        // or device bytes.
        std::vector<uint8_t> buffer(c.count * kSectorSize, 0xCC);

        const CarefulRead read = ReadSectorsCarefully(device, buffer.data(), c.first, c.count);
        EXPECT_EQ(read.unreadable, c.unreadable);
        uint64_t lost = 0;
        for (const SectorSpan& s : c.unreadable)
            lost += s.count;
        EXPECT_EQ(read.unreadableSectors, lost);
        EXPECT_EQ(read.pastEnd, c.pastEnd);
        // ok() holds only when nothing was lost and nothing was cut at the device end.
        EXPECT_EQ(read.ok(), c.unreadable.empty() && !c.pastEnd);
        EXPECT_EQ(sectorKinds(buffer, c.first, c.count), c.kinds);
        EXPECT_EQ(device.readCount, c.innerReads);
        std::string expectedLog;
        for (const std::string& line : c.log)
            expectedLog += line + "\r\n";
        EXPECT_EQ(log.text(), expectedLog);
    }
}

TEST(SectorSpanSet, CountsEachSectorOnce)
{
    struct Step {
        SectorSpan add;
        // The number of sectors of this span that the set did not hold yet, which Add must return.
        uint64_t added;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<SectorSpan> spans;
    };
    // In the bridge case, adding 11+10 covers sectors 11 to 20; only 12 to 19 are new, 8 sectors,
    // and the runs join as 10+12. The last case checks spans that end at the top of the 64-bit
    // range.
    const Case cases[] = {
        {"apart", {{{10, 2}, 2}, {{20, 1}, 1}, {{0, 1}, 1}}, {{0, 1}, {10, 2}, {20, 1}}},
        {"touching runs join", {{{10, 2}, 2}, {{12, 3}, 3}, {{8, 2}, 2}}, {{8, 7}}},
        {"the same run twice", {{{10, 4}, 4}, {{10, 4}, 0}, {{11, 2}, 0}}, {{10, 4}}},
        {"overlap on both sides", {{{10, 4}, 4}, {{8, 10}, 6}}, {{8, 10}}},
        {"bridge between two runs", {{{10, 2}, 2}, {{20, 2}, 2}, {{11, 10}, 8}}, {{10, 12}}},
        {"empty span", {{{10, 0}, 0}}, {}},
        {"at the top of the range",
         {{{UINT64_MAX - 2, 2}, 2}, {{UINT64_MAX - 1, 1}, 0}},
         {{UINT64_MAX - 2, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SectorSpanSet set;
        uint64_t total = 0;
        for (const Step& s : c.steps) {
            EXPECT_EQ(set.Add(s.add), s.added) << s.add.first << "+" << s.add.count;
            total += s.added;
        }
        EXPECT_EQ(set.Spans(), c.spans);
        // The total must equal the sum of what each Add returned, so a sector met twice is counted
        // once.
        EXPECT_EQ(set.SectorCount(), total);
    }
}
