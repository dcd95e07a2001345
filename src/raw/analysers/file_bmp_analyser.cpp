/*
 * Recognises bitmap files from their file and info headers and takes the length from the file size
 * field at bytes 2-5.
 */
#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

class FileBMPAnalyser final : public IRawFileAnalyser {
  public:
    FileBMPAnalyser() : IRawFileAnalyser(RawBMP) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

bool FileBMPAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    // Bytes 6-9 are the two reserved words, and both must be zero.
    if (!bytesEqual(d, 0, "BM", 2) || le16(d, 6) != 0 || le16(d, 8) != 0)
        return false;
    const uint32_t headerSize = le32(d, 14);
    // Only the 40-byte and 124-byte info headers are accepted, so a 108-byte one, for example, is
    // refused.
    if (headerSize != 40 && headerSize != 124)
        return false;
    file->SetFileType(RawBMP);
    file->SetLength(le32(d, 2));
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawBMP, 124, u"Bitmap file(.bmp)", u"BMP", RawTypeGroup::Graphics, 3},
};
} // namespace

extern const FormatDescriptor kFormat_bmp = {
    .analyser = "FileBMPAnalyser",
    .analyserType = RawBMP,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'B'}),
    .make = MakeAnalyserOf<FileBMPAnalyser>,
};

} // namespace brv
