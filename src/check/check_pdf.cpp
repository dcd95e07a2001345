// PDF: the cross-reference tables or streams, from the last startxref back through every
// /Prev, must point each object at its "N G obj" header; every stream ends where its /Length
// says, and one compressed with Flate inflates. Objects kept inside object streams are
// checked as part of theirs.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <charconv>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "check/check_formats.h"

namespace brv::check {

namespace {

constexpr size_t kTailSearch = 2048;
constexpr size_t kXrefEntrySize = 20;
constexpr size_t kMaxSections = 256;
// How far past "obj" a stream's dictionary may reach before its "stream" keyword.
constexpr size_t kMaxDictionary = 64 * 1024;
// A cross-reference stream's rows, inflated, at most: 5 bytes a row for millions of objects.
constexpr size_t kMaxXrefBytes = 64u << 20;
constexpr size_t kMaxIndexItems = 2 * 4096;

std::string_view text(ByteSpan d)
{
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

bool isSpace(char c)
{
    return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == '\0';
}

size_t skipSpace(std::string_view s, size_t pos)
{
    while (pos < s.size() && isSpace(s[pos]))
        ++pos;
    return pos;
}

// A non-negative integer at pos; pos moves past it.
std::optional<uint64_t> number(std::string_view s, size_t& pos)
{
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data() + pos, s.data() + s.size(), v);
    if (ec != std::errc() || end == s.data() + pos)
        return std::nullopt;
    pos = static_cast<size_t>(end - s.data());
    return v;
}

// "N G obj" at offset, for object N.
bool objectHeaderAt(std::string_view s, uint64_t offset, uint64_t object)
{
    if (offset >= s.size())
        return false;
    size_t pos = static_cast<size_t>(offset);
    const auto n = number(s, pos);
    if (!n || *n != object)
        return false;
    pos = skipSpace(s, pos);
    if (!number(s, pos))
        return false;
    pos = skipSpace(s, pos);
    return s.substr(pos, 3) == "obj";
}

// Inflates a Flate stream to its end, keeping at most `keep` bytes of what it gives in out
// (nullptr: none); false when it is not one, or gives more than it may keep.
bool inflates(ByteSpan body, std::vector<uint8_t>* out = nullptr, size_t keep = 0)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return true;
    std::vector<uint8_t> sink(64 * 1024);
    zs.next_in = const_cast<Bytef*>(body.data());
    zs.avail_in = static_cast<uInt>(body.size());
    int rc = Z_OK;
    // Each turn consumes input or fills the sink; the stream's length bounds both.
    while (rc == Z_OK) {
        zs.next_out = sink.data();
        zs.avail_out = static_cast<uInt>(sink.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        const size_t produced = sink.size() - zs.avail_out;
        if (out) {
            if (out->size() + produced > keep) {
                rc = Z_MEM_ERROR;
                break;
            }
            out->insert(out->end(), sink.begin(), sink.begin() + static_cast<std::ptrdiff_t>(produced));
        }
        if (rc == Z_BUF_ERROR && zs.avail_in == 0)
            break;
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

// Where "/Name" stands in a dictionary, not as the start of a longer name; npos when absent.
size_t findKey(std::string_view dict, std::string_view name)
{
    size_t p = dict.find(name);
    while (p != std::string_view::npos && p + name.size() < dict.size() &&
           std::isalnum(static_cast<unsigned char>(dict[p + name.size()])))
        p = dict.find(name, p + name.size());
    return p;
}

std::optional<uint64_t> integerAfter(std::string_view dict, std::string_view name)
{
    const size_t p = findKey(dict, name);
    if (p == std::string_view::npos)
        return std::nullopt;
    size_t q = skipSpace(dict, p + name.size());
    return number(dict, q);
}

// The integers of "/Name [a b c ...]"; empty when absent, not integers or more than max.
std::vector<uint64_t> arrayAfter(std::string_view dict, std::string_view name, size_t max)
{
    const size_t p = findKey(dict, name);
    if (p == std::string_view::npos)
        return {};
    size_t q = skipSpace(dict, p + name.size());
    if (q >= dict.size() || dict[q] != '[')
        return {};
    std::vector<uint64_t> items;
    // Each pass reads one integer or stops.
    for (++q;;) {
        q = skipSpace(dict, q);
        if (q < dict.size() && dict[q] == ']')
            return items;
        const auto n = number(dict, q);
        if (!n || items.size() == max)
            return {};
        items.push_back(*n);
    }
}

// Undoes the PNG row filters (one filter byte before each row) that cross-reference streams use.
bool unfilterRows(std::vector<uint8_t>& data, size_t rowLength)
{
    const size_t stride = rowLength + 1;
    if (rowLength == 0 || data.size() % stride != 0)
        return false;
    std::vector<uint8_t> rows(data.size() / stride * rowLength);
    std::vector<uint8_t> above(rowLength, 0);
    for (size_t r = 0; r < data.size() / stride; ++r) {
        const uint8_t filter = data[r * stride];
        uint8_t* row = rows.data() + r * rowLength;
        for (size_t i = 0; i < rowLength; ++i) {
            const int raw = data[r * stride + 1 + i];
            const int left = i > 0 ? row[i - 1] : 0;
            const int up = above[i];
            const int upLeft = i > 0 ? above[i - 1] : 0;
            int predicted = 0;
            switch (filter) {
            case 0:
                break;
            case 1:
                predicted = left;
                break;
            case 2:
                predicted = up;
                break;
            case 3:
                predicted = (left + up) / 2;
                break;
            case 4: {
                const int p = left + up - upLeft;
                const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
                predicted = pa <= pb && pa <= pc ? left : (pb <= pc ? up : upLeft);
                break;
            }
            default:
                return false;
            }
            row[i] = static_cast<uint8_t>(raw + predicted);
        }
        std::copy(row, row + rowLength, above.begin());
    }
    data = std::move(rows);
    return true;
}

class PdfCheck {
  public:
    explicit PdfCheck(ByteSpan data) : m_d(data), m_s(text(data)) {}

    CheckResult run()
    {
        if (m_s.substr(0, 5) != "%PDF-")
            return damaged("PDF: no PDF header");
        const size_t tailFrom = m_s.size() > kTailSearch ? m_s.size() - kTailSearch : 0;
        const size_t startxref = m_s.rfind("startxref");
        if (startxref == std::string_view::npos || startxref < tailFrom)
            return damaged("PDF: the file ends before its cross-reference pointer");
        if (m_s.find("%%EOF", startxref) == std::string_view::npos)
            return damaged("PDF: the file ends before its end marker");
        size_t pos = skipSpace(m_s, startxref + 9);
        auto at = number(m_s, pos);
        // Sections are read newest first; each /Prev must point at one not seen before.
        std::set<uint64_t> seen;
        while (at) {
            if (!seen.insert(*at).second || seen.size() > kMaxSections)
                return damaged("PDF: the cross-reference sections loop");
            if (*at >= m_s.size())
                return damaged("PDF: a cross-reference section lies outside the file");
            const bool table = m_s.substr(static_cast<size_t>(*at), 4) == "xref";
            auto bad = table ? section(static_cast<size_t>(*at) + 4, at) : xrefStream(static_cast<size_t>(*at), at);
            if (bad)
                return damaged("PDF: " + *bad);
            if (!m_unread.empty())
                return notChecked("PDF: " + m_unread);
        }
        for (const auto& [object, offset] : m_objects)
            if (auto bad = stream(object, offset))
                return damaged("PDF: " + *bad);
        return intact();
    }

  private:
    // One classic cross-reference section and its trailer; prev gets the trailer's /Prev.
    std::optional<std::string> section(size_t pos, std::optional<uint64_t>& prev)
    {
        prev.reset();
        // Subsections until the trailer; each pass moves past a header and its entries.
        for (;;) {
            pos = skipSpace(m_s, pos);
            if (m_s.substr(pos, 7) == "trailer")
                break;
            const auto first = number(m_s, pos);
            pos = skipSpace(m_s, pos);
            const auto count = number(m_s, pos);
            if (!first || !count)
                return "a cross-reference section is broken";
            pos = skipSpace(m_s, pos);
            if (*count > (m_s.size() - pos) / kXrefEntrySize + 1)
                return "a cross-reference section is broken";
            for (uint64_t i = 0; i < *count; ++i, pos += kXrefEntrySize) {
                size_t p = pos;
                const auto offset = number(m_s, p);
                if (!offset || pos + 18 > m_s.size())
                    return "a cross-reference section is broken";
                const char kind = m_s[pos + 17];
                if (kind != 'n')
                    continue;
                const uint64_t object = *first + i;
                // A newer section's entry wins over an older one.
                if (m_objects.count(object))
                    continue;
                if (!objectHeaderAt(m_s, *offset, object))
                    return "object " + std::to_string(object) + " is not where the cross-reference says";
                m_objects[object] = *offset;
            }
        }
        const size_t end = m_s.find(">>", pos);
        const std::string_view trailer = m_s.substr(pos, end == std::string_view::npos ? m_s.npos : end - pos);
        const size_t p = trailer.find("/Prev");
        if (p != std::string_view::npos) {
            size_t q = skipSpace(trailer, p + 5);
            prev = number(trailer, q);
        }
        return std::nullopt;
    }

    // The data of the stream whose dictionary is `dict`, the keyword "stream" at `keyword`.
    std::optional<ByteSpan> streamData(std::string_view dict, size_t keyword) const
    {
        const auto len = length(dict);
        if (!len)
            return std::nullopt;
        size_t data = keyword + 6;
        if (m_s.substr(data, 2) == "\r\n")
            data += 2;
        else if (data < m_s.size() && (m_s[data] == '\n' || m_s[data] == '\r'))
            data += 1;
        if (!inBounds(m_d, data, *len))
            return std::nullopt;
        return m_d.subspan(data, static_cast<size_t>(*len));
    }

    // One cross-reference stream; prev gets its /Prev. A filter or predictor it cannot undo
    // leaves m_unread saying so.
    std::optional<std::string> xrefStream(size_t at, std::optional<uint64_t>& prev)
    {
        prev.reset();
        size_t pos = at;
        const bool header = number(m_s, pos) && (pos = skipSpace(m_s, pos), number(m_s, pos)) &&
                            m_s.substr(skipSpace(m_s, pos), 3) == "obj";
        if (!header)
            return "the cross-reference pointer leads to no cross-reference";
        const size_t open = m_s.find("obj", pos) + 3;
        const std::string_view rest = m_s.substr(open, kMaxDictionary);
        const size_t keyword = rest.find("stream");
        if (keyword == std::string_view::npos || findKey(rest.substr(0, keyword), "/XRef") == std::string_view::npos)
            return "the cross-reference pointer leads to no cross-reference";
        const std::string_view dict = rest.substr(0, keyword);
        const std::vector<uint64_t> widths = arrayAfter(dict, "/W", 3);
        std::vector<uint64_t> index = arrayAfter(dict, "/Index", kMaxIndexItems);
        if (index.empty())
            index = {0, integerAfter(dict, "/Size").value_or(0)};
        if (widths.size() != 3 || widths[0] > 4 || widths[1] > 8 || widths[2] > 8 || index.size() % 2 != 0)
            return "a cross-reference stream is broken";
        const auto body = streamData(dict, open + keyword);
        if (!body)
            return "a cross-reference stream runs past the end of the file";
        std::vector<uint8_t> rows;
        const size_t filter = findKey(dict, "/Filter");
        if (filter == std::string_view::npos) {
            rows.assign(body->begin(), body->end());
        } else if (dict.substr(skipSpace(dict, filter + 7), 12) != "/FlateDecode") {
            m_unread = "a cross-reference stream's filter is not read";
            return std::nullopt;
        } else if (!inflates(*body, &rows, kMaxXrefBytes)) {
            return "a cross-reference stream does not inflate";
        }
        const size_t rowLength = static_cast<size_t>(widths[0] + widths[1] + widths[2]);
        const uint64_t predictor = integerAfter(dict, "/Predictor").value_or(1);
        if (predictor >= 10) {
            if (integerAfter(dict, "/Columns").value_or(1) != rowLength) {
                m_unread = "a cross-reference stream's predictor is not read";
                return std::nullopt;
            }
            if (!unfilterRows(rows, rowLength))
                return "a cross-reference stream is broken";
        } else if (predictor != 1) {
            m_unread = "a cross-reference stream's predictor is not read";
            return std::nullopt;
        }
        const auto field = [&](size_t row, size_t from, uint64_t width) {
            uint64_t v = 0;
            for (size_t i = 0; i < width; ++i)
                v = v << 8 | rows[row * rowLength + from + i];
            return v;
        };
        size_t row = 0;
        for (size_t k = 0; k < index.size(); k += 2) {
            for (uint64_t i = 0; i < index[k + 1]; ++i, ++row) {
                if ((row + 1) * rowLength > rows.size())
                    return "a cross-reference stream is shorter than its index";
                const uint64_t type = widths[0] == 0 ? 1 : field(row, 0, widths[0]);
                if (type != 1)
                    continue; // free, or inside an object stream
                const uint64_t object = index[k] + i;
                const uint64_t offset = field(row, static_cast<size_t>(widths[0]), widths[1]);
                if (m_objects.count(object))
                    continue;
                if (!objectHeaderAt(m_s, offset, object))
                    return "object " + std::to_string(object) + " is not where the cross-reference says";
                m_objects[object] = offset;
            }
        }
        prev = integerAfter(dict, "/Prev");
        return std::nullopt;
    }

    // The integer value of a direct "/Length N" or of "/Length N G R" through its object.
    std::optional<uint64_t> length(std::string_view dict) const
    {
        // Not /Length1 and its kin, the parts of an embedded font.
        const size_t p = findKey(dict, "/Length");
        if (p == std::string_view::npos)
            return std::nullopt;
        size_t q = skipSpace(dict, p + 7);
        const auto n = number(dict, q);
        if (!n)
            return std::nullopt;
        size_t r = skipSpace(dict, q);
        const auto generation = number(dict, r);
        r = skipSpace(dict, r);
        if (!generation || r >= dict.size() || dict[r] != 'R')
            return n;
        const auto it = m_objects.find(*n);
        if (it == m_objects.end())
            return std::nullopt;
        size_t v = m_s.find("obj", static_cast<size_t>(it->second));
        if (v == std::string_view::npos)
            return std::nullopt;
        v = skipSpace(m_s, v + 3);
        return number(m_s, v);
    }

    // An object holding a stream: its data ends where /Length says, and Flate data inflates.
    std::optional<std::string> stream(uint64_t object, uint64_t offset) const
    {
        const size_t open = m_s.find("obj", static_cast<size_t>(offset));
        const std::string_view rest = m_s.substr(open + 3, kMaxDictionary);
        const size_t endobj = rest.find("endobj");
        const size_t keyword = rest.find("stream");
        if (keyword == std::string_view::npos || (endobj != std::string_view::npos && endobj < keyword))
            return std::nullopt;
        const std::string_view dict = rest.substr(0, keyword);
        const auto len = length(dict);
        if (!len)
            return std::nullopt; // a length we cannot resolve cheaply
        size_t data = open + 3 + keyword + 6;
        if (m_s.substr(data, 2) == "\r\n")
            data += 2;
        else if (data < m_s.size() && (m_s[data] == '\n' || m_s[data] == '\r'))
            data += 1;
        const std::string name = "object " + std::to_string(object);
        if (!inBounds(m_d, data, *len))
            return name + "'s stream runs past the end of the file";
        const size_t after = skipSpace(m_s, data + static_cast<size_t>(*len));
        if (m_s.substr(after, 9) != "endstream")
            return name + "'s stream does not end where its length says";
        // Only a lone Flate filter: an image's own compression is not inflated.
        const size_t filter = dict.find("/Filter");
        if (filter != std::string_view::npos && dict.substr(skipSpace(dict, filter + 7), 12) == "/FlateDecode" &&
            !inflates(m_d.subspan(data, static_cast<size_t>(*len))))
            return name + "'s stream does not inflate";
        return std::nullopt;
    }

    ByteSpan m_d;
    std::string_view m_s;
    std::map<uint64_t, uint64_t> m_objects; // object number -> offset
    std::string m_unread;                   // why a cross-reference could not be read
};

} // namespace

CheckResult checkPdf(ByteSpan data)
{
    return PdfCheck(data).run();
}

} // namespace brv::check
