// Audio and video streams carved from random data: FLAC (frames parsed to their CRC-16),
// Ogg (pages to the end of every logical stream), Matroska/WebM, MPEG transport streams,
// AIFF, Flash video and the M4A and 3G2 brands of MP4, each made by a Debian tool and measured to its true
// end, whether random data or another file follows it directly.
#include <gtest/gtest.h>

#include "raw/raw_type_table.h"
#include "support/raw_scan.h"

using namespace brv;
using namespace brv::rawtest;

namespace {

int32_t codeOf(std::u16string_view shortName)
{
    const RawFileTypeInfo* row = RawFileTypeTable::Get().FindByShortName(shortName);
    return row ? row->typeCode : -1;
}

// Runs `command` with {in} and {out} replaced by paths in dir; the file it wrote.
std::vector<uint8_t> made(const TempDir& dir, const std::string& name, const std::string& command)
{
    std::string cmd = command;
    const std::string out = shellQuote(dir.file(name));
    const std::string in = shellQuote(dir.file("tone.wav"));
    for (size_t at; (at = cmd.find("{out}")) != std::string::npos;)
        cmd.replace(at, 5, out);
    for (size_t at; (at = cmd.find("{in}")) != std::string::npos;)
        cmd.replace(at, 4, in);
    mustRun(cmd);
    return readFile(dir.file(name));
}

struct Found {
    bool claimed = false;
    int32_t type = 0;
    uint64_t length = 0;
};

// The record of `file` placed at sector 37 of random data, with `next` right behind it
// (no gap) and random data after that.
Found carve(const std::vector<uint8_t>& file, const std::vector<uint8_t>& next = {})
{
    std::vector<uint8_t> joined = file;
    joined.insert(joined.end(), next.begin(), next.end());
    auto result = scanImage(mixedImage(joined, 37));
    Found f;
    if (const RawFileRecord* r = result->at(37)) {
        f.claimed = true;
        f.type = r->fileType;
        f.length = r->length;
    }
    return f;
}

struct Case {
    std::string what;
    std::vector<uint8_t> file;
    std::u16string shortName;
};

void expectMeasured(const std::vector<Case>& cases, const std::vector<uint8_t>& next)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.file.size(), 1000u);
        ASSERT_GT(codeOf(c.shortName), RawTXT); // appended: no older code moved
        for (const bool followed : {false, true}) {
            SCOPED_TRACE(followed ? "another file follows" : "random data follows");
            const Found f = carve(c.file, followed ? next : std::vector<uint8_t>{});
            EXPECT_TRUE(f.claimed);
            EXPECT_EQ(f.type, codeOf(c.shortName));
            EXPECT_EQ(f.length, c.file.size());
        }
    }
}

// A tone to encode, and a small picture to follow the files.
void makeInputs(const TempDir& dir, std::vector<uint8_t>& next)
{
    mustRun("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=2 -ac 2 " +
            shellQuote(dir.file("tone.wav")));
    next = made(dir, "next.png", "convert -size 40x30 plasma:fractal {out}");
}

} // namespace

TEST(RawStreams, AudioFilesAreFoundAndMeasuredToTheirEnd)
{
    TempDir dir;
    std::vector<uint8_t> next;
    makeInputs(dir, next);
    const std::vector<Case> cases = {
        {"flac tool", made(dir, "a.flac", "flac -s -f -o {out} {in}"), u"FLAC"},
        {"flac, fixed predictors only", made(dir, "b.flac", "flac -s -f -0 --blocksize=1152 -o {out} {in}"),
         u"FLAC"},
        {"flac by ffmpeg, no sample count",
         made(dir, "c.flac", "ffmpeg -nostdin -loglevel error -i {in} -f flac pipe:1 > {out}"), u"FLAC"},
        {"ogg vorbis", made(dir, "a.ogg", "oggenc -Q -o {out} {in}"), u"OGG"},
        {"ogg opus", made(dir, "a.opus", "opusenc --quiet {in} {out}"), u"OPUS"},
        {"ogg theora and vorbis",
         made(dir, "a.ogv",
              "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=1:size=96x64:rate=10 -i {in} "
              "-c:v libtheora -c:a libvorbis -shortest {out}"),
         u"OGV"},
        {"aiff", made(dir, "a.aiff", "ffmpeg -nostdin -loglevel error -i {in} {out}"), u"AIFF"},
    };
    expectMeasured(cases, next);
}

