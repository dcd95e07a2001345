/*
 * Recognises an Outlook Express mail store when the sector starts with one of four 16-byte
 * signatures or the 8-byte "JMF6" header. In every case the length is a 32-bit little-endian field
 * at offset 124 of the first sector.
 */
#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

class FileDBXAnalyser final : public IRawFileAnalyser {
  public:
    FileDBXAnalyser() : IRawFileAnalyser(RawDBX) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

bool FileDBXAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    // The first three signatures differ only in byte 4; the fourth shares just the first four
    // bytes with them.
    static const uint8_t kSignatures[4][16] = {
        {0xCF, 0xAD, 0x12, 0xFE, 0xC5, 0xFD, 0x74, 0x6F, 0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0},
        {0xCF, 0xAD, 0x12, 0xFE, 0xC6, 0xFD, 0x74, 0x6F, 0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0},
        {0xCF, 0xAD, 0x12, 0xFE, 0xC7, 0xFD, 0x74, 0x6F, 0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0},
        {0xCF, 0xAD, 0x12, 0xFE, 0x30, 0x9D, 0xFE, 0x26, 0x8F, 0x1A, 0xD2, 0x11, 0xAA, 0xBF, 0x00, 0x60},
    };
    static const uint8_t kJmf[8] = {'J', 'M', 'F', '6', 0x03, 0x00, 0x10, 0x00};
    // The JMF header is tried first. The loop stops at the first signature that matches, so a
    // match never gets overwritten.
    bool yes = bytesEqual(d, 0, kJmf, sizeof kJmf);
    for (size_t i = 0; i < 4 && !yes; ++i)
        yes = bytesEqual(d, 0, kSignatures[i], 16);
    if (!yes)
        return false;
    file->SetFileType(RawDBX);
    // The same offset 124 is used whichever of the five headers matched.
    file->SetLength(le32(d, 124));
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawDBX, 168, u"Outlook Express Email file(.dbx)", u"DBX", RawTypeGroup::Email, 1},
};
} // namespace

// 0xCF and 'J' are the first bytes of the signatures and of the JMF header.
extern const FormatDescriptor kFormat_dbx = {
    .analyser = "FileDBXAnalyser",
    .analyserType = RawDBX,
    .family = RawTypeGroup::Email,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({0xCF, 'J'}),
    .make = MakeAnalyserOf<FileDBXAnalyser>,
};

} // namespace brv
