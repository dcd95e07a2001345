// The CLI on cards with bad sectors, served through a FUSE file whose chosen sectors fail
// with EIO (and answer slowly, as a failing card does): nothing is invented, every readable
// file is found and saved byte-exact, damaged files are saved with zeros and named, and the
// unreadable sectors are counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fat_images.h"
#include "support/fault_fs.h"
#include "support/raw_fixtures.h"

using namespace brv::test;

namespace {

std::string cli(const std::string& args)
{
    return shellQuote(BREVINDEL_CLI_PATH) + " " + args;
}

bool hasLine(const std::string& text, const std::string& line)
{
    const auto all = lines(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

// Saved files below dir by their path relative to it.
std::map<std::string, std::vector<uint8_t>> savedFiles(const std::string& dir)
{
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[std::filesystem::relative(e.path(), dir).string()] = readWholeFile(e.path().string());
    return files;
}

std::vector<uint8_t> zeroSectors(std::vector<uint8_t> bytes, uint64_t firstSector, uint64_t count)
{
    const size_t from = std::min(bytes.size(), size_t(firstSector * 512));
    const size_t to = std::min(bytes.size(), size_t((firstSector + count) * 512));
    std::fill(bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(to), uint8_t{0});
    return bytes;
}

} // namespace

TEST(CliReadFaults, CarveOverBadSectorsFindsTheRealFilesAndNoOthers)
{
    brv::rawtest::TempDir dir;
    struct Placed {
        uint64_t sector;
        std::vector<uint8_t> bytes;
    };
    // Six JPEGs across four 1000-sector scan blocks; the largest sits where a bad run hits it.
    std::vector<Placed> placed = {
        {100, brv::rawtest::makeImage(dir, "q50.jpg", "-quality 50", "320x240")},
        {1100, brv::rawtest::makeImage(dir, "q60.jpg", "-quality 60", "320x240")},
        {1600, brv::rawtest::makeImage(dir, "q70.jpg", "-quality 70", "320x240")},
        {2200, brv::rawtest::makeImage(dir, "q95.jpg", "-quality 95", "320x240")},
        {2700, brv::rawtest::makeImage(dir, "q80.jpg", "-quality 80", "320x240")},
        {3300, brv::rawtest::makeImage(dir, "q90.jpg", "-quality 90", "320x240")},
    };
    auto image = brv::rawtest::quietRandom(4000 * 512, 11);
    for (const Placed& p : placed) {
        ASSERT_LT(p.bytes.size(), 400u * 512) << "pictures must not overlap";
        brv::rawtest::place(image, p.sector, p.bytes);
    }
    ASSERT_GT(placed[3].bytes.size(), 18u * 512) << "the bad run must lie inside the picture";
    const std::string path = dir.file("card.img");
    ASSERT_TRUE(brv::rawtest::writeFile(path, image));

    // Lost sectors in random filler of block 1, and eight inside the picture at 2200.
    FaultyImageMount card(path, {{{1400, 1407}, {2210, 2217}}, 0, 20});
    if (!card.mounted())
        GTEST_SKIP() << card.skipReason();

    std::string listing;
    ASSERT_EQ(runShell(cli("carve --list " + shellQuote(card.path())), &listing), 0) << listing;
    std::vector<std::string> rows;
    for (const std::string& line : lines(listing))
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
            rows.push_back(line.substr(0, line.find("\tJPG\t")));
    std::vector<std::string> expected;
    for (const Placed& p : placed)
        expected.push_back(std::to_string(p.sector) + "\t" + std::to_string(p.bytes.size()));
    EXPECT_EQ(rows, expected) << listing;
    EXPECT_TRUE(hasLine(listing, "unreadable sectors: 16")) << listing;

    TempDir out;
    std::string saved;
    // A file saved with zeros for lost sectors is not saved whole: the exit code says so.
    ASSERT_EQ(runShell(cli("carve --out " + shellQuote(out.path()) + " " + shellQuote(card.path())), &saved),
              1)
        << saved;
    const auto files = savedFiles(out.path());
    ASSERT_EQ(files.size(), placed.size()) << saved;
    // Saved in the order found, which is the order on the card.
    size_t i = 0;
    std::string damagedName;
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        if (placed[i].sector == 2200) {
            damagedName = name;
            EXPECT_EQ(bytes, zeroSectors(placed[i].bytes, 10, 8));
        } else {
            EXPECT_EQ(bytes, placed[i].bytes);
        }
        ++i;
    }
    EXPECT_NE(saved.find("saved 6 file(s) to "), std::string::npos) << saved;
    EXPECT_NE(saved.find(", 1 damaged\n"), std::string::npos) << saved;
    EXPECT_TRUE(hasLine(saved, "damaged: " + out.path() + "/" + damagedName +
                                   " (8 unreadable sectors; missing bytes 5120-9215)"))
        << saved;
}

TEST(CliReadFaults, SearchOnAFat16CardWithBadRangesKeepsEveryReadableFile)
{
    FatImageMaker card;
    ASSERT_TRUE(card.Mkfs("-F 16 -n CARD", 32768));
    std::map<std::string, std::vector<uint8_t>> originals;
    uint32_t seed = 1;
    for (const char* folder : {"DCIM", "DOCS", "MUSIC", "NOTES"}) {
        ASSERT_TRUE(card.Mmd(folder));
        for (int i = 0; i < 26; ++i, ++seed) {
            const std::string name = std::string(folder) + "/F" + std::to_string(seed) + ".BIN";
            originals[name] = patternBytes(9000 + (seed * 7919) % 30000, seed);
            ASSERT_TRUE(card.Put(name, originals[name]));
        }
    }
    // A freshly written card holds each file in one piece: find two files by their first
    // sector, one inside the first scan block (with the boot sector, FATs and folders), one
    // further on, and lose eight sectors in the middle of each.
    const std::vector<uint8_t> image = card.Bytes();
    auto startOf = [&](const std::vector<uint8_t>& file) -> uint64_t {
        for (uint64_t s = 0; (s + 1) * 512 <= image.size(); ++s)
            if (std::equal(file.begin(), file.begin() + 512, image.begin() + std::ptrdiff_t(s * 512)))
                return s;
        return 0;
    };
    std::string nearName, farName;
    uint64_t nearStart = 0, farStart = 0;
    for (const auto& [name, bytes] : originals) {
        const uint64_t s = startOf(bytes);
        ASSERT_NE(s, 0u) << name;
        if (s < 900 && (nearName.empty() || s < nearStart))
            nearName = name, nearStart = s;
        if (s > 1200 && s < 2000 && farName.empty())
            farName = name, farStart = s;
    }
    ASSERT_FALSE(nearName.empty());
    ASSERT_FALSE(farName.empty());
    for (const auto& [name, start] : {std::pair{nearName, nearStart}, std::pair{farName, farStart}})
        ASSERT_TRUE(std::equal(originals[name].begin() + 8 * 512, originals[name].begin() + 16 * 512,
                               image.begin() + std::ptrdiff_t((start + 8) * 512)))
            << name << " is not in one piece";

    std::string intact;
    ASSERT_EQ(runShell(cli("search " + shellQuote(card.Path()) + " 2>/dev/null"), &intact), 0) << intact;
    ASSERT_TRUE(hasLine(intact, "FAT folders        4")) << intact;

    FaultyImageMount faulty(card.Path(),
                            {{{nearStart + 8, nearStart + 15}, {farStart + 8, farStart + 15}}, 0, 20});
    if (!faulty.mounted())
        GTEST_SKIP() << faulty.skipReason();

    // The same candidates and counters as the intact card, and the lost sectors counted.
    std::string listing;
    ASSERT_EQ(runShell(cli("search " + shellQuote(faulty.path()) + " 2>/dev/null"), &listing), 0) << listing;
    std::string withoutCount = listing;
    const std::string countLine = "unreadable sectors 16\n";
    ASSERT_NE(withoutCount.find(countLine), std::string::npos) << listing;
    withoutCount.replace(withoutCount.find(countLine), countLine.size(), "unreadable sectors 0\n");
    EXPECT_EQ(withoutCount, intact);

    TempDir out;
    std::string saved;
    ASSERT_EQ(runShell(cli("search " + shellQuote(faulty.path()) + " --build 1 --out " +
                           shellQuote(out.path()) + " 2>/dev/null"),
                       &saved),
              1)
        << saved;
    std::map<std::string, std::vector<uint8_t>> byName;
    std::string top;
    for (const auto& [rel, bytes] : savedFiles(out.path())) {
        // Below the volume's top folder: FOLDER/NAME.
        const size_t slash = rel.find('/');
        top = rel.substr(0, slash);
        byName[rel.substr(slash + 1)] = bytes;
    }
    ASSERT_EQ(byName.size(), originals.size()) << saved;
    for (const auto& [name, bytes] : originals) {
        SCOPED_TRACE(name);
        ASSERT_EQ(byName.count(name), 1u);
        if (name == nearName || name == farName)
            EXPECT_EQ(byName[name], zeroSectors(bytes, 8, 8));
        else
            EXPECT_EQ(byName[name], bytes);
    }
    EXPECT_TRUE(hasLine(saved, "failures: 0")) << saved;
    EXPECT_TRUE(hasLine(saved, "damaged files: 2")) << saved;
    for (const std::string& name : {nearName, farName})
        EXPECT_TRUE(hasLine(saved, "damaged: " + out.path() + "/" + top + "/" + name +
                                       " (8 unreadable sectors; missing bytes 4096-8191)"))
            << saved;
}

// Every saving command ends with 1 when a file was saved with zeros for unreadable sectors, and
// with 0 for the same card read without faults.
TEST(CliReadFaults, ASaveWithDamagedFilesExitsWithOne)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n EXITCODE", 16384));
    const auto good = patternBytes(30000, 7);
    const auto hurt = patternBytes(60000, 8);
    ASSERT_TRUE(img.Put("GOOD.BIN", good));
    ASSERT_TRUE(img.Put("HURT.BIN", hurt));
    const auto image = img.Bytes();
    uint64_t hurtStart = 0;
    for (uint64_t s = 1; (s + 1) * 512 <= image.size() && hurtStart == 0; ++s)
        if (std::equal(hurt.begin(), hurt.begin() + 512, image.begin() + std::ptrdiff_t(s * 512)))
            hurtStart = s;
    ASSERT_GT(hurtStart, 0u);

