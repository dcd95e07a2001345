// exFAT volumes made by mkfs.exfat and filled through exfat-fuse, then files and folders
// deleted: the tree must hold what The Sleuth Kit sees, live and deleted, with its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "catalogue/file_node.h"
#include "common/text.h"
#include "fs/fat/exfat.h"
#include "fs/fat/exfat_tree.h"
#include "fs/volume_opener.h"
#include "storage/memory_device.h"
#include "support/cli_run.h"
#include "support/disk_tools.h"
#include "support/fault_fs.h"
#include "support/raw_fixtures.h"

using namespace brv;
using namespace brv::test::disk;
using brv::test::cli;
using brv::test::CliRun;

namespace {

using brv::rawtest::randomBytes;

using Tree = TreePtr;

// A file's bytes as the recovery writer reads them: its runs, cut at its size.
std::vector<uint8_t> readThroughRuns(IStorageDev& dev, const CFileNode* node)
{
    std::vector<uint8_t> out;
    uint64_t first = 0;
    uint32_t spc = 0;
    if (!node->GetSourceContext(first, spc))
        return out;
    auto* props = node->GetProperties();
    auto* runs = props->GetDataRunList();
    if (!runs)
        return out;
    for (const DataRun* r = runs->First(); r; r = runs->Next()) {
        SectorRange range;
        if (!RunToSectors(*r, first, spc, range))
            break;
        std::vector<uint8_t> buf(range.count * kSectorSize);
        if (!dev.ReadSectors(buf.data(), range.first, range.count))
            break;
        out.insert(out.end(), buf.begin(), buf.end());
    }
    out.resize(std::min<uint64_t>(out.size(), props->GetSize()));
    return out;
}

// path -> node, for every node below the root.
void collect(const CFileNode* n, const std::string& prefix, std::map<std::string, const CFileNode*>& out)
{
    for (auto* c = n->GetFirstChild(); c; c = c->GetNextSibling()) {
        const std::string path = prefix + toUtf8(c->GetProperties()->NameView());
        out[path] = c;
        collect(c, path + "/", out);
    }
}

// One entry of a listing: what The Sleuth Kit's fls and our tree both say of a path.
struct Listed {
    bool folder = false;
    bool deleted = false;
    uint64_t size = 0; // files only
    std::string inode; // fls only
    bool operator==(const Listed& o) const
    {
        return folder == o.folder && deleted == o.deleted && size == o.size;
    }
};

std::ostream& operator<<(std::ostream& os, const Listed& l)
{
    return os << (l.folder ? "folder" : "file") << (l.deleted ? " deleted" : " live") << " size " << l.size;
}

// `fls -r -p -l` without the volume's own metadata files ($ALLOC_BITMAP, $UPCASE_TABLE,
// $MBR, $FAT1, $OrphanFiles and what it holds) and the label entry.
std::map<std::string, Listed> flsListing(const std::string& image)
{
    std::map<std::string, Listed> out;
    std::istringstream lines(mustRun("fls -r -p -l " + quote(image)));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cut(line);
        for (std::string f; std::getline(cut, f, '\t');)
            fields.push_back(f);
        if (fields.size() < 7)
            continue;
        const std::string& head = fields[0]; // "r/r * 123:" or "d/d 45:"
        const std::string& path = fields[1];
        if (path.starts_with("$") || path.ends_with("(Volume Label Entry)"))
            continue;
        Listed l;
        l.folder = head.starts_with("d/");
        l.deleted = head.find(" * ") != std::string::npos;
        l.size = l.folder ? 0 : std::stoull(fields[6]);
        const size_t num = head.find_first_of("0123456789", 3);
        l.inode = head.substr(num, head.find_first_not_of("0123456789", num) - num);
        out[path] = l;
    }
    return out;
}

struct Fixture {
    TempDir tmp;
    std::string image = tmp / "card.img";
    std::map<std::string, std::vector<uint8_t>> originals;

    void make(const std::string& label)
    {
        ASSERT_TRUE(tmp.ok());
        mustRun("truncate -s 16M " + quote(image));
        mustRun("mkfs.exfat -c 4096 -L " + quote(label) + " " + quote(image));
    }
    void put(ExfatFuseMount& m, const std::string& path, size_t size, uint32_t seed, bool append = false)
    {
        auto data = randomBytes(size, seed);
        ASSERT_TRUE(writeFile(m / path, data, append)) << path;
        auto& o = originals[path];
        if (!append)
            o.clear();
        o.insert(o.end(), data.begin(), data.end());
    }
};

