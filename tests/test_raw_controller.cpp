// The RAW controller's block loop: footers, feelers and boundaries, driven block by block
// over small blocks so that the boundary cases are cheap to build.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "app/log.h"
#include "raw/analyser_registry.h"
#include "raw/analysers/analyser_support.h"
#include "raw/raw_search_controller.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"
#include "storage/cached_device.h"
#include "storage/memory_device.h"
#include "support/raw_fixtures.h"

using namespace brv;
using namespace brv::rawtest;

namespace {

// Claims sectors that start with its 4-byte tag; optionally asks for a feeler.
class TagAnalyser : public IRawFileAnalyser {
  public:
    TagAnalyser(const char* tag, int32_t type) : IRawFileAnalyser(type) { std::memcpy(m_tag, tag, 4); }
    bool IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*) override
    {
        if (throwOnHeader)
            throw std::runtime_error("broken analyser");
        if (!bytesEqual(d, 0, m_tag, 4))
            return false;
        file->SetFileType(analyserType);
        return true;
    }
    bool TracksDuringScan() const override { return feelerOffset != 0; }
    bool StartTracking(RawFileRecord* file, ByteSpan, CRAWSearchController* c) override
    {
        c->AddSectorFeeler(file->startSector + static_cast<uint64_t>(feelerOffset), feelerCount, file, ForwardSectorFeeler, 77);
        return true;
    }
    void OnSectorFeeler(RawFileRecord* file, ByteSpan data, uint64_t sector, uint32_t count, uint32_t context,
                        CRAWSearchController*) override
    {
        feelerCalls.push_back({sector, count, context, std::vector<uint8_t>(data.begin(), data.end())});
        file->SetLength(4242);
    }
    bool MeasureFile(RawFileRecord* file, IStorageDev*) override
    {
        measured.push_back(file->startSector);
        if (throwOnMeasure)
            throw std::runtime_error("broken file");
        file->SetLength(1000 + file->startSector);
        return true;
    }

    struct FeelerCall {
        uint64_t sector;
        uint32_t count;
        uint32_t context;
        std::vector<uint8_t> data;
    };
    std::vector<FeelerCall> feelerCalls;
    std::vector<uint64_t> measured;
    int64_t feelerOffset = 0;
    uint32_t feelerCount = 1;
    bool throwOnHeader = false;
    bool throwOnMeasure = false;

  private:
    char m_tag[4];
};

class RawController : public ::testing::Test {
  protected:
    void SetUp() override { EnableAllRawTypes(settings); }

    // Runs the controller over the image in blocks of blockSize through a block cache, as
    // the combined scan does. `analysers` replaces the registry's list when not empty.
    void scan(std::vector<uint8_t> image, uint32_t blockSize, std::vector<IRawFileAnalyser*> analysers = {})
    {
        device = std::make_unique<CMemoryDevice>(std::move(image));
        CStorageDeviceWithCache cache(device.get());
        cache.SetBlockSize(blockSize);
        controller.SetDevice(&cache);
        controller.SetBlockSize(blockSize);
        controller.SetRawFileSet(&files);
        controller.SetSettings(settings);
        controller.BeginSearch();
        if (!analysers.empty())
            controller.SetAnalysers(analysers);
        const uint64_t total = cache.GetSectorCount();
        for (uint64_t first = 0; first < total; first += blockSize) {
            cache.LoadBlock(first / blockSize);
            controller.SearchBlock(first, std::min<uint64_t>(blockSize, total - first), &stats);
        }
        controller.EndSearch();
    }

    uint64_t lengthAt(uint64_t sector) const
    {
        const RawFileRecord* r = files.FindByStartSector(sector);
        return r ? r->length : ~0ULL;
    }

    SearchSettings settings;
    std::unique_ptr<CMemoryDevice> device;
    CRAWSearchController controller;
    RawFileSet files;
    ScanStatistics stats;
};

const char kDxfHeader[] = "  0\r\nSECTION\r\n  2\r\nHEADER\r\n";

std::vector<uint8_t> image(size_t sectors, uint32_t seed = 5)
{
    return randomBytes(sectors * 512, seed);
}

void put(std::vector<uint8_t>& img, size_t at, const void* p, size_t n)
{
    std::memcpy(img.data() + at, p, n);
}

} // namespace

