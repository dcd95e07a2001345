// The compact forms behind the catalogue: arena texts and chunks, run lists with one run
// inline, and the FAT, RAW and NTFS properties that pack their fields.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue/arena.h"
#include "catalogue/file_node.h"
#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_file_properties.h"
#include "fs/ntfs/ntfs_properties.h"
#include "raw/raw_properties.h"
#include "support/fake_properties.h"

using namespace brv;

namespace {

// Runs as {start, length} pairs, which compare and print.
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// Reads every run by index through GetRun, unlike walkOf, which uses the First/Next cursor.
Runs runsOf(const IDataRunList& list)
{
    Runs out;
    for (size_t i = 0; i < list.GetRunCount(); ++i)
        out.emplace_back(list.GetRun(i).start, list.GetRun(i).length);
    return out;
}

// The cursor walk must see what random access sees.
Runs walkOf(IDataRunList& list)
{
    Runs out;
    for (const DataRun* r = list.First(); r; r = list.Next())
        out.emplace_back(r->start, r->length);
    // Once Next has returned null, the cursor must report that it is at the end.
    EXPECT_TRUE(list.AtEnd());
    return out;
}

// Run i is {100·i, i+1}, so for n up to 100 each run ends before the next begins: {0, 1} ends at 1
// and the next starts at 100. AddRun therefore never merges them, and the count stays n.
Runs disjointRuns(size_t n)
{
    Runs runs;
    for (size_t i = 0; i < n; ++i)
        runs.emplace_back(100 * i, i + 1);
    return runs;
}

// Goes through AddRun, which merges adjacent runs, so callers pass disjoint runs whenever the
// count must be kept.
void addAll(CFATDataRunList& list, const Runs& runs)
{
    for (const auto& [start, length] : runs)
        list.AddRun({start, length});
}

} // namespace

TEST(ArenaText, KeepsTextLengthAndTerminator)
{
    struct Case {
        const char* what;
        std::u16string text;
        size_t kept;
    };
    // The last case exceeds kMaxLength and is cut to exactly kMaxLength characters; every kept
    // text stays terminated at its kept length.
    const Case cases[] = {
        {"empty", u"", 0},
        {"one character", u"a", 1},
        {"a card's file name", u"IMG_20230101_123456.jpg", 23},
        {"longer than an arena piece", std::u16string(3000, u'x'), 3000},
        {"longer than a u16 count", std::u16string(ArenaText::kMaxLength + 5, u'y'), ArenaText::kMaxLength},
    };
    for (const Case& c : cases) {
        ArenaText t(c.text);
        EXPECT_EQ(t.Length(), c.kept) << c.what;
        EXPECT_EQ(t.View(), std::u16string_view(c.text).substr(0, c.kept)) << c.what;
        EXPECT_EQ(t.CStr()[c.kept], u'\0') << c.what;
    }
}

TEST(ArenaText, ReassignsFromItsOwnText)
{
    ArenaText t(u"DSC_0001.JPG");
    // The new text is a view into t's own storage, so Assign must read it correctly while
    // replacing it; the expected result is the last eight characters.
    t.Assign(t.View().substr(4));
    EXPECT_EQ(t.View(), u"0001.JPG");
    t.Assign(u"");
    EXPECT_EQ(t.Length(), 0u);
    EXPECT_EQ(t.CStr()[0], u'\0');
}

TEST(Arena, ChunksGoBackWhenATreeBuiltOnAnotherThreadIsFreed)
{
    // When the arena is not chunked there are no chunks to count, so the test is skipped.
    if (!arena::kChunked)
        GTEST_SKIP() << "under the address sanitizer every piece is a heap block of its own";
    // Compares the process chunk count before and after, so every chunk taken by the build must be
    // returned by DeleteTree.
    const size_t before = arena::ChunkCount();
    CFileSystemNode* root = nullptr;
    // Builders run on worker threads; the tree is freed later on the user interface's thread.
    std::thread builder([&] {
        root = new CFileSystemNode;
        for (int f = 0; f < 100; ++f) {
            auto* folder = new CFileNode;
            folder->SetProperties(new CFATFileProperties(u"folder", AttrFolder));
            root->PrependChild(folder);
            for (int i = 0; i < 200; ++i) {
                auto* file = new CFileNode;
                file->SetProperties(CRAWFileProperties::MakeFile(u"FILE0001.JPG", 1000 + i, 4096).release());
                folder->PrependChild(file);
            }
        }
    });
    builder.join();
    // 20 100 nodes with their properties and names need more than one chunk.
    EXPECT_GT(arena::ChunkCount(), before + 1);
    // The tree is freed on this thread, not the builder's, and the count must still fall back to
    // where it started.
    DeleteTree(root);
    EXPECT_EQ(arena::ChunkCount(), before);
}

