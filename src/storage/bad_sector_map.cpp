/*
 * Keeps sector states as a std::map of non-overlapping extents keyed by first sector; a sector in
 * no extent was never read. assign is the only writer. It cuts extents at the edges of the new
 * range, removes what lies inside, inserts the new extent and merges it with neighbours of the
 * same state. Mark and ParseMapfile both write through it. The readers walk the map under the same
 * mutex and report gaps as NonTried. The mapfile text is in bytes, converted to and from sectors
 * of kSectorSize, and Save writes it through a temporary file, fsync and rename.
 */
#include "storage/bad_sector_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brv {

namespace {

bool isUnreadable(SectorState s)
{
    return s == SectorState::NonTrimmed || s == SectorState::NonScraped || s == SectorState::Bad;
}

// The enum's values are the mapfile characters themselves, so the cast is direct; the characters
// only a status line may use are refused here.
bool blockState(char c, SectorState& state)
{
    switch (c) {
    case '?':
    case '*':
    case '/':
    case '-':
    case '+':
        state = static_cast<SectorState>(c);
        return true;
    default:
        return false;
    }
}

// A number as ddrescue writes or takes it: 0x hexadecimal, or decimal.
bool parseNumber(const std::string& token, uint64_t& value)
{
    // strtoull would take a sign and turn "-1" into a huge value, so signs are refused here; errno
    // and end then reject overflow and trailing characters: "0x200" gives 512, "12k" fails.
    if (token.empty() || token[0] == '-' || token[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(token.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

// A mapfile this large is not a card's map: bounds what is read into memory.
constexpr std::streamsize kMaxMapfileBytes = 256ll << 20;

} // namespace

uint64_t BadSectorMap::DeviceSectors() const
{
    std::lock_guard lock(m_lock);
    return m_deviceSectors;
}

void BadSectorMap::SetDeviceSectors(uint64_t sectors)
{
    std::lock_guard lock(m_lock);
    m_deviceSectors = sectors;
}

// Cuts the extent that strictly contains at into two of the same state, so that assign can drop
// whole extents: 10..20 split at 15 gives 10..15 and 15..20. Nothing changes when at is an edge or
// in a gap.
void BadSectorMap::splitAt(uint64_t at)
{
    // upper_bound and a step back find the last extent starting at or before at.
    auto it = m_runs.upper_bound(at);
    if (it == m_runs.begin())
        return;
    --it;
    if (it->first < at && at < it->second.end) {
        m_runs.emplace(at, Extent{it->second.end, it->second.state});
        it->second.end = at;
    }
}

void BadSectorMap::assign(uint64_t begin, uint64_t end, SectorState state)
{
    if (begin >= end)
        return;
    splitAt(begin);
    splitAt(end);
    // After both splits, every extent starting in [begin, end) lies wholly inside it: with 10..20
    // and assign(15, 30), 15..20 is erased and 10..15 stays.
    m_runs.erase(m_runs.lower_bound(begin), m_runs.lower_bound(end));
    // Never read is kept as absence, so the range is left as a gap.
    if (state == SectorState::NonTried)
        return;
    auto it = m_runs.emplace(begin, Extent{end, state}).first;
    // Merge with the neighbours of the same state, so a sweep of good blocks stays one run.
    auto next = std::next(it);
    // Joins both sides: with 0..5 and 8..12 finished, assigning 5..8 finished leaves one extent
    // 0..12.
    if (next != m_runs.end() && next->first == it->second.end && next->second.state == state) {
        it->second.end = next->second.end;
        m_runs.erase(next);
    }
    if (it != m_runs.begin()) {
        auto prev = std::prev(it);
        if (prev->second.end == it->first && prev->second.state == state) {
            prev->second.end = it->second.end;
            m_runs.erase(it);
        }
    }
}

void BadSectorMap::Mark(uint64_t first, uint64_t count, SectorState state)
{
    std::lock_guard lock(m_lock);
    // Saturates instead of wrapping: a count that would pass UINT64_MAX stops the range there.
    const uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    assign(first, end, state);
}

std::vector<SectorSpan> BadSectorMap::Unreadable(uint64_t first, uint64_t count) const
{
    std::vector<SectorSpan> spans;
    const uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    std::lock_guard lock(m_lock);
    // The extent starting before first may still reach into the range, so the walk starts one
    // extent back.
    auto it = m_runs.upper_bound(first);
    if (it != m_runs.begin())
        --it;
    for (; it != m_runs.end() && it->first < end; ++it) {
        if (!isUnreadable(it->second.state))
            continue;
        const uint64_t b = std::max(first, it->first), e = std::min(end, it->second.end);
        if (b >= e)
            continue;
        // Touching unreadable extents of different states, say '*' then '-', become one span,
        // since the map merges only same-state neighbours.
        if (!spans.empty() && spans.back().first + spans.back().count == b)
            spans.back().count += e - b;
        else
            spans.push_back({b, e - b});
    }
    return spans;
}

uint64_t BadSectorMap::UnreadableSectors() const
{
    std::lock_guard lock(m_lock);
    uint64_t n = 0;
    for (const auto& [first, extent] : m_runs)
        if (isUnreadable(extent.state))
            n += extent.end - first;
    return n;
}

uint64_t BadSectorMap::SectorsIn(SectorState state) const
{
    uint64_t n = 0;
    // Built on Runs, so NonTried counts gaps and the tail up to the device size; Runs takes the
    // lock.
    for (const Run& r : Runs())
        if (r.state == state)
            n += r.count;
    return n;
}

std::vector<BadSectorMap::Run> BadSectorMap::Runs() const
{
    std::lock_guard lock(m_lock);
    std::vector<Run> runs;
    uint64_t at = 0;
    for (const auto& [first, extent] : m_runs) {
        if (first > at)
            runs.push_back({at, first - at, SectorState::NonTried});
        runs.push_back({first, extent.end - first, extent.state});
        at = extent.end;
    }
    // No tail is added when extents already reach or pass m_deviceSectors.
    if (m_deviceSectors > at)
        runs.push_back({at, m_deviceSectors - at, SectorState::NonTried});
    return runs;
}

std::vector<BadSectorMap::Run> BadSectorMap::Runs(uint64_t first, uint64_t count) const
{
    const uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    std::vector<Run> runs;
    std::lock_guard lock(m_lock);
    uint64_t at = first;
    auto it = m_runs.upper_bound(first);
    if (it != m_runs.begin())
        --it;
    for (; it != m_runs.end() && it->first < end && at < end; ++it) {
        // Skips the extent stepped back to when it ends before first. With 5..8 finished, a query
        // of 0..10 gives 0..5 '?', 5..8 '+' and 8..10 '?'.
        if (it->second.end <= at)
            continue;
        if (it->first > at)
            runs.push_back({at, it->first - at, SectorState::NonTried});
        const uint64_t b = std::max(at, it->first), e = std::min(end, it->second.end);
        runs.push_back({b, e - b, it->second.state});
        at = e;
    }
    if (at < end)
        runs.push_back({at, end - at, SectorState::NonTried});
    return runs;
}

std::string BadSectorMap::ToMapfile(const std::string& commandLine) const
{
    const std::vector<Run> runs = Runs();
    // The phase a rescue would go on with: the first kind of work still left.
    char status = '+';
    for (const char c : {'?', '*', '/'}) {
        if (std::any_of(runs.begin(), runs.end(),
                        [c](const Run& r) { return static_cast<char>(r.state) == c; })) {
            status = c;
            break;
        }
    }
    std::string text = "# Mapfile. Created by brevindel-cli\n";
    std::string command = commandLine;
    std::replace(command.begin(), command.end(), '\n', ' ');
    text += "# Command line: " + command + "\n";
    text += "# current_pos  current_status  current_pass\n";
    char line[96];
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "     %c               1\n", uint64_t{0}, status);
    text += line;
    text += "#      pos        size  status\n";
    for (const Run& r : runs) {
        // Sector runs scaled to bytes by kSectorSize.
        std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", r.first * kSectorSize,
                      r.count * kSectorSize, static_cast<char>(r.state));
        text += line;
    }
    return text;
}

bool BadSectorMap::ParseMapfile(std::string_view text, std::string& error)
{
    struct Block {
        uint64_t pos, size;
        SectorState state;
    };
    std::vector<Block> blocks;
    bool statusSeen = false;
    uint64_t lineNo = 0, lastEnd = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos)
            nl = text.size();
        std::string line(text.substr(at, nl - at));
        at = nl + 1;
        ++lineNo;
        const size_t start = line.find_first_not_of(" \t\r");
        // Blank and comment lines are skipped; the first other line must be the status line.
        if (start == std::string::npos || line[start] == '#')
            continue;
        std::istringstream in(line);
        std::string a, b, c, extra;
        in >> a >> b >> c >> extra;
        auto fail = [&](const char* why) {
            error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        };
        if (!statusSeen) {
            // current_pos current_status [current_pass]
            uint64_t pos = 0;
            // The status line may carry a third token (the pass) but not a fourth, and it takes
            // more status characters than a block does.
            if (!parseNumber(a, pos) || b.size() != 1 || !std::strchr("?*/-FGR+", b[0]) || !extra.empty())
                return fail("not a mapfile status line");
            statusSeen = true;
            continue;
        }
        Block block{};
        if (!parseNumber(a, block.pos) || !parseNumber(b, block.size) || c.size() != 1 ||
            !blockState(c[0], block.state) || !extra.empty())
            return fail("not a mapfile block (position, size, one of ?*/-+)");
        if (block.size == 0)
            return fail("a block of size 0");
        // lastEnd is the previous block's end: a block at 0x400 after one ending at 0x600 fails;
        // gaps are allowed.
        if (block.pos < lastEnd)
            return fail("blocks overlap or are out of order");
        // Checked before pos + size is formed for lastEnd.
        if (block.size > UINT64_MAX - block.pos)
            return fail("a block past the largest position");
        lastEnd = block.pos + block.size;
        blocks.push_back(block);
    }
    if (!statusSeen) {
        error = "no mapfile status line";
        return false;
    }

