/*
 * Measures GIF images found by either signature version. MeasureFile walks from the end of the
 * global colour table through extension blocks and image descriptors. It skips each chain of data
 * sub-blocks with skipSubBlocks, and the length ends one byte past the first byte that starts
 * neither an extension nor an image.
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FileGIFAnalyser final : public IRawFileAnalyser {
  public:
    FileGIFAnalyser() : IRawFileAnalyser(RawGIF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FileGIFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "GIF87a", 6) && !bytesEqual(d, 0, "GIF89a", 6))
        return false;
    file->SetFileType(RawGIF);
    return true;
}

namespace {

// Skips data sub-blocks up to and including the zero-size terminator.
bool skipSubBlocks(RawFileReader& r, uint64_t& pos)
{
    // Each sub-block is a size byte and that many data bytes, so a size of 200 moves pos by 201.
    // An unreadable size byte fails the whole walk.
    for (;;) {
        auto size = r.Byte(pos);
        if (!size)
            return false;
        if (*size == 0)
            break;
        pos += uint64_t{*size} + 1;
    }
    pos += 1;
    return true;
}

uint64_t colourTableBytes(uint8_t flags)
{
    // Bit 0x80 says a table is present, and the low three bits n give 2^(n+1) entries of three
    // bytes each: flags 0x87 give 3 << 8 = 768 bytes.
    return (flags & 0x80) ? 3ull << ((flags & 7) + 1) : 0;
}

} // namespace

bool FileGIFAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    auto screenFlags = r.Byte(10);
    if (!screenFlags)
        return false;
    // The logical screen descriptor spans bytes 6 to 12, with its flags at 10, so the first block
    // starts at 13 plus the global colour table.
    uint64_t pos = 13 + colourTableBytes(*screenFlags);
    for (;;) {
        auto block = r.Byte(pos);
        if (!block)
            return false;
        if (*block != 0x2C && *block != 0x21)
            break;
        while (*block == 0x21) {
            pos += 2;
            if (!skipSubBlocks(r, pos))
                return false;
            block = r.Byte(pos);
            if (!block)
                return false;
        }
        // The next image descriptor must follow within 512 bytes.
        uint64_t i = 0;
        for (; i < 512; ++i) {
            auto c = r.Byte(pos + i);
            if (!c)
                return false;
            if (*c == 0x2C)
                break;
        }
        if (i == 512)
            return false;
        pos += i;
        // Skips the 0x2C separator and the left and top positions. Width and height are only
        // checked to be readable.
        pos += 5;
        if (!r.LE16(pos) || !r.LE16(pos + 2))
            return false;
        pos += 4;
        auto flags = r.Byte(pos);
        if (!flags)
            return false;
        pos += 1 + colourTableBytes(*flags);
        pos += 1; // LZW minimum code size
        if (!skipSubBlocks(r, pos))
            return false;
        if (!r.Byte(pos))
            break;
    }
    file->SetLength(pos + 1);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawGIF, 135, u"GIF graphics file(.gif)", u"GIF", RawTypeGroup::Graphics, 11},
};
} // namespace

extern const FormatDescriptor kFormat_gif = {
    .analyser = "FileGIFAnalyser",
    .analyserType = RawGIF,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'G'}),
    .make = MakeAnalyserOf<FileGIFAnalyser>,
};

} // namespace brv