// Footer searches: a pattern that crosses a block boundary, the distance limit, the next
// header, and the device's last sector.
TEST_F(RawController, DxfFooterSearchEnds)
{
    struct Case {
        const char* what;
        size_t footerAt;     // byte offset of "EOF\r\n" in the image, 0 = none
        size_t nextHeaderAt; // sector of a following JPEG header, 0 = none
        uint64_t maxSize;
        uint64_t expected; // length of the DXF at sector 1
    };
    const Case cases[] = {
        {"footer across the block boundary", 3 * 512 + 509, 0, 50000000, 2 * 512 + 509 + 5},
        {"footer inside the header sector", 1 * 512 + 100, 0, 50000000, 100 + 5},
        {"footer in the device's last sector", 11 * 512 + 400, 0, 50000000, 10 * 512 + 400 + 5},
        {"distance used up", 0, 0, 3 * 512 + 100, 4 * 512},
        {"next header first", 9 * 512, 6, 50000000, 5 * 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings.maxRawFileSize = c.maxSize;
        files.Clear();
        auto img = image(12);
        for (size_t s = 0; s < 12; ++s)
            img[s * 512] = 0; // nothing else claims a sector
        for (size_t i = 0; i + 4 < img.size(); ++i)
            if (std::memcmp(img.data() + i, "EOF\r\n", 5) == 0)
                img[i] = 'x';
        put(img, 512, kDxfHeader, sizeof kDxfHeader - 1);
        if (c.footerAt)
            put(img, c.footerAt, "EOF\r\n", 5);
        if (c.nextHeaderAt) {
            const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xDB};
            put(img, c.nextHeaderAt * 512, jpeg, 4);
        }
        scan(img, 4);
        EXPECT_EQ(lengthAt(1), c.expected);
        if (c.nextHeaderAt) {
            EXPECT_NE(files.FindByStartSector(c.nextHeaderAt), nullptr);
        }
        EXPECT_FALSE(controller.IsFooterSearchActive() && c.footerAt);
    }
}

// A release 2004 drawing ends 108 bytes after the copy of its encrypted header start.
TEST_F(RawController, Dwg2004FindsTheHeaderCopy)
{
    const uint8_t headerStart[16] = {0x68, 0x40, 0xF8, 0xF7, 0x92, 0x2A, 0xB5, 0xEF,
                                     0x18, 0xDD, 0x0B, 0xF1, 0xF1, 0xBB, 0xE9, 0xEB};
    auto img = image(40);
    for (size_t s = 0; s < 40; ++s)
        img[s * 512] = 0;
    const size_t start = 5 * 512;
    put(img, start, "AC1018\0\0", 8);
    put(img, start + 128, headerStart, 16);
    const size_t copyAt = 17 * 512 + 300;
    put(img, copyAt, headerStart, 16);
    scan(img, 8);
    EXPECT_EQ(lengthAt(5), copyAt - start + 108);
    const RawFileRecord* r = files.FindByStartSector(5);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fileType, RawDWG);
}