TEST(DataRuns, ListsKeepEveryRunAcrossTheMoveOffTheInlineRun)
{
    // The sizes straddle the single inline run: 0 and 1 fit inline, while 2 and more move to the
    // heap.
    for (size_t n : {0, 1, 2, 4, 5, 9, 100}) {
        const Runs runs = disjointRuns(n);
        CFATDataRunList fat;
        // A plain IDataRunList is filled with AppendRun, while the FAT list goes through AddRun;
        // both must walk the same runs.
        IDataRunList plain;
        addAll(fat, runs);
        for (const auto& [start, length] : runs)
            plain.AppendRun({start, length});
        EXPECT_EQ(runsOf(fat), runs) << n << " runs";
        EXPECT_EQ(walkOf(fat), runs) << n << " runs";
        EXPECT_EQ(walkOf(plain), runs) << n << " runs";

        // A cleared list starts over with its inline run.
        plain.Clear();
        EXPECT_EQ(plain.GetRunCount(), 0u);
        EXPECT_EQ(plain.First(), nullptr);
        plain.AppendRun({7, 1});
        EXPECT_EQ(walkOf(plain), (Runs{{7, 1}}));
    }
}

TEST(DataRuns, MergesWithTheLastRunWhereverItIsKept)
{
    CFATDataRunList list;
    list.AddRun({10, 1});
    list.AddRun({20, 1}); // second run: the list moves to the heap
    list.AddRun({21, 3}); // merges with a run kept on the heap
    // 20 + 1 = 21 is adjacent to {21, 3}, so the heap run grows to length 1 + 3 = 4.
    EXPECT_EQ(runsOf(list), (Runs{{10, 1}, {20, 4}}));
}

TEST(DataRuns, TakeRunsEmptiesTheSource)
{
    for (size_t n : {0, 1, 3}) {
        CFATDataRunList from, to;
        // to starts with {999, 9}, and after TakeRuns it holds only the source's runs, so its own
        // run is replaced.
        to.AddRun({999, 9});
        addAll(from, disjointRuns(n));
        to.TakeRuns(from);
        EXPECT_EQ(runsOf(to), disjointRuns(n)) << n << " runs";
        EXPECT_EQ(walkOf(to), disjointRuns(n)) << n << " runs";
        EXPECT_EQ(from.GetRunCount(), 0u);
        EXPECT_TRUE(from.AtEnd());
        from.AddRun({5, 1}); // the emptied list is usable again
        EXPECT_EQ(runsOf(from), (Runs{{5, 1}}));
    }
}

TEST(FatProperties, TimesFromFatEntriesComeBackExactly)
{
    struct Case {
        const char* what;
        uint16_t date, time;
    };
    // Each case is a date and time already on the FAT grid, so the FileTime converted from it must
    // come back unchanged from each setter.
    const Case cases[] = {
        {"first FAT day", 0x0021, 0x0000},
        {"last FAT second", static_cast<uint16_t>((127 << 9) | (12 << 5) | 31),
         static_cast<uint16_t>((23 << 11) | (59 << 5) | 29)},
        {"an ordinary photo", static_cast<uint16_t>((43 << 9) | (6 << 5) | 17),
         static_cast<uint16_t>((14 << 11) | (3 << 5) | 21)},
        {"29 February", static_cast<uint16_t>((44 << 9) | (2 << 5) | 29),
         static_cast<uint16_t>((8 << 11) | 1)},
        {"no date (reads as 0)", 0x0000, 0x0000},
    };
    for (const Case& c : cases) {
        const FileTime t = FatDateTimeToFileTime(c.date, c.time);
        const FileTime dateOnly = FatDateTimeToFileTime(c.date, 0);
        CFATFileProperties p(u"f");
        // The three arguments are creation, modification and last access; modification receives
        // the date-only time.
        p.SetTimes(t, dateOnly, t);
        EXPECT_EQ(p.GetCreationTime(), t) << c.what;
        EXPECT_EQ(p.GetModificationTime(), dateOnly) << c.what;
        EXPECT_EQ(p.GetLastAccessTime(), t) << c.what;
    }
    // Date 0x0021 with time 0, the first FAT day, converts to exactly kFatTimeEpoch.
    EXPECT_EQ(FatDateTimeToFileTime(0x0021, 0), kFatTimeEpoch);
}

TEST(FatProperties, TimesOffTheFatGridAreRoundedOrDropped)
{
    CFATFileProperties p(u"f");
    const FileTime photo = FatDateTimeToFileTime((43 << 9) | (6 << 5) | 17, (14 << 11) | (3 << 5) | 21);
    // One tick short of the next grid step reads back as photo, so times are cut down to the grid.
    // kFatTimeEpoch - 1 and 1 both lie before the epoch and read back as 0.
    p.SetTimes(photo + kFatTimeStep - 1, kFatTimeEpoch - 1, 1);
    EXPECT_EQ(p.GetCreationTime(), photo);
    EXPECT_EQ(p.GetModificationTime(), 0u); // 1979 is before any FAT date
    EXPECT_EQ(p.GetLastAccessTime(), 0u);
}

