// A disk with 4096-byte logical sectors (a 4Kn drive, or a USB bridge that presents one): a GPT
// disk made through a loop device of that sector size, holding a FAT32 volume (mkfs.fat -S
// 4096) and an NTFS one (mkntfs -s 4096, so 4 KiB file records), each with live and deleted
// files. Read both as the loop device and as the plain image file, every command gives back
// every file byte for byte; with the table and then the boot sectors wiped, the lost-partition
// search and the whole-device search still find the volumes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/fat_images.h"
#include "support/shell.h"

using namespace brv::test;

namespace {

constexpr uint64_t kLba = 4096;
// In the disk's own 4096-byte sectors, as sfdisk is given them.
constexpr uint64_t kFatStart = 256, kFatSize = 70000; // over 65525 clusters: FAT32 for every tool
constexpr uint64_t kNtfsStart = 70400, kNtfsSize = 16384;

struct Original {
    std::string path; // inside its volume
    std::vector<uint8_t> bytes;
    bool deleted;
};

std::vector<Original> fatFiles()
{
    return {{"BIG.BIN", patternBytes(300000, 1), false},
            {"DOCS/NOTE.TXT", patternBytes(2000, 2), false},
            {"DOCS/PIC.DAT", patternBytes(50000, 3), false},
            {"GONE.BIN", patternBytes(9000, 4), true},
            {"DOCS/OLD.TXT", patternBytes(3000, 5), true}};
}

// small.txt and tiny.txt are resident: they fit in a 4 KiB record, beyond its first 1024 bytes.
std::vector<Original> ntfsFiles()
{
    return {{"big.bin", patternBytes(300000, 11), false},
            {"small.txt", patternBytes(1500, 12), false},
            {"dir/mid.dat", patternBytes(50000, 13), false},
            {"gone.bin", patternBytes(9000, 14), true},
            {"dir/tiny.txt", patternBytes(2500, 15), true}};
}

// The contents of every file saved below dir.
std::vector<std::vector<uint8_t>> savedContents(const std::string& dir)
{
    std::vector<std::vector<uint8_t>> all;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file())
            all.push_back(readWholeFile(e.path().string()));
    return all;
}

