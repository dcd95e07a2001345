// Name masks, search texts and criteria against small hand-built trees; the filtered copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalogue/file_filter.h"
#include "catalogue/search_criteria.h"
#include "common/text.h"

using namespace brv;

namespace {

// Properties with every answer settable, RAW-like ones included (no times).
class Props : public IFileProperties {
  public:
    // Defaults give a live, archived entry whose valid-field mask is MaskFileSystem. Passing a
    // narrower mask lets a test hide the state or attribute fields, so the filters are seen to
    // reject fields that are not present.
    Props(std::u16string name, uint64_t size, uint16_t attr = AttrArchive, uint8_t state = 0,
          uint32_t valid = MaskFileSystem)
        : m_name(std::move(name)), m_size(size), m_attr(attr), m_state(state), m_valid(valid)
    {
    }
    // Counts every Props freed. The copy test uses this to prove which properties the filtered
    // copy freed and which it took over.
    ~Props() override { ++destroyed; }

    uint16_t GetNameLength() const override { return static_cast<uint16_t>(m_name.size()); }
    const char16_t* GetName() const override { return m_name.c_str(); }
    uint64_t GetSize() const override { return m_size; }
    uint16_t GetAttributes() const override { return m_attr; }
    FileTime GetCreationTime() const override { return created; }
    FileTime GetModificationTime() const override { return modified; }
    FileTime GetLastAccessTime() const override { return accessed; }
    uint8_t GetStateFlags() const override { return m_state; }
    uint8_t GetCheckState() const override { return m_check; }
    void SetCheckState(uint8_t s) override { m_check = s; }
    // No data runs, so nothing here depends on where a file lies on disk.
    IDataRunList* GetDataRunList() const override { return nullptr; }
    // The filters and date criteria read this mask before trusting a field. A Props built with
    // MaskRaw or MaskName has times, state or attributes that must not count.
    uint32_t GetValidFields() const override { return m_valid; }
    uint8_t GetMark() const override { return 0; }
    void SetMark(uint8_t) override {}

    // Public so file() can stamp the three times; a Props built directly keeps them at zero.
    FileTime created = 0, modified = 0, accessed = 0;
    // Shared across all instances; each test resets it to 0 right before the step it measures.
    static inline int destroyed = 0;

  private:
    std::u16string m_name;
    uint64_t m_size;
    uint16_t m_attr;
    uint8_t m_state;
    uint32_t m_valid;
    uint8_t m_check = 0;
};

// One day in 100-nanosecond ticks: 86,400 seconds × 10,000,000 = 864,000,000,000.
constexpr FileTime kDay = 864000000000ULL;
constexpr FileTime kT0 = 130000000000000000ULL; // some day in 2012

// Hands p to a new node and appends it last under parent. The nodes and their properties are then
// freed with the tree, as the destroyed counts show. Returning the node lets calls nest, as in
// add(add(b, folder(u"C")), ...).
CFileNode* add(CFileNode* parent, Props* p)
{
    auto* n = new CFileNode;
    n->SetProperties(p);
    parent->AppendChild(n);
    return n;
}

// Creation is one day before modification and last access one day after. The created and accessed
// date rows are chosen from these offsets: a file modified on day 2 was created on day 1 and
// accessed on day 3.
Props* file(const char16_t* name, uint64_t size, FileTime modified = kT0, uint16_t attr = AttrArchive,
            uint8_t state = 0)
{
    auto* p = new Props(name, size, attr, state);
    p->modified = modified;
    p->created = modified - kDay;
    p->accessed = modified + kDay;
    return p;
}

// Folders have size 0 and only AttrFolder, so size and type rows never pick them.
Props* folder(const char16_t* name, uint8_t state = 0)
{
    return new Props(name, 0, AttrFolder, state);
}

// Joins names with single spaces in the order found, so each expected string also checks the
// search order.
std::string names(const std::vector<CFileNode*>& nodes)
{
    std::string out;
    for (const CFileNode* n : nodes)
        out += (out.empty() ? "" : " ") + toUtf8(n->GetProperties()->NameView());
    return out;
}

// Root
//   DCIM/        IMG_0001.JPG (3 MB, day 0)   img_0002.jpg (0 B, day 2)   Clip.MOV (50 MB, day 5)
//     Sub/       holiday.png (1000 B, day 1)
//   Docs/ (deleted)  Annual report 2012.doc (1001 B, day 3, deleted)   secret.doc (10 B, encrypted)
//   found.jpg (RAW-like: no times, 4096 B)
struct Card {
    // The root owns the whole tree; every node added below is freed when the Card goes.
    TreePtr root{new CFileSystemNode};
    CFileNode *dcim, *sub, *docs;
    Card()
    {
        root->SetProperties(new CMyFileProperties(u"Root"));
        dcim = add(root.get(), folder(u"DCIM"));
        add(dcim, file(u"IMG_0001.JPG", 3000000, kT0));
        add(dcim, file(u"img_0002.jpg", 0, kT0 + 2 * kDay));
        add(dcim, file(u"Clip.MOV", 50000000, kT0 + 5 * kDay));
        sub = add(dcim, folder(u"Sub"));
        add(sub, file(u"holiday.png", 1000, kT0 + kDay));
        docs = add(root.get(), folder(u"Docs", StateDeleted));
        add(docs, file(u"Annual report 2012.doc", 1001, kT0 + 3 * kDay, AttrArchive, StateDeleted));
        add(docs, file(u"secret.doc", 10, kT0, AttrArchive | AttrEncrypted));
        // MaskRaw leaves the times unset, so date criteria cannot match this file. Its 4096 bytes
        // sit exactly on the limit of the "bigger than 4096" row.
        add(root.get(), new Props(u"found.jpg", 4096, AttrArchive, 0, MaskRaw));
        root->Recount();
    }
};

} // namespace

