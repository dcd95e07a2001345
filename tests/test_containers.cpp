// Disk-image containers made from one FAT card by the real tools (qemu-img, ewfacquire, split):
// every command gives the same files from each as from the raw card, byte for byte, and a
// damaged container either does not open or counts what it cannot give as unreadable.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "storage/careful_read.h"
#include "storage/containers/native_containers.h"
#include "storage/disk_dev.h"
#include "support/cli_run.h"
#include "support/fat_images.h"

using namespace brv;
using namespace brv::test;

namespace {

using SavedFiles = std::map<std::string, std::vector<uint8_t>>;

// command -v exits 0 only when the name resolves; the cases use this to skip instead of fail when
// a tool is absent.
bool haveTool(const std::string& name)
{
    return runShell("command -v " + name) == 0;
}

// Maps each file's path relative to dir to its bytes. The error_code form makes a folder that
// cannot be opened give an empty map rather than throw.
SavedFiles savedFiles(const std::string& dir)
{
    SavedFiles files;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file())
            files[std::filesystem::relative(e.path(), dir).string()] = readWholeFile(e.path().string());
    return files;
}

// The four commands that read a whole device, each saving what it found under its own folder.
struct Recovered {
    SavedFiles recover, scan, search, carve;
};

// Runs the four commands on one image, each into its own subfolder of out, then collects what they
// saved. EXPECT rather than ASSERT lets all four run and be compared even when one fails; search
// builds candidate 1.
Recovered recoverAll(const std::string& image, const std::string& out)
{
    Recovered r;
    const std::string q = shellQuote(image);
    const CliRun recover = cli("recover " + q + " --out " + shellQuote(out + "/recover"));
    EXPECT_EQ(recover.code, 0) << recover.out;
    const CliRun scan = cli("scan " + q + " --types all --out " + shellQuote(out + "/scan"));
    EXPECT_EQ(scan.code, 0) << scan.out;
    const CliRun search = cli("search " + q + " --build 1 --out " + shellQuote(out + "/search"));
    EXPECT_EQ(search.code, 0) << search.out;
    const CliRun carve = cli("carve " + q + " --types all --out " + shellQuote(out + "/carve"));
    EXPECT_EQ(carve.code, 0) << carve.out;
    r.recover = savedFiles(out + "/recover");
    r.scan = savedFiles(out + "/scan");
    r.search = savedFiles(out + "/search");
    r.carve = savedFiles(out + "/carve");
    return r;
}

// One FAT16 card with live files, a picture for the carver and a deleted file, its results
// from the raw image, shared by every case.
class Card {
  public:
    // A function-local static, built on the first call and then shared by every test, so the card
    // and its raw results are made only once per run.
    static Card& get()
    {
        static Card card;
        return card;
    }
    bool ok = false;
    std::string image;
    Recovered raw;
    TempDir dir;

  private:
    // 20480 KiB makes a 20 MiB card of 40960 sectors, the numbers the info tests expect.
    // photo.jpg, made by convert, gives the carver a picture to find, and gone.bin is deleted
    // after copying so the card has a deleted file.
    Card()
    {
        image = dir / "card.img";
        const std::string jpg = dir / "photo.jpg";
        ok = runShell("mkfs.fat -F 16 -C " + shellQuote(image) + " 20480") == 0 &&
             runShell("convert -size 160x120 plasma:fractal -seed 7 " + shellQuote(jpg)) == 0 &&
             writeWholeFile(dir / "notes.txt", patternBytes(70000, 1)) &&
             writeWholeFile(dir / "big.bin", patternBytes(1500000, 2)) &&
             writeWholeFile(dir / "gone.bin", patternBytes(40000, 3)) &&
             runShell("mmd -i " + shellQuote(image) + " ::/docs") == 0 &&
             runShell("mcopy -i " + shellQuote(image) + " " + shellQuote(dir / "notes.txt") + " " +
                      shellQuote(jpg) + " " + shellQuote(dir / "gone.bin") + " ::/docs") == 0 &&
             runShell("mcopy -i " + shellQuote(image) + " " + shellQuote(dir / "big.bin") + " ::/") == 0 &&
             runShell("mdel -i " + shellQuote(image) + " ::/docs/gone.bin") == 0;
        // The reference results are taken only when every build step succeeded.
        if (ok)
            raw = recoverAll(image, dir / "raw");
        // Each command must also have saved something, so a container run that recovers nothing
        // cannot match an empty reference.
        ok = ok && !raw.recover.empty() && !raw.carve.empty() && !raw.scan.empty() && !raw.search.empty();
    }
};

