// Fujifilm RAF photos. The header gives offset and length of each part: the preview JPEG,
// the metadata and the sensor data (a second metadata and sensor pair on cameras with two
// sensor readouts). The file ends with the farthest part.
#include "raw/analysers/analyser_support.h"
#include <algorithm>
#include <iterator>

namespace brv {

namespace {

constexpr int32_t RawRAF = 86;

// The parts' big-endian offset/length pairs; the last two are zero when unused.
constexpr uint32_t kPartPairs[] = {0x54, 0x5C, 0x64, 0x78, 0x80};
// Past the last pair: no part starts inside the header.
constexpr uint32_t kHeaderEnd = 0x88;

class FileRAFAnalyser final : public IRawFileAnalyser {
  public:
    FileRAFAnalyser() : IRawFileAnalyser(RawRAF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

// The end of the farthest part, or nothing when a used part lies in the header or past max.
std::optional<uint64_t> partsEnd(ByteSpan d, uint64_t max)
{
    uint64_t end = 0;
    for (size_t i = 0; i < std::size(kPartPairs); ++i) {
        const auto at = readBE<uint32_t>(d, kPartPairs[i]);
        const auto len = readBE<uint32_t>(d, kPartPairs[i] + 4);
        if (!at || !len)
            return std::nullopt;
        if (*at == 0 && *len == 0)
            continue;
        // The preview, metadata and sensor data are always there.
        if (*at < kHeaderEnd || *len == 0 || uint64_t{*at} + *len > max)
            return std::nullopt;
        end = std::max(end, uint64_t{*at} + *len);
    }
    if (end == 0)
        return std::nullopt;
    return end;
}

} // namespace

bool FileRAFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "FUJIFILMCCD-RAW ", 16))
        return false;
    const auto end = partsEnd(d, MaxFileSize());
    if (!end)
        return false;
    file->SetFileType(RawRAF);
    file->SetLength(*end);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawRAF, 197, u"Fujifilm RAW photo(.raf)", u"RAF", RawTypeGroup::Graphics, 33},
};
} // namespace

extern const FormatDescriptor kFormat_raf = {
    .analyser = "FileRAFAnalyser",
    .analyserType = RawRAF,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'F'}),
    .make = MakeAnalyserOf<FileRAFAnalyser>,
};

} // namespace brv