// A mask matches the end of a name in any case. ';' separates alternatives and a leading '*' adds
// nothing; an empty mask or "*" matches every name.
TEST(NameMasks, EndOfNameInAnyCase)
{
    struct Row {
        std::u16string mask;
        std::u16string name;
        bool match;
    } rows[] = {
        {u"jpg", u"photo.jpg", true},
        {u"jpg", u"xjpg", true},
        {u"jpg", u"jpg.bak", false},
        {u".jpg;.png", u"A.JPG", true},
        {u".jpg;.png", u"b.Png", true},
        {u".jpg;.png", u"c.gif", false},
        {u".jpg;.png", u"xpng", false}, // the dot is a dot, not any character
        {u"*.jpg", u"x.jpg", true},
        {u"*.jpg", u"x.jpg.txt", false},
        {u"", u"anything at all", true},
        {u"*", u"a", true},
        {u".txt", u"\U0001F600.TXT", true}, // a name outside the BMP
        {u".ÄBC", u"x.äbc", true},          // letter case beyond ASCII
        {u"jpg", u"été.JPG", true},         // an ASCII mask, a name that is not
        {u"jpg", u"été.JPG.bak", false},
        {u".jpg", u"a:b.jpg", false},                // ':' is no name character
        {u"report*.doc", u"old report 1.doc", true}, // a star inside a mask
    };
    // Each mask must compile before matching means anything, hence ASSERT rather than EXPECT.
    for (const auto& r : rows) {
        const NameExpression e = BuildMaskExpression(r.mask);
        ASSERT_TRUE(e.Valid()) << toUtf8(r.mask);
        EXPECT_EQ(e.Matches(r.name), r.match) << toUtf8(r.mask) << " vs " << toUtf8(r.name);
    }
}

