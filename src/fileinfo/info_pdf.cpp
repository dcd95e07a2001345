// PDF: the page count at the root of the page tree and the title in the Info dictionary,
// found through the cross-reference table. Files whose objects are compressed into object
// streams (cross-reference streams) are not read: that costs decompressing, not a lookup.
#include <algorithm>
#include <cctype>

#include "fileinfo/info_formats.h"

namespace brv::info {

namespace {

// The last "startxref" must lie within the final 2048 bytes.
constexpr size_t kTail = 2048;       // where "startxref" is looked for
// Keys that lie beyond this many bytes of an object are not found.
constexpr size_t kObjectText = 4096; // bytes of an object read to find a key
// A section seen twice also ends the chain.
constexpr size_t kMaxSections = 8;   // cross-reference sections followed through /Prev
constexpr size_t kMaxSubsections = 4096;
// A classic entry is a 10-digit offset, a space, a 5-digit generation, a space, the n or f type at
// index 17 and a two-byte line end.
constexpr size_t kXrefEntry = 20;
// The longest title kept, in UTF-8 bytes; up to twice that many raw bytes are gathered before
// decoding.
constexpr size_t kMaxTitle = 512;

// An offset at or past the end gives an empty string, and n is clipped to what remains.
std::string readText(IByteSource& src, uint64_t offset, size_t n)
{
    if (offset >= src.Size())
        return {};
    n = static_cast<size_t>(std::min<uint64_t>(n, src.Size() - offset));
    const std::vector<uint8_t> b = readBytes(src, offset, n);
    return std::string(b.begin(), b.end());
}

// Used by findKey so that "/Count" does not match inside "/Counter".
bool isDelimiter(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '<' || c == '>' || c == '[' ||
           c == ']' || c == '(' || c == ')' || c == '%' || c == '\0';
}

size_t skipSpace(std::string_view s, size_t at)
{
    while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at])))
        ++at;
    return at;
}

// Unsigned decimal only: "-3" gives nullopt. Reading stops after 15 digits, so v stays below 10^15
// and cannot overflow. at ends after the digits, ready for the next call.
std::optional<uint64_t> number(std::string_view s, size_t& at)
{
    at = skipSpace(s, at);
    uint64_t v = 0;
    size_t digits = 0;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])) && digits < 15) {
        v = v * 10 + static_cast<uint64_t>(s[at++] - '0');
        ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    return v;
}

// Where the value of /key starts in a dictionary's text (the first whole-word match).
std::optional<size_t> findKey(std::string_view s, std::string_view key)
{
    // The text is not parsed, so a match inside a nested dictionary or a string counts too.
    for (size_t at = s.find(key); at != std::string_view::npos; at = s.find(key, at + 1))
        if (at + key.size() >= s.size() || isDelimiter(s[at + key.size()]))
            return at + key.size();
    return std::nullopt;
}

// "/key N G R": the object number N.
std::optional<uint64_t> findReference(std::string_view s, std::string_view key)
{
    // "/Root 1 0 R" gives 1; without the final R the answer is nullopt.
    auto at = findKey(s, key);
    if (!at)
        return std::nullopt;
    size_t pos = *at;
    const auto object = number(s, pos);
    const auto generation = number(s, pos);
    pos = skipSpace(s, pos);
    if (!object || !generation || pos >= s.size() || s[pos] != 'R')
        return std::nullopt;
    return object;
}

