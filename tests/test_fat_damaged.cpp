// Damaged and tampered FAT volumes: truncation, absurd geometry, chain loops, folders that
// point at themselves or their ancestors, duplicate entries, cancel. Every build must end
// with a clean failure or a partial tree.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_tree.h"
#include "storage/memory_device.h"
#include "support/fat_images.h"
#include "support/progress_sinks.h"
#include "support/read_node.h"

using namespace brv;
using namespace brv::test;

namespace {

// Upper bound passed to walkNodes by treeIsFinite, so a tree whose folders loop back on themselves
// fails the check rather than walking without end.
constexpr size_t kNodeLimit = 10000;
// Report.docx is built to need this many full clusters plus a partial one: 5 * 512 + 100 = 2660
// bytes, which is six 512-byte clusters.
constexpr uint32_t kReportClusters = 5;

std::vector<uint8_t> reportBytes()
{
    return patternBytes(kReportClusters * 512 + 100, 7);
}

// FAT12 or FAT16 with 512-byte clusters; DOCS spans several clusters.
const std::vector<uint8_t>& baseImage(int bits)
{
    // One image per FAT width, built on first use and shared by every test. References into a
    // std::map stay valid as later widths are inserted.
    static std::map<int, std::vector<uint8_t>> cache;
    auto& img = cache[bits];
    // An empty entry means the image was never built or an earlier build failed, so a failed
    // fixture is retried on the next call.
    if (!img.empty())
        return img;
    FatImageMaker m;
    // The -s 1 option gives one sector per cluster, which the 512-byte cluster arithmetic in the
    // tests depends on. TRASH and EMPTYDIR are deleted at the end, so the image also holds one
    // deleted folder with content and one empty deleted folder.
    const bool ok = m.Mkfs("-F " + std::to_string(bits) + " -s 1 -n DAMAGED", bits == 12 ? 1440 : 8192) &&
                    m.Mmd("DOCS") && m.Mmd("DOCS/DEEP") && m.Mmd("DOCS/DEEP/DEEPER") && m.Mmd("TRASH") &&
                    m.Mmd("TRASH/INNER") && m.Mmd("EMPTYDIR") && m.Put("README.TXT", patternBytes(300, 1)) &&
                    m.Put("DOCS/Report.docx", reportBytes()) &&
                    m.Put("DOCS/DEEP/DEEPER/Leaf.bin", patternBytes(3 * 512, 3)) &&
                    m.Put("TRASH/INNER/Gone.txt", patternBytes(100, 4)) &&
                    [&] {
                        // Twenty long-named files make DOCS need more than one 512-byte cluster of
                        // entries, which the folder chain tests rely on.
                        for (int i = 0; i < 20; ++i)
                            if (!m.Put("DOCS/Long file name number " + std::to_string(i) + ".txt",
                                       patternBytes(10, 100 + i)))
                                return false;
                        return true;
                    }() &&
                    m.Deltree("TRASH") && m.Deltree("EMPTYDIR");
    EXPECT_TRUE(ok) << "could not make the FAT" << bits << " fixture";
    // On failure the entry stays empty, and every test asserts on that before using it.
    if (ok)
        img = m.Bytes();
    return img;
}

// The device wraps the image only for this build. Readers of the result, such as expectReadable,
// open their own device on the same bytes.
Outcome<TreePtr> buildWith(const std::vector<uint8_t>& image, Progress& progress, bool includeExisting = true,
                           FatBuildRequest req = {})
{
    CMemoryDevice dev(image);
    // A request with no options gets IntactVolumeOptions(false), so only tests that set options
    // explicitly change how the volume is read.
    if (!req.options)
        req.options = IntactVolumeOptions(false);
    return BuildFatTree(req, &dev, includeExisting, progress);
}

TreePtr build(const std::vector<uint8_t>& image, bool includeExisting = true, FatBuildRequest req = {})
{
    Progress progress;
    // Drops the status and keeps only the tree, which is null when the build fails or is
    // cancelled.
    return buildWith(image, progress, includeExisting, req).value;
}

uint32_t clusterOf(const CFileNode* n)
{
    // Returns 0 for a null node or for properties that are not FAT properties. Data clusters in
    // FAT start at 2, so 0 never names a real cluster.
    auto* p = n ? dynamic_cast<CFATFileProperties*>(n->GetProperties()) : nullptr;
    return p ? p->GetStartCluster() : 0;
}

size_t clusterOffset(const std::vector<uint8_t>& img, uint32_t c)
{
    FatBootInfo boot(ByteSpan(img).first(512));
    // Uses the boot sector's geometry with the volume at sector 0, then turns the sector into a
    // byte offset assuming 512-byte sectors.
    return size_t(boot.ClusterToSector(0, c)) * 512;
}

size_t rootOffset(const std::vector<uint8_t>& img)
{
    FatBootInfo boot(ByteSpan(img).first(512));
    return size_t(boot.RootFolderSector(0)) * 512;
}

// Offset of the short entry named `name11` among `count` entries at `start`; 0 when absent.
size_t findEntry(const std::vector<uint8_t>& img, size_t start, size_t count, const char* name11)
{
    // Entries with attribute 0x0F are long-name entries, whose first bytes could match by chance,
    // so they are skipped. Offset 0 is the boot sector and can never hold an entry, which is why
    // it serves as the not-found value.
    for (size_t i = 0; i < count; ++i)
        if (std::memcmp(&img[start + i * 32], name11, 11) == 0 && img[start + i * 32 + 0x0B] != 0x0F)
            return start + i * 32;
    return 0;
}

size_t findFreeSlot(const std::vector<uint8_t>& img, size_t start, size_t count)
{
    // A first byte of 0 marks an entry that was never used, so the copy written there is one that
    // directory readers still reach.
    for (size_t i = 0; i < count; ++i)
        if (img[start + i * 32] == 0)
            return start + i * 32;
    return 0;
}

void setCluster(std::vector<uint8_t>& img, size_t entry, uint32_t c)
{
    // The start cluster is split into a high word at 0x14 and a low word at 0x1A, each
    // little-endian. On FAT12 and FAT16 the high word is written as 0 for these small cluster
    // numbers.
    img[entry + 0x14] = uint8_t(c >> 16);
    img[entry + 0x15] = uint8_t(c >> 24);
    img[entry + 0x1A] = uint8_t(c);
    img[entry + 0x1B] = uint8_t(c >> 8);
}

// Sets FAT entry `i` in both copies of a FAT12 or FAT16 table.
void setFatEntry(std::vector<uint8_t>& img, uint32_t i, uint32_t v)
{
    FatBootInfo boot(ByteSpan(img).first(512));
    // Both copies are patched so the builder sees the same damage whichever table it loads.
    for (uint64_t copy : {boot.FirstFatSector(0), boot.SecondFatSector(0)}) {
        uint8_t* t = &img[copy * 512];
        if (boot.GetType() == FsFat16) {
            t[i * 2] = uint8_t(v);
            t[i * 2 + 1] = uint8_t(v >> 8);
        } else {
            // FAT12 packs two 12-bit entries into three bytes. Entry 3 starts at byte 4: its low 4
            // bits go into byte 4's high nibble and the rest into byte 5. Entry 2 takes all of
            // byte 3 and the low nibble of byte 4.
            uint8_t* p = &t[i * 3 / 2];
            if (i & 1) {
                p[0] = uint8_t((p[0] & 0x0F) | ((v & 0x0F) << 4));
                p[1] = uint8_t(v >> 4);
            } else {
                p[0] = uint8_t(v);
                p[1] = uint8_t((p[1] & 0xF0) | ((v >> 8) & 0x0F));
            }
        }
    }
}

uint32_t fatEntry(const std::vector<uint8_t>& img, uint32_t i)
{
    FatBootInfo boot(ByteSpan(img).first(512));
    CMemoryDevice dev(img);
    // Reads only the first table. It returns 0 if no table could be made, which is the same value
    // as a free cluster.
    auto t = CreateFATTable(&dev, boot.GetType(), boot.FirstFatSector(0), boot.SectorsPerFat());
    return t ? t->GetEntry(i) : 0;
}

bool treeIsFinite(const CFileNode* root)
{
    return walkNodes(root, kNodeLimit, [](const CFileNode*) {});
}

void expectReadable(const std::vector<uint8_t>& img, const CFileNode* n, const std::vector<uint8_t>& expected)
{
    ASSERT_TRUE(n);
    CMemoryDevice dev(img);
    std::vector<uint8_t> got;
    // Reading goes through the node's own runs on a fresh device over `img`, so damage to the
    // image shows up in the bytes read back.
    ASSERT_TRUE(readNodeBytes(dev, *n, got));
    EXPECT_TRUE(got == expected);
}

class FatDamaged : public ::testing::TestWithParam<int> {
  protected:
    const std::vector<uint8_t>& Base() { return baseImage(GetParam()); }
};

} // namespace

