// Crafted document, archive, mail and database headers with absurd sizes and files cut
// by the device end: no analyser reads outside what it was given (ASan), runs away, or
// loops on a chain.
#include <gtest/gtest.h>

#include "raw/analyser_registry.h"
#include "raw/analysers/analyser_support.h"
#include "support/raw_scan.h"

using namespace brv;
using namespace brv::rawtest;

namespace {

// Builds every enabled analyser once per test and hands them out as borrowed pointers in list.
// m_owned keeps ownership, so those pointers stay valid until the fixture is destroyed.
class RawDocsAbsurd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // DOC first, so that older Word files are looked for too.
        auto& types = settings.enabledTypes;
        types = RawFileTypeTable::Get().AllCodes();
        types.insert(types.begin(), RawDOC);
        BuildAnalyserList(m_owned, settings);
        for (auto& a : m_owned)
            list.push_back(a.get());
    }
    // For the analysers of the list and those of a scan.
    void setMaxSize(uint64_t bytes)
    {
        // The scan path reads the limit from settings and the direct path reads it from each
        // analyser, so both are set together. Setting only one would run the two paths under
        // different limits.
        settings.maxRawFileSize = bytes;
        for (auto& a : m_owned)
            a->SetMaxFileSize(bytes);
    }

    SearchSettings settings;
    std::vector<IRawFileAnalyser*> list;

  private:
    RawAnalyserList m_owned;
};

std::vector<uint8_t> withHead(const std::vector<uint8_t>& h, uint32_t seed, size_t size = 2048)
{
    auto v = randomBytes(size, seed);
    putBytes(v, 0, h.data(), h.size());
    return v;
}

std::vector<uint8_t> bytesOf(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> compoundHeader()
{
    // Filling with 0xFF makes every field a case leaves alone read as all ones, 0xFFFFFFFF for a
    // 32-bit field. That includes the allocation count at 44 and the extension count at 72, as
    // buildCompound lays them out.
    std::vector<uint8_t> h(512, 0xFF);
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    putBytes(h, 0, sig, 8);
    return h;
}

} // namespace

TEST_F(RawDocsAbsurd, CraftedHeadersEndQuietly)
{
    std::vector<std::vector<uint8_t>> heads;
    {
        // Allocation sectors far beyond any device.
        auto h = compoundHeader();
        // The 109 header slots at 76 count down from 0xFFFFFFF0. Even the smallest, 0xFFFFFF84,
        // lies about 2 TiB into the device at 512 bytes a sector.
        for (size_t i = 0; i < 109; ++i)
            putLE32(h, 76 + 4 * i, 0xFFFFFFF0u - static_cast<uint32_t>(i));
        putLE32(h, 68, 0xFFFFFFFE);
        heads.push_back(h);
    }
    {
        // An extension chain that climbs one sector at a time through the whole device.
        auto h = compoundHeader();
        // One slot names sector 3 and the extension chain starts at sector 0. The count at 72
        // keeps its fill of 0xFFFFFFFF, so only the chain's links can end the walk.
        putLE32(h, 76, 3);
        putLE32(h, 68, 0);
        putLE32(h, 48, 0x7FFFFFFF);
        std::vector<uint8_t> v = h;
        for (uint32_t s = 0; s < 60; ++s) {
            std::vector<uint8_t> sector(512, 0x01);
            // Sector s sits at byte (s + 1) * 512 and its last four bytes name s + 1, giving 0, 1,
            // ..., 59, 60. Sector 60 onward is the 0x5A filler in the middle image, and past the
            // device end in the end image.
            putLE32(sector, 4 * 127, s + 1);
            v.insert(v.end(), sector.begin(), sector.end());
        }
        heads.push_back(v);
    }
    {
        // An extension chain that points back at itself.
        auto h = compoundHeader();
        putLE32(h, 76, 1);
        putLE32(h, 68, 0);
        std::vector<uint8_t> sector(512, 0x02);
        // The link of sector 0 names sector 0, so the chain repeats itself.
        putLE32(sector, 4 * 127, 0);
        h.insert(h.end(), sector.begin(), sector.end());
        heads.push_back(h);
    }
    // After the resize, bytes 10 to 29 are 0xFF, so both sizes read as all ones. Only the name
    // length at 26 is set, to 4, and the extra length at 28 stays 0xFFFF.
    std::vector<uint8_t> zip = {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0};
    zip.resize(30, 0xFF);
    putLE16(zip, 8, 8);
    putLE16(zip, 26, 4);
    heads.push_back(zip); // 4 GiB of compressed data
    // A marker, then a 13-byte archive block, then a file block laid out as rarStoredFile lays it:
    // header size 0xFFFF, both sizes all ones, host byte 3. Both blocks carry zero CRC bytes.
    std::vector<uint8_t> rar = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00, 0, 0, 0x73,
                                0,   0,   13,  0,   0,    0,    0,    0, 0, 0};
    const std::vector<uint8_t> bigFile = {0,    0,    0x74, 0,    0x80, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03};
    rar.insert(rar.end(), bigFile.begin(), bigFile.end());
    heads.push_back(rar);
    {
        auto tar = std::vector<uint8_t>(512, 0);
        putBytes(tar, 0, "a", 1);
        // Eleven octal sevens give 2^33 - 1 bytes, far past the data that follows.
        putBytes(tar, 124, "77777777777", 11);
        putBytes(tar, 257, "ustar", 5);
        heads.push_back(tar);
    }
    heads.push_back(bytesOf("%PDF-1.4\n%%EOF"));
    heads.push_back(bytesOf("{\\rtf1 {{{{{{{{{{"));
    heads.push_back(bytesOf("<!DOCTYPE HTML><body>"));
    heads.push_back({0xFF, 0xFE, '<', 0, 'h', 0, 't', 0, 'm', 0, 'l', 0, '>', 0});
    heads.push_back({0x00, 0x01, 0x00, 0x00, 'S', 't', 'a', 'n', 'd', 'a',
                     'r',  'd',  ' ',  'J',  'e', 't', ' ', 'D', 'B', 0x00});
    {
        // A file size of 2^64 - 1.
        std::vector<uint8_t> chm(200, 0);
        putBytes(chm, 0, "ITSF", 4);
        // 96 at offset 8 is the header length that HeaderLengthFormats sees claimed, where 120 is
        // not.
        putLE32(chm, 8, 96);
        const uint8_t g[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                               0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
        putBytes(chm, 24, g, 16);
        putBytes(chm, 40, g, 16);
        chm[40] = 0x11;
        putLE32(chm, 96, 0x1FE);
        putLE64(chm, 104, ~0ULL);
        heads.push_back(chm);
    }
    // These are the four bytes OldWordFilesNeedDocFirst writes for an older Word file. SetUp's
    // DOC-first order is what adds an analyser for them.
    heads.push_back({0xDB, 0xA5, 0x2D, 0x00});

    // Each header runs under a 50,000,000-byte limit and under 2^40 bytes, so the absurd sizes
    // meet both a low and a high limit.
    for (uint64_t max : {uint64_t{50000000}, uint64_t{1} << 40}) {
        setMaxSize(max);
        for (size_t h = 0; h < heads.size(); ++h) {
            SCOPED_TRACE(h);
            auto middle = randomBytes(512 * 3, 7);
            auto file = withHead(heads[h], static_cast<uint32_t>(h), std::max<size_t>(heads[h].size(), 2048));
            middle.insert(middle.end(), file.begin(), file.end());
            // The header starts at byte 1536, sector 3, and forty sectors of 0x5A follow the file.
            // Reads past the header therefore find data rather than the buffer's end.
            middle.resize(middle.size() + 512 * 40, 0x5A);
            exerciseAnalysers(list, middle, 3);
            // The header alone as the last bytes of the device.
            auto atEnd = randomBytes(512 * 3, 8);
            atEnd.insert(atEnd.end(), heads[h].begin(), heads[h].end());
            // Rounds up to whole sectors with zeros: the 14-byte PDF header gives 1536 + 14 = 1550
            // bytes, padded to 2048.
            atEnd.resize((atEnd.size() + 511) / 512 * 512, 0);
            exerciseAnalysers(list, atEnd, 3);
            auto result = scanImage(middle, 4, settings);
            // Only checks that the scan returns with a record at sector 3; its length is not
            // checked.
            ASSERT_NE(result->at(3), nullptr);
        }
    }
}

