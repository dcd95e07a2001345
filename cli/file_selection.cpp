/*
 * Parses the values of the file selection options and tests files against them. parseByteSize,
 * parseUtcTime, parsePictureSize and parseStates turn option text into numbers, times and state
 * bits; FileMatcher then turns the filled-in selection into compiled search criteria once, and
 * Matches runs them on each file with the cheap tests first. The matcher keeps a reference to the
 * selection, so the selection must outlive it.
 */
#include "cli/file_selection.h"

#include <fnmatch.h>

#include <limits>

#include "cli/cli_util.h"
#include "common/text.h"

namespace brv::cli {

std::optional<uint64_t> parseByteSize(std::string_view s)
{
    // Only the last character is taken as a unit, and only when it is one of K, M or G; "4K"
    // becomes 4 times 1024, 4096.
    uint64_t unit = 1;
    if (!s.empty()) {
        switch (s.back()) {
        case 'k':
        case 'K':
            unit = uint64_t{1} << 10;
            break;
        case 'm':
        case 'M':
            unit = uint64_t{1} << 20;
            break;
        case 'g':
        case 'G':
            unit = uint64_t{1} << 30;
            break;
        default:
            break;
        }
        if (unit != 1)
            s.remove_suffix(1);
    }
    const auto n = parseU64(s);
    // The division keeps the product within 64 bits: with G, any count above max/2^30 is refused
    // rather than wrapped.
    if (!n || *n > std::numeric_limits<uint64_t>::max() / unit)
        return std::nullopt;
    return *n * unit;
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Counts years from March so the leap day ends the year. Traced for 1970-01-01: y becomes
    // 1969, era 4, yoe 369, doy 306, doe 135080, and 4·146097 + 135080 − 719468 gives 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly count decimal digits starting at position at; fails when the text is too short or
// any character is not a digit.
bool digits(std::string_view s, size_t at, size_t count, unsigned& value)
{
    if (at + count > s.size())
        return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

} // namespace

std::optional<FileTime> parseUtcTime(std::string_view s)
{
    if (!s.empty() && (s.back() == 'Z' || s.back() == 'z'))
        s.remove_suffix(1);
    // Time parts left out stay 0, so a bare date means its midnight UTC.
    unsigned year, month, day, hour = 0, minute = 0, second = 0;
    if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day))
        return std::nullopt;
    if (s.size() > 10) {
        if ((s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s.size() < 16 || s[13] != ':' ||
            !digits(s, 14, 2, minute))
            return std::nullopt;
        // After HH:MM only ":SS" may follow, making exactly 19 characters; anything else,
        // fractions included, is refused.
        if (s.size() > 16 && (s.size() != 19 || s[16] != ':' || !digits(s, 17, 2, second)))
            return std::nullopt;
    }
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Refuses dates before 1601 and days past the month's end; February gets 29 only in leap
    // years, so 1900-02-29 fails and 2000-02-29 passes.
    if (year < 1601 || month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const int64_t unixSeconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // Shifts the Unix seconds by kFileTimeUnixEpochSeconds and counts in ten-millionths of a
    // second.
    return static_cast<FileTime>(unixSeconds + static_cast<int64_t>(kFileTimeUnixEpochSeconds)) * 10000000ULL;
}

std::optional<std::pair<uint32_t, uint32_t>> parsePictureSize(std::string_view s)
{
    const size_t x = s.find_first_of("xX");
    if (x == std::string_view::npos)
        return std::nullopt;
    const auto w = parseU64(s.substr(0, x));
    const auto h = parseU64(s.substr(x + 1));
    // Both sides must be whole, nonzero and fit 32 bits; "0x600" fails on its zero width.
    if (!w || !h || *w == 0 || *h == 0 || *w > UINT32_MAX || *h > UINT32_MAX)
        return std::nullopt;
    return std::pair{static_cast<uint32_t>(*w), static_cast<uint32_t>(*h)};
}

bool parseStates(std::string_view s, uint32_t& bits, std::string& error)
{
    size_t pos = 0;
    bool any = false;
    // Runs once past the last comma, so the final word is read; empty words, as in
    // "live,,deleted", are skipped. Bits are only added, never cleared, so repeated options add
    // up.
    while (pos <= s.size()) {
        const size_t comma = std::min(s.find(',', pos), s.size());
        const std::string_view word = s.substr(pos, comma - pos);
        pos = comma + 1;
        if (word.empty())
            continue;
        if (word == "live")
            bits |= FileSelection::Live;
        else if (word == "deleted")
            bits |= FileSelection::Deleted;
        else if (word == "lost")
            bits |= FileSelection::Lost;
        else if (word == "raw")
            bits |= FileSelection::Raw;
        else {
            error = "'" + std::string(word) + "' is not one of live, deleted, lost, raw";
            return false;
        }
        any = true;
    }
    // Text with no word at all, such as "" or ",", is an error of its own.
    if (!any)
        error = "no state given (live, deleted, lost, raw)";
    return any;
}

FileMatcher::FileMatcher(const FileSelection& select) : m_select(select)
{
    // Ready stays true only if every criterion compiles.
    auto add = [this](SearchCriteria c) {
        m_ready &= c.Compile();
        m_criteria.push_back(std::move(c));
    };
    if (select.name) {
        SearchCriteria c;
        c.name = fromUtf8(*select.name);
        add(std::move(c));
    }
    if (select.minSize) {
        SearchCriteria c;
        c.switches = SearchBySize;
        c.size = {SizeBiggerThan, *select.minSize};
        add(std::move(c));
    }
    if (select.maxSize) {
        SearchCriteria c;
        c.switches = SearchBySize;
        c.size = {SizeSmallerThan, *select.maxSize};
        add(std::move(c));
    }
    static constexpr uint32_t kKinds[3] = {SearchTimeModified, SearchTimeCreated, SearchTimeAccessed};
    for (int i = 0; i < 3; ++i) {
        if (!select.after[i] && !select.before[i])
            continue;
        SearchCriteria c;
        c.switches = SearchByDate;
        // Index i pairs with kKinds[i]: 0 modified, 1 created, 2 accessed. A missing bound opens
        // the range, 0 for after and all ones for before.
        c.date = {kKinds[i], select.after[i].value_or(0), select.before[i].value_or(~FileTime{0})};
        add(std::move(c));
    }
    if (select.minPicture) {
        // Picture size and taken time go into the one content criterion, compiled only when one of
        // them is set.
        m_content.switches |= SearchByPicture;
        m_content.picture = {select.minPicture->first, select.minPicture->second};
    }
    if (select.takenAfter || select.takenBefore) {
        m_content.switches |= SearchByTaken;
        m_content.taken = {select.takenAfter.value_or(0), select.takenBefore.value_or(~FileTime{0})};
    }
    if (m_content.switches)
        m_ready &= m_content.Compile();
}

namespace {

uint32_t kindOf(const CFileNode& file)
{
    uint32_t kind = 0;
    // Raw when the file's valid fields include any MaskRawOnly bit.
    if (const IFileProperties* p = file.GetProperties(); p && (p->GetValidFields() & MaskRawOnly))
        kind |= FileSelection::Raw;
    // Walks up through every ancestor, so a live file inside a deleted folder counts as deleted; a
    // file is Live only when no other bit is set.
    for (const CFileNode* n = &file; n; n = n->GetParent()) {
        const IFileProperties* p = n->GetProperties();
        if (!p)
            continue;
        const uint8_t st = p->GetStateFlags();
        if (st & StateDeleted)
            kind |= FileSelection::Deleted;
        if (st & StateLost)
            kind |= FileSelection::Lost;
        if (st & StateRaw)
            kind |= FileSelection::Raw;
    }
    return kind ? kind : FileSelection::Live;
}

bool matchesAnyGlob(const std::vector<std::string>& globs, const std::string& path)
{
    // No --include pattern lets every path through.
    if (globs.empty())
        return true;
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const auto& g : globs) {
        // A pattern without '/' is matched against the name alone.
        const std::string& subject = g.find('/') == std::string::npos ? name : path;
        if (fnmatch(g.c_str(), subject.c_str(), FNM_CASEFOLD) == 0)
            return true;
    }
    return false;
}

} // namespace

bool FileMatcher::Matches(const CFileNode& file, const std::string& path) const
{
    // The state of a file is worked out only when an option asks for it, since it walks the
    // ancestors.
    if (m_select.deletedOnly || m_select.states) {
        const uint32_t kind = kindOf(file);
        if (m_select.deletedOnly && !(kind & FileSelection::Deleted))
            return false;
        if (m_select.states && !(kind & m_select.states))
            return false;
    }
    if (!matchesAnyGlob(m_select.includes, path))
        return false;
    for (const SearchCriteria& c : m_criteria)
        if (!MatchesCriteria(c, file))
            return false;
    return m_content.switches == 0 || MatchesCriteria(m_content, file);
}

} // namespace brv::cli
