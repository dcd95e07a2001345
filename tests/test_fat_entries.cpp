// Hand-built directory entries: plausibility, 8.3 text, date conversion, entry sets.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_file_properties.h"
#include "scan/contract/search_settings.h"

using namespace brv;

namespace {

// Defaults give an ordinary live file that the plausibility check accepts: attribute 0x20, start
// cluster 5, size 100, and every date 0x21, which packs year 0 (1980), month 1 and day 1 as (year
// << 9) | (month << 5) | day. Each test case changes only the fields it is about.
struct EntryFields {
    const char* name11 = "FILE    TXT";
    uint8_t attr = 0x20;
    uint8_t caseFlags = 0; // byte 12
    uint16_t ctime = 0, cdate = 0x21, adate = 0x21, mtime = 0, mdate = 0x21;
    uint32_t cluster = 5;
    uint32_t size = 100;
};

// Packs the fields into a 32-byte short directory entry with every multi-byte value little-endian.
// The start cluster is split into a high word at 0x14 and a low word at 0x1A, so 0x00030007 stores
// 0x0003 and 0x0007. Bytes not written, such as 0x0D, stay zero. name11 must point at no fewer
// than 11 bytes; the literals here have exactly 11 before their terminator.
std::array<uint8_t, 32> makeEntry(const EntryFields& s)
{
    std::array<uint8_t, 32> e{};
    std::memcpy(e.data(), s.name11, 11);
    e[0x0B] = s.attr;
    e[0x0C] = s.caseFlags;
    // Low byte first: 0x285D is stored as 0x5D, then 0x28.
    auto put16 = [&](size_t off, uint16_t v) {
        e[off] = uint8_t(v);
        e[off + 1] = uint8_t(v >> 8);
    };
    put16(0x0E, s.ctime);
    put16(0x10, s.cdate);
    put16(0x12, s.adate);
    put16(0x14, uint16_t(s.cluster >> 16));
    put16(0x16, s.mtime);
    put16(0x18, s.mdate);
    put16(0x1A, uint16_t(s.cluster));
    // The size is stored low byte first as well, so 123456 (0x0001E240) becomes 40 E2 01 00.
    for (int i = 0; i < 4; ++i)
        e[0x1C + i] = uint8_t(s.size >> (8 * i));
    return e;
}

// Long-name entries for `name`, stored last part first, followed by nothing.
std::vector<uint8_t> longNameEntries(const std::u16string& name)
{
    // Byte offsets of the 13 UTF-16 characters a long-name entry holds: five from 0x01, six from
    // 0x0E and two from 0x1C, stepping over the attribute, type, checksum and cluster fields
    // between them.
    static constexpr size_t kOffsets[] = {0x01, 0x03, 0x05, 0x07, 0x09, 0x0E, 0x10,
                                          0x12, 0x14, 0x16, 0x18, 0x1C, 0x1E};
    // Rounds up to whole entries of 13 characters: 13 characters need one entry, 22 need two and
    // 530 need 41.
    const size_t parts = (name.size() + 12) / 13;
    std::vector<uint8_t> out;
    // Counts p down from parts - 1 to 0, so the part holding the end of the name is written first;
    // testing before the decrement stops at zero without the unsigned index wrapping.
    for (size_t p = parts; p-- > 0;) {
        std::array<uint8_t, 32> e{};
        // The sequence number is p + 1, and the first-written, highest part also carries 0x40: a
        // two-part name gives 0x42 and then 0x01.
        e[0] = uint8_t((p + 1) | (p + 1 == parts ? 0x40 : 0));
        // Attribute 0x0F marks the entry as a long-name part rather than a file.
        e[0x0B] = 0x0F;
        for (size_t k = 0; k < 13; ++k) {
            const size_t i = p * 13 + k;
            // In the last part, the slot right after the name holds a NUL and any later slots hold
            // 0xFFFF. A name whose length is a multiple of 13 fills its last part, so it gets no
            // NUL at all, which the exactly13char case relies on.
            const char16_t c = i < name.size() ? name[i] : (i == name.size() ? u'\0' : char16_t(0xFFFF));
            e[kOffsets[k]] = uint8_t(c);
            e[kOffsets[k] + 1] = uint8_t(c >> 8);
        }
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// Turns Unix seconds into FileTime ticks by adding kFileTimeUnixEpochSeconds and scaling by
// 10,000,000 ticks per second, so expected values below can be written as Unix times.
FileTime unixToFileTime(uint64_t secs)
{
    return (secs + kFileTimeUnixEpochSeconds) * 10000000ULL;
}

} // namespace

// Each case starts from the default entry, changes one thing and states what IsPlausibleEntry
// should answer; testClusters decides whether start cluster and size must agree. Times pack hour
// << 11 | minute << 5 | seconds / 2, so 0xBF7D is 23:59:58 and is accepted, 0xC000 is hour 24, and
// a seconds field of 30 means 60 seconds.
TEST(FatEntry, Plausibility)
{
    struct Case {
        const char* what;
        EntryFields fields;
        bool testClusters;
        bool expected;
    };
    // Builds a default EntryFields and applies one tweak, so each row names only its change; the
    // generic parameter lets every row pass its own lambda type.
    auto with = [](auto f) {
        EntryFields s;
        f(s);
        return s;
    };
    const Case cases[] = {
        {"ordinary file", {}, true, true},
        {"deleted file", with([](EntryFields& s) { s.name11 = "\xE5OO     TXT"; }), true, true},
        {"CP437 byte in name", with([](EntryFields& s) { s.name11 = "\x80LE     TXT"; }), true, true},
        {"long-name entry with garbage",
         with([](EntryFields& s) { s.attr = 0x0F, s.cdate = 0xFFFF, s.name11 = "\x01\x02??:::   "; }), true,
         true},
        {"zero entry", with([](EntryFields& s) {
             // Eleven NUL escapes fill the whole name field; this is the one row that stays
             // rejected with the cluster test off.
             s.name11 = "\0\0\0\0\0\0\0\0\0\0\0", s.attr = 0, s.cdate = s.adate = s.mdate = 0, s.cluster = 0,
             s.size = 0;
         }),
         false, false},
        {"zero dates and times", with([](EntryFields& s) { s.cdate = s.adate = s.mdate = 0; }), true, true},
        {"month 13", with([](EntryFields& s) { s.mdate = (13 << 5) | 1; }), true, false},
        {"month 0", with([](EntryFields& s) { s.cdate = (0 << 5) | 1; }), true, false},
        {"day 0 in access date", with([](EntryFields& s) { s.adate = (1 << 5); }), true, false},
        {"hour 24", with([](EntryFields& s) { s.mtime = 0xC000; }), true, false},
        {"hour 23 59:58", with([](EntryFields& s) { s.ctime = 0xBF7D; }), true, true},
        {"minute 60", with([](EntryFields& s) { s.ctime = 60 << 5; }), true, false},
        {"seconds 60", with([](EntryFields& s) { s.mtime = 30; }), true, false},
        {"attribute 0x40", with([](EntryFields& s) { s.attr = 0x60; }), true, false},
        {"leading space", with([](EntryFields& s) { s.name11 = " ILE    TXT"; }), true, false},
        {"question mark in extension", with([](EntryFields& s) { s.name11 = "FILE    T?T"; }), true, false},
        {"control byte", with([](EntryFields& s) {
             // The literal is split because a hex escape keeps taking hex digits: written as one
             // literal, the E would be read into the escape instead of as a letter.
             s.name11 = "FI\x19"
                        "E    TXT";
         }),
         true, false},
        {"byte 0xFF", with([](EntryFields& s) { s.name11 = "FILE\xFF   TXT"; }), true, false},
        {"backslash", with([](EntryFields& s) { s.name11 = "FI\\E    TXT"; }), true, false},
        {"label with odd name",
         with([](EntryFields& s) { s.attr = 0x08, s.name11 = " MY*LABEL  ", s.cluster = 0, s.size = 0; }), true,
         true},
        {"empty file, cluster set", with([](EntryFields& s) { s.size = 0; }), true, false},
        {"empty file, cluster set, no cluster test", with([](EntryFields& s) { s.size = 0; }), false, true},
        {"data without cluster", with([](EntryFields& s) { s.cluster = 0; }), true, false},
        {"empty file without cluster", with([](EntryFields& s) { s.cluster = 0, s.size = 0; }), true, true},
        {"folder with size and high word",
         with([](EntryFields& s) { s.attr = 0x10, s.cluster = 0x10005, s.size = 512; }), true, false},
        {"folder with size, low word only",
         with([](EntryFields& s) { s.attr = 0x10, s.cluster = 5, s.size = 512; }), true, true},
        {"folder with high word, size 0",
         with([](EntryFields& s) { s.attr = 0x10, s.cluster = 0x10005, s.size = 0; }), true, true},
    };
    // Streaming c.what labels each failing expectation with its row.
    for (const Case& c : cases) {
        const auto e = makeEntry(c.fields);
        EXPECT_EQ(IsPlausibleEntry(e, c.testClusters, SearchSettings{}), c.expected) << c.what;
    }
    // A span one byte short of a whole entry is rejected even with cluster checks off.
    const auto truncated = makeEntry({});
    EXPECT_FALSE(IsPlausibleEntry(ByteSpan(truncated).first(31), false, SearchSettings{}));
}

// Date and time checks are switched separately: turning off checkEntryDates lets month 13 through
// while hour 24 is still refused, until checkEntryTimes is turned off too. The last line shows
// that default settings check dates.
TEST(FatEntry, DateAndTimeChecksFollowTheSettings)
{
    SearchSettings s;
    // Immediately invoked lambdas let each bad entry be built once as a const.
    const auto badDate = makeEntry([] {
        EntryFields e;
        e.mdate = (13 << 5) | 1;
        return e;
    }());
    const auto badTime = makeEntry([] {
        EntryFields e;
        e.mtime = 0xC000;
        return e;
    }());
    s.checkEntryDates = false;
    EXPECT_TRUE(IsPlausibleEntry(badDate, true, s));
    EXPECT_FALSE(IsPlausibleEntry(badTime, true, s));
    s.checkEntryTimes = false;
    EXPECT_TRUE(IsPlausibleEntry(badTime, true, s));
    EXPECT_FALSE(IsPlausibleEntry(badDate, true, SearchSettings{}));
}

// ShortNameText trims the space padding of each half, adds a dot only when the extension is not
// empty, keeps inner spaces, shows a leading 0xE5 as '#' and maps bytes from 0x80 up through code
// page 437. With withoutDot set, the 11 bytes read as one text, as for volume labels, and the case
// flags leave that text unchanged.
TEST(FatEntry, ShortNameText)
{
    struct Case {
        const char* name11;
        bool withoutDot;
        std::u16string expected;
        uint8_t caseFlags = 0;
    };
    // In the code page row, 0xE5 in the fourth position maps to a letter like any other byte; only
    // in the first position does it mean deleted.
    const Case cases[] = {
        {"FOO     TXT", false, u"FOO.TXT"},
        {"\xE5OO     TXT", false, u"#OO.TXT"},
        {"README     ", false, u"README"},
        {"VOLUMELABEL", true, u"VOLUMELABEL"},
        {"VOLUMELABEL", false, u"VOLUMELA.BEL"},
        {"MY DISK    ", true, u"MY DISK"},
        {"A B     C D", false, u"A B.C D"},
        {"\x80\x9A\xE1\xE5    \xFB  ", false, u"\u00C7\u00DC\u00DF\u03C3.\u221A"},
        {"ABCDEFGHIJK", false, u"ABCDEFGH.IJK"},
        // The case flags lower only ASCII letters, each half on its own; the deleted mark stays.
        {"DATA_003CSV", false, u"data_003.csv", 0x18},
        {"LOWER   TXT", false, u"lower.TXT", 0x08},
        {"UP      TXT", false, u"UP.txt", 0x10},
        {"\xE5ONE    TXT", false, u"#one.txt", 0x18},
        {"\x80X      \x9A\x42 ", false, u"\u00C7x.\u00DCb", 0x18},
        {"README     ", false, u"readme", 0x18},
        {"MY DISK    ", true, u"MY DISK", 0x18},
    };
    for (const Case& c : cases) {
        EntryFields fields;
        fields.name11 = c.name11;
        fields.caseFlags = c.caseFlags;
        EXPECT_EQ(ShortNameText(makeEntry(fields), c.withoutDot), c.expected) << c.name11;
    }
    // The code page table covers only bytes 0x80 to 0xFF, so byte b sits at index b - 0x80: index
    // 0 is byte 0x80 and index 0x7F is byte 0xFF.
    const auto& cp = Cp437CodePage();
    EXPECT_EQ(cp[0x00], u'\u00C7');
    EXPECT_EQ(cp[0x7F], u'\u00A0');
    EXPECT_EQ(cp[0xB0 - 0x80], u'\u2591');
}

// Dates pack (year - 1980) << 9 | month << 5 | day, so 0x0021 is 1980-01-01 and 0xFF9F is
// 2107-12-31, the last day a seven-bit year holds. A zero date yields 0 even with a time set, as
// do days past the end of their month, such as 29 February in the non-leap 2001, and out-of-range
// fields; 29 February 2000 is accepted.
TEST(FatEntry, DateTimeConversion)
{
    struct Case {
        uint16_t date, time;
        FileTime expected;
    };
    const Case cases[] = {
        {0x0021, 0x0000, unixToFileTime(315532800)},  // 1980-01-01 00:00:00
        {0x285D, 0x6DAF, unixToFileTime(951831930)},  // 2000-02-29 13:45:30
        {0xFF9F, 0xBF7D, unixToFileTime(4354819198)}, // 2107-12-31 23:59:58
        {0x56CF, 0x4125, unixToFileTime(1686816550)}, // 2023-06-15 08:09:10
        {0x0000, 0x0000, 0},                          // no date
        {0x0000, 0x4125, 0},
        {(21 << 9) | (2 << 5) | 29, 0, 0}, // 2001-02-29
        {(0 << 9) | (4 << 5) | 31, 0, 0},  // 1980-04-31
        {(0 << 9) | (13 << 5) | 1, 0, 0},  // month 13
        {0x0021, 24 << 11, 0},             // hour 24
        {0x0021, 60 << 5, 0},              // minute 60
        {0x0021, 30, 0},                   // second 60
    };
    for (const Case& c : cases)
        EXPECT_EQ(FatDateTimeToFileTime(c.date, c.time), c.expected) << std::hex << c.date << " " << c.time;
}

// Builds one short entry whose fields all differ, then puts long-name entries in front of it.
// Whatever the long name, size, start cluster, attributes and times come from the short entry; the
// name comes from the long entries only when they are accepted, and otherwise from the short name.
TEST(FatEntry, EntrySetAssemblesLongNames)
{
    EntryFields fields;
    fields.name11 = "FOTO_~1 JPG";
    fields.mdate = 0x56CF;
    fields.mtime = 0x4125;
    fields.cdate = 0x285D;
    fields.ctime = 0x6DAF;
    fields.adate = 0x56CF;
    // A start cluster above 0xFFFF checks that the high and the low word are both read.
    fields.cluster = 0x00030007;
    fields.size = 123456;
    const auto shortEntry = makeEntry(fields);

    struct Case {
        std::u16string longName;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"Fot\u00F3_\u65E5\u672C long name.jpeg", u"Fot\u00F3_\u65E5\u672C long name.jpeg"}, // two parts
        {u"exactly13char", u"exactly13char"},                                                 // no NUL
        {u"a:b.jpg", u"FOTO_~1.JPG"},                // forbidden character
        {u"", u"FOTO_~1.JPG"},                       // short entry alone
        {std::u16string(530, u'x'), u"FOTO_~1.JPG"}, // too long
    };
    // An empty long name means the set is the short entry alone.
    for (const Case& c : cases) {
        std::vector<uint8_t> set = c.longName.empty() ? std::vector<uint8_t>{} : longNameEntries(c.longName);
        set.insert(set.end(), shortEntry.begin(), shortEntry.end());
        auto p = EntrySetToProperties(set);
        ASSERT_TRUE(p);
        EXPECT_EQ(std::u16string(p->NameView()), c.expected);
        EXPECT_EQ(p->GetNameLength(), c.expected.size());
        EXPECT_EQ(p->GetSize(), 123456u);
        EXPECT_EQ(p->GetStartCluster(), 0x00030007u);
        EXPECT_EQ(p->GetAttributes(), 0x20);
        EXPECT_EQ(p->GetModificationTime(), unixToFileTime(1686816550));
        EXPECT_EQ(p->GetCreationTime(), unixToFileTime(951831930));
        // The access field has a date and no time, so it converts to midnight: 1686787200 is 29350
        // seconds, that is 08:09:10, before the modification time on the same day.
        EXPECT_EQ(p->GetLastAccessTime(), unixToFileTime(1686787200)); // date only
        EXPECT_EQ(p->GetStateFlags(), 0);
        EXPECT_EQ(p->GetValidFields(), 0xFFu);
        EXPECT_EQ(p->GetDataRunList(), nullptr);
    }

    // A short entry starting with 0xE5 forms a set on its own, named with '#' and flagged
    // StateDeleted.
    fields.name11 = "\xE5OO     TXT";
    auto deleted = EntrySetToProperties(makeEntry(fields));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(std::u16string(deleted->NameView()), u"#OO.TXT");
    EXPECT_EQ(deleted->GetStateFlags(), StateDeleted);

    // A set must end in a short entry and consist of whole entries.
    const auto lfn = longNameEntries(u"name.txt");
    EXPECT_FALSE(EntrySetToProperties(lfn));
    EXPECT_FALSE(EntrySetToProperties(ByteSpan(shortEntry).first(20)));
    // Two whole short entries are refused too: only the final entry of a set may be a short entry.
    std::vector<uint8_t> twoShort(shortEntry.begin(), shortEntry.end());
    twoShort.insert(twoShort.end(), shortEntry.begin(), shortEntry.end());
    EXPECT_FALSE(EntrySetToProperties(twoShort));
}

// IsDotEntry and IsDotDotEntry tell the two names apart; the dot name with attribute 0x20 instead
// of the folder attribute 0x10 is not taken as a dot entry.
TEST(FatEntry, DotEntries)
{
    EntryFields dot;
    dot.name11 = ".          ";
    dot.attr = 0x10;
    EntryFields dotdot = dot;
    dotdot.name11 = "..         ";
    EXPECT_TRUE(IsDotEntry(makeEntry(dot)));
    EXPECT_FALSE(IsDotDotEntry(makeEntry(dot)));
    EXPECT_TRUE(IsDotDotEntry(makeEntry(dotdot)));
    dot.attr = 0x20; // not a folder
    EXPECT_FALSE(IsDotEntry(makeEntry(dot)));
}