const std::string kLongName = std::string(180, 'L') + "-long.dat";
const std::string kUnicodeName = "Grüße 日本語 ñ.bin";

} // namespace

// A card with live and deleted files and folders: the tree lists what The Sleuth Kit lists
// (names, kinds, states, sizes), and `recover` saves for each file the bytes `icat` gives.
TEST(ExfatImage, ListingAndSavedBytesMatchTheSleuthKit)
{
    Fixture f;
    f.make("Cam Card");
    std::set<std::string> deletedPaths;
    {
        ExfatFuseMount m(f.image, f.tmp / "mnt");
        ASSERT_TRUE(m.ok());
        for (const char* dir : {"docs", "photos", "trash", "trash/sub", "docs/deep", "many", "empty-dir"})
            mustRun("mkdir " + quote(m / dir));
        f.put(m, "docs/keep.txt", 3000, 1);
        f.put(m, "docs/old.txt", 20000, 2);
        f.put(m, "docs/" + kUnicodeName, 9000, 3);
        f.put(m, "docs/deep/inner.bin", 12345, 4);
        f.put(m, "docs/empty.txt", 0, 5);
        f.put(m, "photos/p1.jpg", 50000, 6);
        f.put(m, "trash/a.txt", 100, 7);
        f.put(m, "trash/b.txt", 7000, 8);
        f.put(m, "trash/empty-gone", 0, 9);
        f.put(m, "trash/sub/c.txt", 5000, 10);
        f.put(m, kLongName, 7000, 11);
        f.put(m, "live.txt", 10, 12);
        // Two fragmented files: each gets a second piece after a spacer has taken the
        // clusters behind its first; one stays, one is deleted.
        f.put(m, "frag.bin", 6000, 13);
        f.put(m, "livefrag.bin", 5000, 14);
        f.put(m, "spacer.bin", 6000, 15);
        f.put(m, "frag.bin", 20000, 16, true);
        f.put(m, "livefrag.bin", 15000, 17, true);
        // 120 sets of three entries: the folder spans three clusters.
        for (int i = 0; i < 120; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "many/file-%03d.txt", i);
            f.put(m, name, 100 + static_cast<size_t>(i), 100 + static_cast<uint32_t>(i));
            if (i % 7 == 3)
                deletedPaths.insert(name);
        }
        mustRun("sync");
        for (const std::string& p : {std::string("docs/old.txt"), "docs/" + kUnicodeName,
                                     std::string("docs/deep/inner.bin"), kLongName, std::string("frag.bin")})
            deletedPaths.insert(p);
        for (const std::string& p : deletedPaths)
            mustRun("rm " + quote(m / p));
        mustRun("rm -r " + quote(m / "trash"));
        m.unmount();
    }

    CMemoryDevice dev(readFile(f.image));
    Progress progress;
    Tree tree = BuildExfatTree(&dev, progress).value;
    ASSERT_NE(tree, nullptr);
    ASSERT_NE(tree->GetLabel(), nullptr);
    EXPECT_EQ(toUtf8(*tree->GetLabel()), "Cam Card");

    std::map<std::string, const CFileNode*> nodes;
    collect(tree.get(), "", nodes);
    std::map<std::string, Listed> ours;
    for (auto& [path, node] : nodes) {
        const IFileProperties* p = node->GetProperties();
        Listed l;
        l.folder = p->IsFolder();
        l.deleted = (p->GetStateFlags() & StateDeleted) != 0;
        l.size = l.folder ? 0 : p->GetSize();
        ours[path] = l;
    }
    const std::map<std::string, Listed> tsk = flsListing(f.image);
    EXPECT_EQ(ours, tsk);

    // What the card was made of, apart from the oracle.
    const std::map<std::string, std::pair<bool, bool>> kinds = {
        // path: folder, deleted
        {"docs", {true, false}},       {"docs/deep", {true, false}},        {"empty-dir", {true, false}},
        {"trash", {true, true}},       {"trash/sub", {true, true}},         {"trash/sub/c.txt", {false, true}},
        {"trash/empty-gone", {false, true}}, {"docs/empty.txt", {false, false}}, {"livefrag.bin", {false, false}},
        {"frag.bin", {false, true}},   {"many/file-003.txt", {false, true}}, {"many/file-004.txt", {false, false}},
    };
    for (const auto& [path, kind] : kinds) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(ours.count(path));
        EXPECT_EQ(ours[path].folder, kind.first);
        EXPECT_EQ(ours[path].deleted, kind.second);
    }
    size_t files = 0, deletedFiles = 0;
    for (const auto& [path, l] : ours) {
        files += l.folder ? 0 : 1;
        deletedFiles += (!l.folder && l.deleted) ? 1 : 0;
    }
    EXPECT_EQ(files, f.originals.size());
    EXPECT_EQ(deletedFiles, deletedPaths.size() + 4); // and the four files of "trash"
    ASSERT_TRUE(nodes.count("livefrag.bin"));
    EXPECT_GE(nodes["livefrag.bin"]->GetProperties()->GetDataRunList()->GetRunCount(), 2u);

    // Every file as `recover` saves it, against icat.
    TempDir out;
    const CliRun saved = cli("recover " + quote(f.image) + " --out " + quote(out.path()));
    EXPECT_NE(saved.out.find("files: " + std::to_string(files) + " of " + std::to_string(files)), std::string::npos)
        << saved.out;
    for (const auto& [path, l] : tsk) {
        if (l.folder)
            continue;
        SCOPED_TRACE(path);
        const std::string icatOut = f.tmp / "icat.out";
        ASSERT_EQ(run("icat " + quote(f.image) + " " + l.inode + " > " + quote(icatOut)).status, 0);
        EXPECT_EQ(readFile(out.path() + "/1 exFAT/" + path), readFile(icatOut));
    }
    // And against the files themselves: no cluster was reused, so every file, live or
    // deleted, comes back whole. exfat-fuse clears the FAT chain of a fragmented file when
    // deleting it; frag.bin's second piece is found past spacer.bin's clusters.
    for (const auto& [path, bytes] : f.originals) {
        SCOPED_TRACE(path);
        EXPECT_EQ(readFile(out.path() + "/1 exFAT/" + path), bytes);
    }
    EXPECT_GE(nodes["frag.bin"]->GetProperties()->GetDataRunList()->GetRunCount(), 2u);

    // --deleted-only gives the deleted files and nothing else.
    TempDir onlyDeleted;
    cli("recover --deleted-only " + quote(f.image) + " --out " + quote(onlyDeleted.path()));
    std::set<std::string> savedDeleted, expectedDeleted;
    const std::string base = onlyDeleted.path() + "/1 exFAT/";
    for (const auto& e : std::filesystem::recursive_directory_iterator(base))
        if (e.is_regular_file())
            savedDeleted.insert(e.path().string().substr(base.size()));
    for (const auto& [path, l] : tsk)
        if (!l.folder && l.deleted)
            expectedDeleted.insert(path);
    EXPECT_EQ(savedDeleted, expectedDeleted);
}

