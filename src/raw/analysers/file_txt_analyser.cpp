#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"
#include "raw/raw_search_controller.h"

#include <algorithm>

namespace brv {

namespace {

// Plain text (ASCII or UTF-8, with tabs and line ends): a file starts at a sector whose
// predecessor is not all text and ends at the first byte that is not text. Asked last, so
// that any format written as text (HTML, RTF, PDF, DXF) claims its own files first.
class FileTXTAnalyser final : public IRawFileAnalyser {
  public:
    FileTXTAnalyser() : IRawFileAnalyser(RawTXT) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

// Shorter runs of text at a sector start are too common inside other data to be files.
constexpr size_t kMinTextBytes = 64;

constexpr bool isTextByte(uint8_t b)
{
    return (b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || b == '\r' || b == '\f';
}

// Walks text byte by byte, UTF-8 sequences checked across the chunks it is fed.
class TextWalker {
  public:
    // Bytes of `data` that continue the text; fewer than data.size() when a byte ends it.
    // A sequence cut by that byte does not count: Back() tells how many of its bytes came in
    // earlier chunks.
    size_t Feed(ByteSpan data)
    {
        m_back = 0;
        for (size_t i = 0; i < data.size(); ++i) {
            const uint8_t b = data[i];
            if (m_need > 0) {
                const bool ok = b >= m_low && b <= m_high;
                m_low = 0x80;
                m_high = 0xBF;
                if (!ok) {
                    m_back = m_had > i ? m_had - i : 0;
                    return i - std::min(i, m_had);
                }
                ++m_had;
                if (--m_need == 0)
                    m_had = 0;
                continue;
            }
            if (isTextByte(b))
                continue;
            // Lead bytes of well-formed sequences; the second byte's range excludes overlong
            // forms, surrogates and code points past U+10FFFF.
            if (b >= 0xC2 && b <= 0xDF) {
                m_need = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                m_need = 2;
                m_low = b == 0xE0 ? 0xA0 : 0x80;
                m_high = b == 0xED ? 0x9F : 0xBF;
            } else if (b >= 0xF0 && b <= 0xF4) {
                m_need = 3;
                m_low = b == 0xF0 ? 0x90 : 0x80;
                m_high = b == 0xF4 ? 0x8F : 0xBF;
            } else {
                return i;
            }
            m_had = 1;
        }
        return data.size();
    }
    // Bytes of an unfinished sequence at the end of what was fed.
    size_t Open() const { return m_need > 0 ? m_had : 0; }
    size_t Back() const { return m_back; }

  private:
    uint32_t m_need = 0;
    size_t m_had = 0;
    size_t m_back = 0;
    uint8_t m_low = 0x80;
    uint8_t m_high = 0xBF;
};

} // namespace

bool FileTXTAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController* controller)
{
    if (d.size() < kSectorSize)
        return false;
    // The sector's own text first: most sectors fail it within a few bytes.
    TextWalker w;
    const ByteSpan first = d.subspan(0, kSectorSize);
    const size_t run = w.Feed(first);
    if (run < kMinTextBytes)
        return false;
    // A sector after a sector of text continues that text.
    if (controller) {
        const ByteSpan prev = controller->PreviousSector();
        if (prev.size() == kSectorSize) {
            TextWalker before;
            if (before.Feed(prev) == kSectorSize)
                return false;
        }
    }
    // Text ending inside its first sector must end in NUL padding: anything else after it
    // gives no boundary to trust.
    if (run < kSectorSize && !std::all_of(first.begin() + static_cast<ptrdiff_t>(run), first.end(),
                                          [](uint8_t b) { return b == 0; }))
        return false;
    // Words and lines, not a run of one filler byte.
    const auto head = first.subspan(0, run);
    const bool spaced =
        std::any_of(head.begin(), head.end(), [](uint8_t b) { return b == ' ' || b == '\n' || b == '\t'; });
    const bool varied = std::any_of(head.begin(), head.end(), [&](uint8_t b) { return b != head[0]; });
    if (!spaced || !varied)
        return false;
    file->SetFileType(RawTXT);
    if (run < kSectorSize)
        file->SetLength(run);
    return true;
}

bool FileTXTAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    const uint64_t max = MaxFileSize();
    RawFileReader r(device, file->startSector);
    TextWalker w;
    uint64_t pos = 0;
    while (pos < max) {
        ByteSpan s = r.GetAt(pos);
        if (s.empty())
            break;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(s.size(), max - pos));
        size_t took = w.Feed(s.subspan(0, n));
        if (took < n) {
            // Ended by other data rather than NUL padding, the bytes since the last line end
            // may be that data's own: a text file's last line ends with its line end, so the
            // file ends there when one lies within the sector before.
            if (s[took] != 0 && w.Back() == 0) {
                const size_t from = took > kSectorSize ? took - kSectorSize : 0;
                for (size_t k = took; k > from; --k) {
                    if (s[k - 1] == '\n' || s[k - 1] == '\r') {
                        took = k;
                        break;
                    }
                }
            }
            pos = pos + took - std::min<uint64_t>(pos + took, w.Back());
            file->SetLength(pos);
            return pos > 0;
        }
        pos += n;
    }
    // The data or the size limit ended first; a sequence cut there is not text.
    pos -= std::min<uint64_t>(pos, w.Open());
    file->SetLength(pos);
    return pos > 0;
}

namespace {
// Printable ASCII, tab, line ends and UTF-8 lead bytes.
constexpr LeadByteSet textLeadBytes()
{
    LeadByteSet s = LeadByteSet::None();
    for (int b = 0; b < 256; ++b)
        if (isTextByte(static_cast<uint8_t>(b)) || (b >= 0xC2 && b <= 0xF4))
            s.Add(static_cast<uint8_t>(b));
    return s;
}

const RawFileTypeInfo kRows[] = {
    {RawTXT, 179, u"Plain Text file(.txt)", u"TXT", RawTypeGroup::Documents, 12},
};
} // namespace

extern const FormatDescriptor kFormat_txt = {
    .analyser = "FileTXTAnalyser",
    .analyserType = RawTXT,
    .family = RawTypeGroup::Documents,
    .rows = kRows,
    .leadBytes = textLeadBytes(),
    .ask = AskOrder::Last,
    .make = MakeAnalyserOf<FileTXTAnalyser>,
};

} // namespace brv
