// Volumes whose own records cannot be read (a folder on FAT16 or exFAT, the root folder, MFT
// records), served through the FUSE file that fails chosen sectors: `tree` and `recover` say what
// could not be read, that files may be missing, and point to `scan`, ending with exit code 1; the
// scan then brings every file back, under its name or by its content.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/fat_images.h"
#include "support/fault_fs.h"
#include "support/raw_fixtures.h"

using namespace brv::test;

namespace {

std::string run(const std::string& command, int* code = nullptr)
{
    std::string out;
    const int rc = runShell(command + " 2>&1", &out);
    if (code)
        *code = rc;
    return out;
}

// The sectors The Sleuth Kit gives for the inode of path (a folder's own clusters).
std::vector<uint64_t> tskSectors(const std::string& fsType, const std::string& image, const std::string& path)
{
    std::istringstream listing(run("fls -r -p -f " + fsType + " " + shellQuote(image)));
    std::string line, inode;
    while (std::getline(listing, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos && line.substr(tab + 1) == path) {
            const size_t from = line.find_first_of("0123456789");
            inode = line.substr(from, line.find_first_of(":-", from) - from);
        }
    }
    std::vector<uint64_t> sectors;
    if (inode.empty())
        return sectors;
    const std::string stat = run("istat -f " + fsType + " " + shellQuote(image) + " " + inode);
    const size_t at = stat.find("Sectors:");
    if (at == std::string::npos)
        return sectors;
    std::istringstream numbers(stat.substr(at + 8));
    uint64_t s = 0;
    while (numbers >> s)
        sectors.push_back(s);
    return sectors;
}

// The MFT record numbers The Sleuth Kit gives for the files below folder.
std::vector<uint64_t> ntfsRecordsBelow(const std::string& image, const std::string& folder)
{
    std::istringstream listing(run("fls -r -p -f ntfs " + shellQuote(image)));
    std::string line;
    std::vector<uint64_t> records;
    while (std::getline(listing, line)) {
        const size_t tab = line.find('\t');
        if (line.rfind("r/r ", 0) == 0 && tab != std::string::npos &&
            line.substr(tab + 1).rfind(folder + "/", 0) == 0)
            records.push_back(std::stoull(line.substr(4)));
    }
    return records;
}

// The first sector of MFT record `number`: the 1024-byte "FILE" record that names itself so.
uint64_t mftRecordSector(const std::vector<uint8_t>& image, uint64_t number)
{
    for (size_t at = 0; at + 1024 <= image.size(); at += 1024)
        if (std::equal(image.begin() + std::ptrdiff_t(at), image.begin() + std::ptrdiff_t(at + 4), "FILE") &&
            (uint64_t(image[at + 0x2C]) | uint64_t(image[at + 0x2D]) << 8 |
             uint64_t(image[at + 0x2E]) << 16) == number)
            return at / 512;
    return 0;
}

// The saved files below dir, by content.
std::multiset<std::vector<uint8_t>> savedContents(const std::string& dir)
{
    std::multiset<std::vector<uint8_t>> all;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file())
            all.insert(readWholeFile(e.path().string()));
    return all;
}

struct Card {
    std::string image;
    std::map<std::string, std::vector<uint8_t>> files; // path in the volume -> bytes
    std::vector<BadSectors> bad;
    std::string unreadable; // what `tree` must name: "the folder /DCIM/100CANON (sectors A-B)"
    std::string skip;
};

Card skipped(const std::string& why)
{
    Card c;
    c.skip = why;
    return c;
}

// Pictures the scan recognises by content, each different.
std::vector<std::vector<uint8_t>> pictures(const brv::rawtest::TempDir& dir, int count)
{
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < count; ++i)
        out.push_back(brv::rawtest::makeImage(dir, "p" + std::to_string(i) + ".jpg",
                                              "-quality " + std::to_string(50 + i)));
    return out;
}

std::string sectorText(const std::vector<uint64_t>& sectors)
{
    return "(sectors " + std::to_string(sectors.front()) + "-" + std::to_string(sectors.back()) + ")";
}

