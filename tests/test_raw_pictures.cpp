// Picture formats carved from random data: WebP (claimed ahead of the generic RIFF
// analyser), binary PGM/PPM, Windows icons and HEIF (HEIC, AVIF), each measured to its
// true end. Samples are made by ImageMagick; real camera files are added when present.
#include <gtest/gtest.h>

#include <filesystem>

#include "raw/raw_type_table.h"
#include "support/raw_scan.h"

using namespace brv;
using namespace brv::rawtest;

namespace {

const std::string kSamples = "/work/shared/testdata/camera-raw/";

int32_t codeOf(std::u16string_view shortName)
{
    const RawFileTypeInfo* row = RawFileTypeTable::Get().FindByShortName(shortName);
    return row ? row->typeCode : -1;
}

std::vector<uint8_t> convertTo(const TempDir& dir, const std::string& name, const std::string& options)
{
    const std::string out = dir.file(name);
    mustRun("convert -size 96x64 plasma:fractal " + options + " " + shellQuote(out));
    return readFile(out);
}

// Little-endian 32-bit value at `at`, which the test knows lies inside v.
void setLE32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (size_t i = 0; i < 4; ++i)
        v.at(at + i) = static_cast<uint8_t>(x >> (8 * i));
}

struct Found {
    bool claimed = false;
    int32_t type = 0;
    uint64_t length = 0;
};

// The record of the file placed at sector 37 of random data.
Found carve(const std::vector<uint8_t>& file)
{
    auto result = scanImage(mixedImage(file, 37));
    Found f;
    if (const RawFileRecord* r = result->at(37)) {
        f.claimed = true;
        f.type = r->fileType;
        f.length = r->length;
    }
    return f;
}

} // namespace

TEST(RawPictures, FilesAreFoundAndMeasuredToTheirEnd)
{
    TempDir dir;
    struct Case {
        std::string what;
        std::vector<uint8_t> file;
        std::u16string shortName;
    };
    std::vector<Case> cases = {
        {"lossy webp", convertTo(dir, "lossy.webp", "-quality 80"), u"WEBP"},
        {"lossless webp", convertTo(dir, "lossless.webp", "-define webp:lossless=true"), u"WEBP"},
        {"webp with alpha", convertTo(dir, "alpha.webp", "-alpha set -channel A -evaluate set 50% +channel"),
         u"WEBP"},
        {"ppm", convertTo(dir, "a.ppm", ""), u"PPM"},
        {"pgm", convertTo(dir, "a.pgm", "-colorspace Gray"), u"PGM"},
        {"16-bit pgm", convertTo(dir, "deep.pgm", "-colorspace Gray -depth 16"), u"PGM"},
        {"icon of bitmaps", convertTo(dir, "a.ico", "-define icon:auto-resize=48,32,16"), u"ICO"},
        {"icon with a png", convertTo(dir, "png.ico", "-define icon:auto-resize=256,16"), u"ICO"},
        {"heic", convertTo(dir, "a.heic", ""), u"HEIC"},
        {"avif", convertTo(dir, "a.avif", ""), u"AVIF"},
    };
    const std::pair<const char*, std::u16string> samples[] = {
        {"RIFF.webp", u"WEBP"}, {"PPM.ppm", u"PPM"}, {"QuickTime.heic", u"HEIC"}};
    for (const auto& [name, shortName] : samples) {
        if (std::filesystem::exists(kSamples + name))
            cases.push_back({std::string("camera sample ") + name, readFile(kSamples + name), shortName});
        else
            std::printf("[  NOTE    ] %s%s absent: that case is skipped\n", kSamples.c_str(), name);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.file.size(), 16u);
        ASSERT_GT(codeOf(c.shortName), RawTXT); // appended: no older code moved
        const Found f = carve(c.file);
        EXPECT_TRUE(f.claimed);
        EXPECT_EQ(f.type, codeOf(c.shortName));
        EXPECT_EQ(f.length, c.file.size());
    }
}

// Headers that only look like these formats are left alone, a structure that does not
// add up gets no length (nothing is listed rather than a wrong size), and the formats
// sharing their containers (RIFF, ISO base media) keep their own types.
TEST(RawPictures, BrokenFilesAndNeighbouringFormats)
{
    TempDir dir;
    const auto webp = convertTo(dir, "good.webp", "-quality 80");
    const auto icon = convertTo(dir, "good.ico", "-define icon:auto-resize=32,16");
    const auto heic = convertTo(dir, "good.heic", "");
    ASSERT_GT(webp.size(), 40u);
    ASSERT_GT(icon.size(), 40u);
    ASSERT_GT(heic.size(), 40u);

    auto webpLonger = webp; // the RIFF size claims a sector more than the chunks hold
    setLE32(webpLonger, 4, static_cast<uint32_t>(webp.size() - 8 + 512));
    auto webpChunkTooLong = webp;
    setLE32(webpChunkTooLong, 16, static_cast<uint32_t>(webp.size()));
    auto wave = webp;
    putBytes(wave, 8, "WAVEfmt ", 8);

    auto iconBadImage = icon; // the first image's offset points into that image
    setLE32(iconBadImage, 6 + 12, static_cast<uint32_t>(6 + 2 * 16 + 4));
    auto iconReserved = icon;
    iconReserved[6 + 3] = 7;

    auto heicNoMeta = heic; // the box after the file type is no known top-level box
    const uint32_t ftypSize = static_cast<uint32_t>(heic[3]);
    putBytes(heicNoMeta, ftypSize + 4, "xyzw", 4);
    auto mp4 = heic; // the same boxes under a movie's brand
    putBytes(mp4, 8, "isom", 4);
    for (size_t at = 16; at < ftypSize; at += 4)
        putBytes(mp4, at, "isom", 4);

    auto pnm = [](const std::string& text) {
        std::vector<uint8_t> v(text.begin(), text.end());
        v.resize(4096, 0x80);
        return v;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        int32_t type; // 0: not claimed
        uint64_t length;
    };
    const Case cases[] = {
        {"webp riff size past the chunks", webpLonger, codeOf(u"WEBP"), 0},
        {"webp chunk past the riff end", webpChunkTooLong, codeOf(u"WEBP"), 0},
        {"riff wave form", wave, RawWAV, webp.size()},
        {"icon image offset not at an image", iconBadImage, codeOf(u"ICO"), 0},
        {"icon entry reserved byte set", iconReserved, 0, 0},
        {"heif without meta box", heicNoMeta, codeOf(u"HEIC"), 0},
        {"isom brand is a movie", mp4, RawMP4, 0},
        {"pgm with comments", pnm("P5\n# made by hand\n4 2 # size\n255\n"), codeOf(u"PGM"), 33 + 8},
        {"ppm 16-bit samples", pnm("P6 3 2 65535\n"), codeOf(u"PPM"), 13 + 3 * 2 * 3 * 2},
        {"pnm width 0", pnm("P5 0 2 255\n"), 0, 0},
        {"pnm sample value too large", pnm("P6 3 2 65536\n"), 0, 0},
        {"pnm no white space after P5", pnm("P5x 3 2 255\n"), 0, 0},
        {"text starting P5", pnm("P5 is the road to take\n"), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Found f = carve(c.file);
        if (c.type == 0) {
            EXPECT_FALSE(f.claimed) << "claimed as " << f.type;
            continue;
        }
        EXPECT_TRUE(f.claimed);
        EXPECT_EQ(f.type, c.type);
        if (c.type != RawMP4) { // the movie's own walk is tested with the movies
            EXPECT_EQ(f.length, c.length);
        }
    }
}
