/*
 * Unit checks for the byte readers and text helpers: endian reads that give an empty optional
 * instead of reading past the span, bounded subspans, UTF-8 conversion that puts U+FFFD in place
 * of bad input, and file-time formatting.
 */
#include <gtest/gtest.h>

#include <array>

#include "common/bytes.h"
#include "common/text.h"

using namespace brv;

TEST(Bytes, ReadsLittleEndianAndRefusesPastTheEnd)
{
    const std::array<uint8_t, 6> raw{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    ByteSpan b(raw);
    EXPECT_EQ(readLE<uint16_t>(b, 0), 0x0201);
    EXPECT_EQ(readLE<uint32_t>(b, 2), 0x06050403u);
    EXPECT_FALSE(readLE<uint32_t>(b, 3).has_value());
    EXPECT_FALSE(readLE<uint8_t>(b, 6).has_value());
    // An offset near SIZE_MAX must be refused, not wrap around when the value's size is added.
    EXPECT_FALSE(readLE<uint64_t>(b, SIZE_MAX - 2).has_value());
    EXPECT_EQ(readBE<uint16_t>(b, 4), 0x0506);
    // Only one byte remains at offset 5, so asking for two gives an empty span, not a shorter one.
    EXPECT_TRUE(subspan(b, 5, 2).empty());
    EXPECT_EQ(subspan(b, 4, 2).size(), 2u);
}

TEST(Text, Utf8RoundTripAndInvalidInput)
{
    const std::u16string name = u"Fotó_\u65e5\u672c_\U0001F600.jpg";
    EXPECT_EQ(fromUtf8(toUtf8(name)), name);
    // An unpaired surrogate and a truncated sequence become U+FFFD, never a crash.
    EXPECT_EQ(toUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(fromUtf8("a\xE6\x97"), u"a\uFFFD\uFFFD");
    EXPECT_EQ(fromUtf8("\xC0\xAF"), u"\uFFFD\uFFFD"); // overlong '/'
}

TEST(Text, FileTimeFormatting)
{
    // 2001-02-03 04:05:06 UTC
    const FileTime t = (981173106ULL + kFileTimeUnixEpochSeconds) * 10000000ULL;
    EXPECT_EQ(fileTimeToIso8601(t), "2001-02-03T04:05:06Z");
    EXPECT_EQ(fileTimeToDisplay(t), "2001-02-03 04:05:06");
    EXPECT_EQ(fileTimeToIso8601(0), "");
}