struct ContainerCase {
    const char* name;
    const char* tool;
    // {raw} is the raw card, {dir} the case's folder; the file opened is {dir}/<open>.
    const char* command;
    // The file name CDiskDev is given, which for segmented formats names the first part.
    const char* open;
    // The kind CDiskDev must report after detecting the format from the content.
    ContainerKind kind;
};

// Replaces every {raw} and {dir} with its shell-quoted path, so "{dir}/disk.img" becomes the
// quoted folder followed by /disk.img.
std::string expand(std::string text, const std::string& raw, const std::string& dir)
{
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{raw}", raw}, {"{dir}", dir}}) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), shellQuote(value));
    }
    return text;
}

// Files are named .img wherever the format allows it: the kind comes from the content.
const ContainerCase kCases[] = {
    {"vhd_dynamic", "qemu-img", "qemu-img convert -O vpc {raw} {dir}/disk.img", "disk.img",
     ContainerKind::Vhd},
    {"vhd_fixed", "qemu-img", "qemu-img convert -O vpc -o subformat=fixed {raw} {dir}/disk.img", "disk.img",
     ContainerKind::Vhd},
    {"vhdx", "qemu-img", "qemu-img convert -O vhdx {raw} {dir}/disk.img", "disk.img", ContainerKind::Vhdx},
    {"vmdk_sparse", "qemu-img", "qemu-img convert -O vmdk {raw} {dir}/disk.img", "disk.img",
     ContainerKind::Vmdk},
    {"vmdk_flat", "qemu-img", "qemu-img convert -O vmdk -o subformat=monolithicFlat {raw} {dir}/disk.vmdk",
     "disk.vmdk", ContainerKind::Vmdk},
    {"vmdk_stream", "qemu-img", "qemu-img convert -O vmdk -o subformat=streamOptimized {raw} {dir}/disk.img",
     "disk.img", ContainerKind::Vmdk},
    {"qcow2", "qemu-img", "qemu-img convert -O qcow2 {raw} {dir}/disk.img", "disk.img", ContainerKind::Qcow},
    {"qcow2_compressed", "qemu-img", "qemu-img convert -c -O qcow2 {raw} {dir}/disk.img", "disk.img",
     ContainerKind::Qcow},
    {"vdi_dynamic", "qemu-img", "qemu-img convert -O vdi {raw} {dir}/disk.img", "disk.img",
     ContainerKind::Vdi},
    {"vdi_fixed", "qemu-img", "qemu-img convert -O vdi -o static=on {raw} {dir}/disk.img", "disk.img",
     ContainerKind::Vdi},
    {"e01", "ewfacquire", "ewfacquire -u -q -t {dir}/disk -f encase6 -C CASE-7 -e Ada -d sha1 {raw}",
     "disk.E01", ContainerKind::Ewf},
    // Small segments and compressed chunks: the image spans several .E0N files.
    {"e01_segments", "ewfacquire", "ewfacquire -u -q -t {dir}/disk -f encase6 -c deflate:best -S 1MiB {raw}",
     "disk.E01", ContainerKind::Ewf},
    {"split_letters", "split", "split -b 3000000 {raw} {dir}/disk.img.", "disk.img.aa",
     ContainerKind::SplitRaw},
    {"split_digits", "split", "split -d -a 3 --numeric-suffixes=1 -b 4194304 {raw} {dir}/disk.", "disk.001",
     ContainerKind::SplitRaw},
};

// Parameterised over kCases; each case builds its own container from the shared card.
class ContainerFromCard : public ::testing::TestWithParam<ContainerCase> {};

// Builds the container in dir and returns the path to open, or an empty string when the tool
// failed, which callers assert against.
std::string makeContainer(const ContainerCase& c, const TempDir& dir)
{
    std::string output;
    const int rc = runShell(expand(c.command, Card::get().image, dir.path()), &output);
    EXPECT_EQ(rc, 0) << c.command << "\n" << output;
    return rc == 0 ? dir / c.open : "";
}

