// Zstandard frames: the frame header, then blocks whose headers give their sizes up to
// the one marked last, then an optional checksum. Each block header is read where the
// previous block ends, so the frame is walked without decompressing it.
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawZST = 98;

// A block never holds more than 128 KiB.
constexpr uint32_t kMaxBlock = 128 * 1024;

class FileZSTAnalyser final : public IRawFileAnalyser {
  public:
    FileZSTAnalyser() : IRawFileAnalyser(RawZST) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

// The frame header's length by its descriptor byte; 0 when the reserved bit is set.
size_t headerLength(uint8_t descriptor)
{
    if (descriptor & 0x08)
        return 0;
    const bool single = descriptor & 0x20;
    static const size_t kDictionary[4] = {0, 1, 2, 4};
    static const size_t kContentSize[4] = {0, 2, 4, 8};
    size_t n = 4 + 1 + (single ? 0 : 1) + kDictionary[descriptor & 3];
    const uint32_t sizeFlag = descriptor >> 6;
    n += sizeFlag == 0 ? (single ? 1 : 0) : kContentSize[sizeFlag];
    return n;
}

} // namespace

bool FileZSTAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
    if (!bytesEqual(d, 0, kMagic, 4) || headerLength(d[4]) == 0)
        return false;
    file->SetFileType(RawZST);
    return true;
}

bool FileZSTAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const auto descriptor = r.Byte(4);
    if (!descriptor)
        return false;
    const size_t header = headerLength(*descriptor);
    if (header == 0)
        return false;
    const uint64_t max = MaxFileSize();
    uint64_t pos = header;
    // Every block takes at least its 3-byte header: the walk ends at max.
    for (;;) {
        uint8_t b[3];
        if (pos > max || !r.Read(pos, b, 3))
            return false;
        const uint32_t h = b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16);
        const uint32_t type = (h >> 1) & 3, size = h >> 3;
        if (type == 3 || (type != 1 && size > kMaxBlock))
            return false;
        pos += 3 + (type == 1 ? 1 : size);
        if (h & 1)
            break;
    }
    if (*descriptor & 0x04)
        pos += 4;
    if (pos > max)
        return false;
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawZST, 209, u"Zstandard compressed file(.zst)", u"ZST", RawTypeGroup::Archives, 9},
};
} // namespace

extern const FormatDescriptor kFormat_zst = {
    .analyser = "FileZSTAnalyser",
    .analyserType = RawZST,
    .family = RawTypeGroup::Archives,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({0x28}),
    .make = MakeAnalyserOf<FileZSTAnalyser>,
};

} // namespace brv