// Some systems delete without clearing the FAT. Simulated here by clearing the in-use
// bits of a fragmented file's entry set: its runs then follow the chain.
TEST(ExfatImage, FragmentedFileFollowsItsFatChain)
{
    Fixture f;
    f.make("FRAG");
    {
        ExfatFuseMount m(f.image, f.tmp / "mnt");
        ASSERT_TRUE(m.ok());
        f.put(m, "frag.bin", 6000, 21);
        f.put(m, "spacer.bin", 9000, 22);
        f.put(m, "frag.bin", 30000, 23, true);
        f.put(m, "spacer2.bin", 5000, 24);
        f.put(m, "frag.bin", 9000, 25, true);
        m.unmount();
    }
    auto bytes = readFile(f.image);
    // Find the set: file entry, stream entry, name "frag.bin".
    const std::u16string want = u"frag.bin";
    size_t at = 0;
    for (; at + 96 <= bytes.size(); at += 32) {
        if (bytes[at] != 0x85 || bytes[at + 32] != 0xC0 || bytes[at + 64] != 0xC1)
            continue;
        std::u16string name;
        for (size_t k = 0; k < want.size(); ++k)
            name.push_back(static_cast<char16_t>(bytes[at + 66 + 2 * k] | (bytes[at + 67 + 2 * k] << 8)));
        if (name == want)
            break;
    }
    ASSERT_LT(at + 96, bytes.size());
    ASSERT_EQ(bytes[at + 33] & 0x02, 0) << "exfat-fuse kept the file contiguous; no chain to follow";
    for (int e = 0; e < 3; ++e)
        bytes[at + 32 * e] &= 0x7F;

    CMemoryDevice dev(bytes);
    Progress progress;
    Tree tree = BuildExfatTree(&dev, progress).value;
    ASSERT_NE(tree, nullptr);
    std::map<std::string, const CFileNode*> nodes;
    collect(tree.get(), "", nodes);
    ASSERT_EQ(nodes.size(), 3u);
    for (const char* live : {"spacer.bin", "spacer2.bin"}) {
        ASSERT_TRUE(nodes.count(live)) << live;
        EXPECT_EQ(nodes[live]->GetProperties()->GetStateFlags(), 0) << live;
    }
    const CFileNode* frag = nodes["frag.bin"];
    ASSERT_NE(frag, nullptr);
    EXPECT_EQ(frag->GetProperties()->GetStateFlags(), StateDeleted);
    EXPECT_GE(frag->GetProperties()->GetDataRunList()->GetRunCount(), 2u);
    EXPECT_EQ(readThroughRuns(dev, frag), f.originals["frag.bin"]);
}