// The files of `originals` that no saved file below dir equals byte for byte.
std::vector<std::string> missingFrom(const std::string& dir, const std::vector<Original>& originals)
{
    const auto saved = savedContents(dir);
    std::vector<std::string> missing;
    for (const Original& o : originals)
        if (std::find(saved.begin(), saved.end(), o.bytes) == saved.end())
            missing.push_back(o.path);
    return missing;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

std::string losetupLine(uint64_t start, uint64_t size)
{
    return "$(losetup -f --show --sector-size 4096 -o " + std::to_string(start * kLba) + " --sizelimit " +
           std::to_string(size * kLba) + " disk.img)";
}

// Builds disk.img in dir; "" when it worked, else why not.
std::string makeDisk(const std::string& dir)
{
    std::string script = "set -e\ncd \"$1\"\ntruncate -s 400M disk.img\n";
    // The table through a loop device of 4096-byte sectors, so sfdisk writes its LBAs in them.
    script += "L=$(losetup -f --show --sector-size 4096 disk.img)\n"
              "printf 'label: gpt\\nstart=" +
              std::to_string(kFatStart) + ", size=" + std::to_string(kFatSize) +
              ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\nstart=" + std::to_string(kNtfsStart) +
              ", size=" + std::to_string(kNtfsSize) +
              ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q \"$L\" || true\n"
              "losetup -d \"$L\"\n";
    // FAT32: made on its own loop device, filled with mtools (no vfat in every kernel) on a copy.
    script += "P=" + losetupLine(kFatStart, kFatSize) + "\nmkfs.fat -F 32 -S 4096 -s 1 -n FAT4K \"$P\"\n" +
              "losetup -d \"$P\"\n" + "dd if=disk.img of=fat.img bs=4096 skip=" + std::to_string(kFatStart) +
              " count=" + std::to_string(kFatSize) + " status=none\nmmd -i fat.img ::DOCS\n";
    const auto fat = fatFiles();
    for (size_t i = 0; i < fat.size(); ++i) {
        const std::string copy = dir + "/fat" + std::to_string(i);
        if (!writeWholeFile(copy, fat[i].bytes))
            return "cannot write " + copy;
        script += "mcopy -i fat.img " + shellQuote(copy) + " " + shellQuote("::" + fat[i].path) + "\n";
    }
    for (const Original& o : fat)
        if (o.deleted)
            script += "mdel -i fat.img " + shellQuote("::" + o.path) + "\n";
    script += "dd if=fat.img of=disk.img bs=4096 seek=" + std::to_string(kFatStart) +
              " conv=notrunc status=none\nrm fat.img\n";
    // NTFS: made and filled through ntfs-3g on its own loop device.
    script += "P=" + losetupLine(kNtfsStart, kNtfsSize) +
              "\nmkntfs -q -s 4096 -Q -L NTFS4K \"$P\" 2>/dev/null\n" +
              "mkdir -p mnt\nmount -t ntfs-3g \"$P\" mnt\nmkdir mnt/dir\n";
    const auto ntfs = ntfsFiles();
    for (size_t i = 0; i < ntfs.size(); ++i) {
        const std::string copy = dir + "/ntfs" + std::to_string(i);
        if (!writeWholeFile(copy, ntfs[i].bytes))
            return "cannot write " + copy;
        script += "cp " + shellQuote(copy) + " " + shellQuote("mnt/" + ntfs[i].path) + "\n";
    }
    script += "sync\n";
    for (const Original& o : ntfs)
        if (o.deleted)
            script += "rm " + shellQuote("mnt/" + o.path) + "\n";
    script += "umount mnt\nlosetup -d \"$P\"\n";
    std::string log;
    if (runShell("bash -c " + shellQuote(script) + " _ " + shellQuote(dir), &log) == 0)
        return "";
    runShell("umount " + shellQuote(dir + "/mnt") + " 2>/dev/null");
    return log.empty() ? "the script failed" : log;
}

// "bytes" of a volume as `partitions --json` gives it: its file system's size, from its boot
// sector's own sector count and sector size.
uint64_t volumeBytes(const std::vector<uint8_t>& disk, uint64_t startLba, bool ntfs)
{
    const size_t at = static_cast<size_t>(startLba * kLba);
    auto le = [&](size_t off, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= uint64_t{disk[at + off + i]} << (8 * i);
        return v;
    };
    const uint64_t bytesPerSector = le(0x0B, 2);
    if (ntfs)
        return le(0x28, 8) * bytesPerSector;
    return (le(0x13, 2) != 0 ? le(0x13, 2) : le(0x20, 4)) * bytesPerSector;
}

class Disk4Kn : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<TempDir>();
        if (::geteuid() != 0) {
            s_skip = "needs root for losetup and mount";
            return;
        }
        if (runShell("command -v losetup sfdisk mkfs.fat mkntfs mcopy ntfs-3g") != 0) {
            s_skip = "losetup, sfdisk, mkfs.fat, mkntfs, mtools or ntfs-3g is missing";
            return;
        }
        const std::string made = makeDisk(s_dir->path());
        if (!made.empty()) {
            s_skip = "cannot make the 4Kn disk here: " + made;
            return;
        }
        s_image = s_dir->file("disk.img");
        std::string loop;
        if (runShell("losetup -f --show -r --sector-size 4096 " + shellQuote(s_image), &loop) == 0 &&
            !lines(loop).empty())
            s_loop = lines(loop)[0];
    }
    static void TearDownTestSuite()
    {
        if (!s_loop.empty())
            runShell("losetup -d " + shellQuote(s_loop));
        s_dir.reset();
    }
    void SetUp() override
    {
        if (!s_skip.empty())
            GTEST_SKIP() << s_skip;
    }

    // The disk as the plain image, then as the loop device (when one could be attached).
    static std::vector<std::string> sources()
    {
        std::vector<std::string> out{s_image};
        if (!s_loop.empty())
            out.push_back(s_loop);
        return out;
    }

    static inline std::unique_ptr<TempDir> s_dir;
    static inline std::string s_skip;
    static inline std::string s_image;
    static inline std::string s_loop;
};