// Checks the undamaged baseline that every damage test compares against.
TEST_P(FatDamaged, IntactFixtureBuilds)
{
    ASSERT_FALSE(Base().empty());
    TreePtr root = build(Base());
    ASSERT_TRUE(root);
    EXPECT_EQ(*root->GetLabel(), u"DAMAGED");
    CFileNode* docs = findPath(root.get(), "DOCS");
    ASSERT_TRUE(docs);
    // A nonzero next entry shows that DOCS has a second cluster, which FolderChainLoops and
    // ChainLoopThroughUnreadableClusters need.
    EXPECT_NE(fatEntry(Base(), clusterOf(docs)), 0u); // DOCS spans more than one cluster
    EXPECT_TRUE(findPath(root.get(), "DOCS/Long file name number 19.txt"));
    expectReadable(Base(), findPath(root.get(), "DOCS/Report.docx"), reportBytes());
    // The deleted empty folder is dropped; the deleted folder with content stays.
    EXPECT_FALSE(findPath(root.get(), "#MPTYDIR"));
    // Deleted entries appear with '#' in place of their lost first letter.
    EXPECT_TRUE(findPath(root.get(), "#RASH/#NNER/Gone.txt"));
}

TEST_P(FatDamaged, TruncatedImages)
{
    const auto& base = Base();
    ASSERT_FALSE(base.empty());
    FatBootInfo boot(ByteSpan(base).first(512));
    const size_t data = size_t(boot.DataAreaSector(0)) * 512;
    struct Case {
        size_t length;
        bool expectTree;
        bool expectRootFiles;
    };
    // The cut points run from nothing, through the boot sector alone, a cut inside the first table
    // and the first table whole, up to the end of the root folder and beyond it. The root folder
    // sits just before the data area, so README.TXT is found from the cut at the data area onward.
    const Case cases[] = {
        {0, false, false},
        {512, false, false},
        {size_t(boot.FirstFatSector(0)) * 512 + 100, true, false},  // signature there, tables cut
        {size_t(boot.SecondFatSector(0)) * 512 + 512, true, false}, // first table whole
        {data, true, true},                                         // root folder, no data
        {data + 3 * 512, true, true},
        {base.size() / 2, true, true},
    };
    for (const Case& c : cases) {
        // The std::min keeps a cut length longer than the image from reading past its end.
        std::vector<uint8_t> cut(base.begin(), base.begin() + std::min(c.length, base.size()));
        TreePtr root = build(cut);
        EXPECT_EQ(static_cast<bool>(root), c.expectTree) << c.length;
        if (!root)
            continue;
        EXPECT_TRUE(treeIsFinite(root.get()));
        EXPECT_EQ(static_cast<bool>(findPath(root.get(), "README.TXT")), c.expectRootFiles) << c.length;
    }
}

