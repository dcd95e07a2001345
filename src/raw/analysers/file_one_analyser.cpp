/*
 * Recognises a file by a fixed 16-byte signature at its very start and gives it a fixed length,
 * since nothing in the header is read for a size. The descriptor registers the analyser with one
 * table row and a lead byte equal to the signature's first byte.
 */
#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

class FileONEAnalyser final : public IRawFileAnalyser {
  public:
    FileONEAnalyser() : IRawFileAnalyser(RawONE) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

// OneNote sections carry no length the header could give; 1 MiB is taken.
bool FileONEAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kSignature[16] = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                           0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
    if (!bytesEqual(d, 0, kSignature, sizeof kSignature))
        return false;
    file->SetFileType(RawONE);
    // This is always 1048576 bytes, whatever the real size, because the length is set here from
    // nothing but the signature match.
    file->SetLength(1048576);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawONE, 149, u"Microsoft OneNote file(.one)", u"ONE", RawTypeGroup::Documents, 5},
};
} // namespace

extern const FormatDescriptor kFormat_one = {
    .analyser = "FileONEAnalyser",
    .analyserType = RawONE,
    .family = RawTypeGroup::Documents,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({0xE4}),
    .make = MakeAnalyserOf<FileONEAnalyser>,
};

} // namespace brv