TEST_F(Disk4Kn, PartitionsListsBothVolumesWithTheirSizes)
{
    EXPECT_FALSE(s_loop.empty()) << "no loop device could be attached: only the image was read";
    const auto disk = readWholeFile(s_image);
    ASSERT_GT(disk.size(), (kNtfsStart + 1) * kLba);
    const uint64_t fatBytes = volumeBytes(disk, kFatStart, false);
    const uint64_t ntfsBytes = volumeBytes(disk, kNtfsStart, true);
    ASSERT_GT(fatBytes, 60000 * kLba);
    ASSERT_GT(ntfsBytes, 16000 * kLba);
    for (const std::string& source : sources()) {
        SCOPED_TRACE(source);
        const CliRun r = cli("partitions --json " + shellQuote(source));
        ASSERT_EQ(r.code, 0) << r.out;
        const std::string fat = "\"start\": " + std::to_string(kFatStart * 8) +
                                ", \"sectors\": " + std::to_string(fatBytes / 512) +
                                ", \"bytes\": " + std::to_string(fatBytes) + ", \"fileSystem\": \"FAT32\"";
        const std::string ntfs = "\"start\": " + std::to_string(kNtfsStart * 8) +
                                 ", \"sectors\": " + std::to_string(ntfsBytes / 512) +
                                 ", \"bytes\": " + std::to_string(ntfsBytes) + ", \"fileSystem\": \"NTFS\"";
        EXPECT_NE(r.out.find(fat), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(ntfs), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"label\": \"FAT4K\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"label\": \"NTFS4K\""), std::string::npos) << r.out;

        const CliRun info = cli("info " + shellQuote(source));
        EXPECT_NE(info.out.find("bytes per sector: 4096\n"), std::string::npos) << info.out;
    }
}

TEST_F(Disk4Kn, RecoverGivesBackEveryLiveAndDeletedFile)
{
    for (const std::string& source : sources()) {
        SCOPED_TRACE(source);
        for (const auto& [partition, files] : {std::pair{1, fatFiles()}, std::pair{2, ntfsFiles()}}) {
            TempDir out;
            const CliRun r = cli("recover " + shellQuote(source) + " --partition " +
                                 std::to_string(partition) + " --out " + shellQuote(out.path()));
            EXPECT_EQ(r.code, 0) << r.out;
            EXPECT_EQ(joined(missingFrom(out.path(), files)), "") << "partition " << partition << "\n"
                                                                  << r.out;
        }
    }
}

// The whole-device search lists a candidate per volume; each one's rebuilt tree saves every
// file of its volume, and `scan` saves both volumes' trees in one go.
TEST_F(Disk4Kn, SearchAndScanGiveBackEveryFile)
{
    for (const std::string& source : sources()) {
        SCOPED_TRACE(source);
        const CliRun listed = cli("search " + shellQuote(source));
        ASSERT_EQ(listed.code, 0) << listed.out;
        std::map<std::string, int> candidate; // file system -> the first candidate of it
        for (const std::string& line : lines(listed.out)) {
            const int number = std::atoi(line.c_str());
            if (number <= 0)
                continue;
            for (const char* fs : {"FAT32", "NTFS"})
                if (line.find(fs) != std::string::npos && !candidate.count(fs))
                    candidate[fs] = number;
        }
        ASSERT_TRUE(candidate.count("FAT32") && candidate.count("NTFS")) << listed.out;
        for (const auto& [fs, files] :
             {std::pair{std::string("FAT32"), fatFiles()}, std::pair{std::string("NTFS"), ntfsFiles()}}) {
            TempDir out;
            const CliRun r = cli("search " + shellQuote(source) + " --build " +
                                 std::to_string(candidate[fs]) + " --out " + shellQuote(out.path()));
            EXPECT_EQ(r.code, 0) << r.out;
            EXPECT_EQ(joined(missingFrom(out.path(), files)), "") << fs << "\n" << r.out;
        }

        TempDir out;
        const CliRun r = cli("scan " + shellQuote(source) + " --out " + shellQuote(out.path()));
        EXPECT_EQ(r.code, 0) << r.out;
        auto all = fatFiles();
        for (Original& o : ntfsFiles())
            all.push_back(std::move(o));
        EXPECT_EQ(joined(missingFrom(out.path(), all)), "") << r.out;
    }
}