TEST_P(FatDamaged, AbsurdGeometry)
{
    const auto& base = Base();
    ASSERT_FALSE(base.empty());
    struct Patch {
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        bool expectTree;
    };
    // The offsets are BPB fields: 0x13 and 0x20 are the 16- and 32-bit sector counts, 0x0E
    // reserved sectors, 0x16 sectors per table, 0x0D sectors per cluster and 0x11 root entries.
    // Setting the 16-bit count to 0 makes the 32-bit one apply; only the FAT16 image is expected
    // to give a tree then.
    const Case cases[] = {
        {"four billion sectors", {{0x13, {0, 0}}, {0x20, {0xFF, 0xFF, 0xFF, 0xFF}}}, GetParam() == 16},
        {"reserved sectors past the device", {{0x0E, {0xFF, 0xFF}}}, false},
        {"volume smaller than its tables", {{0x13, {10, 0}}}, false},
        {"tables past the device", {{0x16, {0xC8, 0x00}}}, true}, // signature readable, tables not loaded
        {"128 sectors per cluster", {{0x0D, {128}}}, true},
        {"2048 root entries", {{0x11, {0x00, 0x08}}}, true},
    };
    for (const Case& c : cases) {
        // Each case patches a fresh copy of the shared image so cases do not add up.
        auto img = base;
        for (const Patch& p : c.patches)
            std::memcpy(&img[p.offset], p.bytes.data(), p.bytes.size());
        TreePtr root = build(img);
        EXPECT_EQ(static_cast<bool>(root), c.expectTree) << c.what;
        if (root) {
            EXPECT_TRUE(treeIsFinite(root.get())) << c.what;
        }
    }
    // With an absurd size (FAT16 takes the 32-bit field; FAT12 then has 0 sectors) the
    // files still read.
    auto img = base;
    const uint8_t huge[] = {0, 0};
    std::memcpy(&img[0x13], huge, 2);
    const uint8_t huge32[] = {0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(&img[0x20], huge32, 4);
    // Only FAT16 is expected to build here, so the read check is skipped for FAT12.
    if (GetParam() == 16) {
        TreePtr root = build(img);
        ASSERT_TRUE(root);
        expectReadable(img, findPath(root.get(), "DOCS/Report.docx"), reportBytes());
    }
}

TEST_P(FatDamaged, FileChainLoops)
{
    const auto& base = Base();
    ASSERT_FALSE(base.empty());
    TreePtr intact = build(base);
    ASSERT_TRUE(intact);
    const uint32_t first = clusterOf(findPath(intact.get(), "DOCS/Report.docx"));
    ASSERT_GE(first, 2u);
    // Six clusters, as for 2660 bytes at 512 per cluster. The cases assume the file sits in
    // consecutive clusters from `first`.
    const uint32_t total = kReportClusters + 1;
    struct Case {
        const char* what;
        uint32_t from, to;
    };
    // With total = 6 the last cluster is first + 5. Looping it back still leaves six distinct
    // clusters ahead of the repeat, so reading up to the file size gives the right bytes. The
    // other two loops come back before the file is covered.
    const Case cases[] = {
        {"last cluster back to the first", first + total - 1, first},
        {"middle cluster back to the first", first + 2, first},
        {"cluster to itself", first + 1, first + 1},
    };
    for (const Case& c : cases) {
        auto img = base;
        setFatEntry(img, c.from, c.to);
        TreePtr root = build(img);
        ASSERT_TRUE(root) << c.what;
        EXPECT_TRUE(treeIsFinite(root.get())) << c.what;
        CFileNode* report = findPath(root.get(), "DOCS/Report.docx");
        ASSERT_TRUE(report) << c.what;
        // The runs stay bounded by the file's size, whatever the chain does.
        uint64_t clusters = 0;
        if (IDataRunList* runs = report->GetProperties()->GetDataRunList())
            for (size_t i = 0; i < runs->GetRunCount(); ++i)
                clusters += runs->GetRun(i).length;
        // Twice the file's cluster count leaves room for how the runs are laid out while still
        // catching a chain followed round its loop.
        EXPECT_LE(clusters, uint64_t{2} * total) << c.what;
        // A FAT16 table with a loop fails validation: the files are then read as
        // contiguous runs, which this one is.
        if (GetParam() == 16 || c.from == first + total - 1)
            expectReadable(img, report, reportBytes());
    }
}

TEST_P(FatDamaged, FolderChainLoops)
{
    const auto& base = Base();
    ASSERT_FALSE(base.empty());
    TreePtr intact = build(base);
    ASSERT_TRUE(intact);
    // `second` is the cluster after DOCS's first one. The cases below loop it back to DOCS, loop
    // DOCS on itself, or send it into DEEP's cluster.
    const uint32_t docs = clusterOf(findPath(intact.get(), "DOCS"));
    const uint32_t second = fatEntry(base, docs);
    ASSERT_TRUE(IsValidCluster(second));
    const uint32_t deep = clusterOf(findPath(intact.get(), "DOCS/DEEP"));
    struct Case {
        const char* what;
        uint32_t from, to;
    };
    const Case cases[] = {
        {"second cluster back to the first", second, docs},
        {"first cluster to itself", docs, docs},
        {"a one-cluster folder to itself", deep, deep},
        {"into another folder", second, deep},
    };
    for (const Case& c : cases) {
        auto img = base;
        setFatEntry(img, c.from, c.to);
        TreePtr root = build(img);
        ASSERT_TRUE(root) << c.what;
        EXPECT_TRUE(treeIsFinite(root.get())) << c.what;
        CFileNode* d = findPath(root.get(), "DOCS");
        ASSERT_TRUE(d) << c.what;
        EXPECT_TRUE(findChild(d, u"DEEP")) << c.what; // the first cluster is always read
        // A chain running into DEEP's cluster reads DEEP's entries as DOCS's own.
        EXPECT_TRUE(findPath(root.get(), "DOCS/DEEP/DEEPER/Leaf.bin") ||
                    findPath(root.get(), "DOCS/DEEPER/Leaf.bin"))
            << c.what;
    }
}

TEST_P(FatDamaged, ChainLoopThroughUnreadableClusters)
{
    // The image ends after the root folder, and DOCS's chain loops: every read of the loop
    // fails, and the walk must still end.
    const auto& base = Base();
    ASSERT_FALSE(base.empty());
    TreePtr intact = build(base);
    ASSERT_TRUE(intact);
    const uint32_t docs = clusterOf(findPath(intact.get(), "DOCS"));
    const uint32_t second = fatEntry(base, docs);
    auto img = base;
    // The loop is made first, then the image is cut at the data area, so every cluster of DOCS's
    // chain lies past the end of the device.
    setFatEntry(img, second, docs);
    FatBootInfo boot(ByteSpan(img).first(512));
    img.resize(size_t(boot.DataAreaSector(0)) * 512);
    TreePtr root = build(img);
    ASSERT_TRUE(root);
    EXPECT_TRUE(findPath(root.get(), "README.TXT"));
    EXPECT_TRUE(findPath(root.get(), "DOCS"));
}

TEST_P(FatDamaged, FoldersPointingAtThemselvesOrAncestors)
{
    const auto& base = Base();
    ASSERT_FALSE(base.empty());
    TreePtr intact = build(base);
    ASSERT_TRUE(intact);
    const uint32_t docs = clusterOf(findPath(intact.get(), "DOCS"));
    const uint32_t deep = clusterOf(findPath(intact.get(), "DOCS/DEEP"));
    // DEEPER's entry lies in DEEP's first cluster; 16 entries of 32 bytes fill one 512-byte
    // cluster.
    const size_t deeperEntry = findEntry(base, clusterOffset(base, deep), 16, "DEEPER     ");
    ASSERT_NE(deeperEntry, 0u);

    // DEEPER's start cluster is pointed at DEEP, its parent, and then at DOCS, its grandparent.
    // Either way, expanding it would put an ancestor inside itself.
    for (uint32_t target : {deep, docs}) {
        auto img = base;
        setCluster(img, deeperEntry, target);
        TreePtr root = build(img);
        ASSERT_TRUE(root);
        EXPECT_TRUE(treeIsFinite(root.get()));
        CFileNode* d = findPath(root.get(), "DOCS/DEEP");
        ASSERT_TRUE(d);
        EXPECT_FALSE(findChild(d, u"DEEPER")) << target;
        EXPECT_TRUE(findPath(root.get(), "DOCS/Report.docx"));
    }

    // A deleted copy of a deleted ancestor, newer than the ancestor, inside its own subtree:
    // taking it would hang the ancestor below itself.
    const uint32_t trash = clusterOf(findPath(intact.get(), "#RASH"));
    const uint32_t inner = clusterOf(findPath(intact.get(), "#RASH/#NNER"));
    ASSERT_TRUE(IsValidCluster(trash) && IsValidCluster(inner));
    auto img = base;
    // The copy of TRASH's root entry goes into a never-used slot of INNER, which is itself inside
    // TRASH.
    const size_t slot = findFreeSlot(img, clusterOffset(img, inner), 16);
    const size_t trashEntry = findEntry(img, rootOffset(img), 224, "\xE5RASH      ");
    ASSERT_NE(slot, 0u);
    ASSERT_NE(trashEntry, 0u);
    std::memcpy(&img[slot], &img[trashEntry], 32);
    // Renamed, but still starting with the 0xE5 deleted mark, so it differs from the original
    // TRASH entry only by name and date.
    std::memcpy(&img[slot], "\xE5LOOP      ", 11);
    // Offset 0x19 is the high byte of the entry's modification date. Raising it makes this copy
    // newer than the original TRASH.
    img[slot + 0x19] = uint8_t(img[slot + 0x19] + 2); // modified two years later
    TreePtr root = build(img);
    ASSERT_TRUE(root);
    EXPECT_TRUE(treeIsFinite(root.get()));
    EXPECT_TRUE(findPath(root.get(), "#RASH/#NNER/Gone.txt"));
}

TEST_P(FatDamaged, DuplicateFolderEntriesKeepTheLiveCopy)
{
    const auto& base = Base();
    ASSERT_FALSE(base.empty());
    const size_t root0 = rootOffset(base);
    const size_t docsEntry = findEntry(base, root0, 224, "DOCS       ");
    const size_t free = findFreeSlot(base, root0, 224);
    ASSERT_NE(docsEntry, 0u);
    ASSERT_NE(free, 0u);
    // The check makes the first slot of each pair the earlier one in the folder, so `deletedFirst`
    // really decides which copy is read first.
    ASSERT_LT(docsEntry, free);

    // Both orders are tried, so keeping the live copy cannot depend on which entry comes first.
    for (bool deletedFirst : {false, true}) {
        auto img = base;
        std::array<uint8_t, 32> live, dead;
        std::memcpy(live.data(), &img[docsEntry], 32);
        dead = live;
        dead[0] = 0xE5;
        std::memcpy(&img[docsEntry], (deletedFirst ? dead : live).data(), 32);
        std::memcpy(&img[free], (deletedFirst ? live : dead).data(), 32);
        TreePtr root = build(img);
        ASSERT_TRUE(root);
        int copies = 0;
        // Counts root folders that start at DOCS's cluster. Each one must be live, with no state
        // flags set.
        for (CFileNode* c = root->GetFirstChild(); c; c = c->GetNextSibling())
            if (c->IsFolder() && clusterOf(c) == clusterOf(findPath(root.get(), "DOCS"))) {
                ++copies;
                EXPECT_EQ(c->GetProperties()->GetStateFlags(), 0) << deletedFirst;
            }
        EXPECT_EQ(copies, 1) << deletedFirst;
        EXPECT_TRUE(findPath(root.get(), "DOCS/Report.docx")) << deletedFirst;
    }
}

TEST_P(FatDamaged, DuplicateSmallFileEntryLeavesOneNode)
{
    const auto& base = Base();
    ASSERT_FALSE(base.empty());
    auto img = base;
    const size_t root0 = rootOffset(img);
    const size_t readme = findEntry(img, root0, 224, "README  TXT");
    const size_t free = findFreeSlot(img, root0, 224);
    ASSERT_NE(readme, 0u);
    ASSERT_NE(free, 0u);
    // Two live copies of the same entry, which share both name and cluster.
    std::memcpy(&img[free], &img[readme], 32);
    TreePtr root = build(img);
    ASSERT_TRUE(root);
    int count = 0;
    for (CFileNode* c = root->GetFirstChild(); c; c = c->GetNextSibling())
        count += c->GetProperties()->NameView() == u"README.TXT";
    EXPECT_EQ(count, 1);
}

TEST_P(FatDamaged, CancelReturnsNothingAndFailureSaysWhy)
{
    const auto& base = Base();
    ASSERT_FALSE(base.empty());
    // Reports 1-3 fall before the tables are read, 4 and on inside the folder walk.
    for (int reports : {1, 3, 4, 6}) {
        CancelToken token;
        CancelAfterReports cancelling(token, reports);
        Progress progress(&cancelling, &token);
        const Outcome<TreePtr> out = buildWith(base, progress);
        EXPECT_FALSE(out.value) << reports;
        EXPECT_TRUE(out.status.cancelled()) << reports;
    }
    RecordingSink sink;
    Progress progress(&sink, nullptr);
    EXPECT_TRUE(buildWith(base, progress).value);
    EXPECT_EQ(sink.textIds(), (std::vector<uint32_t>{1601, 1602}));
    EXPECT_EQ(sink.stages.back().text, u"Building FAT directory tree...");
    ASSERT_EQ(sink.finishes.size(), 1u);
    EXPECT_TRUE(sink.finishes[0].ok());

    // No boot sector is a failure with a reason, never a cancel.
    Progress plain;
    // An all-zero image of the same size has no boot sector to find.
    const Outcome<TreePtr> failed = buildWith(std::vector<uint8_t>(base.size(), 0), plain);
    EXPECT_FALSE(failed.value);
    EXPECT_TRUE(failed.status.failed());
    EXPECT_FALSE(failed.status.reason.empty());
}

TEST_P(FatDamaged, TypeListsFilterFiles)
{
    const auto& base = Base();
    ASSERT_FALSE(base.empty());
    FatBuildRequest req;
    req.options = IntactVolumeOptions(false);
    // Extensions map to type ids: docx to 1, bin to 2, anything else to -1. The fifth argument of
    // BuildFatTree acts as a list of types to keep and the sixth as a list to drop, as the checks
    // below show.
    req.typeOfExtension = [](std::u16string_view ext) -> int32_t {
        return ext == u"docx" ? 1 : ext == u"bin" ? 2 : -1;
    };
    const FileTypeList docx{1};
    {
        CMemoryDevice dev(base);
        Progress progress;
        TreePtr root = BuildFatTree(req, &dev, true, progress, &docx, nullptr).value;
        ASSERT_TRUE(root);
        EXPECT_TRUE(findPath(root.get(), "DOCS/Report.docx"));
        EXPECT_FALSE(findPath(root.get(), "DOCS/DEEP/DEEPER/Leaf.bin"));
        // README.TXT maps to -1, which is not on the keep list, so it is dropped too.
        EXPECT_FALSE(findPath(root.get(), "README.TXT"));
        EXPECT_TRUE(findPath(root.get(), "DOCS/DEEP/DEEPER")); // folders are never filtered
    }
    {
        CMemoryDevice dev(base);
        Progress progress;
        TreePtr root = BuildFatTree(req, &dev, true, progress, nullptr, &docx).value;
        ASSERT_TRUE(root);
        EXPECT_FALSE(findPath(root.get(), "DOCS/Report.docx"));
        EXPECT_TRUE(findPath(root.get(), "DOCS/DEEP/DEEPER/Leaf.bin"));
    }
}

TEST_P(FatDamaged, BackupBootSectorAndTableChoice)
{
    const auto& base = Base();
    ASSERT_FALSE(base.empty());
    // The boot sector wiped and a copy six sectors on; that copy lands inside the first
    // table, which then fails and the second one is used.
    auto img = base;
    // Wipes sector 0 after copying it to sector 6, so only the copy is left to find.
    std::memcpy(&img[6 * 512], &img[0], 512);
    std::memset(img.data(), 0, 512);
    FatBuildRequest req;
    req.options = IntactVolumeOptions(false);
    // Without the option enabled, no tree comes back once sector 0 is gone.
    EXPECT_FALSE(build(img, true, req));
    req.options = IntactVolumeOptions(true);
    TreePtr root = build(img, true, req);
    ASSERT_TRUE(root);
    expectReadable(img, findPath(root.get(), "DOCS/Report.docx"), reportBytes());
    EXPECT_TRUE(findPath(root.get(), "DOCS/Long file name number 0.txt"));

    // Without any table loaded a contiguous file still reads whole.
    FatBuildRequest noTables;
    // A plain options value instead of IntactVolumeOptions, used here to build with no table
    // loaded.
    noTables.options = 0x03;
    root = build(base, true, noTables);
    ASSERT_TRUE(root);
    expectReadable(base, findPath(root.get(), "DOCS/Report.docx"), reportBytes());
    EXPECT_TRUE(findPath(root.get(), "DOCS/DEEP/DEEPER/Leaf.bin"));
}

// Every FatDamaged test runs once on the FAT12 image and once on the FAT16 image, named Fat12 and
// Fat16.
INSTANTIATE_TEST_SUITE_P(FatBits, FatDamaged, ::testing::Values(12, 16),
                         [](const auto& info) { return "Fat" + std::to_string(info.param); });
