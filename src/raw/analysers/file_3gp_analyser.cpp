#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

class File3GPAnalyser final : public FileBoxWalkAnalyser {
  public:
    File3GPAnalyser() : FileBoxWalkAnalyser(Raw3GP) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

bool File3GPAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 4, "ftyp3g", 6))
        return false;
    if (!bytesEqual(d, 10, "2a", 2) && !bytesEqual(d, 10, "p4", 2) && !bytesEqual(d, 10, "p5", 2))
        return false;
    file->SetFileType(Raw3GP);
    file->SetLength(0);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {Raw3GP, 110, u"3GP Multimedia file(.3gp)", u"3GP", RawTypeGroup::Multimedia, 1},
};
} // namespace

extern const FormatDescriptor kFormat_3gp = {
    .analyser = "File3GPAnalyser",
    .analyserType = Raw3GP,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .make = MakeAnalyserOf<File3GPAnalyser>,
};

} // namespace brv
