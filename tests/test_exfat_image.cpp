// exFAT volumes made by mkfs.exfat and filled through exfat-fuse, then files and a
// folder deleted: the tree must hold exactly what was deleted, with its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "catalogue/file_node.h"
#include "common/text.h"
#include "fs/fat/exfat.h"
#include "fs/fat/exfat_tree.h"
#include "storage/memory_device.h"
#include "fs/volume_opener.h"
#include "support/disk_tools.h"

using namespace brv;
using namespace brv::test::disk;

namespace {

using Tree = TreePtr;

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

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

// Deleted paths as The Sleuth Kit sees them.
std::set<std::string> flsDeleted(const std::string& image)
{
    std::set<std::string> out;
    std::istringstream lines(mustRun("fls -r -d -p " + quote(image)));
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            out.insert(line.substr(tab + 1));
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

TEST(ExfatImage, TreeHoldsExactlyTheDeletedFilesWithTheirBytes)
{
    Fixture f;
    f.make("Cam Card");
    {
        ExfatFuseMount m(f.image, f.tmp / "mnt");
        ASSERT_TRUE(m.ok());
        mustRun("mkdir " + quote(m / "docs") + " " + quote(m / "photos") + " " + quote(m / "trash") + " " +
                quote(m / "docs/deep"));
        f.put(m, "docs/keep.txt", 3000, 1);
        f.put(m, "docs/old.txt", 20000, 2);
        f.put(m, "docs/" + kUnicodeName, 9000, 3);
        f.put(m, "docs/deep/inner.bin", 12345, 4);
        f.put(m, "photos/p1.jpg", 50000, 5);
        f.put(m, "trash/a.txt", 100, 6);
        f.put(m, "trash/b.txt", 7000, 7);
        f.put(m, kLongName, 7000, 8);
        f.put(m, "live.txt", 10, 9);
        // frag.bin gets a second piece after spacer.bin has taken the clusters behind it.
        f.put(m, "frag.bin", 6000, 10);
        f.put(m, "spacer.bin", 6000, 11);
        f.put(m, "frag.bin", 20000, 12, true);
        mustRun("sync");
        mustRun("rm -r " + quote(m / "trash"));
        mustRun("rm " + quote(m / "docs/old.txt") + " " + quote(m / ("docs/" + kUnicodeName)) + " " +
                quote(m / "docs/deep/inner.bin") + " " + quote(m / kLongName) + " " + quote(m / "frag.bin"));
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
    std::set<std::string> paths, deleted;
    for (auto& [path, node] : nodes) {
        paths.insert(path);
        if (node->GetProperties()->GetStateFlags() & StateDeleted)
            deleted.insert(path);
    }
    const std::set<std::string> expectedPaths = {
        "docs",  "docs/old.txt", "docs/" + kUnicodeName, "docs/deep", "docs/deep/inner.bin",
        "trash", "trash/a.txt",  "trash/b.txt",          kLongName,   "frag.bin"};
    EXPECT_EQ(paths, expectedPaths);
    // The deleted ones agree with The Sleuth Kit; the live folders are only there as paths.
    EXPECT_EQ(deleted, flsDeleted(f.image));
    EXPECT_EQ(deleted.count("docs"), 0u);
    EXPECT_EQ(deleted.count("trash"), 1u);

    // Contiguous files whose clusters were not reused read back whole.
    for (const std::string& p :
         std::vector<std::string>{"docs/old.txt", "docs/" + kUnicodeName, "docs/deep/inner.bin",
                                  "trash/a.txt", "trash/b.txt", kLongName}) {
        SCOPED_TRACE(p);
        ASSERT_TRUE(nodes.count(p));
        EXPECT_EQ(nodes[p]->GetProperties()->GetSize(), f.originals[p].size());
        EXPECT_EQ(readThroughRuns(dev, nodes[p]), f.originals[p]);
    }
    // exfat-fuse clears the FAT chain of a fragmented file when deleting it: only the
    // first cluster is still known, and it holds the file's first bytes.
    const CFileNode* frag = nodes["frag.bin"];
    EXPECT_EQ(frag->GetProperties()->GetSize(), 26000u);
    auto fragBytes = readThroughRuns(dev, frag);
    ASSERT_EQ(fragBytes.size(), 4096u);
    EXPECT_TRUE(std::equal(fragBytes.begin(), fragBytes.end(), f.originals["frag.bin"].begin()));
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
    const CFileNode* frag = tree->GetFirstChild();
    ASSERT_NE(frag, nullptr);
    EXPECT_EQ(toUtf8(frag->GetProperties()->NameView()), "frag.bin");
    EXPECT_EQ(frag->GetNextSibling(), nullptr);
    EXPECT_GE(frag->GetProperties()->GetDataRunList()->GetRunCount(), 2u);
    EXPECT_EQ(readThroughRuns(dev, frag), f.originals["frag.bin"]);
}

// A mkfs.exfat volume with one deleted file, then its boot region damaged: each damage
// is refused by the tree build and by the partition probe, and nothing else breaks.
TEST(ExfatImage, DamagedBootRegionsAreRefused)
{
    Fixture f;
    f.make("BOOT");
    {
        ExfatFuseMount m(f.image, f.tmp / "mnt");
        ASSERT_TRUE(m.ok());
        f.put(m, "x.bin", 5000, 31);
        mustRun("rm " + quote(m / "x.bin"));
        m.unmount();
    }
    const auto good = readFile(f.image);
    {
        CMemoryDevice dev(good);
        Progress progress;
        Tree tree = BuildExfatTree(&dev, progress).value;
        ASSERT_NE(tree, nullptr);
        ASSERT_NE(tree->GetFirstChild(), nullptr);
    }
    auto reseal = [](std::vector<uint8_t>& b) {
        const uint32_t sum = ExfatChecksumStep(0, ByteSpan(b.data(), 11 * 512), 0);
        for (size_t i = 0; i < 128; ++i)
            for (size_t k = 0; k < 4; ++k)
                b[11 * 512 + 4 * i + k] = static_cast<uint8_t>(sum >> (8 * k));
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = good;
        // Checksum cases flip bits; field cases set the value and a matching checksum.
        if (c.reseal) {
            bytes[c.offset] = c.value;
            reseal(bytes);
        } else {
            bytes[c.offset] ^= c.value;
        }
        CMemoryDevice dev(bytes);
        Progress progress;
        const Outcome<Tree> refused = BuildExfatTree(&dev, progress);
        EXPECT_EQ(refused.value, nullptr);
        EXPECT_TRUE(refused.status.failed());
        PartitionList records;
        EXPECT_EQ(AnalyzePartitionTable(&dev, records), 0u);
    }
}