// Rows fix how a typed text becomes a pattern: case, whole-name matching, '?' widening by mode and
// text, and regex characters taken literally.
TEST(NameExpressions, TypedNamesWidenAndMatchWholeNames)
{
    struct Row {
        std::u16string text;
        bool caseSensitive, wholeWord;
        int mode;
        std::u16string name;
        bool match;
    } rows[] = {
        {u"report", false, false, NameModeSearch, u"Annual report 2012.doc", true},
        {u"report", true, false, NameModeFind, u"Report.doc", false},
        {u"report", false, false, NameModeFind, u"Report.doc", true},
        {u"a?.txt", false, false, NameModeSearch, u"xab.txt", true},
        {u"a?.txt", false, false, NameModeSearch, u"xa.txt", false},    // '?' is exactly one
        {u"a?.txt", false, false, NameModeSearch, u"xabc.txt", false},  // and no more
        {u"?eport", false, false, NameModeSearch, u"Report.doc", true}, // no star before a '?'
        {u"?eport", false, false, NameModeSearch, u"xReport.doc", false},
        {u"report.doc", false, true, NameModeFind, u"report.doc", true},
        {u"report.doc", false, true, NameModeFind, u"my report.doc", false},
        {u"abc?", false, true, NameModeFind, u"abc", true},      // a trailing '?' is a star
        {u"abc?", false, true, NameModeSearch, u"abcdef", true}, // ... without a dot in mode 2
        {u"a.b?", false, true, NameModeSearch, u"a.bc", true},   // with a dot it stays one
        {u"a.b?", false, true, NameModeSearch, u"a.b", false},
        {u"a.b?", false, true, NameModeFind, u"a.b", true}, // mode 1 always widens it
        {u"IMG*.JPG", false, false, NameModeSearch, u"img_0001.jpg", true},
        {u"IMG*.JPG", false, false, NameModeSearch, u"x img.jpg", false}, // its own star: no widening
        {u"a*?b", false, true, NameModeFind, u"ab", true},                // "*?" is one star
        {u"(1)", false, false, NameModeSearch, u"photo (1).jpg", true},
        {u"a+b[1]{2}^$-|", false, false, NameModeSearch, u"xa+b[1]{2}^$-|y", true},
        {u"a.c", false, false, NameModeSearch, u"abc", false}, // '.' is a dot
        {u"a\\d", false, false, NameModeSearch, u"xa\\dy", true},  // a backslash is no escape
        {u"a\\d", false, false, NameModeSearch, u"xa1y", false},
        {u"", false, false, NameModeSearch, u"x", true},
        {u"?.txt", false, true, NameModeFind, u"\U0001F600.txt", true}, // one character, two units
        {u"?.txt", false, true, NameModeFind, u"ab.txt", false},
        {u"IMG", true, false, NameModeSearch, u"été IMG.jpg", true},
        {u"IMG", true, false, NameModeSearch, u"été img.jpg", false},
        {u"ÉTÉ", false, false, NameModeSearch, u"photo été.jpg", true},
        {u"ÉTÉ", true, false, NameModeSearch, u"photo été.jpg", false},
    };
    // Pattern() is printed on failure so the built expression can be compared with the typed text.
    for (const auto& r : rows) {
        const NameExpression e = BuildNameExpression(r.text, r.caseSensitive, r.wholeWord, r.mode);
        ASSERT_TRUE(e.Valid()) << toUtf8(r.text) << " -> " << toUtf8(e.Pattern());
        EXPECT_EQ(e.Matches(r.name), r.match)
            << toUtf8(r.text) << " (" << toUtf8(e.Pattern()) << ") vs " << toUtf8(r.name);
    }
    // A default-built expression matches nothing, not everything.
    EXPECT_FALSE(NameExpression().Matches(u"x"));
    // '/' and '|' are refused in a name, while '*', '?' and '.' are allowed because the search
    // text uses them.
    EXPECT_TRUE(HasForbiddenNameCharacter(u"a/b"));
    EXPECT_TRUE(HasForbiddenNameCharacter(u"a|b"));
    EXPECT_FALSE(HasForbiddenNameCharacter(u"a*b?.jpg"));
}

