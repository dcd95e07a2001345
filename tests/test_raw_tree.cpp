// The "Raw Files" tree: type folders, names, the length rule and the 300-file folders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "raw/raw_properties.h"
#include "raw/raw_tree_builder.h"
#include "scan/contract/search_settings.h"
#include "support/progress_sinks.h"

using namespace brv;

namespace {

using NodeTree = TreePtr;

// The tree alone, as a caller without progress gets it.
NodeTree rawTree(RawFileSet& set, const SearchSettings& settings, IIsClusterUsed* used = nullptr)
{
    // Neither sink nor cancel token is given, and the Outcome's status is dropped here: only the
    // tree comes back, null when the build gives none.
    Progress progress;
    return BuildRawTree(&set, used, settings, progress).value;
}

std::string nameOf(const CFileNode* n)
{
    return toUtf8(n->GetProperties()->NameView());
}

// Children are walked from the first child along the siblings, so names come back in stored order,
// which these tests expect to be newest first.
std::vector<std::string> childNames(const CFileNode* n)
{
    std::vector<std::string> out;
    for (auto* c = n->GetFirstChild(); c; c = c->GetNextSibling())
        out.push_back(nameOf(c));
    return out;
}

// Counts children without building names, for checks where only the number matters, such as 300
// files in a range folder.
size_t childCount(const CFileNode* n)
{
    size_t k = 0;
    for (auto* c = n->GetFirstChild(); c; c = c->GetNextSibling())
        ++k;
    return k;
}

// Only start sector, type and length are set; a length of 0 marks a record that was not measured,
// which the tree leaves out.
void addRecord(RawFileSet& set, uint64_t sector, int32_t type, uint64_t length)
{
    auto r = std::make_unique<RawFileRecord>();
    r->startSector = sector;
    r->fileType = type;
    r->length = length;
    set.Insert(std::move(r));
}

// Every type is enabled before each test, so records reach the tree unless a test narrows
// enabledTypes itself.
class RawTree : public ::testing::Test {
  protected:
    void SetUp() override { EnableAllRawTypes(settings); }
    SearchSettings settings;
};

// A cluster map in which every sector below the limit counts as used: UsedBelow(45) marks sectors
// 0 to 44, so a hit at sector 40 is dropped.
class UsedBelow : public IIsClusterUsed {
  public:
    explicit UsedBelow(uint64_t limit) : m_limit(limit) {}
    bool IsClusterUsed(uint64_t sector) override { return sector < m_limit; }

  private:
    uint64_t m_limit;
};

} // namespace

TEST_F(RawTree, RootFoldersNamesAndRuns)
{
    RawFileSet set;
    addRecord(set, 100, RawJPG, 5000);
    addRecord(set, 300, RawPNG, 512);
    addRecord(set, 400, RawJPG, 1);
    NodeTree root = rawTree(set, settings);
    ASSERT_TRUE(root);
    CFileSystemNode* fsRoot = root.get();
    EXPECT_EQ(nameOf(root.get()), "Raw Files");
    EXPECT_EQ(fsRoot->GetFileSystemType(), FsRaw);
    // Starting from 1 and 0 lets the checks show that GetSourceContext wrote both values, 0 and 1.
    uint64_t first = 1;
    uint32_t spc = 0;
    EXPECT_TRUE(fsRoot->GetSourceContext(first, spc));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(spc, 1u);
    EXPECT_EQ(root->GetProperties()->GetStateFlags(), StateRaw);

    // Newest first: the PNG folder was made after the JPEG one.
    EXPECT_EQ(childNames(root.get()), (std::vector<std::string>{"Portable Network Graphic file(.png)",
                                                                "JPEG Graphics file(.jpg.jpeg)"}));
    // The JPEG folder was made first, and folders are listed newest first, so it comes last.
    CFileNode* jpg = root->GetLastChild();
    EXPECT_EQ(childNames(jpg), (std::vector<std::string>{"FILE002.JPG", "FILE001.JPG"}));
    EXPECT_EQ(jpg->GetProperties()->GetAttributes(), AttrFolder);
    EXPECT_EQ(jpg->GetProperties()->GetStateFlags(), StateRaw);

    // The last file in the folder is FILE001.JPG, the record at sector 100 with length 5000.
    const IFileProperties* p = jpg->GetLastChild()->GetProperties();
    EXPECT_EQ(p->GetSize(), 5000u);
    EXPECT_EQ(p->GetAttributes(), AttrArchive);
    EXPECT_EQ(p->GetStateFlags(), 0);
    EXPECT_EQ(p->GetValidFields(), 0x1C7u);
    EXPECT_EQ(p->GetCreationTime(), 0u);
    ASSERT_NE(p->GetDataRunList(), nullptr);
    ASSERT_EQ(p->GetDataRunList()->GetRunCount(), 1u);
    EXPECT_EQ(p->GetDataRunList()->GetRun(0).start, 100u);
    EXPECT_EQ(p->GetDataRunList()->GetRun(0).length, 10u); // ceil(5000 / 512)
    // FILE002.JPG, the one-byte record at sector 400, still takes one whole sector.
    EXPECT_EQ(jpg->GetFirstChild()->GetProperties()->GetDataRunList()->GetRun(0).length, 1u);
    // A type folder's run starts at the maximum 64-bit value rather than at a sector.
    EXPECT_EQ(jpg->GetProperties()->GetDataRunList()->GetRun(0).start, ~0ULL);
}