// Standard UTF-8 encoding: 0xE9 becomes C3 A9.
void appendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A text string's bytes as UTF-8: UTF-16BE after a byte-order mark, else one byte a
// character. Control characters are dropped.
std::string textToUtf8(const std::string& raw)
{
    std::string out;
    if (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xFE && static_cast<uint8_t>(raw[1]) == 0xFF) {
        // An odd byte left at the end is ignored.
        for (size_t i = 2; i + 1 < raw.size(); i += 2) {
            uint32_t c = (static_cast<uint8_t>(raw[i]) << 8) | static_cast<uint8_t>(raw[i + 1]);
            // A high surrogate followed by a low one combines: D83D DE00 gives 0x1F600.
            if (c >= 0xD800 && c < 0xDC00 && i + 3 < raw.size()) {
                const uint32_t low =
                    (static_cast<uint8_t>(raw[i + 2]) << 8) | static_cast<uint8_t>(raw[i + 3]);
                if (low >= 0xDC00 && low < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            // Unpaired surrogates become U+FFFD.
            if (c >= 0xD800 && c < 0xE000)
                c = 0xFFFD;
            // Control characters, line ends included, are dropped.
            if (c >= 0x20 && c != 0x7F)
                appendUtf8(out, c);
        }
        return out;
    }
    // Without the mark, each byte is taken as code point 0 to 255, so byte 0xE9 becomes C3 A9.
    for (char ch : raw) {
        const auto c = static_cast<uint8_t>(ch);
        if (c >= 0x20 && c != 0x7F)
            appendUtf8(out, c);
    }
    return out;
}

// The string after /key: a literal "( ... )" with its escapes, or hex "< ... >".
std::optional<std::string> findString(std::string_view s, std::string_view key)
{
    auto at = findKey(s, key);
    if (!at)
        return std::nullopt;
    size_t pos = skipSpace(s, *at);
    if (pos >= s.size())
        return std::nullopt;
    std::string raw;
    if (s[pos] == '(') {
        // depth counts unescaped parentheses, so "(a(b)c)" yields "a(b)c".
        int depth = 1;
        for (++pos; pos < s.size() && raw.size() < kMaxTitle * 2; ++pos) {
            const char c = s[pos];
            if (c == '\\' && pos + 1 < s.size()) {
                const char e = s[++pos];
                switch (e) {
                case 'n':
                    raw += '\n';
                    break;
                case 'r':
                    raw += '\r';
                    break;
                case 't':
                    raw += '\t';
                    break;
                case 'b':
                    raw += '\b';
                    break;
                case 'f':
                    raw += '\f';
                    break;
                case '\r':
                case '\n':
                    break; // a line continued
                default:
                    // Up to three octal digits, so "\101" gives 'A'; the & 0xFF keeps a value such
                    // as "\777" in one byte. pos is stepped back one because the for loop steps it
                    // forward.
                    if (e >= '0' && e <= '7') {
                        unsigned v = 0;
                        for (int k = 0; k < 3 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; ++k)
                            v = v * 8 + static_cast<unsigned>(s[pos++] - '0');
                        --pos;
                        raw += static_cast<char>(v & 0xFF);
                    } else {
                        raw += e;
                    }
                }
                // Skipping the depth check means an escaped parenthesis never opens or closes a
                // level.
                continue;
            }
            if (c == '(')
                ++depth;
            if (c == ')' && --depth == 0)
                break;
            raw += c;
        }
        if (depth != 0)
            return std::nullopt;
    } else if (s[pos] == '<' && pos + 1 < s.size() && s[pos + 1] != '<') {
        int high = -1;
        for (++pos; pos < s.size() && s[pos] != '>' && raw.size() < kMaxTitle * 2; ++pos) {
            const char c = s[pos];
            int v;
            if (c >= '0' && c <= '9')
                v = c - '0';
            else if (c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v = c - 'A' + 10;
            else
                continue;
            if (high < 0) {
                high = v;
            } else {
                raw += static_cast<char>(high * 16 + v);
                high = -1;
            }
        }
        // An odd final digit is padded with 0: "<414>" gives 'A' then 0x40.
        if (high >= 0)
            raw += static_cast<char>(high * 16);
    } else {
        return std::nullopt;
    }
    std::string text = textToUtf8(raw);
    if (text.size() > kMaxTitle) {
        text.resize(kMaxTitle);
        // Cutting at 512 may split a character: the continuation bytes and then their lead byte
        // are dropped, so C3 left alone at the end is removed.
        while (!text.empty() && (static_cast<uint8_t>(text.back()) & 0xC0) == 0x80)
            text.pop_back();
        if (!text.empty() && static_cast<uint8_t>(text.back()) >= 0xC0)
            text.pop_back();
    }
    return text;
}

// read() fills m_sections while it follows the trailers, and objectOffset relies on them, so every
// objectText call comes after that loop.
class PdfReader {
  public:
    explicit PdfReader(IByteSource& src) : m_src(src) {}

    void read(FileInfo& info);

  private:
    std::optional<uint64_t> objectOffset(uint64_t object);
    // The text of object `object` from "obj" to its end or kObjectText bytes.
    std::optional<std::string> objectText(uint64_t object);

    IByteSource& m_src;
    std::vector<uint64_t> m_sections; // classic cross-reference sections, newest first
};

// The newest section is searched first, and its in-use entry for the object wins.
std::optional<uint64_t> PdfReader::objectOffset(uint64_t object)
{
    for (uint64_t section : m_sections) {
        // Each subsection starts with a "first count" line.
        uint64_t pos = section + 4; // past "xref"
        for (size_t n = 0; n < kMaxSubsections; ++n) {
            const std::string line = readText(m_src, pos, 64);
            size_t at = 0;
            const auto first = number(line, at);
            const auto count = number(line, at);
            if (!first || !count)
                break; // "trailer"
            // The entries start on the next line.
            while (at < line.size() && line[at] != '\n' && line[at] != '\r')
                ++at;
            while (at < line.size() && (line[at] == '\n' || line[at] == '\r' || line[at] == ' '))
                ++at;
            const uint64_t entries = pos + at;
            // Object 7 in subsection "5 10" is entry 2, at entries + 40.
            if (object >= *first && object - *first < *count) {
                const std::string entry =
                    readText(m_src, entries + (object - *first) * kXrefEntry, kXrefEntry);
                size_t e = 0;
                const auto offset = number(entry, e);
                // The offset is the entry's leading digits; the type at index 17 must be 'n' (in
                // use).
                if (entry.size() >= 18 && entry[17] == 'n' && offset)
                    return offset;
                break; // free in this section: an older one may still name it
            }
            // A count larger than the file could hold stops this section before pos is pushed far
            // out.
            if (*count > m_src.Size() / kXrefEntry)
                break;
            pos = entries + *count * kXrefEntry;
        }
    }
    return std::nullopt;
}

std::optional<std::string> PdfReader::objectText(uint64_t object)
{
    const auto offset = objectOffset(object);
    if (!offset)
        return std::nullopt;
    std::string text = readText(m_src, *offset, kObjectText);
    size_t at = 0;
    const auto n = number(text, at);
    const auto g = number(text, at);
    at = skipSpace(text, at);
    // The text must begin "N G obj" for the requested N; anything else there gives nullopt.
    if (!n || *n != object || !g || text.compare(at, 3, "obj") != 0)
        return std::nullopt;
    // Only the body is kept, cut at "endobj" when that lies within the bytes read.
    text.erase(0, at + 3);
    if (const size_t end = text.find("endobj"); end != std::string::npos)
        text.resize(end);
    return text;
}

void PdfReader::read(FileInfo& info)
{
    const uint64_t size = m_src.Size();
    // A file shorter than kTail is read whole.
    const uint64_t tailAt = size > kTail ? size - kTail : 0;
    const std::string tail = readText(m_src, tailAt, kTail);
    const size_t sx = tail.rfind("startxref");
    if (sx == std::string::npos)
        return;
    // 9 is the length of "startxref"; the number after it is the newest section's offset.
    size_t at = sx + 9;
    auto section = number(tail, at);
    std::optional<uint64_t> root, infoObject;
    // Incremental updates chain their sections through /Prev; the newest trailer wins.
    for (size_t n = 0; section && n < kMaxSections; ++n) {
        // A section already visited ends the chain, so /Prev loops stop.
        if (std::find(m_sections.begin(), m_sections.end(), *section) != m_sections.end())
            break;
        const std::string head = readText(m_src, *section, 4);
        if (head != "xref")
            break; // a cross-reference stream
        m_sections.push_back(*section);
        // The trailer follows the table; find it without parsing every entry.
        uint64_t pos = *section + 4; // past "xref"
        std::optional<std::string> trailer;
        // Subsections are stepped over by arithmetic until a line without two numbers, which
        // should hold "trailer".
        for (size_t k = 0; k < kMaxSubsections && !trailer; ++k) {
            const std::string line = readText(m_src, pos, 64);
            size_t p = 0;
            const auto first = number(line, p);
            const auto count = number(line, p);
            if (!first || !count) {
                const size_t t = line.find("trailer");
                if (t == std::string::npos)
                    break;
                trailer = readText(m_src, pos + t, kObjectText);
                break;
            }
            while (p < line.size() && line[p] != '\n' && line[p] != '\r')
                ++p;
            while (p < line.size() && (line[p] == '\n' || line[p] == '\r' || line[p] == ' '))
                ++p;
            // As in objectOffset, an impossible count ends the search.
            if (*count > size / kXrefEntry)
                break;
            pos += p + *count * kXrefEntry;
        }
        if (!trailer)
            break;
        // An older trailer only fills in what the newer ones lacked.
        if (!root)
            root = findReference(*trailer, "/Root");
        if (!infoObject)
            infoObject = findReference(*trailer, "/Info");
        // No /Prev leaves section empty, which ends the loop.
        section.reset();
        if (auto prevAt = findKey(*trailer, "/Prev"))
            section = number(*trailer, *prevAt);
    }
    // Catalog, then its /Pages reference, then that tree's /Count, which gives the page count.
    if (root) {
        if (const auto catalog = objectText(*root))
            if (const auto pages = findReference(*catalog, "/Pages"))
                if (const auto tree = objectText(*pages))
                    if (const auto countAt = findKey(*tree, "/Count")) {
                        size_t p = *countAt;
                        // A count above 32 bits is ignored.
                        if (const auto count = number(*tree, p); count && *count <= UINT32_MAX)
                            info.pages = static_cast<uint32_t>(*count);
                    }
    }
    if (infoObject)
        if (const auto dict = objectText(*infoObject))
            if (auto title = findString(*dict, "/Title"); title && !title->empty())
                info.title = std::move(*title);
}

} // namespace

// True once "%PDF-" matches, even if neither the page count nor the title was found.
bool readPdf(IByteSource& src, FileInfo& info)
{
    const std::string head = readText(src, 0, 5);
    if (head != "%PDF-")
        return false;
    PdfReader(src).read(info);
    return true;
}

} // namespace brv::info