// Each row sets only what it tests on a fresh SearchCriteria. The results list files only, never
// folders, walking depth first in child order: holiday.png in Sub comes after Clip.MOV.
TEST(SearchTree, CriteriaSelectFilesBelowTheStart)
{
    Card card;
    struct Row {
        const char* what;
        void (*set)(SearchCriteria&);
        bool fromDcim;
        std::string expected;
    } rows[] = {
        {"everything, depth first in list order", [](SearchCriteria&) {}, false,
         "IMG_0001.JPG img_0002.jpg Clip.MOV holiday.png Annual report 2012.doc secret.doc found.jpg"},
        {"below a folder only", [](SearchCriteria&) {}, true,
         "IMG_0001.JPG img_0002.jpg Clip.MOV holiday.png"},
        {"name, any case", [](SearchCriteria& c) { c.name = u"img"; }, false, "IMG_0001.JPG img_0002.jpg"},
        {"name, matching case",
         [](SearchCriteria& c) {
             c.name = u"IMG";
             c.caseSensitive = true;
         },
         false, "IMG_0001.JPG"},
        {"type mask",
         [](SearchCriteria& c) {
             // The type mask only counts with SearchByType on. found.jpg matches by name even
             // though it is RAW-like.
             c.switches = SearchByType;
             c.typeMask = u".jpg;.png";
         },
         false, "IMG_0001.JPG img_0002.jpg holiday.png found.jpg"},
        {"bigger than 0 takes empty files too",
         [](SearchCriteria& c) {
             c.switches = SearchBySize;
             // Bigger-than includes the limit, so the 0-byte img_0002.jpg passes a limit of 0.
             c.size = {SizeBiggerThan, 0};
         },
         false, "IMG_0001.JPG img_0002.jpg Clip.MOV holiday.png Annual report 2012.doc secret.doc found.jpg"},
        {"smaller than, limit included",
         [](SearchCriteria& c) {
             c.switches = SearchBySize;
             // 1000 is included: holiday.png (1000 B) passes, Annual report (1001 B) does not.
             c.size = {SizeSmallerThan, 1000};
         },
         false, "img_0002.jpg holiday.png secret.doc"},
        {"bigger than, limit included",
         [](SearchCriteria& c) {
             c.switches = SearchBySize;
             c.size = {SizeBiggerThan, 4096};
         },
         false, "IMG_0001.JPG Clip.MOV found.jpg"},
        {"modified between, both ends included; no time, no match",
         [](SearchCriteria& c) {
             c.switches = SearchByDate;
             // Days 1 to 3 take holiday (day 1), img_0002 (day 2) and Annual report (day 3).
             // IMG_0001 and secret.doc (day 0) fall outside, and found.jpg has no valid times.
             c.date = {SearchTimeModified, kT0 + kDay, kT0 + 3 * kDay};
         },
         false, "img_0002.jpg holiday.png Annual report 2012.doc"},
        {"created (a day before modified)",
         [](SearchCriteria& c) {
             c.switches = SearchByDate;
             // Creation is modified minus a day: img_0002 (day 1) and Annual report (day 2) pass.
             // holiday (day 0) and Clip (day 4) fail.
             c.date = {SearchTimeCreated, kT0 + kDay, kT0 + 2 * kDay};
         },
         false, "img_0002.jpg Annual report 2012.doc"},
        {"accessed (a day after modified)",
         [](SearchCriteria& c) {
             c.switches = SearchByDate;
             // Access is modified plus a day, so only Clip.MOV (day 6) lies within days 6 to 100.
             c.date = {SearchTimeAccessed, kT0 + 6 * kDay, kT0 + 100 * kDay};
         },
         false, "Clip.MOV"},
        {"encrypted files left out",
         [](SearchCriteria& c) {
             c.switches = SearchByOther;
             // With SearchByOther on, the encrypted secret.doc is dropped from the two ".doc"
             // names.
             c.includeEncrypted = false;
             c.name = u".doc";
         },
         false, "Annual report 2012.doc"},
        {"leaving out encrypted files needs its page switched on",
         [](SearchCriteria& c) {
             // Same settings without the SearchByOther switch: includeEncrypted is ignored and
             // both files match.
             c.includeEncrypted = false;
             c.name = u".doc";
         },
         false, "Annual report 2012.doc secret.doc"},
        {"every criterion at once",
         [](SearchCriteria& c) {
             // "0" matches IMG_0001, img_0002 and "Annual report 2012". The "jpg" mask keeps the
             // two JPGs, and both are under 5,000,000 bytes. Days 0 to 1 then drop img_0002 (day
             // 2), leaving IMG_0001.JPG.
             c.switches = SearchByType | SearchBySize | SearchByDate | SearchByOther;
             c.name = u"0";
             c.typeMask = u"jpg";
             c.size = {SizeSmallerThan, 5000000};
             c.date = {SearchTimeModified, kT0, kT0 + kDay};
         },
         false, "IMG_0001.JPG"},
    };
    for (const auto& r : rows) {
        SearchCriteria c;
        r.set(c);
        // Compile must succeed before SearchTree; it is where the texts become expressions.
        ASSERT_TRUE(c.Compile()) << r.what;
        std::vector<CFileNode*> found;
        // Results are appended to found and their count is returned; the two must agree.
        const size_t n = SearchTree(c, r.fromDcim ? card.dcim : card.root.get(), found);
        EXPECT_EQ(n, found.size()) << r.what;
        EXPECT_EQ(names(found), r.expected) << r.what;
    }
}

