/*
 * Helpers for the command-line sub-commands: a strict decimal parser, a throttled one-line
 * progress bar on stderr, three ways to put names read from a disk into output (a JSON literal, an
 * escaped line, a '?'-masked line), size and file-system names, and messages for failing to open a
 * disk or make an output folder. All three text functions call bidiControlAt, so they recognise
 * the same bidirectional controls before their own escaping. ProgressBar draws only after an
 * update and erases its line on finish or destruction, whichever comes first.
 */
#include "cli/cli_util.h"

#include "output/target_files.h"
#include "platform/linux/access_advice.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <filesystem>

namespace brv::cli {

std::optional<uint64_t> parseU64(std::string_view s)
{
    if (s.empty())
        return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Overflow is refused before the multiply. For 18446744073709551616 the last step has v =
        // 1844674407370955161 and d = 6, which is above (UINT64_MAX - 6) / 10 =
        // 1844674407370955160, so the result is nullopt. A final 5 raises the limit to ...161, so
        // UINT64_MAX itself is accepted.
        if (v > (UINT64_MAX - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Whether stderr is a terminal is checked once, here; a bar built while stderr is a pipe or file
// never draws.
ProgressBar::ProgressBar(std::string label, bool bytesUnit)
    : m_label(std::move(label)), m_bytes(bytesUnit), m_enabled(isatty(STDERR_FILENO) == 1),
      m_start(std::chrono::steady_clock::now()), m_lastDraw()
{
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::setLabel(std::string label) { m_label = std::move(label); }

void ProgressBar::update(uint64_t done, uint64_t total)
{
    if (!m_enabled)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most every 100 ms, but a call with done >= total always draws, so the final
    // 100.0% is not skipped.
    if (m_drawn && now - m_lastDraw < std::chrono::milliseconds(100) && done < total)
        return;
    m_lastDraw = now;
    m_drawn = true;
    const double secs = std::chrono::duration<double>(now - m_start).count();
    const double frac = total ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
    const int width = 30;
    // The bar has 30 cells, so 50% fills 15 with '#'. resize pads with '-' up to 30, and also cuts
    // a bar longer than 30 when done exceeds total.
    const int filled = static_cast<int>(frac * width);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(width, '-');
    std::string rate;
    // The rate waits 0.2 s so that a tiny elapsed time does not show a huge figure.
    if (m_bytes && secs > 0.2) {
        char b[48];
        std::snprintf(b, sizeof b, " %.1f MB/s", static_cast<double>(done) / secs / 1e6);
        rate = b;
    }
    std::string eta;
    if (frac > 0.001 && frac < 1.0 && secs > 0.5) {
        // Remaining time is elapsed / fraction - elapsed: 25% after 60 s gives 240 - 60 = 180 s,
        // shown as ETA 00:03:00.
        const auto left = static_cast<long>(secs / frac - secs);
        char b[48];
        std::snprintf(b, sizeof b, " ETA %02ld:%02ld:%02ld", left / 3600, (left / 60) % 60, left % 60);
        eta = b;
    }
    // \r returns to the start of the line and \033[K erases what is left of it, so a shorter line
    // leaves nothing of a longer one behind.
    std::fprintf(stderr, "\r%s [%s] %5.1f%%%s%s\033[K", m_label.c_str(), bar.c_str(), frac * 100.0,
                 rate.c_str(), eta.c_str());
    std::fflush(stderr);
}

void ProgressBar::finish()
{
    if (m_enabled && m_drawn) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        // Cleared so that a second finish, such as the destructor's after an explicit call, erases
        // nothing.
        m_drawn = false;
    }
}

namespace {

// The length of the UTF-8 sequence at utf8[i] when it is a bidirectional control (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), else 0; code receives the code point.
// Printed raw they reorder what the terminal shows ("gpj.exe" reads as "exe.jpg").
size_t bidiControlAt(std::string_view utf8, size_t i, unsigned& code)
{
    const auto at = [&](size_t k) {
        // Bytes past the end read as 0, so a sequence cut short by the end of the text never
        // matches.
        return i + k < utf8.size() ? static_cast<unsigned char>(utf8[i + k]) : 0u;
    };
    if (at(0) == 0xD8 && at(1) == 0x9C) {
        code = 0x061C;
        return 2;
    }
    if (at(0) != 0xE2)
        return 0;
    const unsigned b1 = at(1), b2 = at(2);
    if ((b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) ||
        (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
        // Joins the low six bits of the two continuation bytes, with 0x2000 standing for the lead
        // byte E2: E2 80 8E gives 0x2000 | 0 << 6 | 0x0E = U+200E.
        code = 0x2000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
        return 3;
    }
    return 0;
}

} // namespace

std::string jsonString(std::string_view utf8)
{
    std::string out = "\"";
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        unsigned code = 0;
        if (const size_t n = bidiControlAt(utf8, i, code)) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", code);
            out += b;
            i += n - 1;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                out += b;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += '"';
    return out;
}

std::string escapedText(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        char b[16];
        unsigned code = 0;
        if (const size_t n = bidiControlAt(utf8, i, code)) {
            std::snprintf(b, sizeof b, "\\u%04x", code);
            out += b;
            i += n - 1;
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            // U+0080..U+009F: 8-bit controls (CSI is U+009B) that some terminals obey.
            std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned char>(utf8[++i]));
            out += b;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string humanSize(uint64_t bytes)
{
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // Divides by 1024 until the value is below 1024 or the unit is EiB: 1536 gives 1.5 KiB, and
    // 512 stays 512 B with no decimal.
    while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
    return text;
}

const char* fileSystemName(uint32_t type)
{
    const char* name = FileSystemShortName(type);
    return name ? name : "none";
}

std::string printableText(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        unsigned code = 0;
        // A whole bidirectional sequence becomes a single '?'; other bytes from 0x80 up are copied
        // unchanged.
        if (const size_t n = bidiControlAt(s, i, code)) {
            out += '?';
            i += n - 1;
        } else {
            out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

bool reportOpenFailure(const CDiskDev& disk, const std::string& path)
{
    // Returns false when the disk opened, so a caller can write if (reportOpenFailure(disk, path))
    // return.
    if (disk.IsOpen())
        return false;
    // A container's own error, when there is one, is reported instead of the errno.
    if (!disk.GetContainerError().empty()) {
        std::fprintf(stderr, "brevindel-cli: cannot open '%s' as a %s image: %s\n", path.c_str(),
                     ContainerKindName(disk.GetContainerKind()),
                     printableText(disk.GetContainerError()).c_str());
        return true;
    }
    const int err = disk.GetOpenError();
    std::fprintf(stderr, "brevindel-cli: cannot open '%s': %s\n", path.c_str(),
                 err == EINVAL ? "not a block device or regular file" : std::strerror(err ? err : EIO));
    if (err != EACCES)
        return true;
    // The "disk" group opens devices, not files: a file gets advice about the file itself.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        const passwd* owner = ::getpwuid(st.st_uid);
        // Uses the owner's name when the password database has one, else the numeric uid. The mode
        // masked with 0777 prints, for example, 600 for rw-------.
        const std::string who = owner && owner->pw_name ? owner->pw_name : std::to_string(st.st_uid);
        std::fprintf(
            stderr,
            "brevindel-cli: the image file belongs to %s and its permissions (%03o) do not let you read "
            "it. Read it as %s, make it readable (chmod), or run the program with sudo.\n",
            printableText(who).c_str(), static_cast<unsigned>(st.st_mode & 0777), printableText(who).c_str());
    } else {
        std::fprintf(stderr, "brevindel-cli: %s\n", kDeviceAccessAdvice);
    }
    return true;
}

bool makeOutputFolder(const std::string& path)
{
    std::error_code ec;
    // Folder by folder, so that each one made is given to the user a sudo run saves for.
    const std::filesystem::path full(path);
    std::filesystem::path part;
    for (const auto& name : full) {
        part /= name;
        // An empty component comes from a trailing slash, and a component that already exists is
        // passed over.
        if (name.empty() || std::filesystem::exists(part, ec))
            continue;
        // EEXIST is let through for a folder that appears between the exists test and the make.
        if (!makeSavedFolder(part.string()) && errno != EEXIST) {
            ec = std::error_code(errno, std::generic_category());
            break;
        }
        ec.clear();
    }
    // The path must end up a directory; an existing regular file there fails with ENOTDIR's
    // message.
    if (!ec && std::filesystem::is_directory(path, ec))
        return true;
    if (!ec)
        ec = std::error_code(ENOTDIR, std::generic_category());
    std::fprintf(stderr, "brevindel-cli: cannot use '%s' as output folder: %s\n", path.c_str(),
                 ec.message().c_str());
    return false;
}

std::string checkJson(const CheckResult& check)
{
    // Builds the object by hand: an empty reason becomes null, and the decoded share is written
    // with three decimals, so 0.6234 becomes 0.623.
    std::string text = "{\"verdict\":" + jsonString(CheckVerdictName(check.verdict)) + ",\"reason\":";
    text += check.reason.empty() ? "null" : jsonString(check.reason);
    text += ",\"decoded\":";
    if (check.decodedShare) {
        char share[32];
        std::snprintf(share, sizeof share, "%.3f", *check.decodedShare);
        text += share;
    } else {
        text += "null";
    }
    return text + "}";
}

} // namespace brv::cli
