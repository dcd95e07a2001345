// AIFF and AIFF-C audio: an IFF "FORM" chunk whose size covers the whole file. The chunks
// inside are walked to that size, so a cut or damaged file is not listed with a length it
// does not have.
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawAIFF = 111;

constexpr uint64_t kFormHeader = 12;
// Common, sound data, markers, comments, a few text chunks.
constexpr uint32_t kMaxChunks = 1024;

bool isChunkId(ByteSpan id)
{
    for (size_t i = 0; i < 4; ++i)
        if (!inBounds(id, i, 1) || id[i] < 0x20 || id[i] > 0x7E)
            return false;
    return true;
}

class FileAIFFAnalyser final : public IRawFileAnalyser {
  public:
    FileAIFFAnalyser() : IRawFileAnalyser(RawAIFF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FileAIFFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "FORM", 4) || !(bytesEqual(d, 8, "AIFF", 4) || bytesEqual(d, 8, "AIFC", 4)) ||
        !isChunkId(subspan(d, 12, 4)))
        return false;
    file->SetFileType(RawAIFF);
    return true;
}

bool FileAIFFAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const auto formSize = r.BE32(4);
    if (!formSize)
        return false;
    const uint64_t end = 8 + uint64_t{*formSize};
    if (end > MaxFileSize() || end < kFormHeader)
        return false;
    uint64_t pos = kFormHeader;
    bool sound = false;
    for (uint32_t n = 0; pos < end; ++n) {
        const ByteSpan id = r.GetAt(pos);
        if (n == kMaxChunks || !isChunkId(id))
            return false;
        sound = sound || bytesEqual(id, 0, "SSND", 4);
        const auto size = r.BE32(pos + 4);
        if (!size)
            return false;
        // Chunks are padded to an even length.
        pos += 8 + uint64_t{*size} + (*size & 1);
    }
    if (pos != end || !sound)
        return false;
    file->SetLength(end);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawAIFF, 222, u"AIFF audio file(.aiff)", u"AIFF", RawTypeGroup::Multimedia, 31},
};
} // namespace

extern const FormatDescriptor kFormat_aiff = {
    .analyser = "FileAIFFAnalyser",
    .analyserType = RawAIFF,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'F'}),
    .make = MakeAnalyserOf<FileAIFFAnalyser>,
};

} // namespace brv
