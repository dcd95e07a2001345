// End to end: real files between random data, found by the combined scan with the RAW
// controller, listed and saved by the command line.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "common/text.h"
#include "raw/raw_file_set.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"
#include "scan/scan_session.h"
#include "storage/memory_device.h"
#include "support/raw_fixtures.h"

using namespace brv;
using namespace brv::rawtest;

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
    // The directory of an ImageMagick TIFF follows the strips: the file ends after it.
    s.push_back({"a.tif", makeImage(dir, "a.tif", "-compress none"), RawTIF, true});
    s.push_back({"big.jpg", makeImage(dir, "big.jpg", "-quality 95", "900x700"), RawJPG, true});
    return s;
}

struct Placement {
    uint64_t sector;
    size_t sample;
};

// Files at sector-aligned and 8-sector (4 KiB cluster) aligned places, one across a
// block boundary, several in the last 20 blocks, between random data.
std::vector<uint8_t> buildImage(const std::vector<Sample>& samples, std::vector<Placement>& placed,
                                size_t sectors)
{
    auto image = randomBytes(sectors * 512, 11);
    const uint64_t starts[] = {3,     800,   1999,  2048,  5001,  9000,  17000,
                               26000, 33003, 41000, 47000, 52000, 58000, 60000};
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
        EnableAllRawTypes(settings);
        settings.rawOnly = true;
    }
    SearchSettings settings;
    TempDir dir;
};

} // namespace