TEST_F(RawController, Fh11FooterIncludesThePattern)
{
    const uint8_t header[16] = {0x1C, 0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x1C,
                                0x01, 0x14, 0x00, 0x02, 0x00, 0x14, 0x1C, 0x01};
    const uint8_t footer[11] = {0x44, 0x65, 0x63, 0x6F, 0x64, 0x65, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    auto img = image(30);
    for (size_t s = 0; s < 30; ++s)
        img[s * 512] = 0;
    put(img, 2 * 512, header, 16);
    put(img, 2 * 512 + 34, "11", 2);
    put(img, 20 * 512 + 7, footer, 11);
    scan(img, 8);
    EXPECT_EQ(lengthAt(2), 18u * 512 + 7 + 11);
}

// Sector feelers: one at the last sector of a block sees the next block's first sector,
// one longer than the buffer is read from the device, one past the end is dropped.
TEST_F(RawController, SectorFeelers)
{
    struct Case {
        const char* what;
        int64_t offset; // from the header sector
        uint32_t count;
        bool called;
    };
    const Case cases[] = {
        {"at a block's last sector, crossing into the next block", 3, 2, true},
        {"longer than the rest of the block", 1, 9, true},
        {"reaching past the device end", 5, 100, false},
        {"inside the block", 1, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        files.Clear();
        auto img = image(16);
        for (size_t s = 0; s < 16; ++s)
            img[s * 512] = 0;
        put(img, 0, "TAG!", 4); // header at sector 0
        TagAnalyser tag("TAG!", RawJPG);
        tag.feelerOffset = c.offset;
        tag.feelerCount = c.count;
        scan(img, 4, {&tag});
        ASSERT_EQ(tag.feelerCalls.size(), c.called ? 1u : 0u);
        if (!c.called)
            continue;
        const auto& call = tag.feelerCalls[0];
        EXPECT_EQ(call.sector, static_cast<uint64_t>(c.offset));
        EXPECT_EQ(call.count, c.count);
        EXPECT_EQ(call.context, 77u);
        ASSERT_EQ(call.data.size(), size_t{c.count} * 512);
        EXPECT_EQ(0, std::memcmp(call.data.data(), device->Data().data() + static_cast<size_t>(c.offset) * 512,
                                 call.data.size()));
        EXPECT_EQ(lengthAt(0), 4242u);
    }
}

// A feeler for a sector the scan has passed is logged and dropped.
TEST_F(RawController, FeelerForAPassedSectorIsLoggedAndDropped)
{
    TempDir logDir;
    const std::string logPath = logDir.file("scan.log");
    LogResetForTests();
    LogInitA(logPath.c_str(), 0, LogKindFile);
    auto img = image(16);
    for (size_t s = 0; s < 16; ++s)
        img[s * 512] = 0;
    put(img, 5 * 512, "TAG!", 4);
    TagAnalyser tag("TAG!", RawJPG);
    tag.feelerOffset = -2;
    scan(img, 4, {&tag});
    LogResetForTests(); // closes the file
    EXPECT_TRUE(tag.feelerCalls.empty());
    const auto log = readFile(logPath);
    EXPECT_NE(std::string(log.begin(), log.end()).find("sector feeler find less than current sector SECTOR_FEELER"),
              std::string::npos);
}

TEST_F(RawController, ZeroFirstWordAndAnalyserOrder)
{
    auto img = image(8);
    for (size_t s = 0; s < 8; ++s)
        img[s * 512] = 0;
    put(img, 512, "BOTH", 4);
    std::memset(img.data() + 3 * 512, 0, 4); // a zero first word
    put(img, 3 * 512 + 4, "BOTH", 4);
    TagAnalyser first("BOTH", RawPNG), second("BOTH", RawGIF), zeroes("\0\0\0\0", RawBMP);
    scan(img, 4, {&zeroes, &first, &second});
    ASSERT_EQ(files.Size(), 1u);
    const RawFileRecord* r = files.FindByStartSector(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fileType, RawPNG);
    EXPECT_EQ(r->analyser, &first);
    EXPECT_EQ(stats[ScanStatistics::FilesIdentified], 1u);
    EXPECT_EQ(stats[ScanStatistics::FilesFound], 1u);
}

// Broken analysers cost their own answers only.
TEST_F(RawController, AnalyserExceptionsAreContained)
{
    auto img = image(64);
    for (size_t s = 0; s < 64; ++s)
        img[s * 512] = 0;
    put(img, 2 * 512, "GOOD", 4);
    put(img, 9 * 512, "GOOD", 4);
    TagAnalyser broken("XXXX", RawPNG), good("GOOD", RawGIF);
    broken.throwOnHeader = true;
    good.throwOnMeasure = true;
    scan(img, 2, {&broken, &good});
    EXPECT_EQ(files.Size(), 2u);
    EXPECT_EQ(good.measured.size(), 2u);
    EXPECT_EQ(lengthAt(2), 0u);
}

// Files waiting for their length are measured once their block is the ring's oldest,
// and the ones still waiting at the end of the scan are measured then.
TEST_F(RawController, PendingFilesAreMeasuredThroughTheRing)
{
    const uint32_t block = 2;
    const size_t sectors = 60; // 30 blocks: the ring of 20 fills after block 19
    auto img = image(sectors);
    for (size_t s = 0; s < sectors; ++s)
        img[s * 512] = 0;
    for (size_t s : {1, 10, 45, 59})
        put(img, s * 512, "MEAS", 4);
    TagAnalyser tag("MEAS", RawPNG);
    scan(img, block, {&tag});
    EXPECT_EQ(tag.measured, (std::vector<uint64_t>{1, 10, 45, 59}));
    for (uint64_t s : {1, 10, 45, 59})
        EXPECT_EQ(lengthAt(s), 1000 + s);
    EXPECT_EQ(controller.PendingCount(), 0u);
}

// With nothing enabled the controller reads nothing and records nothing.
TEST_F(RawController, NoEnabledTypesMeansNoWork)
{
    settings.enabledTypes.clear();
    auto img = image(16);
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xDB};
    put(img, 512, jpeg, 4);
    scan(img, 4);
    EXPECT_EQ(files.Size(), 0u);
    EXPECT_EQ(device->ReadCount(), 4u); // the cache's block loads only
}