// With autoSelect, matches are checked and the folders above them are settled from their children.
TEST(SearchTree, AutoSelectChecksWhatItFoundAndSettlesFolders)
{
    Card card;
    SearchCriteria c;
    c.name = u"holiday";
    c.autoSelect = true;
    ASSERT_TRUE(c.Compile());
    std::vector<CFileNode*> found;
    ASSERT_EQ(SearchTree(c, card.root.get(), found), 1u);
    EXPECT_EQ(found[0]->GetProperties()->GetCheckState(), CheckChecked);
    // Sub holds only the checked file, so it is fully checked. DCIM also has unchecked files and
    // is partial; Docs is untouched.
    EXPECT_EQ(card.sub->GetProperties()->GetCheckState(), CheckChecked);
    EXPECT_EQ(card.dcim->GetProperties()->GetCheckState(), CheckPartial);
    EXPECT_EQ(card.docs->GetProperties()->GetCheckState(), CheckUnchecked);
    SelectionCounters counters;
    // Counters cover checked files only: one file of 1000 bytes.
    card.root->GetSelectionCounters(counters);
    EXPECT_EQ(counters.checkedFiles, 1u);
    EXPECT_EQ(counters.checkedBytes, 1000u);

    // A second search that finds it again leaves it checked (no toggle back).
    found.clear();
    // Finding the same file again keeps it checked rather than toggling it, so the counters stay
    // at one.
    ASSERT_EQ(SearchTree(c, card.root.get(), found), 1u);
    EXPECT_EQ(found[0]->GetProperties()->GetCheckState(), CheckChecked);
    card.root->GetSelectionCounters(counters);
    EXPECT_EQ(counters.checkedFiles, 1u);
}

TEST(FileFilters, StateAndAttributeMasks)
{
    const Props live(u"a", 1), deleted(u"b", 1, AttrArchive, StateDeleted),
        lost(u"c", 1, AttrArchive, StateLost);
    const Props noState(u"d", 1, AttrArchive, StateDeleted, MaskName | MaskSize);
    // -1 accepts a live entry whose state field is valid.
    EXPECT_TRUE(CFileStateFilter(-1).Accept(live));
    // The state field is missing from the valid mask, so even a deleted entry is rejected.
    EXPECT_FALSE(CFileStateFilter(-1).Accept(noState));
    // Mask 7 takes deleted and lost entries but not a live one with state 0.
    EXPECT_FALSE(CFileStateFilter(7).Accept(live));
    EXPECT_TRUE(CFileStateFilter(7).Accept(deleted));
    EXPECT_TRUE(CFileStateFilter(7).Accept(lost));
    EXPECT_FALSE(CFileStateFilter(7).Accept(noState));
    EXPECT_FALSE(CFileStateFilter(0x08).Accept(deleted)); // only the low three bits choose

    const Props enc(u"e", 1, AttrArchive | AttrEncrypted), comp(u"f", 1, AttrCompressed),
        odd(u"g", 1, 0x1000);
    const Props noAttr(u"h", 1, AttrEncrypted, 0, MaskName);
    EXPECT_TRUE(CFileAttributeFilter(AttrEncrypted).Accept(enc));
    EXPECT_FALSE(CFileAttributeFilter(AttrEncrypted).Accept(comp));
    EXPECT_TRUE(CFileAttributeFilter(AttrCompressed).Accept(comp));
    // Without the attribute field nothing passes, even with every bit allowed.
    EXPECT_FALSE(CFileAttributeFilter(-1).Accept(noAttr));
    // -1 accepts an entry whose only attribute is 0x1000.
    EXPECT_TRUE(CFileAttributeFilter(-1).Accept(odd));
    EXPECT_FALSE(CFileAttributeFilter(0x1000).Accept(odd)); // not one of the attribute bits
}

