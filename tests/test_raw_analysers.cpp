// Signature analysers over real files made by ImageMagick and hand-built headers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "raw/analyser_registry.h"
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"
#include "scan/contract/search_settings.h"
#include "storage/memory_device.h"
#include "support/raw_fixtures.h"

using namespace brv;
using namespace brv::rawtest;

namespace {

// The file at sector 7 of an image of random data, with random data behind it.
struct Placed {
    // The device owns the whole image, and sector records where placeBetweenRandom put the file,
    // so callers read the header from there.
    CMemoryDevice device;
    uint64_t sector = 7;
};

// The 7 leading sectors are random bytes from seed and the 64 KiB tail from seed + 1. The tail is
// appended after place, so any measure that runs past the file's real end meets random bytes
// rather than zeros and shows up as a wrong length.
std::unique_ptr<Placed> placeBetweenRandom(const std::vector<uint8_t>& file, uint32_t seed = 1)
{
    auto image = randomBytes(7 * 512, seed);
    place(image, 7, file);
    auto tail = randomBytes(64 * 1024, seed + 1);
    image.insert(image.end(), tail.begin(), tail.end());
    auto p = std::make_unique<Placed>();
    p->device = CMemoryDevice(std::move(image));
    return p;
}

// Asks the analyser about the file's first sector (with the next ones behind it) and,
// when it needs no scan-time tracking, measures the file.
RawFileRecord claimAndMeasure(IRawFileAnalyser& a, const std::vector<uint8_t>& file, bool* claimed = nullptr)
{
    // The Placed object lives until the end of this call, so the device handed to MeasureFile
    // below stays valid while it is measured.
    auto placed = placeBetweenRandom(file);
    // Four sectors, 2048 bytes: the header sector plus three behind it, as a scan would hand them
    // over.
    std::vector<uint8_t> block(4 * 512);
    EXPECT_TRUE(placed->device.ReadSectors(block.data(), placed->sector, 4));
    RawFileRecord rec;
    rec.startSector = placed->sector;
    const bool yes = a.IsFileHeader(ByteSpan(block), &rec, nullptr);
    if (claimed)
        *claimed = yes;
    rec.analyser = &a;
    // Formats whose header states the length fill rec.length during the claim. Only a claimed
    // record whose length is still 0 goes on to be measured from the device, and it is measured
    // from startSector.
    if (yes && rec.length == 0)
        a.MeasureFile(&rec, &placed->device);
    return rec;
}

// Byte writers for hand-built headers; none of them grows the vector, so at plus the width must
// lie inside v. For example, putBE16(v, 2, 0x1234) stores 12 34.
void putBE16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}
// putBE32(v, 0, 0x01020304) stores 01 02 03 04, most significant byte first.
void putBE32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (24 - 8 * i));
}
void putLE16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
// putLE32(v, 0, 0x01020304) stores 04 03 02 01, least significant byte first.
void putLE32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}

// Each test gets its own temporary folder, which makeImage writes its files into.
class RawAnalysers : public ::testing::Test {
  protected:
    TempDir dir;
};

} // namespace