// A FAT16 card as a camera leaves it: DCIM/100CANON with the pictures, a cover picture at the top.
Card fat16Card(const brv::rawtest::TempDir& dir, bool rootUnreadable)
{
    Card c;
    c.image = dir.file("fat16.img");
    FatImageMaker fat;
    if (!fat.Mkfs("-F 16 -n CARD", 16384) || !fat.Mmd("DCIM") || !fat.Mmd("DCIM/100CANON"))
        return skipped("mkfs.fat and mtools are needed");
    const auto pics = pictures(dir, 9);
    for (size_t i = 0; i + 1 < pics.size(); ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "DCIM/100CANON/IMG_%04zu.JPG", i + 1);
        c.files[name] = pics[i];
    }
    c.files["COVER.JPG"] = pics.back();
    for (const auto& [path, bytes] : c.files)
        if (!fat.Put(path, bytes))
            return skipped("mcopy failed");
    std::filesystem::copy_file(fat.Path(), c.image);
    if (rootUnreadable) {
        // The fixed root region of FAT16: after the reserved sectors and both tables.
        const std::vector<uint8_t> boot = readWholeFile(c.image);
        const uint64_t reserved = boot[14] | boot[15] << 8;
        const uint64_t perFat = boot[22] | boot[23] << 8;
        const uint64_t rootSectors = ((boot[17] | boot[18] << 8) * 32 + 511) / 512;
        const uint64_t first = reserved + boot[16] * perFat;
        c.bad = {{first, first + rootSectors - 1}};
        c.unreadable = "the root folder (sectors " + std::to_string(first) + "-" +
                       std::to_string(first + rootSectors - 1) + ")";
        return c;
    }
    const std::vector<uint64_t> sectors = tskSectors("fat16", c.image, "DCIM/100CANON");
    if (sectors.empty())
        return skipped("The Sleuth Kit does not list DCIM/100CANON");
    c.bad = {{sectors.front(), sectors.back()}};
    c.unreadable = "the folder /DCIM/100CANON " + sectorText(sectors);
    return c;
}

// An exFAT card made by mkfs.exfat and filled through exfat-fuse, its DCIM unreadable.
Card exfatCard(const brv::rawtest::TempDir& dir)
{
    Card c;
    c.image = dir.file("exfat.img");
    const auto pics = pictures(dir, 7);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> copies;
    for (size_t i = 0; i + 1 < pics.size(); ++i)
        copies.emplace_back("DCIM/pic" + std::to_string(i) + ".jpg", pics[i]);
    copies.emplace_back("cover.jpg", pics.back());
    c.files.insert(copies.begin(), copies.end());
    const std::string failed = fillThroughMount(
        dir.path().string(),
        "truncate -s 16M exfat.img\nmkfs.exfat -c 4096 exfat.img >/dev/null\n"
        "loop=$(losetup -f --show exfat.img)\nmkdir -p mnt\nmount.exfat-fuse \"$loop\" mnt\nmkdir mnt/DCIM",
        copies, "umount mnt\nlosetup -d \"$loop\"");
    if (!failed.empty())
        return skipped("cannot make an exFAT card (mkfs.exfat, losetup and exfat-fuse as root): " + failed);
    const std::vector<uint64_t> sectors = tskSectors("exfat", c.image, "DCIM");
    if (sectors.empty())
        return skipped("The Sleuth Kit does not list DCIM");
    c.bad = {{sectors.front(), sectors.back()}};
    c.unreadable = "the folder /DCIM " + sectorText(sectors);
    return c;
}