// Records without a length could not be measured and are left out: none takes another
// file's length. Disabled types and hits inside used clusters are left out too.
TEST_F(RawTree, LengthRuleFiltersAndClusterMap)
{
    // With only JPEG and PNG enabled, the GIF and OLEUnknown records drop out whatever their
    // length.
    settings.enabledTypes = {RawJPG, RawPNG};
    RawFileSet set;
    addRecord(set, 10, RawJPG, 0);   // dropped: no length
    addRecord(set, 20, RawGIF, 777); // dropped: GIF not enabled
    addRecord(set, 30, RawPNG, 0);   // dropped: no length
    addRecord(set, 40, RawJPG, 3000);
    addRecord(set, 50, RawPNG, 0);        // dropped: the JPEG's length does not carry over
    addRecord(set, 60, RawOLEUnknown, 9); // not enabled
    addRecord(set, 70, RawJPG, 0);        // dropped: no length
    NodeTree root = rawTree(set, settings);
    ASSERT_TRUE(root);
    std::vector<std::pair<uint64_t, uint64_t>> files; // start sector, size
    for (auto* folder = root->GetFirstChild(); folder; folder = folder->GetNextSibling())
        for (auto* f = folder->GetFirstChild(); f; f = f->GetNextSibling())
            files.emplace_back(f->GetProperties()->GetDataRunList()->GetRun(0).start,
                               f->GetProperties()->GetSize());
    // Folders and files come newest first, so sorting by start sector makes the comparison
    // independent of that order.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::pair<uint64_t, uint64_t>>{{40, 3000}}));

    // With a cluster map, hits in used clusters are dropped before the length rule.
    UsedBelow used(45);
    // Sector 40 is below 45, so the one measured JPEG counts as used and the root gets no folders.
    NodeTree mapped = rawTree(set, settings, &used);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(childCount(mapped.get()), 0u); // the one measured file lies in used clusters

    // With raw listing off, the build returns no tree and a failed status even though the set
    // holds records.
    settings.rawEnabled = false;
    Progress progress;
    const Outcome<TreePtr> off = BuildRawTree(&set, nullptr, settings, progress);
    EXPECT_EQ(off.value, nullptr);
    EXPECT_TRUE(off.status.failed());
}

