/*
 * Recognises a cabinet file from the "MSCF" signature, zero fields at offsets 4, 12 and 20, the
 * value 0x0103 at offset 24 and a nonzero 32-bit length at offset 8. That length is read from the
 * first sector and becomes the file length, so no later measuring is needed.
 */
#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

class FileCABAnalyser final : public IRawFileAnalyser {
  public:
    FileCABAnalyser() : IRawFileAnalyser(RawCAB) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

bool FileCABAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    // A zero length at offset 8 is rejected, because it would record an empty file.
    if (!bytesEqual(d, 0, "MSCF", 4) || le32(d, 4) != 0 || le32(d, 12) != 0 || le32(d, 20) != 0 ||
        le16(d, 24) != 0x0103 || le32(d, 8) == 0)
        return false;
    file->SetFileType(RawCAB);
    file->SetLength(le32(d, 8));
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawCAB, 160, u"Cabinet file(.cab)", u"CAB", RawTypeGroup::Archives, 1},
};
} // namespace

// 'M' is the first byte of the "MSCF" signature.
extern const FormatDescriptor kFormat_cab = {
    .analyser = "FileCABAnalyser",
    .analyserType = RawCAB,
    .family = RawTypeGroup::Archives,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'M'}),
    .make = MakeAnalyserOf<FileCABAnalyser>,
};

} // namespace brv
