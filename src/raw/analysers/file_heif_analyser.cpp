// HEIF pictures (HEIC from phones, AVIF): ISO base media files told apart from MP4 and
// QuickTime movies by their brands, so they are saved as pictures. The top-level boxes are
// walked to the end of the last one.
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawHEIC = 73;
constexpr int32_t RawAVIF = 74;

// A file type box holds its major brand, a version and a few compatible brands.
constexpr uint32_t kMinFtyp = 16;
constexpr uint32_t kMaxFtyp = 256;
// Top-level boxes of a picture: a handful; a sequence may add a fragment per frame.
constexpr uint32_t kMaxBoxes = 10000;

const char* const kAvifBrands[] = {"avif", "avis"};
const char* const kHeicBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"};
// Brands of HEIF in general, with the coding named among the compatible brands.
const char* const kImageBrands[] = {"mif1", "msf1"};

// Boxes that may stand at the top level of a HEIF file; any other ends the walk.
const char* const kTopLevelBoxes[] = {"ftyp", "meta", "mdat", "free", "skip", "moov", "moof",
                                      "mfra", "uuid", "idat", "styp", "sidx", "pdin", "wide"};

class FileHEIFAnalyser final : public IRawFileAnalyser {
  public:
    FileHEIFAnalyser() : IRawFileAnalyser(RawHEIC) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

template <size_t N> bool isOneOf(ByteSpan d, size_t at, const char* const (&names)[N])
{
    for (const char* n : names)
        if (bytesEqual(d, at, n, 4))
            return true;
    return false;
}

// RawHEIC or RawAVIF by the brands of the file type box at the start of d, else 0.
int32_t pictureType(ByteSpan d)
{
    const auto size = readBE<uint32_t>(d, 0);
    if (!size || *size < kMinFtyp || *size > kMaxFtyp || *size % 4 != 0 || !bytesEqual(d, 4, "ftyp", 4) ||
        !inBounds(d, 0, *size))
        return 0;
    if (isOneOf(d, 8, kAvifBrands))
        return RawAVIF;
    if (isOneOf(d, 8, kHeicBrands))
        return RawHEIC;
    if (!isOneOf(d, 8, kImageBrands))
        return 0;
    for (size_t at = kMinFtyp; at + 4 <= *size; at += 4) {
        if (isOneOf(d, at, kAvifBrands))
            return RawAVIF;
        if (isOneOf(d, at, kHeicBrands))
            return RawHEIC;
    }
    return 0;
}

} // namespace

bool FileHEIFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    const int32_t type = pictureType(d);
    if (!type)
        return false;
    file->SetFileType(type);
    return true;
}

bool FileHEIFAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    uint64_t pos = 0;
    bool sawMeta = false;
    for (uint32_t n = 0; n < kMaxBoxes; ++n) {
        const ByteSpan box = r.GetAt(pos);
        if (box.size() < 8 || !isOneOf(box, 4, kTopLevelBoxes))
            break;
        sawMeta = sawMeta || bytesEqual(box, 4, "meta", 4);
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
    // Every HEIF file describes its pictures in a meta box.
    if (!sawMeta)
        return false;
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawHEIC, 184, u"High Efficiency Image file(.heic)", u"HEIC", RawTypeGroup::Graphics, 20},
    {RawAVIF, 185, u"AV1 Image file(.avif)", u"AVIF", RawTypeGroup::Graphics, 21},
};
const int32_t kCodes[] = {RawHEIC, RawAVIF};
} // namespace

extern const FormatDescriptor kFormat_heif = {
    .analyser = "FileHEIFAnalyser",
    .analyserType = RawHEIC,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .madeFor = kCodes,
    // The file type box's size: its high byte is zero.
    .leadBytes = LeadByteSet::Of({0x00}),
    .make = MakeAnalyserOf<FileHEIFAnalyser>,
};

} // namespace brv
