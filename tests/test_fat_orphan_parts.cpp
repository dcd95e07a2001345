// A deleted FAT folder whose entries filled more than one cluster: deletion frees the chain, so
// the second cluster is reachable from nothing. The Sleuth Kit lists its files as orphans; the
// tree builder must list them under "LOST DIR" with the same bytes, and never take live data
// for a lost folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fs/fat/fat_tree.h"
#include "storage/memory_device.h"
#include "support/fat_images.h"
#include "support/read_node.h"

namespace brv {
namespace {

using test::FatImageMaker;
using test::findChild;
using test::readNodeBytes;
using test::walkNodes;

struct Orphan {
    std::string name;
    std::vector<uint8_t> bytes;
};

// The files `fls -r -p` lists under $OrphanFiles with a name, and their `icat` bytes.
std::vector<Orphan> tskOrphans(const std::string& image)
{
    std::string listing;
    EXPECT_EQ(test::runShell("fls -r -p " + test::shellQuote(image), &listing), 0) << listing;
    std::vector<Orphan> out;
    const std::string mark = "$OrphanFiles/";
    for (const std::string& line : test::lines(listing)) {
        const size_t at = line.find(mark);
        const size_t colon = line.find(':');
        if (at == std::string::npos || colon == std::string::npos || line.size() == at + mark.size() ||
            line.compare(0, 3, "-/r") != 0)
            continue;
        const size_t star = line.find_first_of("0123456789");
        const std::string inode = line.substr(star, colon - star);
        std::string bytes;
        EXPECT_EQ(test::runShell("icat " + test::shellQuote(image) + " " + inode, &bytes), 0);
        out.push_back({line.substr(at + mark.size()), std::vector<uint8_t>(bytes.begin(), bytes.end())});
    }
    return out;
}

TEST(FatOrphanParts, SecondClusterOfADeletedFolderIsListedUnderLostDir)
{
    FatImageMaker m;
    ASSERT_TRUE(m.Mkfs("-F 16 -s 1", 16384));
    std::map<std::string, std::vector<uint8_t>> live, gone;
    // A live folder that also needs two clusters, its second one after the deleted folder's.
    ASSERT_TRUE(m.Mmd("Keep"));
    ASSERT_TRUE(m.Mmd("Gone"));
    for (int i = 0; i < 7; ++i) {
        const std::string n = std::to_string(i);
        gone["Gone/a deleted long-named file " + n + ".bin"] = test::patternBytes(1500 + 100 * i, 100 + i);
        live["Keep/a live long-named file " + n + ".bin"] = test::patternBytes(1200 + 100 * i, 200 + i);
    }
    for (auto* set : {&gone, &live})
        for (const auto& [path, bytes] : *set)
            ASSERT_TRUE(m.Put(path, bytes));
    ASSERT_TRUE(m.Deltree("Gone"));

    const std::vector<Orphan> orphans = tskOrphans(m.Path());
    ASSERT_FALSE(orphans.empty()) << "the fixture has no orphaned folder cluster";

    CMemoryDevice dev(m.Bytes());
    FatBuildRequest req;
    req.options = IntactVolumeOptions(false);
    Progress progress;
    TreePtr root = BuildFatTree(req, &dev, true, progress).value;
    ASSERT_TRUE(root);

    const CFileNode* lost = findChild(root.get(), u"LOST DIR");
    ASSERT_NE(lost, nullptr);
    std::vector<std::vector<uint8_t>> lostFiles;
    ASSERT_TRUE(walkNodes(lost, 10000, [&](const CFileNode* n) {
        if (n->IsFolder()) {
            EXPECT_TRUE(n->GetProperties()->GetStateFlags() & StateLost);
            return;
        }
        EXPECT_TRUE(n->GetProperties()->GetStateFlags() & StateDeleted);
        std::vector<uint8_t> got;
        EXPECT_TRUE(readNodeBytes(dev, *n, got));
        lostFiles.push_back(got);
    }));
    EXPECT_EQ(lostFiles.size(), orphans.size());
    for (const Orphan& o : orphans) {
        SCOPED_TRACE(o.name);
        EXPECT_EQ(std::count(lostFiles.begin(), lostFiles.end(), o.bytes), 1);
    }
    // Every file is listed once: live ones in their folder only, deleted ones in theirs or lost.
    std::map<std::vector<uint8_t>, int> listed;
    ASSERT_TRUE(walkNodes(root.get(), 10000, [&](const CFileNode* n) {
        std::vector<uint8_t> got;
        if (!n->IsFolder() && readNodeBytes(dev, *n, got))
            ++listed[got];
    }));
    for (auto* set : {&gone, &live})
        for (const auto& [path, bytes] : *set)
            EXPECT_EQ(listed[bytes], 1) << path;
    for (const auto& [path, bytes] : live)
        EXPECT_EQ(std::count(lostFiles.begin(), lostFiles.end(), bytes), 0) << path;
}

} // namespace
} // namespace brv
