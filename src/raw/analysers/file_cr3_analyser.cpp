// Canon CR3 photos: ISO base media files with the major brand "crx ". Neither movie
// analyser takes that brand, so without this one they were lost. The top-level boxes are
// walked to the end of the last one.
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawCR3 = 85;

constexpr uint32_t kMinFtyp = 16;
constexpr uint32_t kMaxFtyp = 256;
// A photo has a handful of top-level boxes (file type, movie, previews, data).
constexpr uint32_t kMaxBoxes = 64;

// Boxes that may stand at the top level of a CR3 file; any other ends the walk.
const char* const kTopLevelBoxes[] = {"ftyp", "moov", "uuid", "mdat", "free", "skip"};

class FileCR3Analyser final : public IRawFileAnalyser {
  public:
    FileCR3Analyser() : IRawFileAnalyser(RawCR3) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

bool isTopLevelBox(ByteSpan d, size_t at)
{
    for (const char* n : kTopLevelBoxes)
        if (bytesEqual(d, at, n, 4))
            return true;
    return false;
}

} // namespace

bool FileCR3Analyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    const auto size = readBE<uint32_t>(d, 0);
    if (!size || *size < kMinFtyp || *size > kMaxFtyp || !bytesEqual(d, 4, "ftypcrx ", 8))
        return false;
    file->SetFileType(RawCR3);
    return true;
}

bool FileCR3Analyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    uint64_t pos = 0;
    bool sawMoov = false, sawMdat = false;
    for (uint32_t n = 0; n < kMaxBoxes; ++n) {
        const ByteSpan box = r.GetAt(pos);
        if (box.size() < 8 || !isTopLevelBox(box, 4))
            break;
        sawMoov = sawMoov || bytesEqual(box, 4, "moov", 4);
        sawMdat = sawMdat || bytesEqual(box, 4, "mdat", 4);
        uint64_t size = readBEOr<uint32_t>(box, 0);
        if (size == 1) {
            const ByteSpan large = r.GetAt(pos + 8);
            if (large.size() < 8)
                return false;
            size = readBEOr<uint64_t>(large, 0);
            if (size < 16)
                return false;
        } else if (size < 8) {
            // 0 runs to the end of the device: no end of its own to measure.
            return false;
        }
        pos += size;
        if (pos > max)
            return false;
    }
    // The movie box describes the pictures, the media data holds them.
    if (!sawMoov || !sawMdat)
        return false;
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawCR3, 196, u"Canon CR3 RAW photo(.cr3)", u"CR3", RawTypeGroup::Graphics, 32},
};
} // namespace

extern const FormatDescriptor kFormat_cr3 = {
    .analyser = "FileCR3Analyser",
    .analyserType = RawCR3,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    // The file type box's size: its high byte is zero.
    .leadBytes = LeadByteSet::Of({0x00}),
    .make = MakeAnalyserOf<FileCR3Analyser>,
};

} // namespace brv