    const struct {
        const char* command;
        const char* options;
    } commands[] = {
        {"recover", ""},
        {"scan", ""},
        {"search", " --build 1"},
    };
    for (const bool faulty : {false, true}) {
        std::vector<BadSectors> bad;
        if (faulty)
            bad.push_back({hurtStart + 10, hurtStart + 17});
        FaultyImageMount card(img.Path(), {bad, 0, 0});
        if (!card.mounted())
            GTEST_SKIP() << card.skipReason();
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(c.command) + (faulty ? " on the faulty card" : " on the intact card"));
            TempDir out;
            std::string saved;
            const int rc = runShell(cli(std::string(c.command) + " " + shellQuote(card.path()) + c.options +
                                        " --out " + shellQuote(out.path()) + " 2>&1"),
                                    &saved);
            EXPECT_EQ(rc, faulty ? 1 : 0) << saved;
            EXPECT_EQ(saved.find("/HURT.BIN (8 unreadable sectors; missing bytes 5120-9215)") !=
                          std::string::npos,
                      faulty)
                << saved;
        }
    }
}

// The map of an earlier ddrescue run over an image names the sectors it could not read: the
// files over them are saved as damaged, with zeros there, though the image itself reads.
TEST(CliReadFaults, ADdrescueMapMakesItsBadAreasUnreadable)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n MAPPED", 16384));
    const auto good = patternBytes(30000, 7);
    const auto hurt = patternBytes(60000, 8);
    ASSERT_TRUE(img.Put("GOOD.BIN", good));
    ASSERT_TRUE(img.Put("HURT.BIN", hurt));
    const auto image = img.Bytes();
    uint64_t hurtStart = 0;
    for (uint64_t s = 1; (s + 1) * 512 <= image.size() && hurtStart == 0; ++s)
        if (std::equal(hurt.begin(), hurt.begin() + 512, image.begin() + std::ptrdiff_t(s * 512)))
            hurtStart = s;
    ASSERT_GT(hurtStart, 0u);

    TempDir dir;
    const std::string map = dir.file("card.map");
    // Sectors 10..17 of HURT.BIN, and 116..118 over its end: its last sector (117) holds bytes
    // 59904..59999, and 118 lies past the file.
    ASSERT_TRUE(std::equal(hurt.begin() + 116 * 512, hurt.end(),
                           image.begin() + std::ptrdiff_t((hurtStart + 116) * 512)))
        << "HURT.BIN is not in one piece";
    const uint64_t bad = (hurtStart + 10) * 512, tail = (hurtStart + 116) * 512, size = image.size();
    std::ostringstream text;
    text << "# Mapfile. Created by GNU ddrescue version 1.27\n0x00000000     +               1\n"
         << "0x0 " << bad << " +\n"
         << bad << " 0x800 -\n"
         << bad + 0x800 << " 0x800 /\n"
         << bad + 0x1000 << " " << tail - bad - 0x1000 << " +\n"
         << tail << " 0x600 -\n"
         << tail + 0x600 << " " << size - tail - 0x600 << " +\n";
    const std::string mapText = text.str();
    ASSERT_TRUE(writeWholeFile(map, std::vector<uint8_t>(mapText.begin(), mapText.end())));

    std::string saved;
    EXPECT_EQ(runShell(cli("recover " + shellQuote(img.Path()) + " --map " + shellQuote(map) + " --out " +
                           shellQuote(dir.file("out")) + " 2>&1"),
                       &saved),
              1)
        << saved;
    // The lost bytes by their place in the file, the last range cut at the file's end.
    EXPECT_NE(saved.find("/HURT.BIN (10 unreadable sectors; missing bytes 5120-9215, 59392-59999)"),
              std::string::npos)
        << saved;
    const auto files = savedFiles(dir.file("out"));
    ASSERT_EQ(files.size(), 2u) << saved;
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(bytes, name.ends_with("HURT.BIN") ? zeroSectors(zeroSectors(hurt, 10, 8), 116, 2) : good)
            << name;

    // A map that is not a mapfile is refused before anything is read.
    const std::string junk = dir.file("junk.map");
    ASSERT_TRUE(writeWholeFile(junk, std::vector<uint8_t>{'x', '\n'}));
    std::string refused;
    EXPECT_EQ(runShell(cli("recover " + shellQuote(img.Path()) + " --map " + shellQuote(junk) + " --out " +
                           shellQuote(dir.file("out2")) + " 2>&1"),
                       &refused),
              1);
    EXPECT_TRUE(hasLine(refused, "brevindel-cli: cannot read the map '" + junk +
                                     "': line 1: not a mapfile status line"))
        << refused;
}