TEST(RawStreams, VideoFilesAreFoundAndMeasuredToTheirEnd)
{
    TempDir dir;
    std::vector<uint8_t> next;
    makeInputs(dir, next);
    const std::string video = "ffmpeg -nostdin -loglevel error -f lavfi -i "
                              "testsrc=duration=2:size=96x64:rate=10 -i {in} -shortest ";
    const std::vector<Case> cases = {
        {"matroska", made(dir, "a.mkv", video + "-c:v mpeg4 -c:a flac {out}"), u"MKV"},
        {"webm", made(dir, "a.webm", video + "-c:v libvpx -c:a libopus {out}"), u"WEBM"},
        // Written to a pipe: the segment's size is left unknown.
        {"matroska through a pipe",
         made(dir, "pipe.mkv", video + "-c:v mpeg4 -c:a flac -f matroska - > {out}"), u"MKV"},
        {"transport stream", made(dir, "a.ts", video + "-c:v mpeg2video -c:a mp2 {out}"), u"TS"},
        {"camcorder 192-byte packets", made(dir, "a.m2ts", video + "-c:v mpeg2video -c:a ac3 {out}"), u"MTS"},
        {"flash video", made(dir, "a.flv", video + "-c:v flv1 -c:a libmp3lame -ar 44100 {out}"), u"FLV"},
        // MP4 files under their own brands.
        {"m4a", made(dir, "a.m4a", "ffmpeg -nostdin -loglevel error -i {in} -c:a aac {out}"), u"M4A"},
        {"3g2",
         made(dir, "a.3g2",
              "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=2:size=176x144:rate=10 -i {in} "
              "-shortest -c:v h263 -c:a aac -ar 8000 -ac 1 {out}"),
         u"3G2"},
    };
    expectMeasured(cases, next);
}

// Streams that are cut or damaged get no length rather than a wrong one; data that only
// starts like them is left alone.
TEST(RawStreams, DamagedStreamsGiveNoFile)
{
    TempDir dir;
    std::vector<uint8_t> next;
    makeInputs(dir, next);
    const auto flac = made(dir, "a.flac", "flac -s -f -o {out} {in}");
    const auto ogg = made(dir, "a.ogg", "oggenc -Q -o {out} {in}");
    const auto mkv = made(dir, "a.mkv",
                          "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=1:size=96x64:rate=10 "
                          "-c:v mpeg4 -f matroska - > {out}");
    size_t firstCluster = 0;
    for (size_t i = 0; i + 4 <= mkv.size() && !firstCluster; ++i)
        if (mkv[i] == 0x1F && mkv[i + 1] == 0x43 && mkv[i + 2] == 0xB6 && mkv[i + 3] == 0x75)
            firstCluster = i;
    ASSERT_GT(firstCluster, 0u);
    auto cut = [](std::vector<uint8_t> v, size_t keep) {
        v.resize(keep);
        return v;
    };
    auto flipped = [](std::vector<uint8_t> v, size_t at) {
        v.at(at) ^= 0x10;
        return v;
    };
    struct Broken {
        const char* what;
        std::vector<uint8_t> file;
        int32_t type; // 0: not claimed
    };
    const Broken cases[] = {
        // The sample count is not reached: the last frames are missing.
        {"flac cut in its frames", cut(flac, flac.size() * 2 / 3), codeOf(u"FLAC")},
        {"flac frame damaged in the middle", flipped(flac, flac.size() / 2), codeOf(u"FLAC")},
        {"flac without streaminfo", flipped(flac, 4 + 3), 0},
        // No page closes the stream.
        {"ogg cut before its last page", cut(ogg, ogg.size() - 100), codeOf(u"OGG")},
        {"ogg page damaged", flipped(ogg, ogg.size() / 2), codeOf(u"OGG")},
        {"ogg of an unknown codec", flipped(ogg, 28 + ogg[26]), 0},
        // Unknown size, cut before its first cluster: nothing but headers to walk.
        {"matroska from a pipe cut before its clusters", cut(mkv, firstCluster), codeOf(u"MKV")},
        {"ebml without a matroska doc type", flipped(mkv, 0x1F), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Found f = carve(c.file, next);
        if (c.type == 0) {
            EXPECT_TRUE(!f.claimed || f.length == 0) << "claimed as " << f.type;
            continue;
        }
        EXPECT_TRUE(f.claimed);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.length, 0u);
    }
}
