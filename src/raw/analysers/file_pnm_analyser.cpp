// Binary Netpbm pictures: PGM ("P5", grey) and PPM ("P6", colour). The text header gives
// width, height and the largest sample value, so the header alone gives the file's size.
#include "raw/analysers/analyser_support.h"

namespace brv {

namespace {

constexpr int32_t RawPPM = 70;
constexpr int32_t RawPGM = 71;

// The header with its comments fits in the sector it starts.
constexpr size_t kMaxHeader = 512;
// Larger sides are taken for text that happens to start "P5 ".
constexpr uint64_t kMaxSide = 1u << 17;

class FilePNMAnalyser final : public IRawFileAnalyser {
  public:
    FilePNMAnalyser() : IRawFileAnalyser(RawPPM) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
};

bool isSpace(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads the header's text: skips white space and "#" comments, then one decimal number.
class HeaderText {
  public:
    explicit HeaderText(ByteSpan d) : m_d(d.first(std::min(d.size(), kMaxHeader))) {}

    bool Number(uint64_t& value)
    {
        while (m_pos < m_d.size() && (isSpace(m_d[m_pos]) || m_d[m_pos] == '#')) {
            if (m_d[m_pos] == '#')
                while (m_pos < m_d.size() && m_d[m_pos] != '\n' && m_d[m_pos] != '\r')
                    ++m_pos;
            else
                ++m_pos;
        }
        size_t digits = 0;
        value = 0;
        while (m_pos < m_d.size() && m_d[m_pos] >= '0' && m_d[m_pos] <= '9' && digits < 7) {
            value = value * 10 + (m_d[m_pos] - '0');
            ++m_pos;
            ++digits;
        }
        return digits > 0;
    }
    // The one white-space byte that ends the header; the samples follow it.
    bool End(size_t& headerSize)
    {
        if (m_pos >= m_d.size() || !isSpace(m_d[m_pos]))
            return false;
        headerSize = m_pos + 1;
        return true;
    }

  private:
    ByteSpan m_d;
    size_t m_pos = 2;
};

} // namespace

bool FilePNMAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (d.size() < 3 || d[0] != 'P' || (d[1] != '5' && d[1] != '6') || !isSpace(d[2]))
        return false;
    HeaderText h(d);
    uint64_t width = 0, height = 0, maxValue = 0;
    size_t headerSize = 0;
    if (!h.Number(width) || !h.Number(height) || !h.Number(maxValue) || !h.End(headerSize))
        return false;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || maxValue == 0 ||
        maxValue > 65535)
        return false;
    const uint64_t channels = d[1] == '6' ? 3 : 1;
    const uint64_t sampleBytes = maxValue < 256 ? 1 : 2;
    const uint64_t length = headerSize + width * height * channels * sampleBytes;
    if (length > MaxFileSize())
        return false;
    file->SetFileType(d[1] == '6' ? RawPPM : RawPGM);
    file->SetLength(length);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawPPM, 181, u"Portable Pixmap file(.ppm)", u"PPM", RawTypeGroup::Graphics, 17},
    {RawPGM, 182, u"Portable Graymap file(.pgm)", u"PGM", RawTypeGroup::Graphics, 18},
};
const int32_t kCodes[] = {RawPPM, RawPGM};
} // namespace

extern const FormatDescriptor kFormat_pnm = {
    .analyser = "FilePNMAnalyser",
    .analyserType = RawPPM,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .madeFor = kCodes,
    .leadBytes = LeadByteSet::Of({'P'}),
    .make = MakeAnalyserOf<FilePNMAnalyser>,
};

} // namespace brv