// `image` rescues a failing card: equal to the source outside its bad areas, zeros in them, a
// map ddrescuelog reads with exactly those bad sectors, and a second run with the map reads
// nothing it already has.
TEST(CliReadFaults, ImageRescuesACardAndResumesFromItsMap)
{
    brv::rawtest::TempDir raw;
    const auto source = brv::rawtest::quietRandom(5000 * 512, 5);
    const std::string path = raw.file("card.img");
    ASSERT_TRUE(brv::rawtest::writeFile(path, source));
    FaultyImageMount card(path, {{{1200, 1263}, {3990, 4009}}, 0, 0});
    if (!card.mounted())
        GTEST_SKIP() << card.skipReason();

    TempDir dir;
    const std::string out = dir.file("rescued.img"), map = dir.file("rescued.map");
    std::string first;
    EXPECT_EQ(runShell(cli("image " + shellQuote(card.path()) + " " + shellQuote(out) + " --map " +
                           shellQuote(map) + " 2>&1"),
                       &first),
              1)
        << first;
    EXPECT_TRUE(hasLine(first, "unreadable sectors: 84")) << first;
    auto expected = zeroSectors(zeroSectors(source, 1200, 64), 3990, 20);
    EXPECT_EQ(readWholeFile(out), expected);

    if (runShell("command -v ddrescuelog >/dev/null") == 0) {
        std::string listed;
        ASSERT_EQ(runShell("ddrescuelog -b 512 '-l-/*' " + shellQuote(map), &listed), 0) << listed;
        std::vector<std::string> want;
        for (uint64_t s = 1200; s <= 1263; ++s)
            want.push_back(std::to_string(s));
        for (uint64_t s = 3990; s <= 4009; ++s)
            want.push_back(std::to_string(s));
        EXPECT_EQ(lines(listed), want);
    }

    std::string again;
    EXPECT_EQ(runShell(cli("image " + shellQuote(card.path()) + " " + shellQuote(out) + " --map " +
                           shellQuote(map) + " 2>&1"),
                       &again),
              1)
        << again;
    EXPECT_TRUE(hasLine(again, "failed reads: 0")) << again;
    EXPECT_EQ(readWholeFile(out), expected);

    // The image is never written over its source.
    std::string refused;
    EXPECT_EQ(runShell(cli("image " + shellQuote(path) + " " + shellQuote(path) + " 2>&1"), &refused), 1);
    EXPECT_TRUE(hasLine(refused, "brevindel-cli: '" + path +
                                     "' is the device being read: the image must be a "
                                     "file elsewhere"))
        << refused;
    EXPECT_EQ(readWholeFile(path), source);
}

