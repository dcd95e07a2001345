/*
 * Recognises PNG files by their 8-byte signature, then MeasureFile walks the chunk list through a
 * RawFileReader opened at the start sector. Each chunk is a 4-byte big-endian length, a 4-byte
 * type, the data and a 4-byte trailer, so the next chunk starts 12 + length bytes on. The walk
 * ends just after IEND. If a chunk length reaches kPngLimit, the file ends at that chunk, but only
 * when IHDR and IDAT were both seen. An unreadable chunk, or reaching the limit, rejects the file.
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FilePNGAnalyser final : public IRawFileAnalyser {
  public:
    FilePNGAnalyser() : IRawFileAnalyser(RawPNG) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

namespace {
const uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Chunks at or beyond 20 MiB end the walk.
constexpr uint64_t kPngLimit = 20971521;
} // namespace

bool FilePNGAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, kPngSignature, sizeof kPngSignature))
        return false;
    file->SetFileType(RawPNG);
    return true;
}

bool FilePNGAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    ByteSpan head = r.GetAt(0);
    // The first chunk must be IHDR, with its length at offset 8, type at 12, width at 16 and
    // height at 20.
    if (!bytesEqual(head, 12, "IHDR", 4))
        return false;
    const auto width = readBE<uint32_t>(head, 16);
    const auto height = readBE<uint32_t>(head, 20);
    const auto firstLength = readBE<uint32_t>(head, 8);
    // Read as signed values, both sides must be positive, so widths or heights of 2^31 or more are
    // rejected.
    if (!width || !height || !firstLength || static_cast<int32_t>(*width) <= 0 ||
        static_cast<int32_t>(*height) <= 0)
        return false;
    // For example, an IHDR of length 13 puts the next chunk at 8 + 12 + 13 = 33.
    uint64_t pos = 8 + 12 + uint64_t{*firstLength};
    bool seenHeader = true, seenData = false, seenEnd = false;
    // pos grows by at least 12 per chunk and the walk stops at 20 MiB.
    for (;;) {
        // This runs only after pos has moved past IEND, so the length includes IEND's own 12
        // bytes.
        if (seenEnd) {
            file->SetLength(pos);
            return true;
        }
        if (pos >= kPngLimit)
            return false;
        ByteSpan chunk = r.GetAt(pos);
        const auto length = readBE<uint32_t>(chunk, 0);
        // An unreadable length or type rejects the file. A zero length, as IEND has, passes.
        if (!length || !inBounds(chunk, 4, 4))
            return false;
        if (*length >= kPngLimit) {
            if (seenHeader && seenData) {
                file->SetLength(pos);
                return true;
            }
            return false;
        }
        if (bytesEqual(chunk, 4, "IHDR", 4))
            seenHeader = true;
        else if (bytesEqual(chunk, 4, "IDAT", 4))
            seenData = true;
        else if (bytesEqual(chunk, 4, "IEND", 4))
            seenEnd = true;
        pos += 12 + uint64_t{*length};
    }
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawPNG, 138, u"Portable Network Graphic file(.png)", u"PNG", RawTypeGroup::Graphics, 13},
};
} // namespace

extern const FormatDescriptor kFormat_png = {
    .analyser = "FilePNGAnalyser",
    .analyserType = RawPNG,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({0x89}),
    .make = MakeAnalyserOf<FilePNGAnalyser>,
};

} // namespace brv