TEST(FatProperties, RunListIsTakenReplacedAndDropped)
{
    CFATFileProperties p(u"FRAG.BIN");
    EXPECT_EQ(p.GetDataRunList(), nullptr);

    auto many = std::make_unique<CFATDataRunList>();
    addAll(*many, disjointRuns(6));
    // SetDataRunList takes ownership of the list, and GetFatRuns answers the same pointer as
    // GetDataRunList.
    p.SetDataRunList(std::move(many));
    ASSERT_NE(p.GetDataRunList(), nullptr);
    EXPECT_EQ(p.GetFatRuns(), p.GetDataRunList());
    EXPECT_EQ(walkOf(*p.GetDataRunList()), disjointRuns(6));

    auto one = std::make_unique<CFATDataRunList>();
    one->AddRun({40, 2});
    // Setting a second list replaces the first, so only {40, 2} remains.
    p.SetDataRunList(std::move(one));
    EXPECT_EQ(runsOf(*p.GetDataRunList()), (Runs{{40, 2}}));

    // An empty list is still a list (a file of size 0 with a start cluster); null is none.
    p.SetDataRunList(std::make_unique<CFATDataRunList>());
    ASSERT_NE(p.GetDataRunList(), nullptr);
    EXPECT_EQ(p.GetDataRunList()->GetRunCount(), 0u);
    p.SetDataRunList(nullptr);
    EXPECT_EQ(p.GetDataRunList(), nullptr);
}

TEST(FatProperties, FieldsKeepTheirFullRange)
{
    // The name is 0x10003 characters long and is cut to the 0xFFFF that its length field can
    // report.
    CFATFileProperties p(std::u16string(0x10000 + 3, u'n'), AttrArchive | AttrReadOnly);
    // Each setter below gets an extreme value, and each value must read back unchanged.
    p.SetSize(UINT64_MAX);
    p.SetStartCluster(0x0FFFFFF6);
    p.SetParentCluster(kNoParentCluster);
    p.SetStateFlags(0xFF);
    p.SetCheckState(CheckChecked);
    p.SetMark(0xA5);
    EXPECT_EQ(p.GetNameLength(), 0xFFFFu);
    EXPECT_EQ(p.GetSize(), UINT64_MAX);
    EXPECT_EQ(p.GetAttributes(), AttrArchive | AttrReadOnly);
    EXPECT_EQ(p.GetStartCluster(), 0x0FFFFFF6u);
    EXPECT_EQ(p.GetParentCluster(), kNoParentCluster);
    EXPECT_EQ(p.GetStateFlags(), 0xFF);
    EXPECT_EQ(p.GetCheckState(), CheckChecked);
    EXPECT_EQ(p.GetMark(), 0xA5);
}

TEST(RawProperties, SizeComesBackFromTheRun)
{
    struct Case {
        uint64_t size, sectors;
    };
    // The sector count is the size rounded up to whole 512-byte sectors: 5000 bytes need 10, since
    // 9 × 512 = 4608 < 5000 ≤ 5120. The size itself is expected back exactly, even where sectors ×
    // 512 would wrap.
    const Case cases[] = {
        {0, 0},
        {1, 1},
        {511, 1},
        {512, 1},
        {513, 2},
        {5000, 10},
        {UINT64_MAX - 511, UINT64_MAX / 512},
        {UINT64_MAX - 510, UINT64_MAX / 512 + 1}, // the sectors' bytes wrap 64 bits
        {UINT64_MAX, UINT64_MAX / 512 + 1},
    };
    for (const Case& c : cases) {
        auto p = CRAWFileProperties::MakeFile(u"FILE001.JPG", 77, c.size);
        EXPECT_EQ(p->GetSize(), c.size);
        ASSERT_EQ(p->GetDataRunList()->GetRunCount(), 1u);
        EXPECT_EQ(p->GetDataRunList()->GetRun(0).start, 77u);
        EXPECT_EQ(p->GetDataRunList()->GetRun(0).length, c.sectors) << c.size;
    }
    // A folder has size 0 and a single run whose start is all ones.
    auto folder = CRAWFileProperties::MakeFolder(u"JPEG");
    EXPECT_EQ(folder->GetSize(), 0u);
    EXPECT_EQ(folder->GetDataRunList()->GetRun(0).start, ~0ULL);
}

TEST(NtfsProperties, TimesKeepEveryHundredNanoseconds)
{
    NtfsFileInfo info;
    info.name = u"report.docx";
    info.creationTime = 0x01D9'1234'5678'9ABCULL;
    // Unlike the FAT properties, these times are kept exactly, from 1 up to UINT64_MAX, with no
    // grid rounding.
    info.modificationTime = 1; // NTFS times need not lie on any grid
    info.lastAccessTime = UINT64_MAX;
    info.size = 12345;
    info.recordSector = 4242;
    CNTFSFileProperties p;
    // Init takes the info by move and copies its name, times, size and record sector into the
    // properties.
    p.Init(std::move(info));
    EXPECT_EQ(p.NameView(), u"report.docx");
    EXPECT_EQ(p.GetCreationTime(), 0x01D9'1234'5678'9ABCULL);
    EXPECT_EQ(p.GetModificationTime(), 1u);
    EXPECT_EQ(p.GetLastAccessTime(), UINT64_MAX);
    EXPECT_EQ(p.GetSize(), 12345u);
    EXPECT_EQ(p.GetRecordSector(), 4242u);
}
