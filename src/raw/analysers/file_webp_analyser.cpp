// WebP pictures: a RIFF container of form "WEBP". The chunks are walked to the end the
// RIFF header gives, so a damaged or cut file is not listed with a length it does not have.
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawWEBP = 69;

// "RIFF", the size of what follows, "WEBP", then the first chunk's header.
constexpr uint64_t kRiffHeader = 12;
constexpr uint64_t kChunkHeader = 8;
// A still picture has a handful of chunks, an animation one per frame.
constexpr uint32_t kMaxChunks = 1u << 16;

class FileWEBPAnalyser final : public IRawFileAnalyser {
  public:
    FileWEBPAnalyser() : IRawFileAnalyser(RawWEBP) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

bool isImageChunk(ByteSpan d, size_t at)
{
    return bytesEqual(d, at, "VP8 ", 4) || bytesEqual(d, at, "VP8L", 4) || bytesEqual(d, at, "VP8X", 4);
}

bool isChunkId(ByteSpan id)
{
    for (uint8_t c : id)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

} // namespace

bool FileWEBPAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "RIFF", 4) || !bytesEqual(d, 8, "WEBP", 4) || !isImageChunk(d, 12))
        return false;
    if (le32(d, 4) < 4 + kChunkHeader)
        return false;
    file->SetFileType(RawWEBP);
    return true;
}

bool FileWEBPAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const auto riffSize = r.LE32(4);
    if (!riffSize)
        return false;
    const uint64_t end = 8 + uint64_t{*riffSize};
    if (end > MaxFileSize())
        return false;
    uint64_t pos = kRiffHeader;
    for (uint32_t n = 0; pos < end; ++n) {
        // The id is checked before the size is read: reading may move the reader's window.
        const ByteSpan id = r.GetAt(pos);
        if (n == kMaxChunks || id.size() < 4 || !isChunkId(id.first(4)))
            return false;
        const auto size = r.LE32(pos + 4);
        if (!size)
            return false;
        pos += kChunkHeader + *size;
        // Chunks are padded to an even length; some writers leave out the last pad.
        if ((*size & 1) && pos < end)
            ++pos;
    }
    if (pos != end)
        return false;
    file->SetLength(end);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawWEBP, 180, u"WebP image file(.webp)", u"WEBP", RawTypeGroup::Graphics, 16},
};
} // namespace

extern const FormatDescriptor kFormat_webp = {
    .analyser = "FileWEBPAnalyser",
    .analyserType = RawWEBP,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'R'}),
    // Asked before the RIFF analyser, which would take any RIFF form as its own.
    .ask = AskOrder::First,
    .make = MakeAnalyserOf<FileWEBPAnalyser>,
};

} // namespace brv
