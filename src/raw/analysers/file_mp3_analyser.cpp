#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FileMP3Analyser final : public IRawFileAnalyser {
  public:
    FileMP3Analyser() : IRawFileAnalyser(RawMP3) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

// Bitrates in kbit/s by [table][index]; index 0 (free format) and 15 are never valid.
const uint16_t kBitrates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0}, // MPEG-1 layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},    // MPEG-1 layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},     // MPEG-1 layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},    // MPEG-2/2.5 layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},         // MPEG-2/2.5 layers II, III
};
// Sample rates by [version bits][index]; version bits 1 are reserved.
const uint32_t kSampleRates[4][3] = {
    {11025, 12000, 8000},  // MPEG-2.5
    {0, 0, 0},             // reserved
    {22050, 24000, 16000}, // MPEG-2
    {44100, 48000, 32000}, // MPEG-1
};

constexpr uint32_t kSearchZeros = 512;
constexpr uint64_t kId3v1Size = 128;
// Stray bytes tolerated between the last frame and an ID3v1 tag.
constexpr uint64_t kTagSlack = 2;

// The 28-bit size of an ID3v2 tag; bit 7 of each byte must be clear.
bool syncSafe(ByteSpan b, size_t off, uint32_t& out)
{
    if (!inBounds(b, off, 4))
        return false;
    out = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (b[off + i] & 0x80)
            return false;
        out = out << 7 | b[off + i];
    }
    return true;
}

} // namespace

uint32_t MpegAudioFrameLength(uint32_t h)
{
    const uint32_t version = (h >> 19) & 3; // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
    const uint32_t layer = (h >> 17) & 3;   // 1 layer III, 2 layer II, 3 layer I
    const uint32_t bitrateIndex = (h >> 12) & 15;
    const uint32_t rateIndex = (h >> 10) & 3;
    if (h < 0xFFE00000u || version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3)
        return 0;
    const uint32_t padding = (h >> 9) & 1;
    const bool mpeg1 = version == 3;
    const size_t table = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
    const uint32_t bitrate = uint32_t{kBitrates[table][bitrateIndex]} * 1000;
    const uint32_t rate = kSampleRates[version][rateIndex];
    if (layer == 3)
        return (12 * bitrate / rate + padding) * 4;
    if (layer == 2 || mpeg1)
        return 144 * bitrate / rate + padding;
    return 72 * bitrate / rate + padding;
}

bool FileMP3Analyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "ID3", 3))
        return false;
    file->SetFileType(RawMP3);
    return true;
}

bool FileMP3Analyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    ByteSpan head = r.GetAt(0);
    uint32_t tagSize = 0;
    // ID3v2.2 to v2.4 (ffmpeg and most taggers write v2.4); a v2.4 footer adds ten bytes.
    if (!inBounds(head, 3, 3) || head[3] < 2 || head[3] > 4 || head[4] == 0xFF || !syncSafe(head, 6, tagSize))
        return false;
    const bool footer = head[3] == 4 && (head[5] & 0x10) != 0;
    uint64_t pos = uint64_t{tagSize} + 10 + (footer ? 10 : 0);
    for (uint32_t i = 0; i < kSearchZeros; ++i) {
        auto b = r.Byte(pos);
        if (!b)
            return false;
        if (*b != 0)
            break;
        ++pos;
    }

    const uint64_t max = MaxFileSize();
    auto h = r.BE32(pos);
    if (!h)
        return false;
    uint32_t f = MpegAudioFrameLength(*h);
    bool lookForTag = true;
    // Every step moves pos forward by at least one byte and the walk ends beyond max.
    while (f != 0) {
        pos += f;
        if (pos > max) {
            lookForTag = false;
            break;
        }
        h = r.BE32(pos);
        if (!h)
            break; // the last frame ends where the readable data end
        f = MpegAudioFrameLength(*h);
        if (f == 0) {
            auto next = r.BE32(pos + 1);
            const uint32_t g = next ? MpegAudioFrameLength(*next) : 0;
            if (g != 0) {
                pos += 1;
                f = g;
            }
        }
    }
    if (lookForTag) {
        for (uint64_t slack = 0; slack <= kTagSlack; ++slack) {
            if (r.Matches(pos + slack, "TAG", 3)) {
                pos += slack + kId3v1Size;
                break;
            }
        }
    }
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawMP3, 116, u"MP3 Music file(.mp3)", u"MP3", RawTypeGroup::Multimedia, 7},
};
} // namespace

extern const FormatDescriptor kFormat_mp3 = {
    .analyser = "FileMP3Analyser",
    .analyserType = RawMP3,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'I'}),
    .make = MakeAnalyserOf<FileMP3Analyser>,
};

} // namespace brv