// Real files of every format measured from their own structures: the length is the
// file's length.
TEST_F(RawAnalysers, RealFilesAreClaimedAndMeasuredToTheirLength)
{
    struct Case {
        const char* name;
        const char* options;
        std::function<std::unique_ptr<IRawFileAnalyser>()> make;
        int32_t type;
    };
    const Case cases[] = {
        {"baseline.jpg", "-quality 85", [] { return MakeAnalyser("FileJPGAnalyser"); }, RawJPG},
        {"gray.jpg", "-colorspace Gray", [] { return MakeAnalyser("FileJPGAnalyser"); }, RawJPG},
        {"a.png", "", [] { return MakeAnalyser("FilePNGAnalyser"); }, RawPNG},
        {"a.gif", "", [] { return MakeAnalyser("FileGIFAnalyser"); }, RawGIF},
        {"anim.gif", "\\( +clone -negate \\) -set delay 10 -loop 0",
         [] { return MakeAnalyser("FileGIFAnalyser"); }, RawGIF},
        {"v3.bmp", "BMP3:", [] { return MakeAnalyser("FileBMPAnalyser"); }, RawBMP},
        {"a.psd", "", [] { return MakeAnalyser("FilePSDAnalyser"); }, RawPSD},
        {"raw.psd", "-compress none", [] { return MakeAnalyser("FilePSDAnalyser"); }, RawPSD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string options = c.options;
        // For the BMP case the options text is an output format prefix, not a conversion option.
        // It goes as the fifth argument with an explicit 160x120 size; every other case passes its
        // options as the third argument.
        std::vector<uint8_t> file = options == "BMP3:" ? makeImage(dir, c.name, "", "160x120", "BMP3:")
                                                       : makeImage(dir, c.name, options);
        ASSERT_FALSE(file.empty());
        auto a = c.make();
        bool claimed = false;
        RawFileRecord rec = claimAndMeasure(*a, file, &claimed);
        EXPECT_TRUE(claimed);
        EXPECT_EQ(rec.fileType, c.type);
        // The length must match exactly: a longer one would have swallowed part of the random
        // tail.
        EXPECT_EQ(rec.length, file.size());
    }
}

TEST_F(RawAnalysers, JpegHeaderNeedsJfifOrExifUnlessItStartsWithAQuantTable)
{
    struct Case {
        std::vector<uint8_t> head;
        bool claimed;
    };
    // JFIF is accepted in either case but only in the first APP marker (E0), and Exif in E1. A
    // quantization table (DB) right after the start needs no identifier. JFXX, JFIF under E2, and
    // a D9 where D8 should be are all refused.
    const Case cases[] = {
        {{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'}, true},
        {{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'j', 'f', 'i', 'f'}, true},
        {{0xFF, 0xD8, 0xFF, 0xE1, 0, 16, 'E', 'x', 'i', 'f'}, true},
        {{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'X', 'X'}, false},
        {{0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 1, 2, 3, 4}, true},
        {{0xFF, 0xD8, 0xFF, 0xE2, 0, 16, 'J', 'F', 'I', 'F'}, false},
        {{0xFF, 0xD9, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'}, false},
    };
    auto aOwned = MakeAnalyser("FileJPGAnalyser");
    IRawFileAnalyser& a = *aOwned;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Everything after the case's head bytes is zero, so the claim rests on those head bytes
        // alone.
        std::vector<uint8_t> s(1024, 0);
        std::copy(cases[i].head.begin(), cases[i].head.end(), s.begin());
        RawFileRecord rec;
        EXPECT_EQ(a.IsFileHeader(ByteSpan(s), &rec, nullptr), cases[i].claimed);
        // A JPEG claim never sets a length, whatever the header; the length comes only from
        // measuring.
        EXPECT_EQ(rec.length, 0u);
        EXPECT_EQ(rec.fileType, cases[i].claimed ? RawJPG : 0);
    }
}

// Progressive files carry several scans between their frame header and the end marker;
// the measure reaches that end marker.
TEST_F(RawAnalysers, ProgressiveJpegIsMeasuredToItsEnd)
{
    // -interlace JPEG makes ImageMagick write a progressive file.
    auto file = makeImage(dir, "p.jpg", "-interlace JPEG");
    auto aOwned = MakeAnalyser("FileJPGAnalyser");
    IRawFileAnalyser& a = *aOwned;
    bool claimed = false;
    RawFileRecord rec = claimAndMeasure(a, file, &claimed);
    EXPECT_TRUE(claimed);
    EXPECT_EQ(rec.length, file.size());
}

// An Exif segment with an embedded thumbnail (its own FF D8 ... FF D9) is skipped whole.
TEST_F(RawAnalysers, ExifJpegIsMeasuredFromTheOuterMarkers)
{
    auto baseline = makeImage(dir, "e.jpg", "-strip");
    auto thumb = makeImage(dir, "t.jpg", "-strip -resize 16x12");
    ASSERT_GT(baseline.size(), 20u);
    // APP0 of the baseline file: FF E0 with its length at 4.
    ASSERT_EQ(baseline[3], 0xE0);
    // The big-endian segment length counts its own two bytes but not the FF E0 marker, so 4 covers
    // the start marker and the APP0 marker. With a length of 16, app0End is 20.
    const size_t app0End = 4 + (size_t{baseline[4]} << 8 | baseline[5]);
    // The two zero bytes hold the place of the segment length, which is filled in once the
    // thumbnail has been appended.
    std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), thumb.begin(), thumb.end());
    // The segment length counts everything but the FF E1 marker.
    putBE16(app1, 2, static_cast<uint16_t>(app1.size() - 2));
    std::vector<uint8_t> file = {0xFF, 0xD8};
    file.insert(file.end(), app1.begin(), app1.end());
    // The file is the start marker, then the Exif segment whose thumbnail brings its own end
    // marker, then the baseline from its first segment after APP0. A search that stopped at the
    // first FF D9 would end inside the thumbnail.
    file.insert(file.end(), baseline.begin() + static_cast<std::ptrdiff_t>(app0End), baseline.end());

    auto aOwned = MakeAnalyser("FileJPGAnalyser");

    IRawFileAnalyser& a = *aOwned;
    bool claimed = false;
    RawFileRecord rec = claimAndMeasure(a, file, &claimed);
    EXPECT_TRUE(claimed);
    EXPECT_EQ(rec.length, file.size());
}

// Without an end marker the search stops after width x height x 3 bytes of scan data.
TEST_F(RawAnalysers, JpegWithoutEndMarkerStopsAtTheImageSizeLimit)
{
    std::vector<uint8_t> f = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F',
                              0,    1,    1,    0,    0, 1,  0,   1,   0,   0};
    // The frame header gives precision 8, height 4, width 5 and three components, so the limit
    // works out to 4 * 5 * 3 = 60 bytes of scan data.
    const std::vector<uint8_t> sof = {0xFF, 0xC0, 0, 17, 8,    0, 4, 0,    5, 3,
                                      1,    0x22, 0, 2,  0x11, 1, 3, 0x11, 1};
    const std::vector<uint8_t> sos = {0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0};
    f.insert(f.end(), sof.begin(), sof.end());
    f.insert(f.end(), sos.begin(), sos.end());
    const size_t scanStart = f.size();
    // i % 200 never reaches 0xFF, so no marker, end marker included, can appear in the 4000 bytes.
    // That is far more than the 60 the limit allows.
    for (int i = 0; i < 4000; ++i)
        f.push_back(static_cast<uint8_t>(i % 200)); // no FF at all
    auto aOwned = MakeAnalyser("FileJPGAnalyser");
    IRawFileAnalyser& a = *aOwned;
    RawFileRecord rec = claimAndMeasure(a, f);
    // The expected length is the 60 bytes of the limit plus 2 more, counted from the first byte
    // after the scan header.
    EXPECT_EQ(rec.length, scanStart + 4 * 5 * 3 + 2);
}

TEST_F(RawAnalysers, PngChunkWalkCutsBeforeAHugeChunkOnlyAfterImageData)
{
    auto png = [](bool withData) {
        std::vector<uint8_t> f = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
        // Body and CRC are 0x11 filler. The declared length is written separately from the bytes
        // actually present, so a chunk can claim more than it has.
        auto chunk = [&](const char* type, uint32_t length, size_t bodyBytes) {
            const size_t at = f.size();
            f.resize(at + 8 + bodyBytes + 4, 0x11);
            putBE32(f, at, length);
            std::memcpy(f.data() + at + 4, type, 4);
        };
        chunk("IHDR", 13, 13);
        // The IHDR width and height sit at offsets 16 and 20, after the 8-byte signature and the
        // chunk's length and type. Both are set to 10.
        putBE32(f, 16, 10);
        putBE32(f, 20, 10);
        if (withData)
            chunk("IDAT", 100, 100);
        // cut is where the oversized chunk begins, which is the length expected when it follows
        // image data.
        const size_t cut = f.size();
        // This chunk declares far more than the 16 body bytes that follow it.
        chunk("tEXt", 20971521, 16);
        return std::make_pair(f, cut);
    };
    auto aOwned = MakeAnalyser("FilePNGAnalyser");
    IRawFileAnalyser& a = *aOwned;
    auto [withData, cut] = png(true);
    EXPECT_EQ(claimAndMeasure(a, withData).length, cut);
    // With no IDAT before the same huge chunk, nothing is measured at all.
    EXPECT_EQ(claimAndMeasure(a, png(false).first).length, 0u);
}

// The walk wants an image descriptor after every extension: an extension right before
// the trailer leaves the length at 0 unless a 2C byte follows within 512 bytes.
TEST_F(RawAnalysers, GifEndingInAnExtensionIsNotMeasured)
{
    auto gif = makeImage(dir, "x.gif");
    ASSERT_EQ(gif.back(), 0x3B);
    // The file minus its trailing 0x3B, so a comment extension can be slipped in before a new
    // trailer.
    std::vector<uint8_t> f(gif.begin(), gif.end() - 1);
    // Comment extension: introducer 21 FE, one 3-byte sub-block, the 0 terminator, then the
    // trailer.
    const std::vector<uint8_t> comment = {0x21, 0xFE, 3, 'a', 'b', 'c', 0, 0x3B};
    f.insert(f.end(), comment.begin(), comment.end());
    // 600 zero bytes cover the 512-byte window the walk looks in, so no 2C can be found there.
    f.resize(f.size() + 600, 0x00); // no 2C behind the trailer
    auto aOwned = MakeAnalyser("FileGIFAnalyser");
    IRawFileAnalyser& a = *aOwned;
    EXPECT_EQ(claimAndMeasure(a, f).length, 0u);
}

TEST_F(RawAnalysers, BmpHeaderSizeDecidesTheClaim)
{
    struct Case {
        uint32_t headerSize;
        uint16_t reserved;
        bool claimed;
    };
    // Header sizes 40 and 124 are claimed, 108 and 12 are refused, and a nonzero reserved field
    // refuses even size 40.
    const Case cases[] = {{40, 0, true}, {124, 0, true}, {108, 0, false}, {12, 0, false}, {40, 1, false}};
    auto aOwned = MakeAnalyser("FileBMPAnalyser");
    IRawFileAnalyser& a = *aOwned;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headerSize);
        std::vector<uint8_t> s(1024, 0);
        s[0] = 'B';
        s[1] = 'M';
        putLE32(s, 2, 123456);
        putLE16(s, 6, c.reserved);
        // Offsets: 'BM' at 0, the file size at 2 (which becomes the length on a claim), reserved
        // at 6, and the header size at 14.
        putLE32(s, 14, c.headerSize);
        RawFileRecord rec;
        EXPECT_EQ(a.IsFileHeader(ByteSpan(s), &rec, nullptr), c.claimed);
        EXPECT_EQ(rec.length, c.claimed ? 123456u : 0u);
    }
}