TEST(FileFilters, CopyKeepsAcceptedFilesAndTheirFoldersOnly)
{
    // Root (FAT32, "CARD")
    //   A/  live1  del1 (deleted)  del2 (deleted)
    //   B/  live2  C/ live3          <- nothing kept: B and C disappear
    //   D/ (deleted)  E/ lost1 (lost)
    //   F/ (empty, deleted)          <- an empty folder is never kept
    //   del3 (deleted)
    TreePtr src(new CFileSystemNode);
    src->SetProperties(new CMyFileProperties(u"Root"));
    src->SetLabel(u"CARD");
    src->SetFileSystemType(FsFat32);
    // Stored as first sector 2048 and 8 sectors per cluster; the copy must carry both over.
    src->SetSourceContext(2048, 8);
    CFileNode* a = add(src.get(), folder(u"A"));
    add(a, file(u"live1", 1));
    add(a, file(u"del1", 1, kT0, AttrArchive, StateDeleted));
    add(a, file(u"del2", 1, kT0, AttrArchive, StateDeleted));
    CFileNode* b = add(src.get(), folder(u"B"));
    add(b, file(u"live2", 1));
    add(add(b, folder(u"C")), file(u"live3", 1));
    CFileNode* d = add(src.get(), folder(u"D", StateDeleted));
    add(add(d, folder(u"E")), file(u"lost1", 1, kT0, AttrArchive, StateLost));
    add(src.get(), folder(u"F", StateDeleted));
    add(src.get(), file(u"del3", 1, kT0, AttrArchive, StateDeleted));

    // Reset here so only what CopyFilteredTree frees is counted.
    Props::destroyed = 0;
    // The source tree is moved in and consumed. Nodes the filter rejects are freed, and folders
    // survive only if something below them is kept.
    TreePtr copy = CopyFilteredTree(std::move(src), CFileStateFilter(7));
    ASSERT_TRUE(copy);
    // live1, live2, live3, B, C, F are freed; the copy owns the rest.
    EXPECT_EQ(Props::destroyed, 6);

    std::string listing;
    // Explicit stack walk. Children are pushed in reverse so the first child is popped first, so
    // the listing follows the copy's own child order, indented one space per level below the root.
    std::vector<std::pair<const CFileNode*, int>> stack{{copy.get(), 0}};
    while (!stack.empty()) {
        auto [n, depth] = stack.back();
        stack.pop_back();
        // The root is skipped; only its contents are listed.
        if (n != copy.get())
            listing += std::string(depth - 1, ' ') + toUtf8(n->GetProperties()->NameView()) + "\n";
        std::vector<const CFileNode*> kids;
        for (const CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling())
            kids.push_back(c);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            stack.push_back({*it, depth + 1});
    }
    // Children come out in the reverse of the source's list order.
    EXPECT_EQ(listing, "del3\nD\n E\n  lost1\nA\n del2\n del1\n");
    EXPECT_EQ(toUtf8(copy->GetProperties()->NameView()), "Root");
    ASSERT_TRUE(copy->GetLabel());
    EXPECT_EQ(*copy->GetLabel(), u"CARD");
    EXPECT_EQ(copy->GetFileSystemType(), FsFat32);
    uint64_t first = 0;
    uint32_t spc = 0;
    // Returns true only when a source context was stored, which SetSourceContext did on the
    // source.
    EXPECT_TRUE(copy->GetSourceContext(first, spc));
    EXPECT_EQ(first, 2048u);
    EXPECT_EQ(spc, 8u);

    // Counted again so that freeing the copy accounts for exactly the seven properties it kept.
    Props::destroyed = 0;
    copy.reset();
    EXPECT_EQ(Props::destroyed, 7); // A, del1, del2, D, E, lost1, del3
}
