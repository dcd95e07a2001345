/*
 * Recognises .snd audio and takes the file length from the header: the big-endian data offset plus
 * the big-endian data size.
 */
#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

class FileAUAnalyser final : public IRawFileAnalyser {
  public:
    FileAUAnalyser() : IRawFileAnalyser(RawAU) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

} // namespace

bool FileAUAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, ".snd", 4))
        return false;
    const uint32_t dataOffset = readBEOr<uint32_t>(d, 4);
    // A size that cannot be read defaults to 0xFFFFFFFF, which is refused below in the same way as
    // the unknown-size marker.
    const uint32_t dataSize = readBEOr<uint32_t>(d, 8, 0xFFFFFFFFu);
    // The data cannot start inside the 24-byte fixed header.
    if (dataOffset <= 23 || dataSize == 0xFFFFFFFFu)
        return false;
    file->SetFileType(RawAU);
    // For example, offset 24 and size 8000 give a length of 8024.
    file->SetLength(static_cast<uint32_t>(dataOffset + dataSize));
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawAU, 112, u"AU file(.au)", u"AU", RawTypeGroup::Multimedia, 3},
};
} // namespace

extern const FormatDescriptor kFormat_au = {
    .analyser = "FileAUAnalyser",
    .analyserType = RawAU,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'.'}),
    .make = MakeAnalyserOf<FileAUAnalyser>,
};

} // namespace brv