// ImageMagick writes the directory after the strips: the file ends with the directory and
// its values, in either byte order and with any compression.
TEST_F(RawAnalysers, TiffByteOrderTwinsMeasureAlike)
{
    struct Case {
        const char* name;
        const char* options;
    };
    const Case cases[] = {{"zip.tif", "-depth 8 -compress zip"},
                          {"none.tif", "-compress none"},
                          {"lzw.tif", "-depth 8 -compress lzw"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto le =
            makeImage(dir, std::string("le-") + c.name, std::string(c.options) + " -define tiff:endian=lsb");
        auto be =
            makeImage(dir, std::string("be-") + c.name, std::string(c.options) + " -define tiff:endian=msb");
        // These checks make sure the endian define really produced both byte orders before any
        // length is compared.
        ASSERT_EQ(std::string(le.begin(), le.begin() + 2), "II");
        ASSERT_EQ(std::string(be.begin(), be.begin() + 2), "MM");
        auto aOwned = MakeAnalyser("FileTIFAnalyser");
        IRawFileAnalyser& a = *aOwned;
        const uint64_t leLength = claimAndMeasure(a, le).length;
        const uint64_t beLength = claimAndMeasure(a, be).length;
        EXPECT_EQ(leLength, le.size());
        EXPECT_EQ(beLength, be.size());
    }
}

// Hand-built TIFFs: SHORT strip byte counts in both byte orders, and the larger of
// "last strip end" and "sum of counts".
TEST_F(RawAnalysers, TiffStripListsInBothByteOrders)
{
    auto build = [](bool big) {
        std::vector<uint8_t> f(4096, 0);
        auto w16 = [&](size_t at, uint16_t v) { big ? putBE16(f, at, v) : putLE16(f, at, v); };
        auto w32 = [&](size_t at, uint32_t v) { big ? putBE32(f, at, v) : putLE32(f, at, v); };
        // Both bytes are set to the byte-order letter: II for little-endian, MM for big-endian.
        f[0] = f[1] = big ? 'M' : 'I';
        w16(2, 42);
        w32(4, 8);
        // The directory starts at offset 8 with an entry count of 3; its 12-byte entries follow
        // from offset 10.
        w16(8, 3);
        // 256 ImageWidth, 273 StripOffsets (3 LONG at 200), 279 StripByteCounts (3 SHORT at 300)
        size_t e = 10;
        auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
            w16(e, tag);
            w16(e + 2, type);
            w32(e + 4, count);
            // A single SHORT is stored in the first two bytes of the value field; every other
            // value here is written as 32 bits.
            if (count == 1 && type == 3)
                w16(e + 8, static_cast<uint16_t>(value));
            else
                w32(e + 8, value);
            e += 12;
        };
        entry(256, 3, 1, 10);
        entry(273, 4, 3, 200);
        entry(279, 3, 3, 300);
        w32(200, 1000);
        w32(204, 3000);
        w32(208, 1500);
        w16(300, 100);
        w16(302, 200);
        w16(304, 900);
        return f;
    };
    auto aOwned = MakeAnalyser("FileTIFAnalyser");
    IRawFileAnalyser& a = *aOwned;
    // Strip ends: 1100, 3200, 2400 -> 3200; sum 1200.
    EXPECT_EQ(claimAndMeasure(a, build(false)).length, 3200u);
    // Both byte orders give the same 3200, so the SHORT counts are read in the file's own order.
    EXPECT_EQ(claimAndMeasure(a, build(true)).length, 3200u);
}

