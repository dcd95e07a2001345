// An NTFS-compressed file with unreadable sectors in its compressed data, served through the
// FUSE file that fails chosen sectors: the saved file's sectors that did not come back are the
// ones counted, not the device sectors that failed (one lost sector of compressed data costs
// every sector of the chunk it held).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/fault_fs.h"

using namespace brv::test;

TEST(CompressedReadFaults, TheDamagedCountIsTheFilesLostSectors)
{
    TempDir dir;
    // Text that compresses to a few clusters per 64 KiB unit, every line different.
    std::string text;
    for (int i = 0; text.size() < 200000; ++i)
        text +=
            "line " + std::to_string(i) + ": the quick brown fox " + std::to_string(i * 7919 % 1000) + "\n";
    const std::vector<uint8_t> original(text.begin(), text.end());
    ASSERT_TRUE(writeWholeFile(dir.file("c.txt"), original));
    const std::string script =
        "set -e\ncd \"$1\"\ntruncate -s 16M ntfs.img\nmkntfs -q -F -f -c 4096 ntfs.img >/dev/null 2>&1\n"
        "mkdir mnt\nntfs-3g -o compression ntfs.img mnt\nmkdir mnt/comp\n"
        "python3 -c 'import os; os.setxattr(\"mnt/comp\", \"system.ntfs_attrib_be\", (0x810).to_bytes(4, "
        "\"big\"))'\n"
        "cp c.txt mnt/comp/c.txt\numount mnt\n";
    std::string log;
    if (runShell("bash -c " + shellQuote(script) + " _ " + shellQuote(dir.path()) + " 2>&1", &log) != 0)
        GTEST_SKIP() << "cannot make a compressed file with mkntfs and ntfs-3g (root and FUSE needed): "
                     << log;
    const std::string image = dir.file("ntfs.img");

    // The file's clusters as The Sleuth Kit lists them; the compressed data of its first unit
    // lies in the first few.
    std::string listing;
    ASSERT_EQ(runShell("fls -r -p -f ntfs " + shellQuote(image) + " | grep 'comp/c.txt'", &listing), 0);
    const std::string inode = listing.substr(4, listing.find('-') - 4);
    std::string stat;
    ASSERT_EQ(runShell("istat -f ntfs " + shellQuote(image) + " " + inode, &stat), 0);
    ASSERT_NE(stat.find("Compressed"), std::string::npos) << "ntfs-3g did not compress the file\n" << stat;
    // The cluster numbers follow the $DATA line (whose sizes are not clusters).
    std::istringstream clusters(stat.substr(stat.find('\n', stat.rfind("$DATA"))));
    std::string word;
    std::vector<uint64_t> list;
    while (clusters >> word)
        if (word.find_first_not_of("0123456789") == std::string::npos && word != "0") // 0: a hole
            list.push_back(std::stoull(word));
    ASSERT_GE(list.size(), 3u) << stat;
    // Four sectors in the middle of the third cluster of the first unit's compressed data.
    const uint64_t bad = list[2] * 8 + 2;

    FaultyImageMount faulty(image, {{{bad, bad + 3}}});
    if (!faulty.mounted())
        GTEST_SKIP() << faulty.skipReason();
    TempDir out;
    const CliRun rec = cli("recover " + shellQuote(faulty.path()) + " --out " + shellQuote(out.path()));
    const std::vector<uint8_t> saved = readWholeFile(out.file("1 NTFS/comp/c.txt"));
    ASSERT_EQ(saved.size(), original.size()) << rec.out;

    // Saved sectors that differ from the original, and the 4 KiB chunks they lie in.
    uint64_t differing = 0;
    uint64_t chunksHit = 0;
    for (size_t chunk = 0; chunk * 4096 < saved.size(); ++chunk) {
        bool hit = false;
        for (size_t s = chunk * 8; s < chunk * 8 + 8 && s * 512 < saved.size(); ++s) {
            const size_t from = s * 512, to = std::min(saved.size(), from + 512);
            if (!std::equal(saved.begin() + std::ptrdiff_t(from), saved.begin() + std::ptrdiff_t(to),
                            original.begin() + std::ptrdiff_t(from))) {
                ++differing;
                hit = true;
            }
        }
        chunksHit += hit ? 1 : 0;
    }
    ASSERT_GT(differing, 4u) << "the lost sectors should cost more of the file than themselves";
    const std::string prefix = "damaged: " + out.path() + "/1 NTFS/comp/c.txt (";
    const size_t at = rec.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << rec.out;
    const uint64_t reported = std::stoull(rec.out.substr(at + prefix.size()));
    // Every sector that did not come back is counted, and nothing outside the chunks it broke.
    EXPECT_GE(reported, differing) << rec.out;
    EXPECT_LE(reported, chunksHit * 8) << rec.out;
}