// A mkfs.exfat volume with a live and a deleted file, then its main boot region damaged:
// the tree build, the partition probe and the CLI read the volume from the backup region
// at sector 12 and see the same files. With the backup damaged too, all of them refuse it.
TEST(ExfatImage, DamagedMainBootRegionFallsBackToTheBackup)
{
    Fixture f;
    f.make("BOOT");
    {
        ExfatFuseMount m(f.image, f.tmp / "mnt");
        ASSERT_TRUE(m.ok());
        f.put(m, "x.bin", 5000, 31);
        f.put(m, "kept.bin", 7000, 32);
        mustRun("rm " + quote(m / "x.bin"));
        m.unmount();
    }
    const auto good = readFile(f.image);
    auto listing = [](const std::vector<uint8_t>& image) {
        CMemoryDevice dev(image);
        Progress progress;
        Tree tree = BuildExfatTree(&dev, progress).value;
        std::map<std::string, std::vector<uint8_t>> out;
        if (!tree)
            return out;
        std::map<std::string, const CFileNode*> nodes;
        collect(tree.get(), "", nodes);
        for (auto& [path, node] : nodes)
            out[path] = readThroughRuns(dev, node);
        return out;
    };
    const auto intact = listing(good);
    ASSERT_EQ(intact.size(), 2u);
    EXPECT_EQ(intact.at("x.bin"), f.originals["x.bin"]);
    EXPECT_EQ(intact.at("kept.bin"), f.originals["kept.bin"]);

    auto reseal = [](std::vector<uint8_t>& b, size_t region) {
        uint8_t* r = b.data() + region;
        const uint32_t sum = ExfatChecksumStep(0, ByteSpan(r, 11 * 512), 0);
        for (size_t i = 0; i < 128; ++i)
            for (size_t k = 0; k < 4; ++k)
                r[11 * 512 + 4 * i + k] = static_cast<uint8_t>(sum >> (8 * k));
    };
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        bool reseal;
    };
    const Case cases[] = {
        {"checksum: a boot code byte", 0x120, 0x5A, false},
        {"checksum: extended boot sector", 3 * 512 + 40, 0x01, false},
        {"revision 1.1", 0x68, 1, true},
        {"two FATs", 0x6E, 2, true},
        {"cluster count past the volume's end", 0x5F, 0x7F, true},
        {"FAT inside the boot regions", 0x51, 0x00, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = good;
        // Checksum cases flip bits; field cases set the value and a matching checksum.
        auto damage = [&](size_t region) {
            if (c.reseal) {
                bytes[region + c.offset] = c.value;
                if (c.offset == 0x51)
                    bytes[region + 0x50] = 0;
                reseal(bytes, region);
            } else {
                bytes[region + c.offset] ^= c.value;
            }
        };
        damage(0);
        {
            CMemoryDevice dev(bytes);
            ExfatVolume volume(&dev);
            ASSERT_TRUE(volume.Mount());
            EXPECT_TRUE(volume.UsedBackupBootRegion());
        }
        EXPECT_EQ(listing(bytes), intact);
        {
            CMemoryDevice dev(bytes);
            PartitionList records;
            ASSERT_EQ(AnalyzePartitionTable(&dev, records), 1u);
            EXPECT_EQ(records[0]->fileSystemType, FsExfat);
            EXPECT_EQ(toUtf8(records[0]->volumeLabel), "BOOT");
        }

        damage(12 * 512);
        EXPECT_TRUE(listing(bytes).empty());
        CMemoryDevice dev(bytes);
        Progress progress;
        const Outcome<Tree> refused = BuildExfatTree(&dev, progress);
        EXPECT_EQ(refused.value, nullptr);
        EXPECT_TRUE(refused.status.failed());
        PartitionList records;
        EXPECT_EQ(AnalyzePartitionTable(&dev, records), 0u);
    }

    // The command line on a card whose main boot sector fails its checksum.
    auto bytes = good;
    bytes[0x120] ^= 0x5A;
    const std::string damaged = f.tmp / "damaged.img";
    ASSERT_TRUE(writeFile(damaged, bytes));
    const CliRun parts = cli("partitions " + quote(damaged));
    EXPECT_EQ(parts.code, 0) << parts.out;
    EXPECT_NE(parts.out.find("exFAT  BOOT"), std::string::npos) << parts.out;
    const CliRun tree = cli("tree " + quote(damaged));
    EXPECT_EQ(tree.code, 0) << tree.out;
    EXPECT_NE(tree.out.find("x.bin\t5000\tD"), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find("kept.bin\t7000\t-"), std::string::npos) << tree.out;
}

