/*
 * Recognises Photoshop files by "8BPS". MeasureFile then reads the 26-byte header and skips three
 * length-prefixed sections. It then adds the size of the image data, which is either uncompressed
 * (compression 0) or run-length coded with a per-row byte-count table (compression 1).
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FilePSDAnalyser final : public IRawFileAnalyser {
  public:
    FilePSDAnalyser() : IRawFileAnalyser(RawPSD) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FilePSDAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "8BPS", 4))
        return false;
    file->SetFileType(RawPSD);
    return true;
}

bool FilePSDAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    static const uint8_t kZero[6] = {};
    const uint64_t max = MaxFileSize();
    RawFileReader r(device, file->startSector);
    ByteSpan head = r.GetAt(0);
    // The version must be 1, the six reserved bytes must be zero, and the whole 26-byte header
    // must be readable. Any other version is rejected.
    if (readBEOr<uint16_t>(head, 4) != 1 || !bytesEqual(head, 6, kZero, 6) || !inBounds(head, 0, 26))
        return false;
    const uint32_t channels = readBEOr<uint16_t>(head, 12);
    const uint32_t height = readBEOr<uint32_t>(head, 14);
    const uint32_t width = readBEOr<uint32_t>(head, 18);
    const uint32_t depth = readBEOr<uint16_t>(head, 22);
    uint64_t pos = 26;
    // Colour mode data, image resources, layer and mask information.
    for (int section = 0; section < 3; ++section) {
        // Each section is a 4-byte big-endian length followed by that many bytes. For example,
        // lengths 0, 100 and 0 put the compression field at 26 + 4 + 104 + 4 = 138.
        auto length = r.BE32(pos);
        if (!length)
            return false;
        pos += 4 + uint64_t{*length};
    }
    auto compression = r.BE16(pos);
    if (!compression)
        return false;
    pos += 2;
    uint64_t dataSize = 0;
    if (*compression == 0) {
        // Uncompressed data is channels × height × width × depth bits, in bytes. For example, 3 ×
        // 100 × 200 × 8 / 8 = 60000.
        dataSize = static_cast<uint32_t>(channels * height * width * depth / 8);
    } else if (*compression == 1) {
        // One byte count per row and channel; the table cannot reach past max.
        const uint64_t rows = uint64_t{channels} * height;
        // The row counts are big-endian 16-bit values read one after another. pos steps over the
        // table itself, while dataSize sums the compressed rows it describes.
        for (uint64_t i = 0; i < rows && pos <= max; ++i) {
            auto count = r.BE16(pos);
            if (!count)
                return false;
            dataSize += *count;
            pos += 2;
        }
    } else {
        // Any compression value other than 0 or 1 rejects the file.
        return false;
    }
    // The length is the end of the compression field, or of the count table, plus the image data.
    // In the uncompressed example that is 138 + 2 + 60000 = 60140.
    file->SetLength(pos + dataSize);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawPSD, 139, u"Adobe Photoshop file(.psd)", u"PSD", RawTypeGroup::Graphics, 14},
};
} // namespace

extern const FormatDescriptor kFormat_psd = {
    .analyser = "FilePSDAnalyser",
    .analyserType = RawPSD,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'8'}),
    .make = MakeAnalyserOf<FilePSDAnalyser>,
};

} // namespace brv