TEST_F(RawAnalysers, PsdWithUnknownCompressionIsNotMeasured)
{
    auto file = makeImage(dir, "c.psd", "-compress none");
    // Compression field: after the 26-byte header and three length-prefixed sections.
    size_t pos = 26;
    // Each section starts with a 4-byte big-endian length that excludes itself, so pos advances by
    // 4 plus that length. After three sections pos points at the 2-byte compression field.
    for (int i = 0; i < 3; ++i)
        pos += 4 + (size_t{file[pos]} << 24 | size_t{file[pos + 1]} << 16 | size_t{file[pos + 2]} << 8 |
                    file[pos + 3]);
    ASSERT_LT(pos + 2, file.size());
    // 7 replaces the compression method ImageMagick wrote.
    putBE16(file, pos, 7);
    auto aOwned = MakeAnalyser("FilePSDAnalyser");
    IRawFileAnalyser& a = *aOwned;
    EXPECT_EQ(claimAndMeasure(a, file).length, 0u);
}

TEST_F(RawAnalysers, HeaderLengthFormats)
{
    // EMF: " EMF" at 40, size at 48, reserved u16 at 58 zero.
    auto emf = [](uint32_t size, uint16_t reserved) {
        std::vector<uint8_t> s(1024, 0);
        putLE32(s, 0, 1);
        std::memcpy(s.data() + 40, " EMF", 4);
        // The size at 48 becomes the length. A size of 0, or a nonzero reserved field at 58,
        // refuses the claim.
        putLE32(s, 48, size);
        putLE16(s, 58, reserved);
        return s;
    };
    // DOS EPS binary header with a checksum tag at 28.
    auto eps = [](uint8_t tag2, uint8_t tag3) {
        std::vector<uint8_t> s(1024, 0);
        const uint8_t magic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
        std::memcpy(s.data(), magic, 4);
        // The six 32-bit values at 4 through 24 are 32, 5000, 5032, 100, 5132 and 700. The bytes
        // at 28 and 29 are 0xFF, and the two bytes at 30 and 31 decide the case.
        putLE32(s, 4, 32);
        putLE32(s, 8, 5000);
        putLE32(s, 12, 5032);
        putLE32(s, 16, 100);
        putLE32(s, 20, 5132);
        putLE32(s, 24, 700);
        s[28] = s[29] = 0xFF;
        s[30] = tag2;
        s[31] = tag3;
        return s;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> sector;
        std::function<std::unique_ptr<IRawFileAnalyser>()> make;
        bool claimed;
        uint64_t length;
    };
    auto makeEmf = [] { return MakeAnalyser("FileEMFAnalyser"); };
    auto makeEps = [] { return MakeAnalyser("FileEPSAnalyser"); };
    // For EPS, checksum bytes 0x25 0x21 or 0 0 give the values at 12, 16, 20 and 24 added
    // together, 10964. The pair 0x49 0x49 gives the values at 4 and 8 added, 5032. Any other pair
    // is refused.
    const Case cases[] = {
        {"emf", emf(7000, 0), makeEmf, true, 7000},
        {"emf reserved set", emf(7000, 1), makeEmf, false, 0},
        {"emf size 0", emf(0, 0), makeEmf, false, 0},
        {"eps with postscript", eps(0x25, 0x21), makeEps, true, 5032 + 100 + 5132 + 700},
        {"eps no checksum", eps(0, 0), makeEps, true, 5032 + 100 + 5132 + 700},
        {"eps with tiff", eps(0x49, 0x49), makeEps, true, 32 + 5000},
        {"eps other tag", eps(0x12, 0x34), makeEps, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = c.make();
        RawFileRecord rec;
        EXPECT_EQ(a->IsFileHeader(ByteSpan(c.sector), &rec, nullptr), c.claimed);
        EXPECT_EQ(rec.length, c.length);
    }
}

// Release 13-2000 drawings: the section locator furthest into the file ends it.
TEST_F(RawAnalysers, DwgLocatorRecordsGiveTheLength)
{
    auto dwg = [](const char* version, uint32_t sentinelAt, uint32_t records) {
        std::vector<uint8_t> s(1024, 0);
        std::memcpy(s.data(), version, 6);
        // The sentinel offset goes at 13 and the locator record count at 21. Locator records of 9
        // bytes each start at 25: a number byte, a 32-bit seeker and a 32-bit size.
        putLE32(s, 13, sentinelAt);
        putLE32(s, 21, records);
        const uint32_t seekers[] = {0x100, 0x9000, 0x4000};
        // The section ends are 0x150, 0x9777 and 0x6000, so the furthest is 0x9000 + 0x777 even
        // though it is not the last record.
        const uint32_t sizes[] = {0x50, 0x777, 0x2000};
        for (uint32_t i = 0; i < 3; ++i) {
            s[25 + i * 9] = static_cast<uint8_t>(i);
            putLE32(s, 25 + i * 9 + 1, seekers[i]);
            putLE32(s, 25 + i * 9 + 5, sizes[i]);
        }
        const uint8_t sentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                      0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
        // With 600 the sentinel still fits in the 1024-byte sector, so its refusal comes from the
        // offset itself.
        if (sentinelAt + 16 <= s.size())
            std::memcpy(s.data() + sentinelAt, sentinel, 16);
        return s;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> sector;
        uint64_t length;
    };
    const Case cases[] = {
        {"AC1015", dwg("AC1015", 60, 3), 0x9000 + 0x777},
        {"AC1012", dwg("AC1012", 60, 3), 0x9000 + 0x777},
        {"sentinel beyond 511 is refused", dwg("AC1015", 600, 3), 0},
        {"too many records", dwg("AC1015", 60, 101), 0},
        {"AC1009 has no length", dwg("AC1009", 60, 3), 0},
    };
    auto aOwned = MakeAnalyser("FileDWGAnalyser");
    IRawFileAnalyser& a = *aOwned;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawFileRecord rec;
        // Every case is claimed. The length comes only from StartTracking, and the refused cases
        // leave it at 0.
        ASSERT_TRUE(a.IsFileHeader(ByteSpan(c.sector), &rec, nullptr));
        EXPECT_TRUE(a.TracksDuringScan());
        a.StartTracking(&rec, ByteSpan(c.sector), nullptr);
        EXPECT_EQ(rec.length, c.length);
    }
    std::vector<uint8_t> notDwg = dwg("AC1015", 60, 3);
    // A nonzero byte right after the six version characters is enough to refuse the claim.
    notDwg[6] = 1;
    RawFileRecord rec;
    EXPECT_FALSE(a.IsFileHeader(ByteSpan(notDwg), &rec, nullptr));
}