TEST_F(RawCarve, CombinedScanFindsAndMeasuresEveryFile)
{
    const auto samples = makeSamples(dir);
    std::vector<Placement> placed;
    const size_t sectors = 61234; // 62 blocks, the last one short
    CMemoryDevice device(buildImage(samples, placed, sectors));

    ScanSession session(device, settings);
    ASSERT_EQ(session.Controllers().size(), 1u);
    Progress progress;
    ASSERT_TRUE(session.Run(progress).ok());
    EXPECT_TRUE(session.Candidates().empty());
    const RawFileSet& files = session.RawFiles();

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
    const auto tree = session.BuildRawFilesTree(progress);
    ASSERT_TRUE(tree.ok());
    const CFileSystemNode* root = tree.value.get();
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
    ASSERT_EQ(runShell(shellQuote(cli) + " carve " + shellQuote(imagePath) +
                       " --types jpg,png,gif,bmp,psd --list > " + shellQuote(listPath) + " 2>/dev/null"),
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

    // Saving writes each file with its exact bytes under its type folder in "Raw Files".
    const std::string out = dir.file("out");
    ASSERT_EQ(runShell(shellQuote(cli) + " carve " + shellQuote(imagePath) +
                       " --types jpg,png,gif,bmp,psd --out " + shellQuote(out) + " 2>/dev/null"),
              0);
    for (const auto& p : placed) {
        const Sample& s = samples[p.sample];
        if (s.type == RawTIF)
            continue;
        SCOPED_TRACE(listed[p.sector].second);
        EXPECT_EQ(readFile(out + "/Raw Files/" + listed[p.sector].second), s.data);
    }
    // Saving again never overwrites: the second run gets a numbered top folder.
    ASSERT_EQ(runShell(shellQuote(cli) + " carve " + shellQuote(imagePath) + " --types gif --out " +
                       shellQuote(out) + " 2>/dev/null"),
              0);
    EXPECT_TRUE(std::filesystem::exists(out + "/Raw Files_000/GIF graphics file(.gif)/FILE001.GIF"));

    // Usage errors and unreadable inputs.
    EXPECT_EQ(
        runShell(shellQuote(cli) + " carve " + shellQuote(imagePath) + " --types nosuch --list 2>/dev/null"),
        2);
    EXPECT_EQ(runShell(shellQuote(cli) + " carve " + shellQuote(imagePath) + " 2>/dev/null"), 2);
    EXPECT_EQ(
        runShell(shellQuote(cli) + " carve " + shellQuote(dir.file("missing.img")) + " --list 2>/dev/null"),
        1);
}

namespace {

void le32At(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}

void append(std::vector<uint8_t>& v, const std::string& s)
{
    v.insert(v.end(), s.begin(), s.end());
}

// Minimal well-formed files of the formats ImageMagick cannot write here.
std::vector<Sample> handBuiltSamples(const TempDir& dir)
{
    std::vector<Sample> out;
    {
        // EMF: a 108-byte header record whose size field covers the file, then EOF.
        std::vector<uint8_t> f(128, 0);
        le32At(f, 0, 1);
        le32At(f, 4, 108);
        std::memcpy(f.data() + 40, " EMF", 4);
        le32At(f, 44, 0x10000);
        le32At(f, 48, 128);
        le32At(f, 52, 2);
        le32At(f, 108, 14);
        le32At(f, 112, 20);
        out.push_back({"a.emf", f, RawEMF, true});
    }
    {
        // DOS EPS: 30-byte header, PostScript, then a TIFF preview at the end.
        const auto tiff = makeImage(dir, "preview.tif", "-compress none", "16x12");
        std::vector<uint8_t> f(30, 0);
        const uint8_t magic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
        std::memcpy(f.data(), magic, 4);
        append(f, "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 16 12\nshowpage\n%%EOF\n");
        const uint32_t psLength = static_cast<uint32_t>(f.size() - 30);
        le32At(f, 4, 30);
        le32At(f, 8, psLength);
        le32At(f, 20, static_cast<uint32_t>(f.size()));
        le32At(f, 24, static_cast<uint32_t>(tiff.size()));
        f[28] = f[29] = 0xFF;
        f.insert(f.end(), tiff.begin(), tiff.end());
        out.push_back({"a.eps", f, RawEPS, true});
    }
    {
        std::vector<uint8_t> f;
        append(f, "  0\r\nSECTION\r\n  2\r\nHEADER\r\n  9\r\n$ACADVER\r\n  1\r\nAC1009\r\n  0\r\nENDSEC\r\n");
        append(f, "  0\r\nSECTION\r\n  2\r\nENTITIES\r\n");
        for (int i = 0; i < 300; ++i)
            append(f, "  0\r\nLINE\r\n  8\r\n0\r\n 10\r\n" + std::to_string(i) +
                          ".0\r\n 20\r\n0.0\r\n 11\r\n1.0\r\n 21\r\n1.0\r\n");
        append(f, "  0\r\nENDSEC\r\n  0\r\nEOF\r\n");
        out.push_back({"a.dxf", f, RawDXF, true});
    }
    {
        const uint8_t header[16] = {0x1C, 0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x1C,
                                    0x01, 0x14, 0x00, 0x02, 0x00, 0x14, 0x1C, 0x01};
        std::vector<uint8_t> f = randomBytes(3000, 21);
        std::memcpy(f.data(), header, 16);
        f[34] = '1';
        f[35] = '1';
        const uint8_t footer[11] = {0x44, 0x65, 0x63, 0x6F, 0x64, 0x65, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
        f.insert(f.end(), footer, footer + 11);
        out.push_back({"a.fh11", f, RawFH11, true});
    }
    {
        // Release 2004 drawing: encrypted header start at 128, its copy 108 bytes before the end.
        const uint8_t start[16] = {0x68, 0x40, 0xF8, 0xF7, 0x92, 0x2A, 0xB5, 0xEF,
                                   0x18, 0xDD, 0x0B, 0xF1, 0xF1, 0xBB, 0xE9, 0xEB};
        std::vector<uint8_t> f = randomBytes(9000, 22);
        std::memcpy(f.data(), "AC1018\0\0", 8);
        std::memcpy(f.data() + 128, start, 16);
        std::memcpy(f.data() + 9000 - 108, start, 16);
        out.push_back({"a2004.dwg", f, RawDWG, true});
    }
    {
        // Release 2000 drawing: the last section ends the file.
        std::vector<uint8_t> f = randomBytes(7000, 23);
        std::memcpy(f.data(), "AC1015\0\0", 8);
        le32At(f, 13, 100);
        le32At(f, 21, 3);
        const uint32_t seekers[] = {0x200, 6000, 0x400};
        const uint32_t sizes[] = {0x100, 1000, 0x300};
        for (uint32_t i = 0; i < 3; ++i) {
            f[25 + i * 9] = static_cast<uint8_t>(i);
            le32At(f, 25 + i * 9 + 1, seekers[i]);
            le32At(f, 25 + i * 9 + 5, sizes[i]);
        }
        const uint8_t sentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                      0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
        std::memcpy(f.data() + 100, sentinel, 16);
        out.push_back({"a2000.dwg", f, RawDWG, true});
    }
    return out;
}

} // namespace

TEST_F(RawCarve, HandBuiltFormatsThroughTheCombinedScan)
{
    const auto samples = handBuiltSamples(dir);
    std::vector<Placement> placed;
    const size_t sectors = 25000;
    CMemoryDevice device(buildImage(samples, placed, sectors));
    ASSERT_GE(placed.size(), samples.size());

    ScanSession session(device, settings);
    Progress progress;
    ASSERT_TRUE(session.Run(progress).ok());
    const RawFileSet& files = session.RawFiles();
    for (const auto& p : placed) {
        const Sample& s = samples[p.sample];
        SCOPED_TRACE(s.name + " at " + std::to_string(p.sector));
        const RawFileRecord* r = files.FindByStartSector(p.sector);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->fileType, s.type);
        EXPECT_EQ(r->length, s.data.size());
    }
}

namespace {

// Writes `script` to a file and runs it with python3; the output file it makes is returned.
std::vector<uint8_t> makeWithPython(const TempDir& dir, const std::string& name, const std::string& script)
{
    const std::string py = dir.file(name + ".py");
    writeFile(py, std::vector<uint8_t>(script.begin(), script.end()));
    const std::string out = dir.file(name);
    EXPECT_EQ(runShell("python3 " + shellQuote(py) + " " + shellQuote(out) + " 2>&1"), 0) << name;
    return readFile(out);
}

std::vector<uint8_t> textBytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace

// Files as Debian tools write them, each right behind another file so that nothing of
// the previous find can stand in for its length.
TEST_F(RawCarve, FilesFromCommonToolsAreMeasuredToTheirLastByte)
{
    // A text that compresses to several sectors, so gzip's end is not near its start.
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += "line " + std::to_string(i * 7919 % 10007) + " of a log that was gzipped\n";
    writeFile(dir.file("log.txt"), textBytes(text));
    ASSERT_EQ(runShell("gzip -9 -k -n " + shellQuote(dir.file("log.txt"))), 0);

    // Entries written to a stream carry their sizes behind their data (flag bit 3), as
    // office documents do; the archive's comment follows the end record.
    const auto streamedZip = makeWithPython(dir, "doc.zip", R"(
import sys, zipfile
class Stream:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(sys.argv[1], 'wb') as f:
    with zipfile.ZipFile(Stream(f), 'w', zipfile.ZIP_DEFLATED) as z:
        z.comment = b'made for a test'
        for i in range(3):
            z.writestr('word/part%d.xml' % i, ('<w:t>%d</w:t>' % i) * 3000)
)");
    const auto pdf = textBytes("%PDF-1.4\r\n1 0 obj\r\n<< /Type /Catalog >>\r\nendobj\r\ntrailer\r\n"
                               "<< /Root 1 0 R >>\r\n%%EOF\r\n");
    struct Case {
        std::string name;
        std::vector<uint8_t> data;
        int32_t type;
    };
    const std::vector<Case> cases = {
        {"baseline.jpg", makeImage(dir, "baseline.jpg", "-quality 90", "320x240"), RawJPG},
        {"progressive.jpg", makeImage(dir, "progressive.jpg", "-interlace Plane", "200x150"), RawJPG},
        {"log.txt.gz", readFile(dir.file("log.txt.gz")), RawGZ},
        {"doc.zip", streamedZip, RawZIP},
        {"crlf.pdf", pdf, RawPDF},
        // A progressive picture with no other JPEG before it.
        {"alone.jpg", makeImage(dir, "alone.jpg", "-interlace Plane -quality 80", "120x90"), RawJPG},
    };
    std::vector<uint8_t> image = quietRandom(512 * 40, 3);
    std::vector<uint64_t> starts;
    for (const Case& c : cases) {
        ASSERT_FALSE(c.data.empty()) << c.name;
        // Each file starts at the sector right after the previous one's last byte.
        const uint64_t sector = image.size() / 512;
        place(image, sector, c.data);
        image.resize((image.size() + 511) / 512 * 512);
        starts.push_back(sector);
        if (&c == &cases[4]) {
            // Quiet filler, so the lone picture follows no other file.
            const auto filler = quietRandom(512 * 64, 5);
            image.insert(image.end(), filler.begin(), filler.end());
        }
    }
    const auto tail = quietRandom(512 * 2000, 9);
    image.insert(image.end(), tail.begin(), tail.end());
    CMemoryDevice device(std::move(image));

    ScanSession session(device, settings);
    Progress progress;
    ASSERT_TRUE(session.Run(progress).ok());
    const auto tree = session.BuildRawFilesTree(progress);
    ASSERT_TRUE(tree.ok());
    std::map<uint64_t, uint64_t> listed;
    for (auto* folder = tree.value->GetFirstChild(); folder; folder = folder->GetNextSibling())
        for (auto* f = folder->GetFirstChild(); f; f = f->GetNextSibling())
            listed[f->GetProperties()->GetDataRunList()->GetRun(0).start] = f->GetProperties()->GetSize();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const RawFileRecord* r = session.RawFiles().FindByStartSector(starts[i]);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->fileType, cases[i].type);
        EXPECT_EQ(r->length, cases[i].data.size());
        ASSERT_EQ(listed.count(starts[i]), 1u);
        EXPECT_EQ(listed[starts[i]], cases[i].data.size());
    }
}

