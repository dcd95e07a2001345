// Camera RAW photos carved from random data under their own types: the TIFF-based ones
// (told apart from plain TIFF by their header and first directory), Canon CR3 and
// Fujifilm RAF, each measured to its true end. The real camera samples are used when
// present; makers without a sample are made from the Nikon one by changing its Make.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>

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

std::optional<std::vector<uint8_t>> sample(const char* name)
{
    if (!std::filesystem::exists(kSamples + name)) {
        std::printf("[  NOTE    ] %s%s absent: its cases are skipped\n", kSamples.c_str(), name);
        return std::nullopt;
    }
    return readFile(kSamples + name);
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

// Offset of the first occurrence of text in v; the test knows it is there.
size_t find(const std::vector<uint8_t>& v, const char* text)
{
    const size_t n = std::strlen(text);
    for (size_t i = 0; i + n <= v.size(); ++i)
        if (std::memcmp(v.data() + i, text, n) == 0)
            return i;
    ADD_FAILURE() << "no " << text << " in the sample";
    return 0;
}

// The sample with `text` (and its zero) written over the ASCII value that starts with `at`.
std::vector<uint8_t> retagged(std::vector<uint8_t> v, const char* at, const char* text)
{
    const size_t off = find(v, at);
    putBytes(v, off, text, std::strlen(text) + 1);
    return v;
}

} // namespace

TEST(RawCamera, PhotosAreFoundUnderTheirOwnTypeAndMeasuredToTheirEnd)
{
    struct Case {
        std::string what;
        std::vector<uint8_t> file;
        std::u16string shortName;
        // Bytes at the end that nothing in the file points at, so no measure can reach them.
        size_t unreferenced = 0;
    };
    std::vector<Case> cases;
    const struct {
        const char* name;
        std::u16string shortName;
        size_t unreferenced;
    } samples[] = {
        {"CanonRaw.cr2", u"CR2", 18}, // "Non-TIFF data test" appended by the sample's maker
        {"Nikon.nef", u"NEF", 0},
        {"DNG.dng", u"DNG", 0},
        // The raw data (23 bytes here) sits at the maker's RawDataOffset with no length in
        // any tag; it is not measured yet.
        {"Panasonic.rw2", u"RW2", 23},
        {"CanonRaw.cr3", u"CR3", 0},
        {"FujiFilm.raf", u"RAF", 0},
        // A TIFF by another maker stays a TIFF (its last byte is a pad nothing points at).
        {"PhaseOne.iiq", u"TIF", 1},
    };
    for (const auto& s : samples)
        if (auto v = sample(s.name))
            cases.push_back({s.name, *v, s.shortName, s.unreferenced});
    if (auto nef = sample("Nikon.nef")) {
        cases.push_back({"coolpix", retagged(*nef, "NIKON D70", "COOLPIX P7000"), u"NRW"});
        cases.push_back({"sony", retagged(*nef, "NIKON CORPORATION", "SONY"), u"ARW"});
        cases.push_back({"sony r1",
                         retagged(retagged(*nef, "NIKON CORPORATION", "SONY"), "NIKON D70", "DSC-R1"),
                         u"SR2"});
        cases.push_back({"pentax", retagged(*nef, "NIKON CORPORATION", "PENTAX"), u"PEF"});
        cases.push_back({"ricoh", retagged(*nef, "NIKON CORPORATION", "RICOH IMAGING"), u"PEF"});
        cases.push_back({"samsung", retagged(*nef, "NIKON CORPORATION", "SAMSUNG"), u"SRW"});
        cases.push_back(
            {"canon tiff without the cr mark", retagged(*nef, "NIKON CORPORATION", "Canon"), u"TIF"});
        auto orf = *nef;
        putBytes(orf, 2, "RO", 2);
        cases.push_back({"olympus", orf, u"ORF"});
    }
    TempDir dir;
    const std::string tif = dir.file("plain.tif");
    mustRun("convert -size 96x64 plasma:fractal " + shellQuote(tif));
    cases.push_back({"imagemagick tiff", readFile(tif), u"TIF"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.file.size(), 16u);
        if (c.shortName != u"TIF") {
            ASSERT_GT(codeOf(c.shortName), 74); // appended: no older code moved
        }
        const Found f = carve(c.file);
        EXPECT_TRUE(f.claimed);
        EXPECT_EQ(f.type, codeOf(c.shortName));
        EXPECT_EQ(f.length, c.file.size() - c.unreferenced);
    }
}

// A header whose structure does not add up gives no file: either nothing claims the
// sector or the claimed file gets no length, so nothing of a wrong size is listed.
TEST(RawCamera, DamagedHeadersGiveNoFile)
{
    struct Case {
        std::string what;
        std::vector<uint8_t> file;
    };
    std::vector<Case> cases;
    if (auto cr2 = sample("CanonRaw.cr2")) {
        auto v = *cr2;
        putLE32(v, 4, 0x7FFFFFF0); // first directory far past any file
        cases.push_back({"cr2 first directory out of reach", v});
        v = *cr2;
        putLE16(v, 16, 0); // a directory of no entries
        cases.push_back({"cr2 empty first directory", v});
    }
    if (auto cr3 = sample("CanonRaw.cr3")) {
        auto v = *cr3;
        putBytes(v, 28, "xyzw", 4); // the movie box after the file type renamed
        cases.push_back({"cr3 without movie box", v});
        v = *cr3;
        putBE32(v, 24, 4); // the box after the file type is shorter than its header
        cases.push_back({"cr3 box size below its header", v});
    }
    if (auto raf = sample("FujiFilm.raf")) {
        auto v = *raf;
        putBE32(v, 0x64, 0x7FFFFFF0); // sensor data far past any file
        cases.push_back({"raf sensor data out of reach", v});
        v = *raf;
        putBE32(v, 0x54, 0x10); // preview inside the header
        cases.push_back({"raf preview inside the header", v});
        v = *raf;
        putBE32(v, 0x58, 0); // preview of no bytes at an offset
        cases.push_back({"raf empty preview", v});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Found f = carve(c.file);
        if (f.claimed) {
            EXPECT_EQ(f.length, 0u) << "type " << f.type;
        }
    }
}