// Random sectors and headers with absurd sizes: answers may be anything, but no analyser
// reads outside what it was given (ASan) or runs away.
TEST_F(RawAnalysers, GarbageAndAbsurdHeadersAreHarmless)
{
    SearchSettings settings;
    // Every type code is enabled, so the list holds an analyser for each type the table knows.
    settings.enabledTypes = RawFileTypeTable::Get().AllCodes();
    RawAnalyserList list;
    BuildAnalyserList(list, settings);
    ASSERT_FALSE(list.empty());

    std::vector<std::vector<uint8_t>> heads;
    // 64 sectors of pure random data, seeded 0 to 63.
    for (uint32_t seed = 0; seed < 64; ++seed)
        heads.push_back(randomBytes(2048, seed));
    // Each call overwrites the start of a fresh random block (seed 99) with the given bytes and
    // returns that head's index.
    auto withHead = [&](std::initializer_list<uint8_t> h) {
        auto v = randomBytes(2048, 99);
        std::copy(h.begin(), h.end(), v.begin());
        heads.push_back(v);
        return heads.size() - 1;
    };
    // Huge dimensions and segment lengths.
    withHead({0xFF, 0xD8, 0xFF, 0xDB, 0xFF, 0xFF, 0xFF, 0xC0, 0xFF, 0xFF, 8, 0xFF, 0xFF, 0xFF, 0xFF, 3});
    withHead({0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0xFF, 0xFF, 0xFF, 0xFF});
    withHead({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0xFF, 0xFF, 0xFF, 0xF0,
              'I',  'H',  'D',  'R',  0,    0,    1,    0,    0,    0,    1,    0});
    withHead({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0xFF, 0, 0});
    withHead({'I', 'I', '*', 0, 0xF0, 0xFF, 0xFF, 0x7F});
    withHead({'M',  'M', 0, '*',  0,    0,    0,    8,    1,    0xFF, 1,
              0x11, 0,   4, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xF0});
    withHead({'8',  'B',  'P',  'S',  0,    1,    0,    0, 0, 0, 0, 0,    0xFF, 0xFF, 0xFF,
              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 8, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF});
    {
        // A TIFF directory of 512 entries, each a strip list of a billion values.
        auto& v = heads[withHead({'I', 'I', '*', 0, 8, 0, 0, 0, 0, 2})];
        for (size_t e = 10; e + 12 <= 1000; e += 12) {
            putLE16(v, e, 273);
            putLE16(v, e + 2, 4);
            putLE32(v, e + 4, 1000000000);
            putLE32(v, e + 8, 16);
        }
    }

    for (size_t h = 0; h < heads.size(); ++h) {
        SCOPED_TRACE(h);
        // Each head sits at sector 3 of a 40-sector random image seeded with its own index.
        std::vector<uint8_t> image = randomBytes(512 * 40, static_cast<uint32_t>(h));
        place(image, 3, heads[h]);
        CMemoryDevice dev(image);
        for (auto& a : list) {
            RawFileRecord rec;
            rec.startSector = 3;
            rec.analyser = a.get();
            // Two sectors of the image, 1024 bytes, are what IsFileHeader gets here.
            ByteSpan sector(image.data() + 3 * 512, 1024);
            if (a->IsFileHeader(sector, &rec, nullptr)) {
                if (!a->TracksDuringScan())
                    a->MeasureFile(&rec, &dev);
                // Any claimed length must stay under 2^33 bytes, 8 GiB.
                EXPECT_LT(rec.length, uint64_t{1} << 33);
            }
            // Measuring works on anything, whatever the header said.
            RawFileRecord any;
            any.startSector = 3;
            a->MeasureFile(&any, &dev);
        }
    }
}