// Each format must be detected from its content, give at least the raw size, and make every
// command save the same files byte for byte as the raw card.
TEST_P(ContainerFromCard, EveryCommandGivesTheRawImagesFiles)
{
    const ContainerCase& c = GetParam();
    if (!haveTool(c.tool))
        GTEST_SKIP() << c.tool << " is not installed";
    Card& card = Card::get();
    ASSERT_TRUE(card.ok);
    TempDir dir;
    const std::string path = makeContainer(c, dir);
    ASSERT_FALSE(path.empty());

    CDiskDev disk(path);
    ASSERT_TRUE(disk.IsOpen()) << disk.GetContainerError();
    ASSERT_NE(disk.GetContainer(), nullptr);
    EXPECT_EQ(disk.GetContainerKind(), c.kind);
    // qemu's VHD rounds the disk up to whole CHS cylinders; every other format keeps its size.
    const uint64_t rawSize = std::filesystem::file_size(card.image);
    if (c.kind == ContainerKind::Vhd)
        EXPECT_GE(disk.GetContainer()->Info().mediaSize, rawSize);
    else
        EXPECT_EQ(disk.GetContainer()->Info().mediaSize, rawSize);

    // Compared as maps of relative path to bytes, so a missing, extra, renamed or changed file
    // fails.
    const Recovered got = recoverAll(path, dir / "out");
    EXPECT_EQ(got.recover, card.raw.recover);
    EXPECT_EQ(got.scan, card.raw.scan);
    EXPECT_EQ(got.search, card.raw.search);
    EXPECT_EQ(got.carve, card.raw.carve);
}

