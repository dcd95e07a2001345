// exFAT mount, entry sets, deleted-file tree and data runs on volumes built in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/log.h"
#include "fs/fat/exfat.h"
#include "fs/fat/exfat_tree.h"
#include "fs/fat/fat_file_properties.h"
#include "storage/memory_device.h"
#include "support/exfat_image.h"
#include "support/progress_sinks.h"
#include "support/shell.h"

using namespace brv;
using namespace brv::test;

namespace {

using Tree = TreePtr;

Outcome<Tree> buildWith(const std::vector<uint8_t>& image, Progress& progress)
{
    CMemoryDevice dev(image);
    return BuildExfatTree(&dev, progress);
}

Tree build(const std::vector<uint8_t>& image)
{
    Progress progress;
    return buildWith(image, progress).value;
}

std::vector<std::u16string> names(const CFileNode* n)
{
    std::vector<std::u16string> out;
    for (auto* c = n->GetFirstChild(); c; c = c->GetNextSibling())
        out.emplace_back(c->GetProperties()->NameView());
    return out;
}

const CFileNode* child(const CFileNode* n, std::u16string_view name)
{
    for (auto* c = n->GetFirstChild(); c; c = c->GetNextSibling())
        if (c->GetProperties()->NameView() == name)
            return c;
    return nullptr;
}

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

Runs runsOf(const CFileNode* n)
{
    Runs out;
    auto* list = n->GetProperties()->GetDataRunList();
    if (!list)
        return out;
    for (size_t i = 0; i < list->GetRunCount(); ++i)
        out.emplace_back(list->GetRun(i).start, list->GetRun(i).length);
    return out;
}

constexpr uint16_t kFolder = 0x10;
constexpr uint16_t kArchive = 0x20;

} // namespace

TEST(ExfatBoot, AcceptsSealedVolumeAndIgnoresFlagBytes)
{
    ExfatImage img;
    auto& bytes = img.seal();
    // Volume flags and percent in use change on a live volume without a new checksum.
    bytes[0x6A] = 0x02;
    bytes[0x6B] = 0x01;
    bytes[0x70] = 55;
    CMemoryDevice dev(bytes);
    ExfatVolume vol(&dev);
    ASSERT_TRUE(vol.Mount());
    EXPECT_EQ(vol.Label(), u"TESTVOL");
    EXPECT_EQ(vol.ClusterSize(), 4096u);
    EXPECT_EQ(vol.UpcaseTable().size(), 128u);
    EXPECT_EQ(vol.Bitmap().size(), 8u);
    EXPECT_EQ(vol.Root()->size, 4096u);
}

