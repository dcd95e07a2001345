/*
 * Converts between the engine's UTF-16 names and UTF-8, putting U+FFFD in place of anything
 * ill-formed, and formats NTFS FileTime values as UTC text. toUtf8 joins surrogate pairs before
 * encoding each code point. fromUtf8 reads a lead byte, checks the continuation bytes, overlong
 * forms and the range, and then writes the code point through appendUtf16.
 */
#include "common/text.h"

#include <cstdio>
#include <ctime>

namespace brv {

void appendUtf8(std::string& out, char32_t cp)
{
    // UTF-8 cannot encode a surrogate by itself, so surrogates are replaced the same way as values
    // past U+10FFFF.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

void appendUtf16(std::u16string& out, char32_t cp)
{
    // Only called with checked code points or U+FFFD, so every value from 0x10000 up splits into a
    // pair. For example, U+1F600 becomes 0xD83D 0xDE00.
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

} // namespace

std::string toUtf8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (isHigh(c) && i + 1 < s.size() && isLow(s[i + 1])) {
            // Example: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            appendUtf8(out, cp);
            ++i;
        } else if (isHigh(c) || isLow(c)) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

std::u16string fromUtf8(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        int extra = 0;
        char32_t cp = 0;
        if (b < 0x80) { cp = b; }
        else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; extra = 3; }
        else { appendUtf16(out, 0xFFFD); ++i; continue; }
        // True only when the last byte the sequence needs, at i + extra, lies inside the input.
        bool ok = i + static_cast<size_t>(extra) < s.size();
        for (int k = 1; ok && k <= extra; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        // The smallest value each length may carry. C0 80 decodes to 0 but is overlong, so it is
        // rejected.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            appendUtf16(out, 0xFFFD);
            // Only the lead byte is skipped on a bad sequence, so the bytes after it are decoded
            // again, each as a possible start.
            ++i;
            continue;
        }
        appendUtf16(out, cp);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

std::u16string asciiToU16(std::string_view s)
{
    return std::u16string(s.begin(), s.end());
}

namespace {
bool splitFileTime(FileTime t, std::tm& tm)
{
    // Zero is treated as no time and gives empty text rather than a date in 1601.
    if (t == 0)
        return false;
    // Drops the sub-second part and then moves the epoch. FileTime 116444736000000000 is
    // 11644473600 seconds, which gives Unix time 0.
    int64_t secs = static_cast<int64_t>(t / 10000000ULL) - static_cast<int64_t>(kFileTimeUnixEpochSeconds);
    time_t tt = static_cast<time_t>(secs);
    return gmtime_r(&tt, &tm) != nullptr;
}
} // namespace

std::string fileTimeToIso8601(FileTime t)
{
    std::tm tm{};
    if (!splitFileTime(t, tm))
        return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string fileTimeToDisplay(FileTime t)
{
    std::tm tm{};
    if (!splitFileTime(t, tm))
        return {};
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

} // namespace brv
