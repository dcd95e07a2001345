/*
 * Recognises UTF-16LE HTML documents that begin with the little-endian byte order mark and '<',
 * and measures them by walking two-byte characters. IsFileHeader only claims the type. MeasureFile
 * first requires an "<HTML>" tag in the first window, then scans from offset 14 until "</HTML>", a
 * stop character or the length limit.
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FileUnicodeHTMAnalyser final : public IRawFileAnalyser {
  public:
    FileUnicodeHTMAnalyser() : IRawFileAnalyser(RawHTM) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

// Scan limit in bytes. A file with no end mark gets the first even offset past it, 1048578, as its
// length.
constexpr uint64_t kMaxLength = 1048576;
// Last even offset tried for the opening tag: a tag starting there ends at byte 510.
constexpr size_t kLastTagStart = 498;
// "</HTML>" in UTF-16 and the character after it.
constexpr uint64_t kEndTagBytes = 16;

char16_t lowerAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

// UTF-16LE text at off equal to the ASCII text, ignoring case.
bool utf16EqualNoCase(ByteSpan b, size_t off, const char* text, size_t len)
{
    if (!inBounds(b, off, 2 * len))
        return false;
    for (size_t i = 0; i < len; ++i) {
        // Each character is one little-endian 16-bit unit. Only A–Z are folded, so other units
        // must match exactly.
        const auto c = static_cast<char16_t>(le16(b, off + 2 * i));
        if (lowerAscii(c) != lowerAscii(static_cast<char16_t>(static_cast<unsigned char>(text[i]))))
            return false;
    }
    return true;
}

} // namespace

bool FileUnicodeHTMAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kStart[4] = {0xFF, 0xFE, 0x3C, 0x00};
    if (!bytesEqual(d, 0, kStart, sizeof kStart))
        return false;
    file->SetFileType(RawHTM);
    return true;
}

bool FileUnicodeHTMAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    ByteSpan head = r.GetAt(0);
    // "<HTML>" must follow the byte order mark directly, or "<!" must stand there, as in a doctype
    // line.
    if (!utf16EqualNoCase(head, 2, "<HTML>", 6) && le16(head, 4) != u'!')
        return false;
    bool tag = false;
    for (size_t at = 2; at <= kLastTagStart && !tag; at += 2)
        tag = utf16EqualNoCase(head, at, "<HTML>", 6);
    if (!tag)
        return false;
    // Just past the 2-byte mark and a 12-byte "<HTML>" at offset 2. A tag found later still starts
    // the scan here.
    uint64_t pos = 14;
    while (pos <= kMaxLength) {
        ByteSpan s = r.GetAt(pos);
        const auto c = readLE<uint16_t>(s, 0);
        // A character that cannot be read means no file at all.
        if (!c)
            return false;
        if (*c == u'<' && utf16EqualNoCase(s, 0, "</HTML>", 7)) {
            pos += kEndTagBytes;
            break;
        }
        // These units end the text without being counted in its length.
        if (*c == 0x0000 || *c == 0xFEFF || *c == 0xFFFF)
            break;
        pos += 2;
    }
    file->SetLength(pos);
    return true;
}

namespace {
} // namespace

extern const FormatDescriptor kFormat_unicode_htm = {
    .analyser = "FileUnicodeHTMAnalyser",
    .analyserType = RawHTM,
    .family = RawTypeGroup::Documents,
    .leadBytes = LeadByteSet::Of({0xFF}),
    .companion = true,
    .make = MakeAnalyserOf<FileUnicodeHTMAnalyser>,
};

} // namespace brv
