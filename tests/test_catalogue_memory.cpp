// The compact forms behind the catalogue: arena texts and chunks, run lists with one run
// inline, and the FAT, RAW and NTFS properties that pack their fields.
#include <gtest/gtest.h>

#include <string>

#include "catalogue/arena.h"

using namespace brv;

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
