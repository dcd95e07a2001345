/*
 * Recognises MPEG-4 files by an ftyp box whose major brand is M4A, M4B, isom, mp42 or M4V, typing
 * the first two as RawM4A and the rest as RawMP4. Only recognition is defined here; measuring is
 * inherited from FileBoxWalkAnalyser, and kFormat_mp4 lists both codes as made by this analyser.
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_search_controller.h"

namespace brv {

namespace {

// iTunes audio (and audio books) are MP4 files under their own brands.
constexpr int32_t RawM4A = 109;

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
    // The major brand sits right after the ftyp type at offset 8; any brand not named here is
    // rejected.
    const bool audio = bytesEqual(d, 8, "M4A ", 4) || bytesEqual(d, 8, "M4B ", 4);
    if (!audio && !bytesEqual(d, 8, "isom", 4) && !bytesEqual(d, 8, "mp42", 4) &&
        !bytesEqual(d, 8, "M4V ", 4))
        return false;
    file->SetFileType(audio ? RawM4A : RawMP4);
    file->SetLength(0);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawMP4, 117, u"MP4 Multimedia file(.mp4)", u"MP4", RawTypeGroup::Multimedia, 8},
    {RawM4A, 220, u"MPEG-4 audio file(.m4a)", u"M4A", RawTypeGroup::Multimedia, 29},
};
const int32_t kCodes[] = {RawMP4, RawM4A};
} // namespace

extern const FormatDescriptor kFormat_mp4 = {
    .analyser = "FileMP4Analyser",
    .analyserType = RawMP4,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .madeFor = kCodes,
    .make = MakeAnalyserOf<FileMP4Analyser>,
};

} // namespace brv
