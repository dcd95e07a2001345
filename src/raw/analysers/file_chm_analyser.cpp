/*
 * Recognises a CHM file from the "ITSF" signature, a header length of 96 at offset 8 and two fixed
 * 16-byte identifiers at offsets 24 and 40. It then checks header section 0 and takes the 64-bit
 * file size stored there as the length.
 */
#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

class FileCHMAnalyser final : public IRawFileAnalyser {
  public:
    FileCHMAnalyser() : IRawFileAnalyser(RawCHM) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

namespace {
const uint8_t kGuid1[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                            0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
const uint8_t kGuid2[16] = {0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                            0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
// Header section 0 follows the 96-byte header and holds the file size.
constexpr size_t kSection0 = 96;
} // namespace

bool FileCHMAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "ITSF", 4) || le32(d, 8) != kSection0 || !bytesEqual(d, 24, kGuid1, 16) ||
        !bytesEqual(d, 40, kGuid2, 16))
        return false;
    // Section 0 starts at 96, and its first word must be 0x1FE. The words at 100, 112 and 116 must
    // be zero; the 64-bit size at 104 lies between them.
    if (le32(d, kSection0) != 0x1FE || le32(d, 100) != 0 || le32(d, 112) != 0 || le32(d, 116) != 0)
        return false;
    file->SetFileType(RawCHM);
    // Because 104 is kSection0 + 8, the length is the 64-bit field eight bytes into section 0.
    file->SetLength(le64(d, 104));
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawCHM, 161, u"CHM file(.chm)", u"CHM", RawTypeGroup::Documents, 2},
};
} // namespace

// 'I' is the first byte of "ITSF".
extern const FormatDescriptor kFormat_chm = {
    .analyser = "FileCHMAnalyser",
    .analyserType = RawCHM,
    .family = RawTypeGroup::Documents,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'I'}),
    .make = MakeAnalyserOf<FileCHMAnalyser>,
};

} // namespace brv