// Test names end with the case's name field instead of its index.
INSTANTIATE_TEST_SUITE_P(Containers, ContainerFromCard, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what `info` tells

TEST(ContainerInfo, E01ShowsItsKindSizeAndAcquisitionNotes)
{
    if (!haveTool("ewfacquire"))
        GTEST_SKIP() << "ewfacquire is not installed";
    Card& card = Card::get();
    ASSERT_TRUE(card.ok);
    TempDir dir;
    // kCases[10] is the plain e01 case, so this index must follow the table's order.
    const std::string path = makeContainer(kCases[10], dir);
    ASSERT_FALSE(path.empty());
    std::string md5;
    ASSERT_EQ(runShell("md5sum " + shellQuote(card.image) + " | cut -c1-32", &md5), 0);
    // Drops the newline that cut leaves after the 32 hex digits.
    md5.resize(32);

    const CliRun info = cli("info " + shellQuote(path));
    ASSERT_EQ(info.code, 0) << info.out;
    // The size line is 40960 sectors times 512 bytes, 20971520 bytes or 20.0 MiB; the case and
    // examiner notes come from the -C and -e options of the e01 command.
    for (const std::string& line : std::vector<std::string>{
             "container: E01 (EnCase 6)", "sectors: 40960", "size: 20971520 bytes (20.0 MiB)",
             "case number: CASE-7", "examiner: Ada", "stored md5: " + md5})
        EXPECT_NE(info.out.find(line + "\n"), std::string::npos) << line << "\n" << info.out;
    EXPECT_NE(info.out.find("stored sha1: "), std::string::npos) << info.out;
}

TEST(ContainerInfo, VerifyComparesTheDiskWithItsStoredHashes)
{
    if (!haveTool("ewfacquire"))
        GTEST_SKIP() << "ewfacquire is not installed";
    Card& card = Card::get();
    ASSERT_TRUE(card.ok);
    TempDir dir;
    const std::string path = makeContainer(kCases[10], dir);
    ASSERT_FALSE(path.empty());

    // An untouched container must match its stored hashes with no unreadable sector.
    const CliRun good = cli("info " + shellQuote(path) + " --verify");
    EXPECT_EQ(good.code, 0) << good.out;
    EXPECT_NE(good.out.find("verify: the disk matches its stored hashes\n"), std::string::npos) << good.out;
    EXPECT_NE(good.out.find("unreadable sectors: 0\n"), std::string::npos) << good.out;

    // One chunk's bytes changed: its checksum fails, its sectors are unreadable, and the hash differs.
    ASSERT_EQ(runShell("printf 'XXXXXXXX' | dd of=" + shellQuote(path) +
                       " bs=1 seek=300000 conv=notrunc status=none"),
              0);
    // Exits 1 with a differing hash and a non-zero unreadable count; since not every sector could
    // be read, verify refuses to call the disk verified.
    const CliRun bad = cli("info " + shellQuote(path) + " --verify");
    EXPECT_EQ(bad.code, 1) << bad.out;
    EXPECT_NE(bad.out.find("(DIFFERS)"), std::string::npos) << bad.out;
    EXPECT_EQ(bad.out.find("unreadable sectors: 0\n"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("verify: the image cannot give all of its disk; it is not verified\n"),
              std::string::npos)
        << bad.out;

    // A raw image has no stored hashes, so --verify fails with status 1 there.
    const CliRun raw = cli("info " + shellQuote(card.image) + " --verify");
    EXPECT_EQ(raw.code, 1) << raw.out;
    EXPECT_NE(raw.out.find("only a container image"), std::string::npos) << raw.out;
}

TEST(ContainerInfo, SplitImageListsItsParts)
{
    Card& card = Card::get();
    ASSERT_TRUE(card.ok);
    TempDir dir;
    // kCases[12] splits at 3000000 bytes. 20971520 bytes need seven parts, six full ones and
    // 2971520 bytes in the seventh, disk.img.aa to disk.img.ag, the file the expected line names.
    const std::string path = makeContainer(kCases[12], dir);
    ASSERT_FALSE(path.empty());
    const CliRun info = cli("info " + shellQuote(path));
    ASSERT_EQ(info.code, 0) << info.out;
    EXPECT_NE(info.out.find("container: split raw (7 parts)\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("container file: " + dir.path() + "/disk.img.ag\n"), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("sectors: 40960\n"), std::string::npos) << info.out;
}

// ---- damage

// Reads the whole device carefully: every sector either equals the raw card's or was counted
// unreadable (and then reads as zeros). Returns the unreadable count.
uint64_t checkNothingInvented(IStorageDev& device, const std::vector<uint8_t>& raw)
{
    // Walks the device 64 sectors at a time, the last batch shorter; 40960 sectors is exactly 640
    // batches. r.unreadable is read as ranges in ascending order: span only moves forward past
    // ranges that end at or before the current sector, and a sector is lost when the next range
    // starts at or before it. The first mismatch stops the walk and returns the count so far.
    const uint64_t sectors = device.GetSectorCount();
    std::vector<uint8_t> buffer(64 * kSectorSize);
    uint64_t unreadable = 0;
    for (uint64_t first = 0; first < sectors; first += 64) {
        const uint64_t count = std::min<uint64_t>(64, sectors - first);
        const CarefulRead r = ReadSectorsCarefully(device, buffer.data(), first, count);
        unreadable += r.unreadableSectors;
        size_t span = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t sector = first + i;
            while (span < r.unreadable.size() &&
                   r.unreadable[span].first + r.unreadable[span].count <= sector)
                ++span;
            const bool lost = span < r.unreadable.size() && r.unreadable[span].first <= sector;
            const uint8_t* got = buffer.data() + i * kSectorSize;
            // Expected bytes are zeros for a lost sector and for any sector past the raw image's
            // end, such as VHD's rounded-up tail. Otherwise they are the raw card's sector,
            // zero-padded if the raw image ends inside it.
            std::vector<uint8_t> want(kSectorSize, 0);
            if (!lost && sector * kSectorSize < raw.size())
                std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(sector * kSectorSize),
                            std::min<size_t>(kSectorSize, raw.size() - sector * kSectorSize), want.begin());
            if (!std::equal(want.begin(), want.end(), got)) {
                ADD_FAILURE() << "sector " << sector
                              << (lost ? " counted unreadable but not zero" : " differs");
                return unreadable;
            }
        }
    }
    return unreadable;
}

struct DamageCase {
    const char* name;
    size_t container; // index into kCases
    // Shell command run in the case's folder after the container was made.
    const char* damage;
    // true: must open and count unreadable sectors; false: may also refuse to open.
    bool mustCountUnreadable;
};

// Indices must match kCases: 10 e01, 11 e01_segments, 12 split_letters, 8 vdi_dynamic, 6 qcow2, 2
// vhdx, 0 vhd_dynamic, 3 vmdk_sparse. Losing or shortening a split part must leave its range
// unreadable while the other parts still read; a file cut to a fixed small size may instead be
// refused.
const DamageCase kDamage[] = {
    // A flipped byte in an uncompressed chunk: its checksum no longer matches.
    {"e01_corrupt_chunk", 10, "printf 'XXXXXXXX' | dd of=disk.E01 bs=1 seek=300000 conv=notrunc status=none",
     true},
    {"e01_truncated", 10, "truncate -s 5000000 disk.E01", false},
    {"e01_missing_segment", 11, "rm disk.E02", false},
    {"split_missing_part", 12, "rm disk.img.ab", true},
    {"split_short_part", 12, "truncate -s 1000000 disk.img.ac", true},
    // The data blocks past the cut are gone; the block map still names them.
    {"vdi_truncated", 8, "truncate -s 1500000 disk.img", true},
    {"vdi_map_garbage", 8,
     "printf '\\377\\377\\377\\177' | dd of=disk.img bs=1 seek=512 conv=notrunc status=none", true},
    // The library reads clusters and grains past the end of a cut file as zeros: they must be unreadable.
    {"qcow2_cut_short", 6, "truncate -s -200000 disk.img", true},
    {"qcow2_truncated", 6, "truncate -s 1000000 disk.img", false},
    {"vhdx_truncated", 2, "truncate -s 3000000 disk.img", false},
    {"vhd_truncated", 0, "truncate -s 1000000 disk.img", false},
    {"vmdk_truncated", 3, "truncate -s 500000 disk.img", false},
    {"vmdk_cut_short", 3, "truncate -s -200000 disk.img", true},
    {"qcow2_header_garbage", 6,
     "printf 'QFI\\373\\0\\0\\0\\3\\377\\377' | dd of=disk.img conv=notrunc status=none", false},
};

class DamagedContainer : public ::testing::TestWithParam<DamageCase> {};

// Builds a fresh container, damages it in its own folder, and accepts one of two outcomes.
TEST_P(DamagedContainer, OpensCleanlyOrCountsWhatItCannotGive)
{
    const DamageCase& d = GetParam();
    const ContainerCase& c = kCases[d.container];
    if (!haveTool(c.tool))
        GTEST_SKIP() << c.tool << " is not installed";
    Card& card = Card::get();
    ASSERT_TRUE(card.ok);
    TempDir dir;
    const std::string path = makeContainer(c, dir);
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(runShell("cd " + shellQuote(dir.path()) + " && " + d.damage), 0) << d.damage;

    CDiskDev disk(path);
    // Refusing to open is allowed only for cases that need not count unreadable sectors. It must
    // come with an error text, and the info command must also report "cannot open".
    if (!disk.IsOpen()) {
        EXPECT_FALSE(d.mustCountUnreadable) << "refused to open: " << disk.GetContainerError();
        EXPECT_FALSE(disk.GetContainerError().empty());
        const CliRun info = cli("info " + shellQuote(path));
        EXPECT_NE(info.code, 0);
        EXPECT_NE(info.out.find("cannot open"), std::string::npos) << info.out;
        return;
    }
    ASSERT_GT(disk.GetSectorCount(), 0u);
    // Every case that opens must give only true bytes or zeros counted unreadable; cases marked
    // mustCountUnreadable must also have counted at least one.
    const uint64_t unreadable = checkNothingInvented(disk, readWholeFile(card.image));
    if (d.mustCountUnreadable) {
        EXPECT_GT(unreadable, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, DamagedContainer, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the native readers on hand-built bytes

// A VDI header: 1 MiB blocks, the map right after the header, data after the map.
std::vector<uint8_t> vdiHeader(uint32_t type, uint64_t diskSize, uint32_t blocks)
{
    // A 512-byte header written little-endian through put32. The map offset is 0x200, right after
    // the header, and data starts after one 4-byte entry per block, so 3 blocks put data at 0x200
    // + 12 = 0x20C. The block size is 1 MiB, and the other fields are written as fixed values.
    std::vector<uint8_t> h(0x200, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            h[at + i] = uint8_t(v >> (8 * i));
    };
    put32(0x40, 0xBEDA107F);
    put32(0x44, 0x00010001);
    put32(0x4C, type);
    put32(0x154, 0x200);
    put32(0x158, 0x200 + blocks * 4);
    put32(0x168, 512);
    for (int i = 0; i < 8; ++i)
        h[0x170 + i] = uint8_t(diskSize >> (8 * i));
    put32(0x178, 1 << 20);
    put32(0x180, blocks);
    return h;
}

TEST(VdiReader, UnallocatedAndDiscardedBlocksReadAsZerosAndMappedOnesFromTheirPlace)
{
    // Block 0 unallocated, block 1 stored as the file's first data block, block 2 discarded.
    std::vector<uint8_t> file = vdiHeader(1, 3 << 20, 3);
    const uint32_t map[3] = {0xFFFFFFFF, 0, 0xFFFFFFFE};
    for (int b = 0; b < 3; ++b) {
        for (int i = 0; i < 4; ++i)
            file.push_back(uint8_t(map[b] >> (8 * i)));
    }
    const std::vector<uint8_t> data = patternBytes(1 << 20, 9);
    file.insert(file.end(), data.begin(), data.end());

    std::string error;
    auto device = OpenVdi(std::make_unique<CMemoryByteSource>(file), "mem", error);
    ASSERT_NE(device, nullptr) << error;
    // 3 MiB in 512-byte sectors: 3 × 2048 = 6144.
    ASSERT_EQ(device->GetSectorCount(), 3u * 2048);
    // Pre-filled with 0xAA, so the zeros of blocks 0 and 2 must be written by the reader rather
    // than left over.
    std::vector<uint8_t> got(3 << 20, 0xAA);
    ASSERT_TRUE(device->ReadSectors(got.data(), 0, 3 * 2048));
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + (1 << 20), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + (1 << 20)));
    EXPECT_TRUE(std::all_of(got.begin() + (2 << 20), got.end(), [](uint8_t b) { return b == 0; }));
    // Sector 6144 is one past the last, so the read must fail.
    EXPECT_FALSE(device->ReadSectors(got.data(), 3 * 2048, 1));
}

TEST(VdiReader, RefusesHeadersThatDoNotHoldTogether)
{
    struct Case {
        const char* what;
        uint32_t type;
        uint64_t diskSize;
        uint32_t blocks;
    };
    // Each header is inconsistent in one way. Type 4 is the differencing one the reader refuses,
    // and 5 MiB needs five 1 MiB blocks but gets two. 4000 blocks far exceed the one a 1 MiB disk
    // needs, and a 512 MiB disk needs 512 map entries (2048 bytes) while the file holds only 16.
    const Case cases[] = {
        {"differencing", 4, 1 << 20, 1},
        {"blocks do not cover the disk", 1, 5 << 20, 2},
        {"far more blocks than the disk needs", 1, 1 << 20, 4000},
        {"map past the file's end", 1, 512ull << 20, 512},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file = vdiHeader(c.type, c.diskSize, c.blocks);
        // Appends at most 16 map entries of 0xFF bytes, keeping the file small; that is what
        // leaves the last case's map running past the file's end.
        file.resize(file.size() + std::min<size_t>(c.blocks, 16) * 4, 0xFF);
        std::string error;
        EXPECT_EQ(OpenVdi(std::make_unique<CMemoryByteSource>(file), "mem", error), nullptr) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(SplitRawNames, FirstPartsAndTheirFollowers)
{
    TempDir dir;
    // Each part holds one byte; only the names matter.
    for (const char* name : {"a.img.aa", "a.img.ab", "a.img.ac", "b.001", "b.002", "b.004", "c.001", "d.ab",
                             "d.ac", "e.000", "e.001"})
        ASSERT_TRUE(writeWholeFile(dir / name, {1}));
    struct Case {
        const char* first;
        std::vector<std::string> parts; // "" a missing part
    };
    // The result lists every part from the first to the last one present, with "" for a gap. A
    // file with no follower, a name that is not a first part, and a follower like a.img.ab all
    // give an empty list.
    const Case cases[] = {
        {"a.img.aa", {"a.img.aa", "a.img.ab", "a.img.ac"}},
        // b.003 is missing between parts that are there: it keeps its place.
        {"b.001", {"b.001", "b.002", "", "b.004"}},
        {"c.001", {}}, // alone: a plain image
        {"d.ab", {}},  // not a first part
        {"a.img.ab", {}},
        {"e.000", {"e.000", "e.001"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> want;
        for (const std::string& p : c.parts)
            want.push_back(p.empty() ? "" : dir / p);
        EXPECT_EQ(SplitRawPartNames(dir / c.first), want) << c.first;
    }
}

} // namespace
