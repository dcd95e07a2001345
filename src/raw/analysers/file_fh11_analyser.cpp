/*
 * Recognises this format by a fixed 16-byte header plus the text "11" at offset 34. The end is
 * found by FileFooterAnalyser, which is given the 11-byte kFh11Footer to search for.
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_search_controller.h"

namespace brv {

namespace {

class FileFH11Analyser final : public FileFooterAnalyser {
  public:
    FileFH11Analyser();
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

namespace {
const uint8_t kFh11Header[16] = {0x1C, 0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x1C,
                                 0x01, 0x14, 0x00, 0x02, 0x00, 0x14, 0x1C, 0x01};
// "Decode", a zero byte, four FF bytes.
const uint8_t kFh11Footer[11] = {0x44, 0x65, 0x63, 0x6F, 0x64, 0x65, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
} // namespace

// The footer length comes from sizeof, so all 11 bytes, the zero byte included, must match.
FileFH11Analyser::FileFH11Analyser() : FileFooterAnalyser(RawFH11, kFh11Footer, sizeof kFh11Footer) {}

bool FileFH11Analyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    // The 16-byte header alone is not enough; "11" must also stand at offset 34.
    if (!bytesEqual(d, 0, kFh11Header, sizeof kFh11Header) || !bytesEqual(d, 34, "11", 2))
        return false;
    file->SetFileType(RawFH11);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawFH11, 134, u"Freehand 10 file(.fh11)", u"FH11", RawTypeGroup::Graphics, 10},
};
} // namespace

// 0x1C is the first byte of the fixed header.
extern const FormatDescriptor kFormat_fh11 = {
    .analyser = "FileFH11Analyser",
    .analyserType = RawFH11,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({0x1C}),
    .make = MakeAnalyserOf<FileFH11Analyser>,
};

} // namespace brv
