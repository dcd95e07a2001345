#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

class FileSWFAnalyser final : public IRawFileAnalyser {
  public:
    FileSWFAnalyser() : IRawFileAnalyser(RawSWF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

// The header's length is that of the uncompressed movie, so a compressed ("CWS") file is
// given more bytes than it has.
bool FileSWFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "FWS", 3) && !bytesEqual(d, 0, "CWS", 3))
        return false;
    file->SetFileType(RawSWF);
    file->SetLength(le32(d, 4));
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawSWF, 118, u"ShockWave Flash file(.swf)", u"SWF", RawTypeGroup::Multimedia, 9},
};
} // namespace

extern const FormatDescriptor kFormat_swf = {
    .analyser = "FileSWFAnalyser",
    .analyserType = RawSWF,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'F', 'C'}),
    .make = MakeAnalyserOf<FileSWFAnalyser>,
};

} // namespace brv
