#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

class FileLowDocAnalyser final : public IRawFileAnalyser {
  public:
    FileLowDocAnalyser() : IRawFileAnalyser(RawDOC) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

// Word files from before compound documents: the header gives the text end and the
// size of what follows it.
bool FileLowDocAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kWord2[4] = {0xDB, 0xA5, 0x2D, 0x00};
    static const uint8_t kWord1[4] = {0x94, 0xA6, 0x2E, 0x00};
    if (!bytesEqual(d, 0, kWord2, 4) && !bytesEqual(d, 0, kWord1, 4))
        return false;
    const uint64_t bytes = uint64_t{le32(d, 292)} + le16(d, 296);
    file->SetFileType(RawDOC);
    file->SetLength((bytes + kSectorSize - 1) / kSectorSize * kSectorSize);
    return true;
}

namespace {
} // namespace

extern const FormatDescriptor kFormat_lowdoc = {
    .analyser = "FileLowDocAnalyser",
    .analyserType = RawDOC,
    .family = RawTypeGroup::Documents,
    .leadBytes = LeadByteSet::Of({0xDB, 0x94}),
    .companion = true,
    .make = MakeAnalyserOf<FileLowDocAnalyser>,
};

} // namespace brv