// With the partition table wiped, the lost-partition search finds both volumes where they
// were; with the NTFS boot sectors wiped as well (a volume formatted over, a lost one), the
// whole-device search still finds the NTFS volume by its 4 KiB records and rebuilds it.
TEST_F(Disk4Kn, LostVolumesAreFound)
{
    auto disk = readWholeFile(s_image);
    ASSERT_GT(disk.size(), (kNtfsStart + kNtfsSize) * kLba);
    std::fill(disk.begin(), disk.begin() + 34 * kLba, 0);
    std::fill(disk.end() - 33 * kLba, disk.end(), 0); // the backup GPT
    TempDir dir;
    const std::string noTable = dir.file("notable.img");
    ASSERT_TRUE(writeWholeFile(noTable, disk));
    CliRun r = cli("partitions --lost --json " + shellQuote(noTable));
    ASSERT_EQ(r.code, 0) << r.out;
    const size_t lost = r.out.find("\"lostPartitions\"");
    ASSERT_NE(lost, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"start\": " + std::to_string(kFatStart * 8), lost), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"start\": " + std::to_string(kNtfsStart * 8), lost), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"fileSystem\": \"NTFS\"", lost), std::string::npos) << r.out;

    // The NTFS boot sector and its backup at the volume's last sector.
    const uint64_t ntfsBytes = volumeBytes(disk, kNtfsStart, true);
    std::fill_n(disk.begin() + static_cast<std::ptrdiff_t>(kNtfsStart * kLba), kLba, 0);
    std::fill_n(disk.begin() + static_cast<std::ptrdiff_t>(kNtfsStart * kLba + ntfsBytes), kLba, 0);
    // Only the NTFS volume is left on the image: the FAT one is overwritten.
    std::fill_n(disk.begin() + static_cast<std::ptrdiff_t>(kFatStart * kLba), kFatSize * kLba, 0);
    const std::string gone = dir.file("gone.img");
    ASSERT_TRUE(writeWholeFile(gone, disk));
    r = cli("search " + shellQuote(gone));
    ASSERT_EQ(r.code, 0) << r.out;
    int candidate = 0;
    for (const std::string& line : lines(r.out))
        if (std::atoi(line.c_str()) > 0 && line.find("NTFS") != std::string::npos && candidate == 0)
            candidate = std::atoi(line.c_str());
    ASSERT_GT(candidate, 0) << r.out;
    TempDir out;
    r = cli("search " + shellQuote(gone) + " --build " + std::to_string(candidate) + " --out " +
            shellQuote(out.path()));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(joined(missingFrom(out.path(), ntfsFiles())), "") << r.out;
}

// An MBR says nothing of the sector size its entries count in: an image of a 4Kn disk with one
// is read in 512-byte sectors unless --sector-size says otherwise.
TEST_F(Disk4Kn, SectorSizeOptionReadsAnMbrImage)
{
    auto disk = readWholeFile(s_image);
    ASSERT_GT(disk.size(), 34 * kLba);
    std::fill(disk.begin(), disk.begin() + 34 * kLba, 0);
    auto entry = [&](size_t index, uint8_t type, uint32_t start, uint32_t count) {
        uint8_t* e = disk.data() + 446 + 16 * index;
        e[4] = type;
        for (int i = 0; i < 4; ++i) {
            e[8 + i] = static_cast<uint8_t>(start >> (8 * i));
            e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
        }
    };
    entry(0, 0x0C, kFatStart, kFatSize);
    entry(1, 0x07, kNtfsStart, kNtfsSize);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    TempDir dir;
    const std::string mbr = dir.file("mbr.img");
    ASSERT_TRUE(writeWholeFile(mbr, disk));

    CliRun r = cli("partitions --json " + shellQuote(mbr));
    EXPECT_EQ(r.out.find("\"fileSystem\": \"NTFS\""), std::string::npos) << r.out;
    r = cli("partitions --json --sector-size 4096 " + shellQuote(mbr));
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("\"start\": " + std::to_string(kFatStart * 8)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"start\": " + std::to_string(kNtfsStart * 8)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"fileSystem\": \"FAT32\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"fileSystem\": \"NTFS\""), std::string::npos) << r.out;

    TempDir out;
    r = cli("recover " + shellQuote(mbr) + " --sector-size 4096 --partition 2 --out " +
            shellQuote(out.path()));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(joined(missingFrom(out.path(), ntfsFiles())), "") << r.out;
    EXPECT_EQ(cli("partitions --sector-size 1000 " + shellQuote(mbr)).code, 2);
}

} // namespace
