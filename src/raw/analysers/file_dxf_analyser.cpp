/*
 * Recognises a DXF drawing when the sector begins with the exact text that opens a HEADER section,
 * including its CRLF line ends. The end is left to FileFooterAnalyser, which is given the
 * five-byte "EOF" CRLF footer to search for.
 */
#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

class FileDXFAnalyser final : public FileFooterAnalyser {
  public:
    FileDXFAnalyser();
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

namespace {
const char kDxfHeader[] = "  0\r\nSECTION\r\n  2\r\nHEADER\r\n";
const uint8_t kDxfFooter[5] = {'E', 'O', 'F', '\r', '\n'};
} // namespace

FileDXFAnalyser::FileDXFAnalyser() : FileFooterAnalyser(RawDXF, kDxfFooter, sizeof kDxfFooter) {}

bool FileDXFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    // The "- 1" drops the string literal's terminating NUL, so only the visible text and its CRLFs
    // are compared.
    if (!bytesEqual(d, 0, kDxfHeader, sizeof kDxfHeader - 1))
        return false;
    file->SetFileType(RawDXF);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawDXF, 131, u"AutoCad DX File(.dxf)", u"DXF", RawTypeGroup::Graphics, 7},
};
} // namespace

// A space is the first byte of the header text.
extern const FormatDescriptor kFormat_dxf = {
    .analyser = "FileDXFAnalyser",
    .analyserType = RawDXF,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({' '}),
    .make = MakeAnalyserOf<FileDXFAnalyser>,
};

} // namespace brv