// mkfs.exfat on a loop device of 4 KiB sectors: the backup region is at byte 12 × 4096,
// and the volume's size is counted in 4 KiB sectors.
TEST(ExfatImage, FourKiBSectorVolumeAndItsBackupRegion)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string script = R"(set -e
cd "$1"
truncate -s 32M card.img
loop=$(losetup -f --show --sector-size 4096 card.img)
trap 'losetup -d "$loop"' EXIT
mkfs.exfat -L FOURK "$loop" >/dev/null
mkdir mnt
mount.exfat-fuse "$loop" mnt
head -c 9000 /dev/urandom > mnt/a.bin; cp mnt/a.bin a.orig
head -c 20000 /dev/urandom > mnt/gone.bin; cp mnt/gone.bin gone.orig; rm mnt/gone.bin
umount mnt
)";
    mustRun("bash -c " + quote(script) + " _ " + quote(dir.path()));
    const std::string image = dir / "card.img";
    auto bytes = readFile(image);
    ASSERT_EQ(bytes.size(), 32u << 20);
    ASSERT_EQ(bytes[0x6C], 12) << "mkfs.exfat did not take the loop device's 4 KiB sectors";
    bytes[0x120] ^= 0x5A; // the main boot region fails its checksum
    ASSERT_TRUE(writeFile(image, bytes));

    const CliRun parts = cli("partitions " + quote(image));
    EXPECT_EQ(parts.code, 0) << parts.out;
    EXPECT_NE(parts.out.find("65536        32.0 MiB   exFAT  FOURK"), std::string::npos) << parts.out;
    TempDir out;
    const CliRun saved = cli("recover " + quote(image) + " --out " + quote(out.path()));
    EXPECT_EQ(saved.code, 0) << saved.out;
    EXPECT_EQ(readFile(out / "1 exFAT/a.bin"), readFile(dir / "a.orig"));
    EXPECT_EQ(readFile(out / "1 exFAT/gone.bin"), readFile(dir / "gone.orig"));
}

namespace {

// The listing of `tree` without its volume line: path, size, state, time per line.
std::string treeOf(const std::string& image)
{
    const CliRun r = cli("tree " + quote(image));
    EXPECT_EQ(r.code, 0) << r.out;
    return r.out;
}

// A card with a folder and two files, and where its root folder's bitmap entry lies.
struct BitmapCard {
    Fixture f;
    std::vector<uint8_t> bytes;
    size_t bitmapEntry = 0;
    uint32_t clusters = 0;

