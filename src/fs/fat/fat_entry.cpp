/*
 * Interprets raw 32-byte FAT directory entries. It tests whether bytes plausibly form an entry
 * when scanning for folder sectors, decodes 8.3 and long-name text, and converts FAT date and time
 * words into FileTime values. IsPlausibleEntry combines the local date, time and name-byte checks.
 * ShortNameText maps bytes of 0x80 and above through an OEM code page table, and
 * FatDateTimeToFileTime checks the fields before counting days from 1601 with daysSince1601. The
 * functions keep no state and read only the span or words they are given.
 */
#include "fs/fat/fat_entry.h"

#include <cstring>

#include "scan/contract/search_settings.h"

namespace brv {

namespace {

// 128 characters for the OEM bytes 0x80 through 0xFF, in byte order; ShortNameText indexes it with
// the byte minus 0x80.
constexpr OemCodePage kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool plausibleDate(uint16_t d)
{
    // An all-zero date means no date was set and is accepted.
    if (d == 0)
        return true;
    // Bits 0-4 hold the day and bits 5-8 the month; the year bits 9-15 are not tested, since every
    // 7-bit value is a year from 1980.
    const unsigned day = d & 0x1F;
    const unsigned month = (d >> 5) & 0x0F;
    return month >= 1 && month <= 12 && day != 0;
}

bool plausibleTime(uint16_t t)
{
    if (t == 0)
        return true;
    // The 0xBFFF cap keeps the hour bits 11-15 at 23 or less; minutes in bits 5-10 must be under
    // 60, and the two-second count in bits 0-4 under 30, at most 58 seconds.
    return t <= 0xBFFF && ((t >> 5) & 0x3F) < 60 && (t & 0x1F) < 30;
}

bool isBadNameByte(uint8_t b)
{
    // Bytes below 0x1A include 0x05, which IsPlausibleEntry exempts only at the first position.
    if (b < 0x1A || b == 0xFF)
        return true;
    static constexpr char kBad[] = "\"*/:<>?\\|";
    return std::memchr(kBad, b, sizeof(kBad) - 1) != nullptr;
}

bool hasPaddedName(ByteSpan e, const char* name11)
{
    // The folder attribute is required as well as the padded name.
    return bytesEqual(e, 0, name11, 11) && (FatEntryAttributes(e) & kFatAttrFolder) != 0;
}

bool isLeapYear(int y)
{
    // Gregorian rule: 2000 is a leap year, 1900 is not.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days since 1601-01-01 of a proleptic Gregorian date.
int64_t daysSince1601(int y, unsigned m, unsigned d)
{
    // Shift the year to start in March so February's length comes last.
    y -= m <= 2;
    const int64_t era = y / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Counting from March puts the leap day last, so doy is the day since March 1, and 719468
    // shifts the count so 1970-01-01 maps to 0. For 1980-01-01: y becomes 1979, era 4, yoe 379,
    // doy 306, doe 138732, which gives 3652 days since 1970 and 138426 since 1601.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t daysSince1970 = era * 146097 + static_cast<int64_t>(doe) - 719468;
    return daysSince1970 + 134774; // 1601-01-01 .. 1970-01-01
}

} // namespace

const OemCodePage& Cp437CodePage()
{
    return kCp437High;
}

bool IsDotEntry(ByteSpan e)
{
    return hasPaddedName(e, ".          ");
}
bool IsDotDotEntry(ByteSpan e)
{
    return hasPaddedName(e, "..         ");
}

bool IsPlausibleEntry(ByteSpan e, bool testClusters, const SearchSettings& settings)
{
    // Spans shorter than one entry are refused, not read past their end.
    if (e.size() < kFatEntrySize)
        return false;
    const uint8_t attr = FatEntryAttributes(e);
    // Long-name entries hold name characters where dates and clusters would be, so they are
    // accepted before the field checks below.
    if (attr == kFatAttrLongName)
        return true;
    if (testClusters) {
        const uint32_t size = FatEntrySize(e);
        const uint32_t cluster = FatEntryStartCluster(e);
        // A folder with a nonzero size and a nonzero high cluster word is refused. A file's size
        // and start cluster must be both zero or both nonzero.
        if (attr & kFatAttrFolder) {
            if (size != 0 && le16(e, 0x14) != 0)
                return false;
        } else if ((size == 0) != (cluster == 0)) {
            return false;
        }
    }
    // Offsets 0x10, 0x18 and 0x12 are the creation, modification and access dates, and 0x0E and
    // 0x16 the creation and modification times; each group is tested only when its setting is on.
    if (settings.checkEntryDates &&
        !(plausibleDate(le16(e, 0x10)) && plausibleDate(le16(e, 0x18)) && plausibleDate(le16(e, 0x12))))
        return false;
    if (settings.checkEntryTimes && !(plausibleTime(le16(e, 0x0E)) && plausibleTime(le16(e, 0x16))))
        return false;
    if (attr & 0x40)
        return false;
    // Volume labels are accepted before the name-byte tests below.
    if (attr == kFatAttrVolumeLabel)
        return true;
    if (e[0] == ' ')
        return false;
    // All 11 name bytes are tested. A leading 0x05 stands for 0xE5 and is allowed, and 0xE5
    // itself, the deleted mark, is not a bad byte, so deleted entries pass.
    for (size_t i = 0; i < 11; ++i)
        if (isBadNameByte(e[i]) && !(i == 0 && e[i] == kFatStoredE5))
            return false;
    return true;
}

std::u16string ShortNameText(ByteSpan e, bool withoutDot, const OemCodePage& codePage)
{
    // Spans too short for a name give an empty string.
    if (e.size() < 11)
        return {};
    // Byte 12 marks an all-lower-case base (0x08) or extension (0x10) of a name that fits 8.3
    // and so got no long name; labels have no such flags.
    const uint8_t caseFlags = !withoutDot && e.size() > 12 ? e[12] : 0;
    auto decode = [&](size_t off, size_t len, bool firstOfName, bool lower) {
        // Trailing spaces pad both fields: "ABC     TXT" yields "ABC" and "TXT".
        while (len > 0 && e[off + len - 1] == ' ')
            --len;
        std::u16string out;
        for (size_t i = 0; i < len; ++i) {
            uint8_t b = e[off + i];
            // A deleted entry's first byte was overwritten with 0xE5, so its real first character
            // is unknown and '#' stands in its place.
            if (firstOfName && i == 0 && b == kFatDeletedMark) {
                out.push_back(u'#');
                continue;
            }
            // 0xE5 is the deleted mark, so a name or label really starting with it is stored as 0x05.
            if (firstOfName && i == 0 && b == kFatStoredE5)
                b = kFatDeletedMark;
            if (lower && b >= 'A' && b <= 'Z')
                b = static_cast<uint8_t>(b - 'A' + 'a');
            // Bytes below 0x80 are taken as ASCII; higher bytes go through the code page, indexed
            // from 0.
            out.push_back(b < 0x80 ? char16_t(b) : codePage[b - 0x80]);
        }
        return out;
    };
    // Example: "README  TXT" with case byte 0x18 gives "readme.txt"; with withoutDot the flags are
    // ignored and it gives "READMETXT".
    std::u16string name = decode(0, 8, true, caseFlags & 0x08);
    const std::u16string ext = decode(8, 3, false, caseFlags & 0x10);
    // An empty extension adds no dot, so "MAKEFILE   " gives "MAKEFILE".
    if (!ext.empty()) {
        if (!withoutDot)
            name.push_back(u'.');
        name += ext;
    }
    return name;
}

FileTime FatDateTimeToFileTime(uint16_t date, uint16_t time)
{
    // Example: date 0x5021 is 2020-01-01 (year 40 + 1980, month 1, day 1), and time 0 is midnight.
    const unsigned day = date & 0x1F;
    const unsigned month = (date >> 5) & 0x0F;
    const int year = 1980 + (date >> 9);
    const unsigned seconds = (time & 0x1F) * 2;
    const unsigned minutes = (time >> 5) & 0x3F;
    const unsigned hours = time >> 11;
    static constexpr unsigned kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month 0, months 13-15 and day 0 have no calendar meaning and convert to 0, meaning no time.
    if (month < 1 || month > 12 || day < 1)
        return 0;
    // February gets 29 days only in leap years, so 29 February 2021 converts to 0.
    const unsigned monthDays = kDaysInMonth[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
    // The two-second field can reach 62 seconds and the hour field 31; both are refused here.
    if (day > monthDays || hours > 23 || minutes > 59 || seconds > 59)
        return 0;
    // Seconds since 1601-01-01 are scaled by 10^7 into 100-nanosecond ticks: 1980-01-01 00:00
    // gives 138426 days, 11960006400 seconds, which equals kFatTimeEpoch.
    const int64_t secs = daysSince1601(year, month, day) * 86400 + hours * 3600 + minutes * 60 + seconds;
    return static_cast<FileTime>(secs) * 10000000ULL;
}

std::u16string LongNameEntryText(ByteSpan e, bool* ended)
{
    // The 13 UTF-16 slots of a long-name entry, laid out around the attribute, type, checksum and
    // cluster fields.
    static constexpr size_t kOffsets[] = {0x01, 0x03, 0x05, 0x07, 0x09, 0x0E, 0x10,
                                          0x12, 0x14, 0x16, 0x18, 0x1C, 0x1E};
    std::u16string out;
    if (ended)
        *ended = false;
    for (size_t off : kOffsets) {
        auto c = readLE<uint16_t>(e, off);
        // A slot outside the span, a NUL or 0xFFFF ends the text; everything read before it is
        // kept.
        if (!c || *c == 0 || *c == 0xFFFF) {
            if (ended)
                *ended = true;
            break;
        }
        out.push_back(static_cast<char16_t>(*c));
    }
    return out;
}

} // namespace brv
