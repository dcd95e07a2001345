#include "raw/analysers/analyser_support.h"
#include "raw/raw_search_controller.h"

namespace brv {

namespace {

class FileMP4Analyser final : public FileBoxWalkAnalyser {
  public:
    FileMP4Analyser() : FileBoxWalkAnalyser(RawMP4) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

bool FileMP4Analyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 4, "ftyp", 4))
        return false;
    if (!bytesEqual(d, 8, "isom", 4) && !bytesEqual(d, 8, "mp42", 4) && !bytesEqual(d, 8, "M4V ", 4))
        return false;
    file->SetFileType(RawMP4);
    file->SetLength(0);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawMP4, 117, u"MP4 Multimedia file(.mp4)", u"MP4", RawTypeGroup::Multimedia, 8},
};
} // namespace

extern const FormatDescriptor kFormat_mp4 = {
    .analyser = "FileMP4Analyser",
    .analyserType = RawMP4,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .make = MakeAnalyserOf<FileMP4Analyser>,
};

} // namespace brv