TEST(RawFileReader, WindowsCarryOneExtraSectorAndStopAtTheDeviceEnd)
{
    // 2100 sectors; the file starts at sector 10, so it has 2090 sectors = 1070080 bytes.
    std::vector<uint8_t> image(2100 * 512);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + i / 512);
    CMemoryDevice dev(image);
    RawFileReader r(&dev, 10);
    const uint64_t fileBytes = 2090 * 512;
    auto expectAt = [&](uint64_t off) {
        ByteSpan s = r.GetAt(off);
        ASSERT_FALSE(s.empty()) << off;
        EXPECT_EQ(s[0], image[10 * 512 + off]) << off;
        EXPECT_EQ(s[s.size() - 1], image[10 * 512 + off + s.size() - 1]) << off;
    };
    expectAt(0);
    // The last byte of the first window still has the extra sector behind it.
    EXPECT_EQ(r.GetAt(0x7FFFF).size(), 1u + 512u);
    expectAt(0x7FFFF);
    expectAt(0x80000);
    // The third window is partial: only what the device holds is served.
    const uint64_t third = 2 * 0x80000;
    // The third window starts at 1048576; the file ends at 1070080, so 21504 bytes, 42 sectors,
    // are served.
    EXPECT_EQ(r.GetAt(third).size(), fileBytes - third);
    expectAt(fileBytes - 1);
    EXPECT_TRUE(r.GetAt(fileBytes).empty());
    EXPECT_FALSE(r.Byte(fileBytes + 5000).has_value());
    // Going back to an earlier window reloads it.
    expectAt(100);

    // Two readers take turns on the shared buffer without seeing each other's data.
    RawFileReader other(&dev, 0);
    // Reading through other replaces the shared buffer's contents. The next read through r must
    // still give r's own byte, so each reader reloads when the buffer holds another's data.
    ASSERT_TRUE(other.Byte(0).has_value());
    EXPECT_EQ(*other.Byte(0), image[0]);
    EXPECT_EQ(*r.Byte(0), image[10 * 512]);
    // BE16 joins two bytes high-first: image[600] then image[601].
    EXPECT_EQ(*other.BE16(600), uint16_t(image[600] << 8 | image[601]));
}