    // Every line is checked before the lock is taken and the map cleared, so a failed parse leaves
    // the map untouched. Finished blocks shrink to whole sectors: with S = kSectorSize, [S/2, 3S)
    // gives sectors 1 and 2. NonTried blocks are skipped and stay gaps.
    std::lock_guard lock(m_lock);
    m_runs.clear();
    // Finished blocks first, cut to whole sectors; then the unreadable ones widened to whole
    // sectors, so that a sector only partly read counts as unreadable.
    for (const Block& blk : blocks)
        if (blk.state == SectorState::Finished)
            assign((blk.pos + kSectorSize - 1) / kSectorSize, (blk.pos + blk.size) / kSectorSize, blk.state);
    for (const Block& blk : blocks)
        if (isUnreadable(blk.state)) {
            const uint64_t end = blk.pos + blk.size;
            // Rounds the end up and runs after the finished pass, so it wins on shared sectors: a
            // bad block [3S, 3S+1) marks all of sector 3.
            assign(blk.pos / kSectorSize, end / kSectorSize + (end % kSectorSize ? 1 : 0), blk.state);
        }
    return true;
}

bool BadSectorMap::Load(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A missing file returns true and leaves the map as it is.
        if (errno == ENOENT)
            return true;
        error = std::strerror(errno);
        return false;
    }
    // Asks for one byte past the limit, so gcount catches a larger file while one of exactly the
    // limit passes.
    std::string text(static_cast<size_t>(kMaxMapfileBytes) + 1, '\0');
    in.read(text.data(), kMaxMapfileBytes + 1);
    if (in.bad()) {
        error = "cannot read it";
        return false;
    }
    if (in.gcount() > kMaxMapfileBytes) {
        error = "too large for a mapfile";
        return false;
    }
    text.resize(static_cast<size_t>(in.gcount()));
    return ParseMapfile(text, error);
}

bool BadSectorMap::Save(const std::string& path, const std::string& commandLine, std::string& error) const
{
    const std::string text = ToMapfile(commandLine);
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary sits beside the target so that the rename stays within one file system;
    // mkstemp fills in the XXXXXX.
    std::string temp = folder + "." + name + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is reported as EIO; EINTR is retried.
        if (n <= 0) {
            error = std::strerror(n < 0 ? errno : EIO);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // mkstemp creates the file as 0600, so it is widened to 0644; the fsync puts the contents on
    // disk before the rename.
    const bool synced = ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    // Saved because close can overwrite errno; the message then names the sync error, or close's
    // or rename's when the sync succeeded.
    const int syncError = errno;
    if (::close(fd) != 0 || !synced || ::rename(temp.c_str(), path.c_str()) != 0) {
        error = std::strerror(synced ? errno : syncError);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace brv
