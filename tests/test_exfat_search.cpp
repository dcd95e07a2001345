// The whole-disk search on exFAT cards made by mkfs.exfat and filled through exfat-fuse:
// quick-formatted, with the boot region wiped, inside an MBR disk, and intact.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/disk_tools.h"
#include "support/raw_fixtures.h"

using namespace brv::test::disk;
using brv::test::cli;
using brv::test::CliRun;

namespace {

using brv::rawtest::randomBytes;

constexpr uint64_t kVolumeBytes = 64ull << 20;
constexpr uint64_t kDiskOffset = 2048; // sectors before the partition in the MBR case

struct Card {
    TempDir tmp;
    std::string volume = tmp / "volume.img";
    std::map<std::string, std::vector<uint8_t>> files; // path below the volume -> bytes

    // A card with files only in folders (a quick format overwrites the root folder itself),
    // a folder two levels down and a folder of many files.
    bool make()
    {
        mustRun("truncate -s " + std::to_string(kVolumeBytes) + " " + quote(volume));
        mustRun("mkfs.exfat -L CARD " + quote(volume));
        ExfatFuseMount m(volume, tmp / "mnt");
        if (!m.ok())
            return false;
        for (const char* dir : {"DCIM", "DCIM/100CANON", "Docs", "Docs/Letters and notes", "Music"})
            mustRun("mkdir " + quote(m / dir));
        const std::pair<const char*, size_t> made[] = {
            {"DCIM/100CANON/IMG_0001.JPG", 300000},
            {"DCIM/100CANON/IMG_0002.JPG", 150001},
            {"Docs/report.bin", 70000},
            {"Docs/Letters and notes/a letter.txt", 1234},
            {"Docs/Letters and notes/empty.txt", 0},
            {"Music/track 01.bin", 500000},
        };
        uint32_t seed = 1;
        for (const auto& [path, size] : made) {
            files[path] = randomBytes(size, seed++);
            if (!writeFile(m / path, files[path]))
                return false;
        }
        for (int i = 0; i < 20; ++i) {
            const std::string path = "Music/song " + std::to_string(i) + ".bin";
            files[path] = randomBytes(1000 + 37 * static_cast<size_t>(i), seed++);
            if (!writeFile(m / path, files[path]))
                return false;
        }
        mustRun("sync");
        m.unmount();
        return true;
    }
};

// The first exFAT row of `search`: index, start and sector count.
struct Row {
    std::string index;
    uint64_t start = 0, sectors = 0;
};
bool exfatRow(const std::string& listing, Row& row)
{
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string index, kind, fs;
        if (f >> index >> kind >> fs >> row.start >> row.sectors && kind == "exFAT" && fs == "exFAT") {
            row.index = index;
            return true;
        }
    }
    return false;
}

// Every file saved under its name, byte for byte, in a folder path that ends like the
// original's below its first `dropLevels` folders (a quick format loses the top folders'
// names along with the root that held them).
void expectSaved(const Card& card, const std::string& out, size_t dropLevels, const std::string& context)
{
    std::map<std::string, std::string> saved; // relative path -> full
    for (const auto& e : std::filesystem::recursive_directory_iterator(out))
        if (e.is_regular_file())
            saved[std::filesystem::relative(e.path(), out).string()] = e.path().string();
    for (const auto& [path, bytes] : card.files) {
        std::string tail = path;
        for (size_t i = 0; i < dropLevels && tail.find('/') != std::string::npos; ++i)
            tail = tail.substr(tail.find('/') + 1);
        const std::string* hit = nullptr;
        const std::string* hitRel = nullptr;
        for (const auto& [rel, full] : saved)
            if (rel.size() > tail.size() && rel.ends_with("/" + tail)) {
                hit = &full;
                hitRel = &rel;
            }
        ASSERT_NE(hit, nullptr) << path << " not saved\n" << context;
        EXPECT_EQ(readFile(*hit), bytes) << path;
        // Folders whose parent is gone are kept under "LOST DIR" as DIR1, DIR2, ...
        if (dropLevels) {
            EXPECT_NE(hitRel->find("/LOST DIR/DIR"), std::string::npos) << *hitRel;
        }
    }
}

enum class Damage { QuickFormat, WipedBootRegions };