    void make()
    {
        f.make("BITS");
        {
            ExfatFuseMount m(f.image, f.tmp / "mnt");
            ASSERT_TRUE(m.ok());
            ASSERT_TRUE(std::filesystem::create_directory(m / "DCIM"));
            f.put(m, "DCIM/a.jpg", 9000, 41);
            f.put(m, "b.txt", 3000, 42);
            m.unmount();
        }
        bytes = readFile(f.image);
        const uint32_t sectorShift = bytes[0x6C], clusterShift = bytes[0x6D];
        clusters = le32(bytes, 0x5C);
        const uint64_t clusterBytes = uint64_t{1} << (sectorShift + clusterShift);
        const uint64_t root =
            (uint64_t{le32(bytes, 0x58)} << sectorShift) + (le32(bytes, 0x60) - 2) * clusterBytes;
        for (size_t at = root; at < root + clusterBytes; at += 32)
            if (bytes[at] == 0x81) {
                bitmapEntry = at;
                break;
            }
        ASSERT_NE(bitmapEntry, 0u);
        ASSERT_EQ(le64(bytes, bitmapEntry + 0x18), (clusters + 7) / 8);
    }
};

} // namespace

// A bitmap entry that gives too few bytes for the cluster count (the kernel and fsck.exfat
// refuse the volume, The Sleuth Kit too) was "no partitions found" for `partitions` while
// the full-disk search found the volume with its root emptied. Only the bitmap is wrong:
// every command now opens the volume and lists what the intact card lists.
TEST(ExfatImage, BitmapOfTheWrongSizeOpensAlike)
{
    BitmapCard card;
    card.make();
    if (HasFatalFailure())
        return;
    const std::string intact = treeOf(card.f.image);
    ASSERT_NE(intact.find("DCIM/a.jpg\t9000\t"), std::string::npos) << intact;
    ASSERT_NE(intact.find("b.txt\t3000\t"), std::string::npos) << intact;

    const uint64_t needed = (card.clusters + 7) / 8;
    const uint64_t lengths[] = {needed - 1, needed / 2, needed + 4096};
    for (uint64_t length : lengths) {
        SCOPED_TRACE("bitmap of " + std::to_string(length) + " bytes, " + std::to_string(needed) + " needed");
        std::vector<uint8_t> bytes = card.bytes;
        for (size_t i = 0; i < 8; ++i)
            bytes[card.bitmapEntry + 0x18 + i] = static_cast<uint8_t>(length >> (8 * i));
        const std::string image = card.f.tmp / "bitmap.img";
        ASSERT_TRUE(writeFile(image, bytes));

        const CliRun parts = cli("partitions " + quote(image));
        EXPECT_EQ(parts.code, 0) << parts.out;
        EXPECT_NE(parts.out.find("exFAT  BITS"), std::string::npos) << parts.out;
        EXPECT_EQ(treeOf(image), intact);
        // The search's rebuild of the same volume: the files in their folders, none lost.
        const CliRun built = cli("search " + quote(image) + " --build 1");
        EXPECT_EQ(built.code, 0) << built.out;
        EXPECT_NE(built.out.find("DCIM/a.jpg\t9000\t"), std::string::npos) << built.out;
        EXPECT_NE(built.out.find("b.txt\t3000\t"), std::string::npos) << built.out;
        EXPECT_EQ(built.out.find("LOST DIR"), std::string::npos) << built.out;
    }
}

// The main boot region unreadable (a card whose first sectors fail): the volume opens from
// the backup region, where `tree` once stopped at "cannot read sector 0".
TEST(ExfatImage, UnreadableMainBootRegionOpensFromTheBackup)
{
    BitmapCard card;
    card.make();
    if (HasFatalFailure())
        return;
    const std::string intact = treeOf(card.f.image);
    brv::test::FaultyImageMount faulty(card.f.image, {{{0, 11}}, 0, 0});
    if (!faulty.mounted())
        GTEST_SKIP() << faulty.skipReason();

    const CliRun parts = cli("partitions " + quote(faulty.path()));
    EXPECT_EQ(parts.code, 0) << parts.out;
    EXPECT_NE(parts.out.find("exFAT  BITS"), std::string::npos) << parts.out;
    const CliRun tree = cli("tree " + quote(faulty.path()));
    EXPECT_EQ(tree.code, 0) << tree.out;
    EXPECT_EQ(tree.out.find("cannot read sector"), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find("DCIM/a.jpg\t9000\t"), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find("b.txt\t3000\t"), std::string::npos) << tree.out;

    // With the backup region unreadable as well, nothing opens, and the message says why.
    brv::test::FaultyImageMount both(card.f.image, {{{0, 23}}, 0, 0});
    if (!both.mounted())
        GTEST_SKIP() << both.skipReason();
    const CliRun refused = cli("tree " + quote(both.path()));
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_NE(refused.out.find("cannot read sector 0"), std::string::npos) << refused.out;
}
