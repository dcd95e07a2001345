// End to end: real files between random data, found by the combined scan with the RAW
// controller, listed and saved by the command line.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "common/text.h"
#include "raw/raw_file_set.h"
#include "raw/raw_tree_builder.h"
#include "raw/raw_type_table.h"
#include "scan/intelligent_search.h"
#include "scan/search_settings.h"
#include "storage/memory_device.h"
#include "support/raw_fixtures.h"

using namespace brv;
using namespace brv::test;

namespace {

struct Sample {
    std::string name;
    std::vector<uint8_t> data;
    int32_t type;
    bool exactLength; // the format's rules reach the file's last byte
};

std::vector<Sample> makeSamples(const TempDir& dir)
{
    std::vector<Sample> s;
    s.push_back({"a.jpg", makeImage(dir, "a.jpg"), RawJPG, true});
    s.push_back({"a.png", makeImage(dir, "a.png"), RawPNG, true});
    s.push_back({"a.gif", makeImage(dir, "a.gif"), RawGIF, true});
    s.push_back({"a.bmp", makeImage(dir, "a.bmp", "", "160x120", "BMP3:"), RawBMP, true});
    s.push_back({"a.psd", makeImage(dir, "a.psd"), RawPSD, true});
    // The directory of an ImageMagick TIFF follows the strips: the length ends before it.
    s.push_back({"a.tif", makeImage(dir, "a.tif", "-compress none"), RawTIF, false});
    s.push_back({"big.jpg", makeImage(dir, "big.jpg", "-quality 95", "900x700"), RawJPG, true});
    return s;
}

struct Placement {
    uint64_t sector;
    size_t sample;
};

// Files at sector-aligned and 8-sector (4 KiB cluster) aligned places, one across a
// block boundary, several in the last 20 blocks, between random data.
std::vector<uint8_t> buildImage(const std::vector<Sample>& samples, std::vector<Placement>& placed, size_t sectors)
{
    auto image = randomBytes(sectors * 512, 11);
    const uint64_t starts[] = {3, 800, 1999, 2048, 5001, 9000, 17000, 26000, 33003, 41000, 47000, 52000, 58000, 60000};
    uint64_t freeFrom = 0;
    for (size_t i = 0; i < std::size(starts); ++i) {
        const size_t k = i % samples.size();
        const uint64_t end = starts[i] + samples[k].data.size() / 512 + 1;
        if (starts[i] < freeFrom || end + 1 >= sectors)
            continue;
        place(image, starts[i], samples[k].data);
        placed.push_back({starts[i], k});
        freeFrom = end;
    }
    return image;
}

class RawCarve : public ::testing::Test {
protected:
    void SetUp() override
    {
        GetSearchSettings() = SearchSettings{};
        EnableAllRawTypes();
        GetSearchSettings().rawOnly = true;
    }
    void TearDown() override { GetSearchSettings() = SearchSettings{}; }
    TempDir dir;
};

} // namespace

TEST_F(RawCarve, CombinedScanFindsAndMeasuresEveryFile)
{
    const auto samples = makeSamples(dir);
    std::vector<Placement> placed;
    const size_t sectors = 61234; // 62 blocks, the last one short
    CMemoryDevice device(buildImage(samples, placed, sectors));

    OwnedControllerList controllers;
    CreateScanControllers(controllers);
    ASSERT_EQ(controllers.size(), 1u);
    RawFileSet files;
    BroadcastRawFileSet(controllers, &files);
    CandidateList candidates;
    ASSERT_EQ(RunFullScan(controllers, &device, candidates, nullptr), 1);
    EXPECT_TRUE(candidates.empty());

    for (const auto& p : placed) {
        const Sample& s = samples[p.sample];
        SCOPED_TRACE(s.name + " at " + std::to_string(p.sector));
        const RawFileRecord* r = files.FindByStartSector(p.sector);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->fileType, s.type);
        if (s.exactLength) {
            EXPECT_EQ(r->length, s.data.size());
        } else {
            EXPECT_GT(r->length, s.data.size() - 1024);
            EXPECT_LE(r->length, s.data.size());
        }
    }
    // The tree lists every placed file once under its type folder.
    std::unique_ptr<CFileNode, void (*)(CFileNode*)> root(BuildRawTree(&files, nullptr, nullptr, false), DeleteTree);
    ASSERT_TRUE(root);
    std::map<uint64_t, uint64_t> listed;
    for (auto* folder = root->GetFirstChild(); folder; folder = folder->GetNextSibling())
        for (auto* f = folder->GetFirstChild(); f; f = f->GetNextSibling())
            listed[f->GetProperties()->GetDataRunList()->GetRun(0).start] = f->GetProperties()->GetSize();
    for (const auto& p : placed)
        EXPECT_EQ(listed.count(p.sector), 1u) << p.sector;
}

