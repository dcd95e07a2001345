// Flash video: a 9-byte header, then tags, each followed by its own size. The walk
// follows the tags while each back-pointer matches the tag before it.
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawFLV = 112;

// Audio, video and script data tags (the filter flag may be set on each).
bool isTagType(uint8_t t)
{
    const uint8_t type = t & 0x1F;
    return (t & 0xC0) == 0 && (type == 8 || type == 9 || type == 18);
}

class FileFLVAnalyser final : public IRawFileAnalyser {
  public:
    FileFLVAnalyser() : IRawFileAnalyser(RawFLV) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FileFLVAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    // Version 1, only the audio and video flags, a header of at least 9 bytes and a first
    // back-pointer of zero.
    if (!bytesEqual(d, 0, "FLV\x01", 4) || (d[4] & 0xFA) != 0 || readBEOr<uint32_t>(d, 5) < 9)
        return false;
    const uint32_t header = readBEOr<uint32_t>(d, 5);
    if (header > 256 || readBEOr<uint32_t>(d, header) != 0 || !inBounds(d, header + 4, 1) ||
        !isTagType(d[header + 4]))
        return false;
    file->SetFileType(RawFLV);
    return true;
}

bool FileFLVAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const auto header = r.BE32(5);
    if (!header || *header < 9 || *header > 256)
        return false;
    const uint64_t max = MaxFileSize();
    uint64_t pos = *header; // at a back-pointer
    uint64_t previous = 0;
    uint32_t tags = 0;
    // Every tag takes at least 15 bytes: the walk ends at max.
    while (pos + 4 <= max) {
        uint8_t h[4 + 11];
        if (!r.Read(pos, h, 4))
            break;
        const ByteSpan b(h, sizeof h);
        if (readBEOr<uint32_t>(b, 0) != previous)
            break;
        // The back-pointer after the last tag ends the file.
        const uint64_t after = pos + 4;
        if (!r.Read(pos + 4, h + 4, 11) || !isTagType(h[4]) || h[12] != 0 || h[13] != 0 || h[14] != 0) {
            pos = after;
            if (tags == 0)
                return false;
            file->SetLength(pos);
            return true;
        }
        const uint64_t dataSize = (uint64_t{h[5]} << 16) | (uint64_t{h[6]} << 8) | h[7];
        previous = 11 + dataSize;
        pos = after + previous;
        ++tags;
    }
    return false;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawFLV, 223, u"Flash video file(.flv)", u"FLV", RawTypeGroup::Multimedia, 32},
};
} // namespace

extern const FormatDescriptor kFormat_flv = {
    .analyser = "FileFLVAnalyser",
    .analyserType = RawFLV,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'F'}),
    .make = MakeAnalyserOf<FileFLVAnalyser>,
};

} // namespace brv