struct Case {
    const char* name;
    Damage damage;
    bool inMbr;
    size_t dropLevels; // folder levels whose names cannot come back
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class ExfatSearch : public ::testing::TestWithParam<Case> {};

TEST_P(ExfatSearch, FilesComeBackWithTheirNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "exfat-fuse mounts need root (loop device)";
    const Case& c = GetParam();
    Card card;
    ASSERT_TRUE(card.make());
    if (c.damage == Damage::QuickFormat)
        mustRun("mkfs.exfat -L NEW " + quote(card.volume));
    else
        ASSERT_TRUE(writeAt(card.volume, 0, std::vector<uint8_t>(24 * 512, 0)));
    std::string image = card.volume;
    uint64_t offset = 0;
    if (c.inMbr) {
        image = card.tmp / "disk.img";
        offset = kDiskOffset;
        mustRun("truncate -s " + std::to_string(offset * 512 + kVolumeBytes + (1 << 20)) + " " +
                quote(image));
        mustRun("printf 'start=" + std::to_string(offset) + ",size=" + std::to_string(kVolumeBytes / 512) +
                ",type=7\\n' | sfdisk -q " + quote(image));
        mustRun("dd if=" + quote(card.volume) + " of=" + quote(image) +
                " bs=1M seek=1 conv=notrunc status=none");
    }

    const std::string scanFile = card.tmp / "scan.brvscan";
    const CliRun listing = cli("search " + quote(image) + " --save-scan " + quote(scanFile) + " 2>/dev/null");
    Row row;
    ASSERT_TRUE(exfatRow(listing.out, row)) << listing.out;
    if (c.damage == Damage::QuickFormat) {
        EXPECT_EQ(row.start, offset) << listing.out;
        EXPECT_EQ(row.sectors, kVolumeBytes / 512) << listing.out;
    } else {
        // Without a boot region the volume starts at what is left first (its FAT), inside the card.
        EXPECT_GE(row.start, offset) << listing.out;
        EXPECT_LE(row.start + row.sectors, offset + kVolumeBytes / 512) << listing.out;
    }

    const std::string out = card.tmp / "out";
    const CliRun saved =
        cli("search " + quote(image) + " --build " + row.index + " --out " + quote(out) + " 2>&1");
    ASSERT_EQ(saved.code, 0) << saved.out;
    expectSaved(card, out, c.dropLevels, listing.out + saved.out);

    // The saved scan lists and rebuilds the same without another pass.
    const CliRun again = cli("search " + quote(image) + " --scan-file " + quote(scanFile) + " 2>/dev/null");
    EXPECT_EQ(again.out, listing.out);
    const std::string out2 = card.tmp / "out2";
    const CliRun fromFile = cli("search " + quote(image) + " --scan-file " + quote(scanFile) + " --build " +
                                row.index + " --out " + quote(out2) + " 2>&1");
    ASSERT_EQ(fromFile.code, 0) << fromFile.out;
    expectSaved(card, out2, c.dropLevels, listing.out + fromFile.out);
}

INSTANTIATE_TEST_SUITE_P(Cards, ExfatSearch,
                         ::testing::Values(Case{"QuickFormat", Damage::QuickFormat, false, 1},
                                           Case{"QuickFormatInMbr", Damage::QuickFormat, true, 1},
                                           Case{"WipedBootRegions", Damage::WipedBootRegions, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// An intact card: the candidate's tree is the volume's own tree.
TEST(ExfatSearchIntact, CandidateTreeEqualsTheTreeCommand)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "exfat-fuse mounts need root (loop device)";
    Card card;
    ASSERT_TRUE(card.make());
    const CliRun listing = cli("search " + quote(card.volume) + " 2>/dev/null");
    Row row;
    ASSERT_TRUE(exfatRow(listing.out, row)) << listing.out;
    EXPECT_EQ(row.start, 0u);
    EXPECT_EQ(row.sectors, kVolumeBytes / 512);

    const CliRun tree = cli("tree " + quote(card.volume) + " 2>/dev/null");
    const CliRun built = cli("search " + quote(card.volume) + " --build " + row.index + " 2>/dev/null");
    ASSERT_EQ(tree.code, 0) << tree.out;
    ASSERT_EQ(built.code, 0) << built.out;
    // The node lines (path, size, flags, time), without the search's RAW finds.
    auto below = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            if (line.find('\t') != std::string::npos && !line.starts_with("Raw Files/"))
                lines.push_back(line);
        return lines;
    };
    const auto want = below(tree.out);
    EXPECT_GE(want.size(), card.files.size());
    EXPECT_EQ(below(built.out), want) << built.out;
}

} // namespace