// Some devices clip a read at their end, report success and leave the rest of the
// buffer alone: what lies past the end must read as zeros, not as an earlier window.
TEST(RawFileReader, ClippedReadsShowNoEarlierData)
{
    class ClippingDevice : public CMemoryDevice {
    public:
        using CMemoryDevice::CMemoryDevice;
        // It clips count at the device end, reads what lies there and returns true, leaving the
        // rest of the caller's buffer as it was.
        bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override
        {
            const uint64_t total = GetSectorCount();
            if (first >= total)
                return false;
            return CMemoryDevice::ReadSectors(buffer, first, std::min(count, total - first));
        }
    };
    ClippingDevice dev(std::vector<uint8_t>(3000 * 512, 0xEE));
    RawFileReader early(&dev, 0);
    ASSERT_EQ(early.GetAt(0).size(), RawFileReader::kBufferSectors * 512); // fills the shared buffer with EE
    // Only 10 sectors remain from sector 2990, while the buffer still holds 0xEE from early's
    // read.
    RawFileReader late(&dev, 2990);
    ByteSpan s = late.GetAt(0);
    ASSERT_FALSE(s.empty());
    // The last of the 10 real sectors still reads 0xEE, and the first byte past the device end
    // must be 0.
    EXPECT_EQ(s[10 * 512 - 1], 0xEE);
    EXPECT_EQ(s[10 * 512], 0x00);
    EXPECT_EQ(s[s.size() - 1], 0x00);
}
