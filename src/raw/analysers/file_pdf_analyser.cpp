#include "raw/analysers/document_analysers.h"
#include "raw/raw_file_reader.h"

#include <algorithm>
#include <cstring>

namespace brv {

namespace {

bool isPrintableOrNewline(uint8_t c)
{
    return (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n';
}

} // namespace

bool FilePDFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "%PDF-", 5))
        return false;
    file->SetFileType(RawPDF);
    return true;
}

// Walks to the last "%%EOF" of the document: one followed by text belongs to an
// incremental update that continues the file.
bool FilePDFAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    uint64_t pos = 4;
    while (pos <= max) {
        ByteSpan s = r.GetAt(pos);
        if (s.empty())
            return false;
        // Only a '%' can start a marker: skip to the next one within what was read.
        const size_t span = static_cast<size_t>(std::min<uint64_t>(s.size(), max - pos + 1));
        const void* hit = std::memchr(s.data(), '%', span);
        if (!hit) {
            pos += span;
            continue;
        }
        pos += static_cast<size_t>(static_cast<const uint8_t*>(hit) - s.data());
        s = r.GetAt(pos);
        if (bytesEqual(s, 0, "%!PS-Adobe", 10))
            file->SetFileType(RawAI);
        if (bytesEqual(s, 0, "%%EOF", 5)) {
            // The marker's line end belongs to the file: "\r\n", "\n" or "\r".
            size_t eol = 0;
            if (inBounds(s, 5, 1) && s[5] == '\r')
                eol = inBounds(s, 6, 1) && s[6] == '\n' ? 2 : 1;
            else if (inBounds(s, 5, 1) && s[5] == '\n')
                eol = 1;
            pos += 5 + eol;
            bool more = inBounds(s, 5, 3);
            for (size_t i = 5; more && i < 8; ++i)
                more = isPrintableOrNewline(s[i]);
            if (!more) {
                file->SetLength(pos);
                return true;
            }
            continue;
        }
        if (bytesEqual(s, 0, "%PDF-", 5)) {
            file->SetLength(pos);
            return true;
        }
        ++pos;
    }
    file->SetLength(pos);
    return true;
}

} // namespace brv