// An NTFS volume filled through ntfs-3g, the MFT records of the pictures unreadable.
Card ntfsCard(const brv::rawtest::TempDir& dir)
{
    Card c;
    c.image = dir.file("ntfs.img");
    const auto pics = pictures(dir, 7);
    // The cover first, so that the pictures' records follow one another.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> copies = {{"cover.jpg", pics.back()}};
    for (size_t i = 0; i + 1 < pics.size(); ++i)
        copies.emplace_back("DCIM/pic" + std::to_string(i) + ".jpg", pics[i]);
    c.files.insert(copies.begin(), copies.end());
    const std::string failed = fillThroughMount(dir.path().string(),
                                                "truncate -s 16M ntfs.img\nmkntfs -q -F -f ntfs.img >/dev/null 2>&1\n"
                                                "mkdir -p mnt\nntfs-3g ntfs.img mnt\nmkdir mnt/DCIM",
                                                copies, "umount mnt");
    if (!failed.empty())
        return skipped("cannot make an NTFS volume (mkntfs and an ntfs-3g mount as root): " + failed);
    std::vector<uint64_t> records = ntfsRecordsBelow(c.image, "DCIM");
    std::sort(records.begin(), records.end());
    if (records.size() + 1 != pics.size() || records.back() - records.front() + 1 != records.size())
        return skipped("the pictures did not get consecutive MFT records");
    const std::vector<uint8_t> bytes = readWholeFile(c.image);
    const uint64_t first = mftRecordSector(bytes, records.front());
    const uint64_t last = mftRecordSector(bytes, records.back());
    if (first == 0 || last != first + 2 * (records.size() - 1))
        return skipped("the pictures' MFT records do not lie one after the other");
    c.bad = {{first, last + 1}};
    c.unreadable =
        "the MFT records " + std::to_string(records.front()) + "-" + std::to_string(records.back());
    return c;
}

} // namespace

TEST(MetadataReadFaults, TreeAndRecoverSayWhatIsMissingAndScanBringsItBack)
{
    struct Case {
        const char* name;
        std::function<Card(const brv::rawtest::TempDir&)> make;
    };
    const Case cases[] = {
        {"FAT16 folder", [](const brv::rawtest::TempDir& d) { return fat16Card(d, false); }},
        {"FAT16 root", [](const brv::rawtest::TempDir& d) { return fat16Card(d, true); }},
        {"exFAT folder", exfatCard},
        {"NTFS records", ntfsCard},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        brv::rawtest::TempDir dir;
        const Card card = k.make(dir);
        if (!card.skip.empty()) {
            ADD_FAILURE() << card.skip;
            continue;
        }
        // The intact card lists every file and exits 0: what follows is the faults' doing.
        const CliRun intact = cli("tree " + shellQuote(card.image));
        ASSERT_EQ(intact.code, 0) << intact.out;

        FaultyImageMount faulty(card.image, {card.bad});
        if (!faulty.mounted())
            GTEST_SKIP() << faulty.skipReason();
        const std::string told = "brevindel-cli: cannot read " + card.unreadable + ": files may be missing\n";
        const std::string pointer = "brevindel-cli: 'brevindel-cli scan " + faulty.path() + " --out DIR'";

        const CliRun tree = cli("tree " + shellQuote(faulty.path()));
        EXPECT_EQ(tree.code, 1) << tree.out;
        EXPECT_NE(tree.out.find(told), std::string::npos) << told << tree.out;
        EXPECT_NE(tree.out.find(pointer), std::string::npos) << tree.out;

        TempDir out;
        const CliRun rec = cli("recover " + shellQuote(faulty.path()) + " --out " + shellQuote(out.path()));
        EXPECT_EQ(rec.code, 1) << rec.out;
        EXPECT_NE(rec.out.find(told), std::string::npos) << told << rec.out;
        EXPECT_NE(rec.out.find(pointer), std::string::npos) << rec.out;

        // The whole-device scan saves every file, by name or by content.
        TempDir scanned;
        const CliRun scan = cli("scan " + shellQuote(faulty.path()) + " --out " + shellQuote(scanned.path()));
        const auto saved = savedContents(scanned.path());
        for (const auto& [path, bytes] : card.files)
            EXPECT_GE(saved.count(bytes), 1u) << path << " is not among the scan's files\n" << scan.out;
    }
}