// Up to 300 files sit directly in the type folder; beyond that they go into range
// folders of 300, newest first.
TEST_F(RawTree, GroupsOf300)
{
    struct Case {
        uint32_t files;
        std::vector<std::string> typeFolder; // children of the JPEG folder, newest first
        size_t newestCount;                  // children of its first child
    };
    // At 299 files they sit directly in the folder, at 300 they already move into one range
    // folder; with 750 the newest range 601-750 holds 750 - 600 = 150 files.
    const Case cases[] = {
        {299, {}, 0},
        {300, {"1-300"}, 300},
        {301, {"301-301", "1-300"}, 1},
        {601, {"601-601", "301-600", "1-300"}, 1},
        {750, {"601-750", "301-600", "1-300"}, 150},
        {900, {"601-900", "301-600", "1-300"}, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        RawFileSet set;
        // Each record gets its own sector in rising order, so file numbers follow sector order.
        for (uint32_t i = 0; i < c.files; ++i)
            addRecord(set, 10 + i, RawJPG, 100);
        NodeTree root = rawTree(set, settings);
        ASSERT_TRUE(root);
        ASSERT_EQ(childCount(root.get()), 1u);
        CFileNode* jpg = root->GetFirstChild();
        EXPECT_EQ(nameOf(jpg), "JPEG Graphics file(.jpg.jpeg)");
        if (c.typeFolder.empty()) {
            EXPECT_EQ(childCount(jpg), c.files);
            EXPECT_EQ(nameOf(jpg->GetLastChild()), "FILE001.JPG");
            EXPECT_EQ(nameOf(jpg->GetFirstChild()), "FILE299.JPG");
            continue;
        }
        EXPECT_EQ(childNames(jpg), c.typeFolder);
        EXPECT_EQ(childCount(jpg->GetFirstChild()), c.newestCount);
        // The oldest range, 1-300, is the last child because ranges are listed newest first.
        CFileNode* firstRange = jpg->GetLastChild();
        EXPECT_EQ(childCount(firstRange), 300u);
        EXPECT_EQ(nameOf(firstRange->GetLastChild()), "FILE001.JPG");
        EXPECT_EQ(nameOf(firstRange->GetFirstChild()), "FILE300.JPG");
        // The newest file is numbered by the file count and sits first in the newest range.
        EXPECT_EQ(nameOf(jpg->GetFirstChild()->GetFirstChild()), "FILE" + std::to_string(c.files) + ".JPG");
        EXPECT_EQ(firstRange->GetProperties()->GetStateFlags(), StateRaw);
    }
}

TEST_F(RawTree, ProgressAndCancel)
{
    // Cancels after the third file is listed.
    struct Cancelling : test::RecordingSink {
        CancelToken token;
        // Cancelling inside the position callback, once position reaches 3, stops the build after
        // the third file.
        void OnPosition(uint64_t position, uint64_t total) override
        {
            RecordingSink::OnPosition(position, total);
            if (position == 3)
                token.Cancel();
        }
    } sink;
    RawFileSet set;
    for (uint64_t i = 0; i < 10; ++i)
        addRecord(set, 100 + i, RawBMP, 600);
    // Sectors 100 and 101 count as used, leaving 8 of the 10 BMP records, which is the stage total
    // checked below.
    UsedBelow used(102);
    Progress progress(&sink, &sink.token);
    const Outcome<TreePtr> out = BuildRawTree(&set, &used, settings, progress);
    EXPECT_TRUE(out.status.cancelled());
    ASSERT_TRUE(out.value) << "files listed before the cancel stay";
    ASSERT_EQ(sink.stages.size(), 1u);
    EXPECT_EQ(sink.stages[0].textId, 1501u);
    EXPECT_EQ(toUtf8(sink.stages[0].text), "Dispose RAW files...");
    EXPECT_EQ(sink.stages[0].total, 8u);
    ASSERT_EQ(childCount(out.value.get()), 1u);
    // The three files listed before the cancel stay in the BMP folder.
    EXPECT_EQ(childCount(out.value->GetFirstChild()), 3u);
    ASSERT_EQ(sink.finishes.size(), 1u);
    EXPECT_TRUE(sink.finishes[0].cancelled());
}

TEST(RawProperties, NamesAreCutAt254Characters)
{
    // 300 characters exceed the limit: 254 are kept and GetName is terminated at index 254.
    std::u16string longName(300, u'a');
    auto p = CRAWFileProperties::MakeFile(longName, 7, 0);
    EXPECT_EQ(p->GetNameLength(), 254);
    EXPECT_EQ(p->NameView(), std::u16string(254, u'a'));
    EXPECT_EQ(p->GetName()[254], u'\0');
    // With 0 as the last argument, the single run is zero sectors long.
    EXPECT_EQ(p->GetDataRunList()->GetRun(0).length, 0u);
    // SetName replaces the cut name entirely.
    p->SetName(u"x");
    EXPECT_EQ(p->NameView(), u"x");
}
