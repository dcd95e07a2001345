/*
 * Recognises 3GPP and 3GPP2 files by the brand in their ftyp box and picks one of the two type
 * codes. The length is left to FileBoxWalkAnalyser, which follows the top-level boxes as the scan
 * passes them.
 */
#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

// 3GPP2 files (CDMA phones) share the box layout under their own brands.
constexpr int32_t Raw3G2 = 110;

class File3GPAnalyser final : public FileBoxWalkAnalyser {
  public:
    File3GPAnalyser() : FileBoxWalkAnalyser(Raw3GP) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

bool File3GPAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    // The box size in bytes 0-3 is not checked; bytes 4-9 must hold the box type and the first two
    // brand bytes.
    if (!bytesEqual(d, 4, "ftyp3g", 6))
        return false;
    // The full brand must be one of 3g2a, 3g2b, 3g2c, 3gp4 or 3gp5.
    if (!bytesEqual(d, 10, "2a", 2) && !bytesEqual(d, 10, "2b", 2) && !bytesEqual(d, 10, "2c", 2) &&
        !bytesEqual(d, 10, "p4", 2) && !bytesEqual(d, 10, "p5", 2))
        return false;
    // For example, 3g2b gives Raw3G2 and 3gp5 gives Raw3GP.
    file->SetFileType(bytesEqual(d, 8, "3g2", 3) ? Raw3G2 : Raw3GP);
    // Zero here; the box walk is what gives the file its length.
    file->SetLength(0);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {Raw3GP, 110, u"3GP Multimedia file(.3gp)", u"3GP", RawTypeGroup::Multimedia, 1},
    {Raw3G2, 221, u"3GPP2 Multimedia file(.3g2)", u"3G2", RawTypeGroup::Multimedia, 30},
};
const int32_t kCodes[] = {Raw3GP, Raw3G2};
} // namespace

extern const FormatDescriptor kFormat_3gp = {
    .analyser = "File3GPAnalyser",
    .analyserType = Raw3GP,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .madeFor = kCodes,
    .make = MakeAnalyserOf<File3GPAnalyser>,
};

} // namespace brv
