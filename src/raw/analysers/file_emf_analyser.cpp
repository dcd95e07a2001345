/*
 * Recognises an enhanced metafile by a four-byte signature at offset 40. Its length is the nonzero
 * 32-bit size at offset 48 of the first sector.
 */
#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

class FileEMFAnalyser final : public IRawFileAnalyser {
  public:
    FileEMFAnalyser() : IRawFileAnalyser(RawEMF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

bool FileEMFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kSignature[4] = {0x20, 0x45, 0x4D, 0x46};
    // The inBounds check covers bytes 48 to 59, so both the size and the 16-bit field at 58 are
    // read from held data; that field must be zero.
    if (!bytesEqual(d, 40, kSignature, 4) || !inBounds(d, 48, 12) || le16(d, 58) != 0)
        return false;
    const uint32_t size = le32(d, 48);
    if (size == 0)
        return false;
    file->SetFileType(RawEMF);
    file->SetLength(size);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawEMF, 132, u"Enhanced Metafile(.emf)", u"EMF", RawTypeGroup::Graphics, 8},
};
} // namespace

// No leadBytes are set here, because the signature is checked at offset 40 rather than at the
// start.
extern const FormatDescriptor kFormat_emf = {
    .analyser = "FileEMFAnalyser",
    .analyserType = RawEMF,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .make = MakeAnalyserOf<FileEMFAnalyser>,
};

} // namespace brv
