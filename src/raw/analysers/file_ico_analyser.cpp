// Windows icons: a directory of images, each a bitmap or a PNG stored at an offset of the
// file. The file ends where its last image ends.
#include <algorithm>

#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawICO = 72;

// ICONDIR: reserved u16 (0), type u16 (1 for icons), count u16; then ICONDIRENTRY each.
constexpr size_t kDirHeader = 6;
constexpr size_t kEntrySize = 16;
// Entry fields.
constexpr size_t kReserved = 3;
constexpr size_t kPlanes = 4;
constexpr size_t kBitCount = 6;
constexpr size_t kBytesInRes = 8;
constexpr size_t kImageOffset = 12;
// Icons hold a few sizes of one picture; more entries are data that happen to start 00 00 01 00.
constexpr uint16_t kMaxImages = 64;

class FileICOAnalyser final : public IRawFileAnalyser {
  public:
    FileICOAnalyser() : IRawFileAnalyser(RawICO) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

bool validBitCount(uint16_t bits)
{
    return bits == 0 || bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

} // namespace

bool FileICOAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (le16(d, 0) != 0 || le16(d, 2) != 1)
        return false;
    const uint16_t count = le16(d, 4);
    if (count == 0 || count > kMaxImages || !inBounds(d, kDirHeader, size_t{count} * kEntrySize))
        return false;
    const uint64_t dirEnd = kDirHeader + uint64_t{count} * kEntrySize;
    for (size_t i = 0; i < count; ++i) {
        const size_t e = kDirHeader + i * kEntrySize;
        if (d[e + kReserved] != 0 || le16(d, e + kPlanes) > 1 || !validBitCount(le16(d, e + kBitCount)))
            return false;
        if (le32(d, e + kBytesInRes) == 0 || le32(d, e + kImageOffset) < dirEnd)
            return false;
    }
    file->SetFileType(RawICO);
    return true;
}

bool FileICOAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const auto count = r.LE16(4);
    if (!count || *count == 0 || *count > kMaxImages)
        return false;
    uint64_t end = 0;
    for (uint64_t i = 0; i < *count; ++i) {
        const uint64_t e = kDirHeader + i * kEntrySize;
        const auto size = r.LE32(e + kBytesInRes);
        const auto offset = r.LE32(e + kImageOffset);
        if (!size || !offset)
            return false;
        // Every image is a bitmap (its info header is 40 bytes) or a PNG.
        static const uint8_t kPng[4] = {0x89, 'P', 'N', 'G'};
        const auto infoSize = r.LE32(*offset);
        if (!infoSize || (*infoSize != 40 && !r.Matches(*offset, kPng, sizeof kPng)))
            return false;
        end = std::max(end, uint64_t{*offset} + *size);
    }
    if (end > MaxFileSize())
        return false;
    file->SetLength(end);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawICO, 183, u"Windows Icon file(.ico)", u"ICO", RawTypeGroup::Graphics, 19},
};
} // namespace

extern const FormatDescriptor kFormat_ico = {
    .analyser = "FileICOAnalyser",
    .analyserType = RawICO,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({0x00}),
    .make = MakeAnalyserOf<FileICOAnalyser>,
};

} // namespace brv