TEST_F(RawCarve, CommandLineListsAndSavesFiles)
{
    const auto samples = makeSamples(dir);
    std::vector<Placement> placed;
    const auto image = buildImage(samples, placed, 30000);
    const std::string imagePath = dir.file("card.img");
    ASSERT_TRUE(writeFile(imagePath, image));
    const std::string cli = BREVINDEL_CLI_PATH;

    const std::string listPath = dir.file("list.txt");
    ASSERT_EQ(runShell(shellQuote(cli) + " carve " + shellQuote(imagePath) + " --types jpg,png,gif,bmp,psd --list > " +
                       shellQuote(listPath) + " 2>/dev/null"),
              0);
    std::map<uint64_t, std::pair<uint64_t, std::string>> listed;
    const auto listText = readFile(listPath);
    std::istringstream in(std::string(listText.begin(), listText.end()));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "start_sector\tlength\ttype\tpath");
    while (std::getline(in, line)) {
        std::istringstream f(line);
        uint64_t sector = 0, length = 0;
        std::string type, path;
        f >> sector >> length >> type;
        std::getline(f >> std::ws, path);
        listed[sector] = {length, path};
    }
    size_t expected = 0;
    for (const auto& p : placed) {
        const Sample& s = samples[p.sample];
        if (s.type == RawTIF) {
            EXPECT_EQ(listed.count(p.sector), 0u) << "TIF was not asked for";
            continue;
        }
        ++expected;
        ASSERT_EQ(listed.count(p.sector), 1u) << p.sector;
        EXPECT_EQ(listed[p.sector].first, s.data.size());
    }
    EXPECT_EQ(listed.size(), expected);

    // Saving writes each file with its exact bytes under its type folder.
    const std::string out = dir.file("out");
    ASSERT_EQ(runShell(shellQuote(cli) + " carve " + shellQuote(imagePath) + " --types jpg,png,gif,bmp,psd --out " +
                       shellQuote(out) + " 2>/dev/null"),
              0);
    for (const auto& p : placed) {
        const Sample& s = samples[p.sample];
        if (s.type == RawTIF)
            continue;
        SCOPED_TRACE(listed[p.sector].second);
        EXPECT_EQ(readFile(out + "/" + listed[p.sector].second), s.data);
    }
    // Saving again never overwrites: the second copies get "_001".
    ASSERT_EQ(runShell(shellQuote(cli) + " carve " + shellQuote(imagePath) + " --types gif --out " + shellQuote(out) +
                       " 2>/dev/null"),
              0);
    EXPECT_TRUE(std::filesystem::exists(out + "/GIF graphics file(.gif)/FILE001_001.GIF"));

    // Usage errors and unreadable inputs.
    EXPECT_EQ(runShell(shellQuote(cli) + " carve " + shellQuote(imagePath) + " --types nosuch --list 2>/dev/null"), 2);
    EXPECT_EQ(runShell(shellQuote(cli) + " carve " + shellQuote(imagePath) + " 2>/dev/null"), 2);
    EXPECT_EQ(runShell(shellQuote(cli) + " carve " + shellQuote(dir.file("missing.img")) + " --list 2>/dev/null"), 1);
}
