/*
 * Recognises Outlook stores by "!BDN" and takes the length straight from the header, so the file
 * is never read further. The version byte at offset 10 chooses which header field holds the file
 * size.
 */
#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

class FilePSTAnalyser final : public IRawFileAnalyser {
  public:
    FilePSTAnalyser() : IRawFileAnalyser(RawPST) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

namespace {
constexpr uint8_t kAnsi = 14;
constexpr uint8_t kUnicode = 23;
constexpr uint64_t kUnknownSize = 1048576;
} // namespace

// The header's file size sits at a different place in ANSI and Unicode stores.
bool FilePSTAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "!BDN", 4))
        return false;
    const auto version = readLE<uint8_t>(d, 10);
    // The fallback of 1 MiB is kept when the version byte is unreadable or is neither 14 nor 23.
    // An empty optional never compares equal to either constant.
    uint64_t length = kUnknownSize;
    if (version == kAnsi)
        length = le32(d, 168);
    else if (version == kUnicode)
        length = le32(d, 184);
    file->SetFileType(RawPST);
    file->SetLength(length);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawPST, 169, u"Outlook Email file(.pst)", u"PST", RawTypeGroup::Email, 2},
};
} // namespace

extern const FormatDescriptor kFormat_pst = {
    .analyser = "FilePSTAnalyser",
    .analyserType = RawPST,
    .family = RawTypeGroup::Email,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'!'}),
    .make = MakeAnalyserOf<FilePSTAnalyser>,
};

} // namespace brv
