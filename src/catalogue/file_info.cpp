/*
 * Checks, formats and converts camera-style calendar times, builds them from Unix seconds through
 * day counts since 1970, and joins a camera's make and model into one text. The day conversions
 * work in 400-year eras of 146097 days. Their years start in March, so a leap day falls at the end
 * of a year.
 */
#include "catalogue/file_info.h"

#include <cstdio>

namespace brv {

namespace {

bool leapYear(unsigned y)
{
    // 1900 is not a leap year, 2000 is.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(unsigned y, unsigned m)
{
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1..12; Valid tests it before calling here, since && stops at the first
    // false test.
    return kDays[m - 1] + (m == 2 && leapYear(y) ? 1 : 0);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // January and February count as months 11 and 12 of the year before, so 1970-01-01 becomes
    // year 1969 with doy 306; era 4 and yoe 369 give doe 135080, and 4 * 146097 + 135080 - 719468
    // is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    // Shifts day 0 to 0000-03-01, undoing the last step of daysFromCivil.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

} // namespace

bool CalendarTime::Valid() const
{
    return year >= 1601 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= daysInMonth(year, month) && hour <= 23 && minute <= 59 && second <= 59;
}

std::string CalendarTime::Iso8601() const
{
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned{year}, unsigned{month},
                  unsigned{day}, unsigned{hour}, unsigned{minute}, unsigned{second});
    return text;
}

FileTime CalendarTime::AsFileTime() const
{
    if (!Valid())
        return 0;
    const int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // Seconds since 1970 are shifted by kFileTimeUnixEpochSeconds and scaled to units of 100
    // nanoseconds; an invalid time gives 0.
    return static_cast<FileTime>(seconds + static_cast<int64_t>(kFileTimeUnixEpochSeconds)) * 10000000ULL;
}

std::optional<CalendarTime> CalendarFromUnixSeconds(int64_t seconds)
{
    // Years 1601..9999 only: anything else is a damaged field, and it keeps the sums small.
    constexpr int64_t kFirst = -11644473600LL; // 1601-01-01
    constexpr int64_t kLast = 253402300799LL;  // 9999-12-31T23:59:59
    if (seconds < kFirst || seconds > kLast)
        return std::nullopt;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division truncates toward zero, so -1 second gives days 0 and rest -1; this turns it into
    // day -1 at 86399 seconds, 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(days, y, m, d);
    CalendarTime t;
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint8_t>(m);
    t.day = static_cast<uint8_t>(d);
    t.hour = static_cast<uint8_t>(rest / 3600);
    t.minute = static_cast<uint8_t>(rest / 60 % 60);
    t.second = static_cast<uint8_t>(rest % 60);
    return t;
}

std::string FileInfo::Camera() const
{
    if (cameraMake.empty())
        return cameraModel;
    if (cameraModel.empty())
        return cameraMake;
    // Models usually repeat the make's first word ("NIKON CORPORATION" / "NIKON D70").
    const size_t space = cameraMake.find(' ');
    const std::string firstWord = cameraMake.substr(0, space);
    // A make with no space is its own first word. The test folds case by setting bit 0x20, so
    // "Canon" matches a model "CANON EOS 5D".
    if (cameraModel.size() >= firstWord.size()) {
        bool same = true;
        for (size_t i = 0; i < firstWord.size() && same; ++i)
            same = (firstWord[i] | 0x20) == (cameraModel[i] | 0x20);
        if (same)
            return cameraModel;
    }
    // A make and model that share no first word are joined by one space.
    return cameraMake + " " + cameraModel;
}

} // namespace brv
