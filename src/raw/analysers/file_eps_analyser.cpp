/*
 * Recognises an EPS file with a 32-byte binary header by its four-byte magic. It then chooses,
 * from the four bytes at offset 28, which header fields sum to the file length.
 */
#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

class FileEPSAnalyser final : public IRawFileAnalyser {
  public:
    FileEPSAnalyser() : IRawFileAnalyser(RawEPS) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

bool FileEPSAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
    static const uint8_t kPostScript[4] = {0xFF, 0xFF, 0x25, 0x21};
    static const uint8_t kNoChecksum[4] = {0xFF, 0xFF, 0x00, 0x00};
    static const uint8_t kTiff[4] = {0xFF, 0xFF, 0x49, 0x49};
    if (!bytesEqual(d, 0, kMagic, 4) || !inBounds(d, 0, 32))
        return false;
    uint32_t length = 0;
    // With the first two forms at 28, the length is the sum of the 32-bit fields at 12, 16, 20 and
    // 24; for example, 200, 5000, 0 and 0 give 5200. With the third form, only the fields at 4 and
    // 8 are summed.
    if (bytesEqual(d, 28, kPostScript, 4) || bytesEqual(d, 28, kNoChecksum, 4))
        length = le32(d, 12) + le32(d, 16) + le32(d, 20) + le32(d, 24);
    else if (bytesEqual(d, 28, kTiff, 4))
        length = le32(d, 4) + le32(d, 8);
    else
        return false;
    // Any other bytes at offset 28 have already rejected the sector before this point.
    file->SetFileType(RawEPS);
    file->SetLength(length);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawEPS, 133, u"Encapsulated Postscript file(.eps)", u"EPS", RawTypeGroup::Graphics, 9},
};
} // namespace

// 0xC5 is the magic's first byte.
extern const FormatDescriptor kFormat_eps = {
    .analyser = "FileEPSAnalyser",
    .analyserType = RawEPS,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({0xC5}),
    .make = MakeAnalyserOf<FileEPSAnalyser>,
};

} // namespace brv