// A card pulled out half way through a scan (the FUSE server fails every read after a count,
// with ENODEV or ENXIO as a reader or a loop device does, or with plain EIO): the scan stops
// within a few reads, says so, exits with 1 and still lists the pictures found before.
TEST(CliReadFaults, ACardPulledOutMidScanStopsAndKeepsWhatWasFound)
{
    brv::rawtest::TempDir dir;
    // Two pictures near the start, two near the end of a 20 MB card.
    const uint64_t sectors = 40000;
    const std::vector<std::pair<uint64_t, std::vector<uint8_t>>> placed = {
        {100, brv::rawtest::makeImage(dir, "q50.jpg", "-quality 50", "320x240")},
        {1100, brv::rawtest::makeImage(dir, "q60.jpg", "-quality 60", "320x240")},
        {37000, brv::rawtest::makeImage(dir, "q70.jpg", "-quality 70", "320x240")},
        {38500, brv::rawtest::makeImage(dir, "q80.jpg", "-quality 80", "320x240")},
    };
    auto image = brv::rawtest::quietRandom(sectors * 512, 12);
    for (const auto& [sector, bytes] : placed)
        brv::rawtest::place(image, sector, bytes);
    const std::string path = dir.file("card.img");
    ASSERT_TRUE(brv::rawtest::writeFile(path, image));

    // The sizes of the files a scan lists ("PATH\tSIZE\t...", folders end with '/').
    auto listedSizes = [](const std::string& listing) {
        std::vector<uint64_t> sizes;
        for (const std::string& line : lines(listing)) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos && tab > 0 && line[tab - 1] != '/')
                sizes.push_back(std::stoull(line.substr(tab + 1)));
        }
        return sizes;
    };
    auto sizeOf = [&](size_t i) { return uint64_t(placed[i].second.size()); };
    // "reads N" and "failed reads N" of the server's counts.
    auto readStats = [](const std::string& file, uint64_t& reads, uint64_t& failed) {
        const auto bytes = readWholeFile(file);
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        std::string word;
        reads = failed = UINT64_MAX;
        while (in >> word)
            if (word == "reads" && reads == UINT64_MAX)
                in >> reads;
            else if (word == "failed")
                in >> word >> failed;
        return reads != UINT64_MAX && failed != UINT64_MAX;
    };

    // The whole scan of the card in place, for its read count.
    uint64_t wholeReads = 0, wholeFailed = 0;
    {
        FaultyImageMount::Options options;
        options.statsPath = dir.file("whole.stats");
        FaultyImageMount card(path, options);
        if (!card.mounted())
            GTEST_SKIP() << card.skipReason();
        std::string listing;
        ASSERT_EQ(runShell(cli("scan " + shellQuote(card.path()) + " 2>/dev/null"), &listing), 0) << listing;
        const auto sizes = listedSizes(listing);
        for (size_t i = 0; i < placed.size(); ++i)
            EXPECT_EQ(std::count(sizes.begin(), sizes.end(), sizeOf(i)), 1) << listing;
    }
    ASSERT_TRUE(readStats(dir.file("whole.stats"), wholeReads, wholeFailed));
    ASSERT_GT(wholeReads, 20u);
    ASSERT_EQ(wholeFailed, 0u);

    const struct {
        int error;
        uint64_t maxFailedReads; // reads the device refused before the scan stopped
    } cases[] = {
        // One failed read, and perhaps the rest of the read that was cut when the card went.
        {ENODEV, 2},
        {ENXIO, 2},
        // Eight failures in a row, then the sector that read last fails too.
        {EIO, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string stats = dir.file("gone" + std::to_string(c.error) + ".stats");
        std::string listing; // stdout and stderr
        int rc = -1;
        {
            FaultyImageMount::Options options;
            options.goneAfter = wholeReads / 2;
            options.goneErrno = c.error;
            options.statsPath = stats;
            FaultyImageMount card(path, options);
            ASSERT_TRUE(card.mounted()) << card.skipReason();
            rc = runShell(cli("scan " + shellQuote(card.path())), &listing);
        }
        EXPECT_EQ(rc, 1) << listing;
        EXPECT_TRUE(hasLine(listing, "brevindel-cli: the device disappeared; keeping what was found so far"))
            << listing;
        const auto sizes = listedSizes(listing);
        for (size_t i = 0; i < placed.size(); ++i)
            EXPECT_EQ(std::count(sizes.begin(), sizes.end(), sizeOf(i)), i < 2 ? 1 : 0) << i << "\n"
                                                                                        << listing;
        uint64_t reads = 0, failed = 0;
        ASSERT_TRUE(readStats(stats, reads, failed));
        EXPECT_LE(failed, c.maxFailedReads) << "the scan went on reading a device that was gone";
        EXPECT_LE(reads, wholeReads / 2 + c.maxFailedReads);
    }
}