TEST(ExfatBoot, RefusesDamagedBootRegion)
{
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        bool reseal; // recompute the checksum after the change
    };
    const Case cases[] = {
        {"name", [](auto& b) { b[3] = 'F'; }, true},
        {"revision 1.1", [](auto& b) { b[0x68] = 1; }, true},
        {"revision 2.0", [](auto& b) { b[0x69] = 2; }, true},
        {"two FATs", [](auto& b) { b[0x6E] = 2; }, true},
        {"shift sum 26", [](auto& b) { b[0x6C] = 12, b[0x6D] = 14; }, true},
        {"256-byte sectors", [](auto& b) { b[0x6C] = 8; }, true},
        {"byte in sector 5", [](auto& b) { b[5 * 512 + 17] ^= 1; }, false},
        {"boot code byte", [](auto& b) { b[0x100] ^= 0x40; }, false},
        {"one checksum word", [](auto& b) { b[11 * 512 + 200] ^= 1; }, false},
        {"root cluster outside heap", [](auto& b) { put32(&b[0x60], 0); }, true},
        {"device too small for the boot region", [](auto& b) { b.resize(6 * 512); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExfatImage img;
        img.rootEntries.push_back({});
        append(img.rootEntries, fileSet(u"d.txt", kArchive, 10, 100, true));
        auto bytes = img.seal();
        c.damage(bytes);
        if (c.reseal) {
            ExfatImage tmp;
            tmp.bytes = bytes;
            tmp.sealChecksum();
            bytes = tmp.bytes;
        }
        CMemoryDevice dev(bytes);
        ExfatVolume vol(&dev);
        EXPECT_FALSE(vol.Mount());
        EXPECT_EQ(build(bytes), nullptr);
    }
}

// Damage to the main boot region that the backup region at sector 12 can stand in for;
// the same damage to both regions leaves nothing to mount.
TEST(ExfatBoot, FallsBackToAnIntactBackupRegion)
{
    struct Case {
        const char* what;
        std::function<void(uint8_t* region)> damage;
        bool reseal;
        // Damage that leaves a volume when both regions carry it: only the bitmap is wrong.
        bool mountsFromBoth = false;
    };
    const Case cases[] = {
        {"boot code byte", [](uint8_t* r) { r[0x100] ^= 0x40; }, false},
        {"checksum word", [](uint8_t* r) { r[11 * 512 + 8] ^= 1; }, false},
        {"name", [](uint8_t* r) { r[3] = 'X'; }, true},
        {"whole region zeroed", [](uint8_t* r) { std::memset(r, 0, 12 * 512); }, false},
        {"FAT inside the boot regions", [](uint8_t* r) { put32(r + 0x50, 0); }, true},
        {"heap over the FAT", [](uint8_t* r) { put32(r + 0x58, ExfatImage::kFatOffset); }, true},
        {"FAT too short for its clusters", [](uint8_t* r) { put32(r + 0x54, 0); }, true},
        {"heap past the volume's end", [](uint8_t* r) { put32(r + 0x5C, 0x00FFFFFF); }, true},
        // Geometry that fits a longer volume, but the bitmap is too short for the clusters.
        {"bitmap shorter than the cluster count",
         [](uint8_t* r) {
             put32(r + 0x5C, 100);
             put64(r + 0x48, uint64_t{1} << 20);
         },
         true, true},
        {"bytes-per-sector shift 12", [](uint8_t* r) { r[0x6C] = 12; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExfatImage img;
        append(img.rootEntries, fileSet(u"d.txt", kArchive, 10, 100, true));
        img.seal();
        img.writeBackup();
        const std::vector<uint8_t> intact = img.bytes;
        {
            CMemoryDevice dev(intact);
            ExfatVolume vol(&dev);
            ASSERT_TRUE(vol.Mount());
            EXPECT_FALSE(vol.UsedBackupBootRegion());
        }

        auto damage = [&](size_t region) {
            c.damage(img.bytes.data() + region * 512);
            if (c.reseal)
                img.sealChecksum(region);
        };
        damage(0);
        {
            CMemoryDevice dev(img.bytes);
            ExfatVolume vol(&dev);
            ASSERT_TRUE(vol.Mount());
            EXPECT_TRUE(vol.UsedBackupBootRegion());
            EXPECT_EQ(vol.Boot().clusterCount, 64u);
            EXPECT_EQ(vol.Label(), u"TESTVOL");
            auto tree = build(img.bytes);
            ASSERT_NE(tree, nullptr);
            EXPECT_EQ(names(tree.get()), std::vector<std::u16string>{u"d.txt"});
            EXPECT_EQ(runsOf(tree->GetFirstChild()), (Runs{{8, 1}}));
        }
        damage(12);
        CMemoryDevice dev(img.bytes);
        ExfatVolume vol(&dev);
        EXPECT_EQ(vol.Mount(), c.mountsFromBoth);
        if (!c.mountsFromBoth) {
            EXPECT_EQ(build(img.bytes), nullptr);
            continue;
        }
        // Both regions agree on 100 clusters; the 8-byte bitmap is read as far as it goes.
        EXPECT_FALSE(vol.UsedBackupBootRegion());
        EXPECT_EQ(vol.Boot().clusterCount, 100u);
        auto tree = build(img.bytes);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(names(tree.get()), std::vector<std::u16string>{u"d.txt"});
    }
}

TEST(ExfatBoot, TheLogSaysWhenTheBackupRegionWasUsed)
{
    ExfatImage img;
    img.seal();
    img.writeBackup();
    const std::vector<uint8_t> intact = img.bytes;
    img.bytes[0x100] ^= 1;
    const std::vector<uint8_t> damaged = img.bytes;
    TempDir dir;
    const std::string path = dir.file("exfat.log");
    LogResetForTests();
    LogInitA(path.c_str(), 0, LogKindFile);
    for (const auto* image : {&intact, &damaged}) {
        CMemoryDevice dev(*image);
        ExfatVolume vol(&dev);
        ASSERT_TRUE(vol.Mount());
    }
    LogResetForTests(); // closes the file
    std::ifstream in(path);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string line = "mounted from the backup boot region at sector 12";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "the intact volume logged it too:\n" << log;
}

TEST(ExfatBoot, BadSystemEntriesFailInRootButOnlyEmptyASubfolder)
{
    struct Case {
        const char* what;
        uint8_t type;
        uint32_t cluster;
        uint64_t length;
        uint8_t count; // label character count
        bool rootReads = false; // in the root, the volume still mounts (with the entry as it is)
    };
    const Case cases[] = {
        {"bitmap in cluster 1", 0x81, 1, 8, 0},    {"bitmap too short", 0x81, 2, 7, 0, true},
        {"bitmap past the heap", 0x81, 66, 8, 0},  {"empty up-case", 0x82, 3, 0, 0},
        {"odd up-case", 0x82, 3, 127, 0},          {"up-case too long", 0x82, 3, 131072, 0},
        {"up-case in cluster 0", 0x82, 0, 128, 0}, {"label of 16 characters", 0x83, 0, 0, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExfatEntry bad{};
        bad[0] = c.type;
        bad[1] = c.count;
        put32(&bad[0x14], c.cluster);
        put64(&bad[0x18], c.length);

        ExfatImage inRoot;
        inRoot.rootEntries.push_back(bad);
        append(inRoot.rootEntries, fileSet(u"d.txt", kArchive, 10, 100, true));
        auto rootTree = build(inRoot.seal());
        EXPECT_EQ(rootTree != nullptr, c.rootReads);
        if (rootTree) {
            EXPECT_EQ(names(rootTree.get()), std::vector<std::u16string>{u"d.txt"});
        }

        // The same entry inside a folder empties that folder only.
        ExfatImage inSub;
        inSub.chain({5});
        append(inSub.rootEntries, fileSet(u"sub", kFolder, 5, 4096, false));
        append(inSub.rootEntries, fileSet(u"top.txt", kArchive, 10, 100, true));
        std::vector<ExfatEntry> sub = fileSet(u"inner.txt", kArchive, 11, 100, true);
        sub.push_back(bad);
        inSub.writeFolder({5}, sub);
        auto tree = build(inSub.seal());
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(names(tree.get()), (std::vector<std::u16string>{u"sub", u"top.txt"}));
        EXPECT_EQ(child(tree.get(), u"sub")->GetFirstChild(), nullptr);
    }
}

// One root folder exercising the entry-set rules; the expected tree lists every complete
// set, live or deleted, in the order met, each with its own state.
TEST(ExfatTree, ListsLiveAndDeletedEntriesWithTheirStates)
{
    ExfatImage img(128);
    auto& root = img.rootEntries;
    append(root, fileSet(u"live.txt", kArchive, 10, 5000, false));
    append(root, fileSet(u"del.txt", kArchive, 12, 5000, true));
    append(root, fileSet(u"short-set.txt", kArchive, 14, 100, true, true, 1));
    // live folder with one deleted file in it
    img.chain({20});
    append(root, fileSet(u"keep", kFolder, 20, 4096, false));
    {
        std::vector<ExfatEntry> e = fileSet(u"keep-live", kArchive, 30, 1, false);
        append(e, fileSet(u"keep-del", kArchive, 31, 1, true));
        img.writeFolder({20}, e);
    }
    // live folder with only live files and an empty live subfolder
    img.chain({21});
    img.chain({22});
    append(root, fileSet(u"only-live", kFolder, 21, 4096, false));
    {
        std::vector<ExfatEntry> e = fileSet(u"a", kArchive, 32, 1, false);
        append(e, fileSet(u"nested", kFolder, 22, 4096, false));
        img.writeFolder({21}, e);
    }
    // deleted folder: its live-looking entries are read as deleted
    append(root, fileSet(u"gone", kFolder, 23, 4096, true));
    img.writeFolder({23}, fileSet(u"was-live", kArchive, 33, 10, false));
    // folder whose length is not a whole number of clusters: dropped
    append(root, fileSet(u"odd-folder", kFolder, 24, 1000, true));
    img.writeFolder({24}, fileSet(u"x", kArchive, 34, 10, true));
    // a set cut short by an in-use entry of another type
    {
        auto s = fileSet(u"interrupted", kArchive, 35, 10, true);
        ExfatEntry guid{};
        guid[0] = 0xA0;
        s.insert(s.begin() + 2, guid);
        append(root, s);
    }
    // a deleted entry of an unknown type inside a set is ignored
    {
        auto s = fileSet(u"with-benign", kArchive, 36, 10, true);
        ExfatEntry benign{};
        benign[0] = 0x20;
        s.insert(s.begin() + 2, benign);
        s[0][1] = 2; // still stream + one name
        append(root, s);
    }
    // a name longer than 255 characters: 18 name entries, cut at 255
    append(root, fileSet(std::u16string(270, u'n'), kArchive, 37, 10, true));
    root.push_back(ExfatEntry{}); // end of folder
    append(root, fileSet(u"after-end", kArchive, 38, 10, true));

    // a live-looking set past the end marker is stale: not in use
    append(root, fileSet(u"stale-after-end", kArchive, 39, 10, false));

    auto tree = build(img.seal());
    ASSERT_NE(tree, nullptr);
    const std::u16string longName(255, u'n');
    EXPECT_EQ(names(tree.get()),
              (std::vector<std::u16string>{u"live.txt", u"del.txt", u"keep", u"only-live", u"gone", u"with-benign",
                                           longName, u"after-end", u"stale-after-end"}));
    struct StateCase {
        std::vector<std::u16string_view> path;
        uint8_t state;
    };
    const StateCase states[] = {
        {{u"live.txt"}, 0},
        {{u"del.txt"}, StateDeleted},
        {{u"keep"}, 0},
        {{u"keep", u"keep-live"}, 0},
        {{u"keep", u"keep-del"}, StateDeleted},
        {{u"only-live"}, 0},
        {{u"only-live", u"a"}, 0},
        {{u"only-live", u"nested"}, 0},
        {{u"gone"}, StateDeleted},
        {{u"gone", u"was-live"}, StateDeleted},
        {{u"after-end"}, StateDeleted},
        {{u"stale-after-end"}, StateDeleted},
    };
    for (const auto& c : states) {
        const CFileNode* n = tree.get();
        for (auto part : c.path)
            n = n ? child(n, part) : nullptr;
        SCOPED_TRACE(std::string(c.path.back().begin(), c.path.back().end()));
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->GetProperties()->GetStateFlags(), c.state);
    }
    EXPECT_EQ(names(child(tree.get(), u"only-live")), (std::vector<std::u16string>{u"a", u"nested"}));
    EXPECT_EQ(child(child(tree.get(), u"only-live"), u"nested")->GetFirstChild(), nullptr);
    const auto* live = static_cast<const CFATFileProperties*>(child(tree.get(), u"live.txt")->GetProperties());
    EXPECT_EQ(live->GetSize(), 5000u);
    EXPECT_EQ(live->GetStartCluster(), 10u);
    EXPECT_EQ(runsOf(child(tree.get(), u"live.txt")), (Runs{{8, 2}}));
    EXPECT_EQ(tree->GetFileSystemType(), FsExfat);
    ASSERT_NE(tree->GetLabel(), nullptr);
    EXPECT_EQ(*tree->GetLabel(), u"TESTVOL");
    EXPECT_EQ(tree->GetProperties()->NameView(), u"1 exFAT");
    EXPECT_EQ(tree->GetProperties()->GetAttributes(), kFolder);

    EXPECT_EQ(names(child(tree.get(), u"keep")), (std::vector<std::u16string>{u"keep-live", u"keep-del"}));
    EXPECT_EQ(names(child(tree.get(), u"gone")), std::vector<std::u16string>{u"was-live"});

    const CFileNode* del = child(tree.get(), u"del.txt");
    auto* p = static_cast<const CFATFileProperties*>(del->GetProperties());
    EXPECT_EQ(p->GetSize(), 5000u);
    EXPECT_EQ(p->GetAttributes(), kArchive);
    EXPECT_EQ(p->GetStateFlags(), StateDeleted);
    EXPECT_EQ(p->GetStartCluster(), 12u);
    EXPECT_EQ(p->GetParentCluster(), ExfatImage::kRootCluster);
    EXPECT_EQ(p->GetValidFields(), 0xFFu);
    // 2024-05-17 10:20:30, no zone shift
    const FileTime expected = (13360377600ULL + 10 * 3600 + 20 * 60 + 30) * 10000000ULL;
    EXPECT_EQ(p->GetCreationTime(), expected);
    EXPECT_EQ(p->GetModificationTime(), expected);
    EXPECT_EQ(p->GetLastAccessTime(), expected);
}

TEST(ExfatTree, AVolumeOfLiveFilesIsListedWhole)
{
    ExfatImage img;
    img.chain({6});
    append(img.rootEntries, fileSet(u"a.txt", kArchive, 10, 100, false));
    append(img.rootEntries, fileSet(u"dir", kFolder, 6, 4096, false));
    img.writeFolder({6}, fileSet(u"b.txt", kArchive, 11, 100, false));
    auto tree = build(img.seal());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(names(tree.get()), (std::vector<std::u16string>{u"a.txt", u"dir"}));
    const CFileNode* dir = child(tree.get(), u"dir");
    EXPECT_EQ(names(dir), std::vector<std::u16string>{u"b.txt"});
    for (const CFileNode* n : std::vector<const CFileNode*>{child(tree.get(), u"a.txt"), dir, dir->GetFirstChild()})
        EXPECT_EQ(n->GetProperties()->GetStateFlags(), 0);
    EXPECT_EQ(runsOf(dir->GetFirstChild()), (Runs{{9, 1}}));
}

TEST(ExfatTree, FoldersSpanningSeveralClusters)
{
    // 512-byte clusters: 16 entries each. A FAT-chained root of three clusters and a
    // contiguous subfolder of two; sets straddle cluster boundaries.
    ExfatImage img(64, 0);
    img.chain({ExfatImage::kRootCluster, 9, 7});
    auto& root = img.rootEntries;
    img.writeFolder({30, 31}, [] {
        std::vector<ExfatEntry> e;
        for (int i = 0; i < 6; ++i)
            append(e, fileSet(u"s" + std::u16string(1, char16_t(u'0' + i)), kArchive, 40, 10, i == 5));
        return e;
    }());
    for (int i = 0; i < 12; ++i)
        append(root, fileSet(u"f" + std::u16string(1, char16_t(u'a' + i)), kArchive, 20, 10, i % 3 == 0));
    append(root, fileSet(u"sub", kFolder, 30, 1024, false, true));
    // A one-cluster folder whose last entry completes a set: that file is kept.
    append(root, fileSet(u"full", kFolder, 33, 512, true, true));
    {
        ExfatEntry benign{};
        benign[0] = 0x21;
        std::vector<ExfatEntry> e{benign};
        for (int i = 0; i < 5; ++i)
            append(e, fileSet(u"z" + std::u16string(1, char16_t(u'0' + i)), kArchive, 41, 10, true));
        ASSERT_EQ(e.size(), 16u);
        img.writeFolder({33}, e);
    }
    std::memset(img.cluster(ExfatImage::kRootCluster), 0, 512);
    img.writeFolder({ExfatImage::kRootCluster, 9, 7}, root);
    img.sealChecksum();
    auto tree = build(img.bytes);
    ASSERT_NE(tree, nullptr);
    std::vector<std::u16string> expected;
    for (int i = 0; i < 12; ++i)
        expected.push_back(u"f" + std::u16string(1, char16_t(u'a' + i)));
    expected.push_back(u"sub");
    expected.push_back(u"full");
    EXPECT_EQ(names(tree.get()), expected);
    EXPECT_EQ(names(child(tree.get(), u"sub")),
              (std::vector<std::u16string>{u"s0", u"s1", u"s2", u"s3", u"s4", u"s5"}));
    EXPECT_EQ(names(child(tree.get(), u"full")),
              (std::vector<std::u16string>{u"z0", u"z1", u"z2", u"z3", u"z4"}));
}

TEST(ExfatRuns, ContiguousChainedClearedAndLoopingFiles)
{
    ExfatImage img(64);
    img.chain({12, 13, 20, 21, 15});
    img.setFat(30, 31);
    img.setFat(31, 30); // a loop
    // 40 and 44 have cleared FAT entries, as a deleting driver leaves them; the bitmap
    // marks 41 in use by another file. 52 ends its chain early.
    img.cluster(2)[39 / 8] |= 1 << (39 % 8);
    img.setFat(52, 0xFFFFFFFF);
    auto& r = img.rootEntries;
    append(r, fileSet(u"contig", kArchive, 8, 3 * 4096 - 10, true, true));
    append(r, fileSet(u"chained", kArchive, 12, 5 * 4096, true, false));
    append(r, fileSet(u"chained-short", kArchive, 12, 2 * 4096 + 1, true, false));
    append(r, fileSet(u"cleared", kArchive, 40, 3 * 4096, true, false));
    append(r, fileSet(u"live-cleared", kArchive, 44, 3 * 4096, false, false));
    append(r, fileSet(u"ends-early", kArchive, 52, 2 * 4096, true, false));
    append(r, fileSet(u"loop", kArchive, 30, uint64_t{1} << 40, true, false));
    append(r, fileSet(u"empty", kArchive, 0, 0, true));
    append(r, fileSet(u"zero-size", kArchive, 50, 0, true));
    append(r, fileSet(u"past-heap", kArchive, 70, 4096, true));
    append(r, fileSet(u"to-heap-end", kArchive, 63, 10 * 4096, true, true));
    auto tree = build(img.seal());
    ASSERT_NE(tree, nullptr);

    struct Case {
        std::u16string name;
        Runs runs;
        bool hasList;
    };
    const Case cases[] = {
        {u"contig", {{6, 3}}, true},
        {u"chained", {{10, 2}, {18, 2}, {13, 1}}, true},
        {u"chained-short", {{10, 2}, {18, 1}}, true},
        // A deleted file goes on through the free clusters; a live one does not, nor one
        // whose chain ends with an end mark.
        {u"cleared", {{38, 1}, {40, 2}}, true},
        {u"live-cleared", {{42, 1}}, true},
        {u"ends-early", {{50, 1}}, true},
        {u"loop", {}, true}, // checked below
        {u"empty", {}, false},
        {u"zero-size", {}, true},
        {u"past-heap", {}, true},
        {u"to-heap-end", {{61, 3}}, true}, // clusters 63 to 65 exist, 66 does not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        const CFileNode* n = child(tree.get(), c.name);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->GetProperties()->GetDataRunList() != nullptr, c.hasList);
        if (c.name == u"loop") {
            // The walk is bounded by the volume's clusters; it never runs away.
            auto* list = n->GetProperties()->GetDataRunList();
            ASSERT_NE(list, nullptr);
            uint64_t clusters = 0;
            for (size_t i = 0; i < list->GetRunCount(); ++i)
                clusters += list->GetRun(i).length;
            EXPECT_LE(clusters, 64u);
            continue;
        }
        EXPECT_EQ(runsOf(n), c.runs);
    }
    uint64_t first = 0;
    uint32_t spc = 0;
    ASSERT_TRUE(child(tree.get(), u"contig")->GetSourceContext(first, spc));
    EXPECT_EQ(first, img.heapOffset());
    EXPECT_EQ(spc, 8u);
}

TEST(ExfatTree, FolderCyclesEndAndDuplicatesStayBounded)
{
    ExfatImage img(64);
    auto& r = img.rootEntries;
    // A live folder pointing at the root, a deleted one too, and a folder holding itself.
    append(r, fileSet(u"back-to-root", kFolder, ExfatImage::kRootCluster, 4096, false));
    append(r, fileSet(u"deleted-back", kFolder, ExfatImage::kRootCluster, 4096, true));
    img.chain({6});
    append(r, fileSet(u"self", kFolder, 6, 4096, false));
    {
        std::vector<ExfatEntry> e = fileSet(u"self", kFolder, 6, 4096, false);
        append(e, fileSet(u"inside", kArchive, 10, 1, true));
        img.writeFolder({6}, e);
    }
    // Two deleted folders sharing one cluster with two more that share the next one.
    append(r, fileSet(u"d1", kFolder, 7, 4096, true));
    append(r, fileSet(u"d2", kFolder, 7, 4096, true));
    {
        std::vector<ExfatEntry> e = fileSet(u"e1", kFolder, 8, 4096, true);
        append(e, fileSet(u"e2", kFolder, 8, 4096, true));
        img.writeFolder({7}, e);
        img.writeFolder({8}, fileSet(u"leaf", kArchive, 11, 1, true));
    }
    auto tree = build(img.seal());
    ASSERT_NE(tree, nullptr);
    // Each entry is listed once; a folder whose clusters were already read stays empty.
    EXPECT_EQ(names(tree.get()),
              (std::vector<std::u16string>{u"back-to-root", u"deleted-back", u"self", u"d1", u"d2"}));
    for (auto empty : {u"back-to-root", u"deleted-back", u"d2"})
        EXPECT_EQ(child(tree.get(), empty)->GetFirstChild(), nullptr);
    const CFileNode* self = child(tree.get(), u"self");
    EXPECT_EQ(names(self), (std::vector<std::u16string>{u"self", u"inside"}));
    EXPECT_EQ(self->GetFirstChild()->GetFirstChild(), nullptr);
    const CFileNode* d1 = child(tree.get(), u"d1");
    EXPECT_EQ(names(d1), (std::vector<std::u16string>{u"e1", u"e2"}));
    EXPECT_EQ(names(d1->GetFirstChild()), std::vector<std::u16string>{u"leaf"});
    EXPECT_EQ(child(d1, u"e2")->GetFirstChild(), nullptr);
}

TEST(ExfatTree, ProgressCountsFoldersAndCancelReturnsNull)
{
    ExfatImage img(64);
    img.chain({6});
    img.chain({7});
    append(img.rootEntries, fileSet(u"a", kFolder, 6, 4096, false));
    append(img.rootEntries, fileSet(u"b", kFolder, 7, 4096, true));
    img.writeFolder({6}, fileSet(u"x", kArchive, 10, 1, true));
    img.writeFolder({7}, fileSet(u"c", kFolder, 8, 4096, true));
    img.writeFolder({8}, fileSet(u"y", kArchive, 11, 1, true));
    const auto bytes = img.seal();

    // The dialog's bar: whole percents of folders read against the growing total, rising only.
    struct BarSink : RecordingSink {
        std::vector<uint32_t> bars;
        uint32_t shown = 0;
        void OnPosition(uint64_t position, uint64_t total) override
        {
            RecordingSink::OnPosition(position, total);
            const auto percent = static_cast<uint32_t>((position * 200 + total) / (2 * total));
            if (percent > shown)
                bars.push_back(shown = percent);
        }
    } sink;
    Progress progress(&sink, nullptr);
    auto tree = buildWith(bytes, progress).value;
    ASSERT_NE(tree, nullptr);
    // 1 to start, 2 folders in the root, 1 below "b"; three folders read.
    EXPECT_EQ(progress.Total(), 4u);
    EXPECT_EQ(progress.Position(), 3u);
    EXPECT_EQ(sink.bars, (std::vector<uint32_t>{33, 50, 75}));
    ASSERT_EQ(sink.finishes.size(), 1u);
    EXPECT_TRUE(sink.finishes[0].ok());

    CancelToken token;
    token.Cancel();
    RecordingSink cancelledSink;
    Progress cancelled(&cancelledSink, &token);
    const Outcome<Tree> none = buildWith(bytes, cancelled);
    EXPECT_EQ(none.value, nullptr);
    EXPECT_TRUE(none.status.cancelled());
    ASSERT_EQ(cancelledSink.finishes.size(), 1u);
    EXPECT_TRUE(cancelledSink.finishes[0].cancelled());
}

TEST(ExfatReadBytes, AlignedReadsGoStraightAndUnalignedOnesUseTheWindow)
{
    std::vector<uint8_t> image(64 * 512);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    CMemoryDevice dev(image);
    ExfatVolume vol(&dev);
    std::vector<uint8_t> out(6000);

    auto expectBytes = [&](size_t length, uint64_t offset) {
        out.assign(length, 0xEE);
        vol.ReadBytes(length, out.data(), offset);
        for (size_t i = 0; i < length; ++i) {
            const uint64_t at = offset + i;
            const uint8_t want = at < image.size() ? image[at] : 0;
            if (out[i] != want) {
                ADD_FAILURE() << "byte " << i << " of read at " << offset;
                return;
            }
        }
    };

    uint64_t reads = dev.ReadCount();
    expectBytes(1024, 512); // whole sectors: one read
    EXPECT_EQ(dev.ReadCount() - reads, 1u);
    reads = dev.ReadCount();
    expectBytes(700, 1024); // a partial last sector: whole part, then a spare sector
    EXPECT_EQ(dev.ReadCount() - reads, 2u);

    reads = dev.ReadCount();
    expectBytes(4, 10 * 512 + 3); // loads the window at sector 10
    expectBytes(4, 17 * 512 + 100);
    expectBytes(8, 13 * 512 + 508); // across sectors 13/14, inside the window
    EXPECT_EQ(dev.ReadCount() - reads, 1u);
    expectBytes(8, 17 * 512 + 508); // needs sector 18: reload
    EXPECT_EQ(dev.ReadCount() - reads, 2u);
    expectBytes(5000, 20 * 512 + 1); // longer than the window: served in pieces
    expectBytes(1000, 63 * 512 + 7); // runs off the end: the rest is zeros
    expectBytes(16, 100 * 512 + 3);  // wholly past the end
    expectBytes(512, 64 * 512);      // aligned past the end: zeros
}