// A header whose data do not form a file is not listed, and in particular does not take
// the length of the file found before it.
TEST_F(RawCarve, UnmeasurableFindIsNotListedWithAnotherFilesLength)
{
    const auto jpg = makeImage(dir, "ok.jpg", "", "160x120");
    // A JPEG start whose first segment runs off into zeros: no frame, no scan.
    std::vector<uint8_t> broken = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
    broken.resize(512 * 4, 0);
    broken[20] = 1; // a non-zero word in each sector keeps them in view
    std::vector<uint8_t> image = quietRandom(512 * 10, 4);
    place(image, 10, jpg);
    const uint64_t brokenAt = 10 + (jpg.size() + 511) / 512;
    place(image, brokenAt, broken);
    const auto tail = quietRandom(512 * 1200, 6);
    image.resize((brokenAt + 4) * 512);
    image.insert(image.end(), tail.begin(), tail.end());
    CMemoryDevice device(std::move(image));

    ScanSession session(device, settings);
    Progress progress;
    ASSERT_TRUE(session.Run(progress).ok());
    ASSERT_NE(session.RawFiles().FindByStartSector(brokenAt), nullptr);
    EXPECT_EQ(session.RawFiles().FindByStartSector(brokenAt)->length, 0u);
    const auto tree = session.BuildRawFilesTree(progress);
    ASSERT_TRUE(tree.ok());
    std::vector<uint64_t> starts;
    for (auto* folder = tree.value->GetFirstChild(); folder; folder = folder->GetNextSibling())
        for (auto* f = folder->GetFirstChild(); f; f = f->GetNextSibling())
            starts.push_back(f->GetProperties()->GetDataRunList()->GetRun(0).start);
    EXPECT_EQ(starts, std::vector<uint64_t>{10});
}