// Walks that cannot read their start give up; those that run out of data keep what they
// measured only where their rules say so.
TEST_F(RawDocsAbsurd, BrokenStartsGiveUp)
{
    struct Case {
        const char* what;
        IRawFileAnalyser* analyser;
        std::vector<uint8_t> file;
        uint64_t length;
    };
    auto oleOwned = MakeAnalyser("FileOLEAnalyser");
    IRawFileAnalyser& ole = *oleOwned;
    auto pdfOwned = MakeAnalyser("FilePDFAnalyser");
    IRawFileAnalyser& pdf = *pdfOwned;
    auto htmlOwned = MakeAnalyser("FileUnicodeHTMAnalyser");
    IRawFileAnalyser& html = *htmlOwned;
    auto zipOwned = MakeAnalyser("FileZIPAnalyser");
    IRawFileAnalyser& zip = *zipOwned;
    auto tarOwned = MakeAnalyser("FileTARAnalyser");
    IRawFileAnalyser& tar = *tarOwned;
    auto farAllocation = compoundHeader();
    // Sector 0x00FFFFFF starts at (0x00FFFFFF + 1) * 512 bytes, 8 GiB in, while the device holds
    // 512 bytes.
    putLE32(farAllocation, 76, 0x00FFFFFF);
    putLE32(farAllocation, 68, 0xFFFFFFFE);
    auto noAllocation = compoundHeader();
    putLE32(noAllocation, 68, 0xFFFFFFFE);
    auto pdfNoEnd = bytesOf("%PDF-1.4\n1 0 obj<<>>endobj\n");
    pdfNoEnd.resize(1024, ' ');
    std::vector<uint8_t> htmlNoEnd = {0xFF, 0xFE, '<', 0, 'h', 0, 't', 0, 'm', 0, 'l', 0, '>', 0};
    htmlNoEnd.resize(1024, 'a');
    std::vector<uint8_t> notZip(512, 0x20);
    std::vector<uint8_t> notTar(512, 0x41);
    const Case cases[] = {
        {"allocation sector past the end", &ole, farAllocation, 0},
        {"no allocation sector", &ole, noAllocation, 0},
        {"pdf without an end before the device end", &pdf, pdfNoEnd, 0},
        {"utf-16 html without an end before the device end", &html, htmlNoEnd, 0},
        {"first record not a zip record", &zip, notZip, 0},
        {"first header not a tar header", &tar, notTar, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Measured directly on a device of just these bytes, with no scan, so the record's length
        // is exactly what the analyser decided; 0 means it gave up.
        CMemoryDevice dev(c.file);
        RawFileRecord rec;
        c.analyser->MeasureFile(&rec, &dev);
        EXPECT_EQ(rec.length, c.length);
    }
}
