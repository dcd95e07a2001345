// Multimedia and RIFF analysers over files made by ffmpeg and over hand-built headers,
// found by a full RAW scan of an image with random data around them.
#include <gtest/gtest.h>

#include <functional>

#include "raw/analyser_registry.h"
#include "raw/analysers/analyser_support.h"
#include "support/raw_scan.h"

using namespace brv;
using namespace brv::rawtest;

namespace {

class RawMedia : public ::testing::Test {
  protected:
    // Runs ffmpeg quietly, with no stdin and overwrite on (-y). The quoted output path goes last,
    // so ffmpeg takes it as the output and picks the container from its extension. An empty result
    // only records a failure here and is still returned, so callers check it themselves.
    std::vector<uint8_t> ffmpeg(const std::string& name, const std::string& args)
    {
        const std::string out = dir.file(name);
        mustRun("ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " " + shellQuote(out));
        auto data = readFile(out);
        EXPECT_FALSE(data.empty()) << name;
        return data;
    }

    // Each test gets its own directory for the files ffmpeg writes.
    TempDir dir;
};

// ffmpeg's lavfi test sources make the input, so no media file is needed: one second of a 440 Hz
// sine, or one second of a 176x144 test pattern at 10 frames per second.
const std::string kTone = "-f lavfi -i sine=frequency=440:duration=1";
const std::string kVideo = "-f lavfi -i testsrc=duration=1:size=176x144:rate=10";

// The RAW record the scan made for a file placed at `sector`.
struct Found {
    // Stays false, with type and length 0, when the scan made no record at the sector. This is why
    // unclaimed cases expect type 0 and length 0.
    bool claimed = false;
    int32_t type = 0;
    uint64_t length = 0;
};

// Only the record starting exactly at `sector` is read. A file the scan found at any other sector
// counts as unclaimed.
Found scanFor(const std::vector<uint8_t>& file, uint64_t sector = 37, uint32_t blockSize = 16)
{
    auto result = scanImage(mixedImage(file, sector), blockSize);
    Found f;
    if (const RawFileRecord* r = result->at(sector)) {
        f.claimed = true;
        f.type = r->fileType;
        f.length = r->length;
    }
    return f;
}

std::vector<uint8_t> id3v23(size_t paddedSize)
{
    std::vector<uint8_t> tag = {'I', 'D', '3', 3, 0, 0};
    const uint32_t size = static_cast<uint32_t>(paddedSize);
    // Writes the size as four 7-bit groups, most significant first, with bit 7 of each byte clear.
    // For example, 200 gives 0, 0, 1, 72, since 200 = 1 * 128 + 72. Only the low 28 bits of the
    // size survive.
    for (int shift = 21; shift >= 0; shift -= 7)
        tag.push_back(static_cast<uint8_t>((size >> shift) & 0x7F));
    // The tag's total length is the 10-byte header plus the padded body, all zero after the
    // header.
    tag.resize(10 + paddedSize, 0);
    return tag;
}

std::vector<uint8_t> frame(uint32_t header)
{
    // The buffer is as long as MpegAudioFrameLength says: 417 bytes for 0xFFFB9064, as the table
    // test below checks. The header sits at offset 0 and the rest is 0x55 filler.
    std::vector<uint8_t> f(MpegAudioFrameLength(header), 0x55);
    putBE32(f, 0, header);
    return f;
}

} // namespace

// Every format ffmpeg writes, in a scan over random data: claimed at its first sector,
// typed, and measured to its own length.
TEST_F(RawMedia, RealFilesAreFoundAndMeasuredToTheirLength)
{
    struct Case {
        const char* name;
        std::string args;
        int32_t type;
    };
    // The 3G2 type code is looked up by short name at run time instead of through a named
    // constant.
    const Case cases[] = {
        {"a.mp3", kTone + " -c:a libmp3lame -id3v2_version 3", RawMP3},
        {"v1.mp3", kTone + " -c:a libmp3lame -id3v2_version 3 -write_id3v1 1", RawMP3},
        {"mpeg2.mp3", kTone + " -ar 22050 -c:a libmp3lame -id3v2_version 3", RawMP3},
        {"mpeg25.mp3", kTone + " -ar 11025 -c:a libmp3lame -b:a 32k -id3v2_version 3", RawMP3},
        {"a.mp4", kVideo + " -c:v mpeg4", RawMP4},
        {"mp42.mp4", kVideo + " -c:v mpeg4 -brand mp42", RawMP4},
        {"m4v.mp4", kVideo + " -c:v mpeg4 -brand 'M4V '", RawMP4},
        {"a.3gp", kVideo + " -c:v mpeg4 -f 3gp", Raw3GP},
        // 3GPP2 brands have had a type of their own since 3G2 was added.
        {"a.3g2", kVideo + " -c:v mpeg4 -f 3g2", RawFileTypeTable::Get().FindByShortName(u"3G2")->typeCode},
        {"3gp5.3gp", kVideo + " -c:v mpeg4 -f 3gp -brand 3gp5", Raw3GP},
        {"a.mov", kVideo + " -c:v mpeg4", RawMOV},
        {"a.wav", kTone + " -bitexact", RawWAV},
        {"a.avi", kVideo + " -c:v mpeg4", RawAVI},
        {"a.au", kTone, RawAU},
        {"a.swf", kVideo + " -c:v flv1", RawSWF},
        {"a.asf", kTone + " -c:a wmav2", RawASF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = ffmpeg(c.name, c.args);
        // ASSERT returns from the whole test, so an empty ffmpeg output also skips the cases after
        // it.
        ASSERT_FALSE(file.empty());
        const Found f = scanFor(file);
        EXPECT_TRUE(f.claimed);
        EXPECT_EQ(f.type, c.type);
        // An exact match: the measurement may neither include the random data after the file nor
        // stop short of its end.
        EXPECT_EQ(f.length, file.size());
    }
}

// Feelers that land in later blocks, and box headers that cross a block boundary.
TEST_F(RawMedia, BoxAndObjectWalksFollowTheScanAcrossBlocks)
{
    auto mp4 = ffmpeg("b.mp4", kVideo + " -c:v mpeg4");
    // Video only (-an), with a different codec than the MP4.
    auto asf = ffmpeg("b.asf", kVideo + " -c:v msmpeg4 -an");
    // Small block sizes split the file over many blocks, so feelers and walks have to follow the
    // scan into later blocks. 1000 is the large-block case.
    for (uint32_t block : {3u, 8u, 1000u}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(scanFor(mp4, 5, block).length, mp4.size());
        // Header, data and one index object: the whole file.
        EXPECT_EQ(scanFor(asf, 5, block).length, asf.size());
    }
}

// ID3v2.4 is what ffmpeg and most taggers write; frames without a tag have no header
// worth claiming.
TEST_F(RawMedia, Id3v24IsMeasuredAndBareFramesAreNotClaimed)
{
    auto v4 = ffmpeg("v4.mp3", kTone + " -c:a libmp3lame -id3v2_version 4");
    Found f = scanFor(v4);
    EXPECT_TRUE(f.claimed);
    EXPECT_EQ(f.length, v4.size());

    auto bare = ffmpeg("bare.mp3", kTone + " -c:a libmp3lame -id3v2_version 0");
    // Confirms ffmpeg wrote no tag at the start, so the unclaimed result is about bare frames and
    // not a missed tag.
    ASSERT_NE(bare[0], 'I');
    EXPECT_FALSE(scanFor(bare).claimed);
}

TEST(MpegAudio, FrameLengthsFollowThePublishedTables)
{
    struct Case {
        uint32_t header;
        uint32_t length;
    };
    const Case cases[] = {
        {0xFFF37054, 182}, // MPEG-2 layer III 56 kbit/s 22050 Hz
        {0xFFF37074, 182},
        {0xFFF37254, 183}, // padded
        {0xFFF3A060, 313},
        {0xFFF3A260, 314},
        {0xFFFB9064, 417}, // MPEG-1 layer III 128 kbit/s 44100 Hz
        {0xFFFB9264, 418},
        {0xFFFBE404, 960}, // MPEG-1 layer III 320 kbit/s 48000 Hz
        {0xFFFD9404, 480}, // MPEG-1 layer II 160 kbit/s 48000 Hz
        {0xFFFFC000, 416}, // MPEG-1 layer I 384 kbit/s 44100 Hz: (12 * 384000 / 44100) * 4
        {0xFFFFC200, 420},
        {0xFFF58000, 417}, // MPEG-2 layer II 64 kbit/s 22050 Hz: 144 * 64000 / 22050
        {0xFFF78000, 276}, // MPEG-2 layer I 128 kbit/s 22050 Hz: (12 * 128000 / 22050) * 4
        {0xFFE31800, 72},  // MPEG-2.5 layer III 8 kbit/s 8000 Hz
        {0xFFE38000, 417}, // MPEG-2.5 layer III 64 kbit/s 11025 Hz: 72 * 64000 / 11025
        // Not frames: no sync, reserved version, reserved layer, free or bad bitrate,
        // reserved sample rate.
        {0xFFC37054, 0},
        {0xFFEB9064, 0},
        {0xFFF97054, 0},
        {0xFFFB0064, 0},
        {0xFFFBF064, 0},
        {0xFFFB9C64, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MpegAudioFrameLength(c.header), c.length) << std::hex << c.header;
}

// Hand-built files: the tag size, a resynchronising stray byte and an ID3v1 tag after
// one or two stray bytes.
TEST_F(RawMedia, Mp3FrameWalkAndTrailingTag)
{
    // 128 bytes that start with "TAG" and are otherwise spaces.
    std::vector<uint8_t> v1(128, ' ');
    v1[0] = 'T', v1[1] = 'A', v1[2] = 'G';
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> parts;
        uint64_t expectedCut; // bytes not counted at the end
    };
    const auto f1 = frame(0xFFFB9064), f2 = frame(0xFFF37054);
    const std::vector<uint8_t> stray = {0x00}, stray2 = {0x12, 0x34}, stray3 = {1, 2, 3};
    // One stray byte between frames is skipped. A trailing 128-byte tag is still taken after up to
    // two stray bytes. After three, the length stops at the last frame, leaving 3 + 128 bytes
    // uncounted.
    const Case cases[] = {
        {"frames", {id3v23(100), f1, f1, f1}, 0},
        {"mixed versions", {id3v23(0), f2, f1, f2}, 0},
        {"one stray byte between frames", {id3v23(20), f1, stray, f1}, 0},
        {"tag after the last frame", {id3v23(20), f1, f1, v1}, 0},
        {"tag after two stray bytes", {id3v23(20), f1, stray2, v1}, 0},
        {"tag after three stray bytes is not taken", {id3v23(20), f1, stray3, v1}, 3 + 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file;
        for (const auto& p : c.parts)
            file.insert(file.end(), p.begin(), p.end());
        const Found f = scanFor(file);
        EXPECT_EQ(f.type, RawMP3);
        EXPECT_EQ(f.length, file.size() - c.expectedCut);
    }
}

// The box walk: accepted types only, a 64-bit size counts as one byte, 500 boxes at most,
// and box headers that straddle a sector end.
TEST_F(RawMedia, Mp4BoxWalkRules)
{
    // The type goes at 4 and the size at 0, so `size` must be at least 8 for the type to fit. The
    // body is 0x33 filler.
    auto box = [](uint32_t size, const char* type) {
        std::vector<uint8_t> b(size, 0x33);
        putBE32(b, 0, size);
        putBytes(b, 4, type, 4);
        return b;
    };
    auto ftyp = box(24, "ftyp");
    putBytes(ftyp, 8, "isom", 4);
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> boxes;
        size_t countedBoxes;
    };
    // The ftyp box plus 520 free boxes, more than the cap. The expected length is therefore ftyp
    // plus the first 499 free boxes.
    std::vector<std::vector<uint8_t>> many = {ftyp};
    for (int i = 0; i < 520; ++i)
        many.push_back(box(40, "free"));
    // "skip" right after ftyp ends the walk at 1 box, and "wide" ends it at 2. In the straddle
    // cases the next header starts at file offset 24 + 482 = 506 or 24 + 486 = 510. That leaves 6
    // or 2 bytes before 512, so its 8-byte header crosses the sector end.
    const Case cases[] = {
        {"all accepted", {ftyp, box(100, "free"), box(5000, "mdat"), box(700, "moov")}, 4},
        {"second box skip", {ftyp, box(100, "skip"), box(5000, "mdat")}, 1},
        {"wide ends it", {ftyp, box(5000, "mdat"), box(8, "wide"), box(700, "moov")}, 2},
        {"header straddles a sector end (6 bytes left)", {ftyp, box(506 - 24, "free"), box(1000, "mdat")}, 3},
        {"header straddles a sector end (2 bytes left)", {ftyp, box(510 - 24, "free"), box(1000, "moof")}, 3},
        {"500 boxes at most", many, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file;
        uint64_t counted = 0;
        for (size_t i = 0; i < c.boxes.size(); ++i) {
            file.insert(file.end(), c.boxes[i].begin(), c.boxes[i].end());
            if (i < c.countedBoxes)
                counted += c.boxes[i].size();
        }
        // Both a block larger than the file and a two-sector block, so box headers fall on block
        // boundaries too.
        for (uint32_t block : {1000u, 2u}) {
            const Found f = scanFor(file, 9, block);
            EXPECT_EQ(f.type, RawMP4);
            EXPECT_EQ(f.length, counted) << "block " << block;
        }
    }

    // A 64-bit size: the box counts as one byte, and the walk ends at the garbage after.
    auto large = box(16, "mdat");
    // A size field of 1 announces a 64-bit size, but bytes 8 to 15 are left as 0x33 filler.
    putBE32(large, 0, 1);
    std::vector<uint8_t> file = ftyp;
    file.insert(file.end(), large.begin(), large.end());
    // 24 bytes of ftyp plus the one byte the 64-bit box counts.
    EXPECT_EQ(scanFor(file).length, ftyp.size() + 1);
}

TEST_F(RawMedia, MovAtomWalkRules)
{
    auto atom = [](uint32_t size, const char* type) {
        std::vector<uint8_t> b(size, 0x44);
        putBE32(b, 0, size);
        putBytes(b, 4, type, 4);
        return b;
    };
    auto large = atom(4000, "mdat");
    // A size field of 1, with the 64-bit size at 8 written as two big-endian halves: high 0, low
    // 4000. This equals the atom's real length, so the walk goes on to the moov after it.
    putBE32(large, 0, 1);
    putBE32(large, 8, 0);
    putBE32(large, 12, 4000);
    auto zeroLarge = atom(16, "mdat");
    // The same form with a 64-bit size of 0, which ends the walk after ftyp.
    putBE32(zeroLarge, 0, 1);
    putBE32(zeroLarge, 8, 0);
    putBE32(zeroLarge, 12, 0);
    auto ftypqt = atom(20, "ftyp");
    putBytes(ftypqt, 8, "qt  ", 4);
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> atoms;
        size_t counted;
    };
    const Case cases[] = {
        {"moov first", {atom(300, "moov"), atom(64, "free"), atom(2000, "mdat")}, 3},
        {"64-bit size continues", {ftypqt, large, atom(300, "moov")}, 3},
        {"64-bit size of zero stops", {ftypqt, zeroLarge, atom(300, "moov")}, 1},
        {"unknown atom stops", {atom(2000, "mdat"), atom(100, "udta"), atom(300, "moov")}, 1},
        {"size below 8 stops", {atom(2000, "mdat"), atom(8, "free")}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file;
        uint64_t counted = 0;
        for (size_t i = 0; i < c.atoms.size(); ++i) {
            file.insert(file.end(), c.atoms[i].begin(), c.atoms[i].end());
            if (i < c.counted)
                counted += c.atoms[i].size();
        }
        // atom(7, ...) would allocate only 7 bytes, too few for its 8-byte header. So a valid
        // 8-byte atom is built and its size at file offset 2000 is changed to 7 afterwards.
        if (std::string(c.what) == "size below 8 stops")
            putBE32(file, 2000, 7);
        const Found f = scanFor(file);
        EXPECT_EQ(f.type, RawMOV);
        EXPECT_EQ(f.length, counted);
    }
}

TEST_F(RawMedia, AsfObjectWalkRules)
{
    const uint8_t header[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    // Differs from `header` only in byte 0.
    const uint8_t data[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    // Allocates `written` bytes but stores `size` in the LE64 field. An object can claim far more
    // than is present without allocating it.
    auto object = [](const uint8_t* guid, uint64_t size, uint64_t written) {
        std::vector<uint8_t> o(static_cast<size_t>(written), 0x21);
        putBytes(o, 0, guid, 16);
        putLE64(o, 16, size);
        return o;
    };
    const uint8_t other[16] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                               0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> objects;
        uint64_t length;
    };
    // In the first case only one object after the data object counts: 600 + 3000 + 100 = 3700.
    // Data declared over 1 GiB keeps only the header object. In the straddle case the data object
    // starts at 500, 12 bytes before 512, so its 24-byte header crosses the sector end: 500 + 1000
    // + 40 = 1540.
    const Case cases[] = {
        {"header, data, index, more",
         {object(header, 600, 600), object(data, 3000, 3000), object(other, 100, 100), object(other, 50, 50)},
         3700},
        {"data object GUID wrong", {object(header, 600, 600), object(other, 3000, 3000)}, 600},
        {"data object over 1 GiB", {object(header, 600, 600), object(data, (1ull << 30) + 1, 64)}, 600},
        {"object header straddles a sector end",
         {object(header, 500, 500), object(data, 1000, 1000), object(other, 40, 40)},
         1540},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file;
        for (const auto& o : c.objects)
            file.insert(file.end(), o.begin(), o.end());
        const Found f = scanFor(file, 12, 4);
        EXPECT_EQ(f.type, RawASF);
        EXPECT_EQ(f.length, c.length);
    }
}

TEST_F(RawMedia, RiffFormsDecideTheType)
{
    struct Case {
        const char* form;
        const char* chunk;
        int32_t type;
    };
    // The lowercase "wave"/"FMT " and "cdrb"/"VRSN" still give WAV and CDR. WAVE with LIST first,
    // CDR6 and RMID fall back to RawRIFF.
    const Case cases[] = {
        {"WAVE", "fmt ", RawWAV}, {"wave", "FMT ", RawWAV},  {"WAVE", "LIST", RawRIFF},
        {"AVI ", "LIST", RawAVI}, {"ACON", "anih", 3},       {"ACON", "LIST", 3},
        {"CARC", "vrsn", 12},     {"CSL2", "vrsn", 16},      {"CDR9", "vrsn", RawCDR},
        {"cdrb", "VRSN", RawCDR}, {"CDR6", "vrsn", RawRIFF}, {"RMID", "data", RawRIFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.form) + "/" + c.chunk);
        std::vector<uint8_t> file(3000, 0x5A);
        putBytes(file, 0, "RIFF", 4);
        // The size field excludes the 8-byte chunk header, so the expected length is 2992 + 8 =
        // 3000.
        putLE32(file, 4, 3000 - 8);
        putBytes(file, 8, c.form, 4);
        putBytes(file, 12, c.chunk, 4);
        const Found f = scanFor(file);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.length, 3000u);
    }
    // CMX: exact form and the Corel marker at 20.
    std::vector<uint8_t> cmx(1000, 0);
    putBytes(cmx, 0, "RIFF", 4);
    // 992 + 8 = 1000, the whole buffer.
    putLE32(cmx, 4, 992);
    putBytes(cmx, 8, "CMX1", 4);
    putBytes(cmx, 20, "{Corel Binary Meta File}", 24);
    EXPECT_EQ(scanFor(cmx).type, RawCMX);
    // The same file with the form in lowercase is typed only as RIFF, unlike the WAVE case above.
    putBytes(cmx, 8, "cmx1", 4);
    EXPECT_EQ(scanFor(cmx).type, RawRIFF);
}

TEST_F(RawMedia, HeaderLengthFormats)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> head;
        bool claimed;
        int32_t type;
        uint64_t length;
    };
    // Sixteen bytes with big-endian offset and size at 4 and 8. The length is offset + size: 32 +
    // 5000 = 5032.
    auto au = [](uint32_t offset, uint32_t size) {
        std::vector<uint8_t> h = {'.', 's', 'n', 'd', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        putBE32(h, 4, offset);
        putBE32(h, 8, size);
        return h;
    };
    // A 10-byte header whose little-endian size at 4 is taken as the length. This holds even for
    // CWS, where 99999 is far beyond the bytes written.
    auto swf = [](const char* sig, uint32_t size) {
        std::vector<uint8_t> h = {0, 0, 0, 10, 0, 0, 0, 0, 0x70, 0x00};
        putBytes(h, 0, sig, 3);
        putLE32(h, 4, size);
        return h;
    };
    const Case cases[] = {
        {"au", au(32, 5000), true, RawAU, 5032},
        {"au offset too small", au(23, 5000), false, 0, 0},
        {"au unknown size", au(32, 0xFFFFFFFF), false, 0, 0},
        {"swf", swf("FWS", 4321), true, RawSWF, 4321},
        {"compressed swf", swf("CWS", 99999), true, RawSWF, 99999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Found f = scanFor(c.head);
        EXPECT_EQ(f.claimed, c.claimed);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.length, c.length);
    }
}

TEST_F(RawMedia, MidiTrackWalk)
{
    // A 14-byte header with big-endian format and track count at 8 and 10, and 96 at 12 to 13.
    // Each track is "MTrk", a big-endian size, and that many 0x40 bytes.
    auto midi = [](uint16_t format, uint16_t tracks, std::vector<uint32_t> trackSizes) {
        std::vector<uint8_t> f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 0, 0, 96};
        f[8] = static_cast<uint8_t>(format >> 8), f[9] = static_cast<uint8_t>(format);
        f[10] = static_cast<uint8_t>(tracks >> 8), f[11] = static_cast<uint8_t>(tracks);
        for (uint32_t size : trackSizes) {
            const size_t at = f.size();
            f.resize(at + 8 + size, 0x40);
            putBytes(f, at, "MTrk", 4);
            putBE32(f, at + 4, size);
        }
        return f;
    };
    const auto one = midi(0, 1, {300});
    // 14 + 8 + 300 = 322 bytes.
    EXPECT_EQ(scanFor(one).length, one.size());
    const auto three = midi(1, 3, {20, 5000, 7});
    // 14 + 3 * 8 + 20 + 5000 + 7 = 5065 bytes.
    EXPECT_EQ(scanFor(three).length, three.size());
    // Format 3 and a zero track count are both refused outright.
    EXPECT_FALSE(scanFor(midi(3, 1, {20})).claimed);
    EXPECT_FALSE(scanFor(midi(1, 0, {20})).claimed);
}
