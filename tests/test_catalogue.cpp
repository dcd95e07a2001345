/*
 * Tests the catalogue tree: the sibling list with its head, tail and row index, source context and
 * file system type taken from the nearest CFileSystemNode, the volume label, and check states with
 * their selection counters, along with FAT data-run merging and the conversion of a run to
 * sectors. A shared Fixture builds a small tree from heap nodes with FakeProperties and frees it
 * with DeleteTree. Other tests link stack nodes and unlink them before they go out of scope. Check
 * tests go through root->SetCheckState, which sets a state, updates the folders above it and keeps
 * the counters. RefreshCheckStates and Recount settle the tree after changes made directly on
 * properties.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/file_node.h"
#include "support/fake_properties.h"

using namespace brv;
using brv::test::FakeProperties;

namespace {

// Builds a heap node that owns a fresh FakeProperties and appends it after the parent's last
// child. DeleteTree later frees the node and its properties, and the deep-tree test counts them.
CFileNode* addNode(CFileNode* parent, const char16_t* name, uint64_t size, uint16_t attr = 0)
{
    auto* n = new CFileNode;
    n->SetProperties(new FakeProperties(name, size, attr));
    parent->AppendChild(n);
    return n;
}

// Collects names by walking the sibling links from the first child, in list order.
std::vector<std::u16string> childNames(const CFileNode* n)
{
    std::vector<std::u16string> out;
    for (auto* c = n->GetFirstChild(); c; c = c->GetNextSibling())
        out.emplace_back(c->GetProperties()->NameView());
    return out;
}

// Root
//   A/ (folder)  a1 (100), a2 (200, compressed+encrypted)
//   B/ (folder)  C/ (folder) c1 (5)
//   f (1000)
struct Fixture {
    CFileSystemNode* root = new CFileSystemNode;
    CFileNode *a, *a1, *a2, *b, *c, *c1, *f;
    Fixture()
    {
        a = addNode(root, u"A", 0, AttrFolder);
        a1 = addNode(a, u"a1", 100);
        a2 = addNode(a, u"a2", 200, AttrCompressed | AttrEncrypted);
        b = addNode(root, u"B", 0, AttrFolder);
        c = addNode(b, u"C", 0, AttrFolder);
        c1 = addNode(c, u"c1", 5);
        f = addNode(root, u"f", 1000);
        // Recount runs once after the tree is built so that the counters start out matching it; a
        // fresh fixture has no checked files.
        root->Recount();
    }
    ~Fixture() { DeleteTree(root); }
    // Reads the check state stored on a node's properties, which is where both SetCheckState and
    // the folder propagation write it.
    static uint8_t state(CFileNode* n) { return n->GetProperties()->GetCheckState(); }
    SelectionCounters counters() const
    {
        SelectionCounters s;
        root->GetSelectionCounters(s);
        return s;
    }
};

} // namespace

// Uses stack nodes and stack properties, so every child is removed again before the test ends.
TEST(CatalogueTree, ChildListOperationsKeepHeadAndTail)
{
    CFileSystemNode root;
    CFileNode x, y, z;
    FakeProperties px(u"x", 0), py(u"y", 0), pz(u"z", 0);
    x.SetProperties(&px);
    y.SetProperties(&py);
    z.SetProperties(&pz);

    root.PrependChild(&x);
    root.PrependChild(&y); // newest first
    EXPECT_EQ(childNames(&root), (std::vector<std::u16string>{u"y", u"x"}));
    EXPECT_EQ(root.GetLastChild(), &x);

    // Inserting after the current tail has to move the tail pointer too, or GetLastChild would
    // still answer x.
    root.InsertChildAfter(&x, &z); // after the tail: z becomes the tail
    EXPECT_EQ(root.GetLastChild(), &z);
    EXPECT_EQ(z.GetParent(), &root);

    EXPECT_TRUE(root.RemoveChild(&z));
    EXPECT_EQ(root.GetLastChild(), &x);
    EXPECT_EQ(x.GetNextSibling(), nullptr);
    EXPECT_EQ(z.GetParent(), nullptr);
    // Removing a node that is no longer a child returns false and changes nothing.
    EXPECT_FALSE(root.RemoveChild(&z));

    EXPECT_TRUE(root.RemoveChild(&y));
    EXPECT_TRUE(root.RemoveChild(&x));
    EXPECT_EQ(root.GetFirstChild(), nullptr);
    EXPECT_EQ(root.GetLastChild(), nullptr);

    root.AppendChild(&z);
    EXPECT_EQ(root.GetFirstChild(), &z);
    EXPECT_EQ(root.GetLastChild(), &z);
    root.RemoveChild(&z);
}

namespace {

// One step of a mutation sequence on two folders and a pool of nodes; Look checks the rows.
enum class Op { Prepend, Append, InsertAfter, Remove, RemoveFails, Look };
// node and anchor index a pool of five nodes, and folder picks one of the two folders, so a node
// can be moved between two parents.
struct Step {
    Op op;
    int folder = 0;
    int node = 0;
    int anchor = 0; // InsertAfter: the existing child
};

// Rows must answer what a walk of the sibling list says. Row() is asked first, in reverse,
// so that it is the call that indexes a changed list.
void expectRowsMatchWalk(const CFileNode& folder, const std::string& where)
{
    std::vector<const CFileNode*> walk;
    for (const CFileNode* c = folder.GetFirstChild(); c; c = c->GetNextSibling())
        walk.push_back(c);
    for (size_t i = walk.size(); i-- > 0;) {
        EXPECT_EQ(walk[i]->Row(), i) << where;
        EXPECT_EQ(walk[i]->GetParent(), &folder) << where;
    }
    // ChildCount and ChildAt are checked only after every Row() call, and ChildAt one past the end
    // must answer null.
    ASSERT_EQ(folder.ChildCount(), walk.size()) << where;
    for (size_t i = 0; i < walk.size(); ++i)
        EXPECT_EQ(folder.ChildAt(static_cast<uint32_t>(i)), walk[i]) << where << " row " << i;
    EXPECT_EQ(folder.ChildAt(static_cast<uint32_t>(walk.size())), nullptr) << where;
    EXPECT_EQ(folder.GetLastChild(), walk.empty() ? nullptr : walk.back()) << where;
}

} // namespace

TEST(CatalogueRows, RowsFollowTheSiblingListThroughEveryMutation)
{
    using enum Op;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Each case mixes mutations with Look steps, so the row index is built at some points and then
    // has to stay correct through later prepends, inserts and removals.
    const Case cases[] = {
        {"prepends, newest first", {{Prepend, 0, 0}, {Prepend, 0, 1}, {Prepend, 0, 2}, {Look}}},
        {"prepend after a lookup",
         {{Prepend, 0, 0}, {Look}, {Prepend, 0, 1}, {Look}, {Prepend, 0, 2}, {Look}}},
        {"appends kept in step with the index",
         {{Append, 0, 0}, {Look}, {Append, 0, 1}, {Look}, {Append, 0, 2}, {Append, 0, 3}, {Look}}},
        {"insert in the middle and at the tail",
         {{Append, 0, 0},
          {Append, 0, 1},
          {Look},
          {InsertAfter, 0, 2, 0},
          {Look},
          {InsertAfter, 0, 3, 1},
          {Look}}},
        {"remove head, middle and tail with the list indexed",
         {{Append, 0, 0},
          {Append, 0, 1},
          {Append, 0, 2},
          {Append, 0, 3},
          {Append, 0, 4},
          {Look},
          {Remove, 0, 4},
          {Look},
          {Remove, 0, 0},
          {Look},
          {Remove, 0, 2},
          {Look}}},
        {"remove without a lookup in between",
         {{Prepend, 0, 0}, {Prepend, 0, 1}, {Prepend, 0, 2}, {Look}, {Remove, 0, 1}, {Remove, 0, 0}, {Look}}},
        {"empty the folder, then fill it again",
         {{Prepend, 0, 0}, {Look}, {Remove, 0, 0}, {Look}, {Append, 0, 1}, {Look}, {Prepend, 0, 2}, {Look}}},
        {"removing what is not a child changes nothing",
         {{Append, 0, 0}, {Append, 1, 1}, {Look}, {RemoveFails, 0, 1}, {RemoveFails, 0, 2}, {Look}}},
        {"a node moved to another indexed folder",
         {{Append, 0, 0},
          {Append, 0, 1},
          {Append, 1, 2},
          {Look},
          {Remove, 0, 0},
          {Append, 1, 0},
          {Look},
          {Remove, 1, 2},
          {Prepend, 0, 2},
          {Look}}},
        {"builders' pattern: prepend many, take them off the head",
         {{Prepend, 0, 0},
          {Prepend, 0, 1},
          {Prepend, 0, 2},
          {Prepend, 0, 3},
          {Look},
          {Remove, 0, 3},
          {Remove, 0, 2},
          {Prepend, 1, 3},
          {Prepend, 1, 2},
          {Look}}},
    };
    // Folders and pool are fresh for each case, so no links survive from one case into the next.
    for (const Case& c : cases) {
        CFileNode folders[2];
        CFileNode pool[5];
        int step = 0;
        for (const Step& s : c.steps) {
            const std::string where = std::string(c.name) + ", step " + std::to_string(step++);
            CFileNode& f = folders[s.folder];
            switch (s.op) {
            case Prepend:
                f.PrependChild(&pool[s.node]);
                break;
            case Append:
                f.AppendChild(&pool[s.node]);
                break;
            case InsertAfter:
                f.InsertChildAfter(&pool[s.anchor], &pool[s.node]);
                break;
            case Remove:
                EXPECT_TRUE(f.RemoveChild(&pool[s.node])) << where;
                EXPECT_EQ(pool[s.node].GetParent(), nullptr) << where;
                EXPECT_EQ(pool[s.node].GetNextSibling(), nullptr) << where;
                break;
            case RemoveFails:
                EXPECT_FALSE(f.RemoveChild(&pool[s.node])) << where;
                break;
            case Look:
                break;
            }
            // Both folders are checked at every Look, which catches a move that leaves the old
            // folder's index out of date.
            if (s.op == Look)
                for (const CFileNode& folder : folders)
                    expectRowsMatchWalk(folder, where);
        }
        for (const CFileNode& folder : folders)
            expectRowsMatchWalk(folder, std::string(c.name) + ", at the end");
        // Unlinks every child before the stack arrays end, leaving no node still pointing at a
        // parent.
        for (CFileNode& folder : folders)
            while (CFileNode* child = folder.GetFirstChild())
                folder.RemoveChild(child);
    }
}

// A node with no parent reports row 0, and a node with no children reports a count of 0 and null
// for any row.
TEST(CatalogueRows, RootAndChildlessNodesAnswerEmpty)
{
    CFileNode lone;
    EXPECT_EQ(lone.Row(), 0u);
    EXPECT_EQ(lone.ChildCount(), 0u);
    EXPECT_EQ(lone.ChildAt(0), nullptr);
}

TEST(CatalogueRows, UserDataStaysWhenChildrenComeAndGo)
{
    // Builders keep their own record pointer on every node while they add children below it.
    int record = 0, other = 0;
    CFileNode folder, child;
    folder.SetUserData(&record);
    folder.PrependChild(&child);
    EXPECT_EQ(folder.GetUserData(), &record);
    folder.SetUserData(&other);
    EXPECT_EQ(folder.GetUserData(), &other);
    EXPECT_TRUE(folder.RemoveChild(&child));
    EXPECT_EQ(folder.GetUserData(), &other);
    // User data belongs to each node alone: a child does not get its parent's pointer, and linking
    // or unlinking children does not touch it.
    EXPECT_EQ(child.GetUserData(), nullptr);
}

TEST(CatalogueTree, SourceContextAndTypeComeFromNearestRoot)
{
    CFileNode orphan;
    uint64_t first = 99;
    uint32_t spc = 99;
    // With no CFileSystemNode above it, the lookup fails and zeroes both outputs, so the 99s must
    // come back as 0.
    EXPECT_FALSE(orphan.GetSourceContext(first, spc));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(spc, 0u);
    EXPECT_EQ(orphan.GetFileSystemType(), FsNone);

    CFileSystemNode root;
    EXPECT_EQ(root.GetFileSystemType(), FsNone);
    root.SetSourceContext(2048, 8);
    root.SetFileSystemType(FsFat32);
    CFileNode folder, file;
    root.AppendChild(&folder);
    folder.AppendChild(&file);
    // The file is two levels below the root, so the values are found by climbing past a plain
    // folder.
    EXPECT_TRUE(file.GetSourceContext(first, spc));
    EXPECT_EQ(first, 2048u);
    EXPECT_EQ(spc, 8u);
    EXPECT_EQ(file.GetFileSystemType(), FsFat32);
    folder.RemoveChild(&file);
    root.RemoveChild(&folder);
}

TEST(CatalogueTree, LabelIsCutAt40AndNullClearsIt)
{
    CFileSystemNode root;
    EXPECT_EQ(root.GetLabel(), nullptr);
    // 41 characters go in and 40 are kept; a null pointer removes the label entirely.
    root.SetLabel(std::u16string(41, u'L').c_str());
    ASSERT_NE(root.GetLabel(), nullptr);
    EXPECT_EQ(root.GetLabel()->size(), 40u);
    root.SetLabel(static_cast<const char16_t*>(nullptr));
    EXPECT_EQ(root.GetLabel(), nullptr);
}

TEST(CatalogueCheck, CountersNeverCountFoldersAndCountBothPairs)
{
    Fixture t;
    auto s = t.counters();
    // Only the four files count: 100 + 200 + 5 + 1000 = 1305 bytes. a2 is both compressed and
    // encrypted, so it adds one to each of those counters.
    EXPECT_EQ(s.files, 4u);
    EXPECT_EQ(s.totalBytes, 1305u);
    EXPECT_EQ(s.compressedFiles, 1u);
    EXPECT_EQ(s.encryptedFiles, 1u);
    EXPECT_EQ(s.checkedFiles, 0u);
}

// Checking a1 alone leaves A partial; toggling a2 then makes every child of A checked, which turns
// A checked and gives 100 + 200 = 300 bytes.
TEST(CatalogueCheck, CheckingFilesPropagatesToAncestors)
{
    Fixture t;
    t.root->SetCheckState(t.a1, false, CheckChecked);
    EXPECT_EQ(Fixture::state(t.a), CheckPartial);
    EXPECT_EQ(t.counters().checkedFiles, 1u);
    EXPECT_EQ(t.counters().checkedBytes, 100u);

    t.root->SetCheckState(t.a2, false, CheckToggle);
    EXPECT_EQ(Fixture::state(t.a), CheckChecked);
    auto s = t.counters();
    EXPECT_EQ(s.checkedFiles, 2u);
    EXPECT_EQ(s.checkedBytes, 300u);
    EXPECT_EQ(s.checkedCompressedFiles, 1u);
    EXPECT_EQ(s.checkedEncryptedFiles, 1u);

    // Deep file: C and B become checked (all their children are), root folder has no properties.
    t.root->SetCheckState(t.c1, false, CheckChecked);
    // C's only child is c1 and B's only child is C, so the checked state climbs two levels.
    EXPECT_EQ(Fixture::state(t.c), CheckChecked);
    EXPECT_EQ(Fixture::state(t.b), CheckChecked);
}

TEST(CatalogueCheck, ToggleOfPartialFolderChecksAllThenUnchecks)
{
    Fixture t;
    t.root->SetCheckState(t.a1, false, CheckChecked);
    ASSERT_EQ(Fixture::state(t.a), CheckPartial);
    // Toggling a partial folder checks all of its files; toggling it again, now checked, unchecks
    // them and clears the counters.
    t.root->SetCheckState(t.a, false, CheckToggle);
    EXPECT_EQ(Fixture::state(t.a1), CheckChecked);
    EXPECT_EQ(Fixture::state(t.a2), CheckChecked);
    EXPECT_EQ(t.counters().checkedFiles, 2u);
    t.root->SetCheckState(t.a, false, CheckToggle);
    EXPECT_EQ(Fixture::state(t.a1), CheckUnchecked);
    EXPECT_EQ(Fixture::state(t.a), CheckUnchecked);
    EXPECT_EQ(t.counters().checkedFiles, 0u);
    EXPECT_EQ(t.counters().checkedBytes, 0u);
}

TEST(CatalogueCheck, CheckingTwiceAndThisNodeOnlyLeaveCountersAlone)
{
    Fixture t;
    t.root->SetCheckState(t.b, false, CheckChecked);
    const auto once = t.counters();
    t.root->SetCheckState(t.b, false, CheckChecked);
    EXPECT_EQ(t.counters(), once);

    // Passing true changes only f's own state and leaves the counters as they were.
    t.root->SetCheckState(t.f, true, CheckChecked);
    EXPECT_EQ(Fixture::state(t.f), CheckChecked);
    EXPECT_EQ(t.counters(), once);

    // f was checked behind the counters' back; a recount settles them.
    t.root->SetCheckState(t.root, false, CheckChecked);
    t.root->Recount();
    auto s = t.counters();
    EXPECT_EQ(s.checkedFiles, 4u);
    EXPECT_EQ(s.checkedBytes, 1305u);
}

// The states are set directly on properties, bypassing propagation; RefreshCheckStates must derive
// C and B as checked and A as partial, since a2 stays unchecked.
TEST(CatalogueCheck, RefreshRecomputesFoldersBottomUp)
{
    Fixture t;
    t.c1->GetProperties()->SetCheckState(CheckChecked);
    t.a1->GetProperties()->SetCheckState(CheckChecked);
    RefreshCheckStates(t.root);
    EXPECT_EQ(Fixture::state(t.c), CheckChecked);
    EXPECT_EQ(Fixture::state(t.b), CheckChecked);
    EXPECT_EQ(Fixture::state(t.a), CheckPartial);
    EXPECT_EQ(t.counters().checkedFiles, 2u);
    // The counters follow the refresh: only c1 and a1 are checked, so 5 + 100 = 105 bytes.
    EXPECT_EQ(t.counters().checkedBytes, 105u);
}

TEST(CatalogueTree, DeleteTreeFreesDeepTreesWithoutRecursion)
{
    FakeProperties::destroyed = 0;
    auto* root = new CFileSystemNode;
    CFileNode* cur = root;
    constexpr int kDepth = 200000; // recursion this deep would overflow the stack
    for (int i = 0; i < kDepth; ++i)
        cur = addNode(cur, u"d", 0, AttrFolder);
    addNode(root, u"leaf", 1);
    RefreshCheckStates(root);
    DeleteTree(root);
    // 200000 folders plus the leaf each own one FakeProperties; the root has none, so 200001 are
    // freed.
    EXPECT_EQ(FakeProperties::destroyed, kDepth + 1);
}

TEST(DataRuns, FatListMergesAdjacentPieces)
{
    CFATDataRunList list;
    EXPECT_EQ(list.First(), nullptr);
    EXPECT_TRUE(list.AtEnd());

    list.AddRun({10, 1});
    list.AddRun({11, 1});
    list.AddRun({12, 2});
    // Each run starts where the previous one ends, so 10+1, 11+1 and 12+2 fold into the single run
    // {10, 4}.
    ASSERT_EQ(list.GetRunCount(), 1u);
    EXPECT_EQ(list.GetRun(0).start, 10u);
    EXPECT_EQ(list.GetRun(0).length, 4u);
    // {20, 1} is not adjacent to the run ending at 14, so it becomes a second run.
    list.AddRun({20, 1});
    ASSERT_EQ(list.GetRunCount(), 2u);

    const DataRun* r = list.First();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 10u);
    r = list.Next();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 20u);
    EXPECT_EQ(list.Next(), nullptr);
    EXPECT_TRUE(list.AtEnd());
}

TEST(DataRuns, SparseRunNeverMerges)
{
    CFATDataRunList list;
    list.AddRun({kSparseRunStart, 3});
    list.AddRun({2, 1}); // all-ones + 3 wraps to 2: must not merge
    EXPECT_EQ(list.GetRunCount(), 2u);
}

// A run maps to first + start × spc sectors, with length × spc as the count. For {3, 2} with first
// 1000 and spc 8, that gives 1000 + 24 = 1024 and 16.
TEST(DataRuns, RunToSectors)
{
    struct Case {
        DataRun run;
        uint64_t first;
        uint32_t spc;
        bool ok;
        uint64_t sector, count;
    };
    const Case cases[] = {
        {{3, 2}, 1000, 8, true, 1024, 16},
        {{0, 1}, 0, 1, true, 0, 1},
        {{kSparseRunStart, 4}, 1000, 8, false, 0, 0},
        {{1ULL << 62, 1}, 0, 8, false, 0, 0}, // would wrap
        {{5, 1}, 0, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        SectorRange r;
        // Failure cases are a sparse run, a start whose product with spc overflows 64 bits, and
        // zero sectors per cluster. Each returns false with the range reading 0, 0.
        EXPECT_EQ(RunToSectors(c.run, c.first, c.spc, r), c.ok) << c.run.start;
        EXPECT_EQ(r.first, c.sector);
        EXPECT_EQ(r.count, c.count);
    }
}
