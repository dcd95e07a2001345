// The compact forms behind the catalogue: arena texts and chunks, run lists with one run
// inline, and the FAT, RAW and NTFS properties that pack their fields.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "catalogue/arena.h"
#include "catalogue/data_run_list.h"

using namespace brv;

namespace {

// Runs as {start, length} pairs, which compare and print.
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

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
    EXPECT_TRUE(list.AtEnd());
    return out;
}

Runs disjointRuns(size_t n)
{
    Runs runs;
    for (size_t i = 0; i < n; ++i)
        runs.emplace_back(100 * i, i + 1);
    return runs;
}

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
    t.Assign(t.View().substr(4));
    EXPECT_EQ(t.View(), u"0001.JPG");
    t.Assign(u"");
    EXPECT_EQ(t.Length(), 0u);
    EXPECT_EQ(t.CStr()[0], u'\0');
}

TEST(DataRuns, ListsKeepEveryRunAcrossTheMoveOffTheInlineRun)
{
    for (size_t n : {0, 1, 2, 4, 5, 9, 100}) {
        const Runs runs = disjointRuns(n);
        CFATDataRunList fat;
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
    EXPECT_EQ(runsOf(list), (Runs{{10, 1}, {20, 4}}));
}

TEST(DataRuns, TakeRunsEmptiesTheSource)
{
    for (size_t n : {0, 1, 3}) {
        CFATDataRunList from, to;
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
