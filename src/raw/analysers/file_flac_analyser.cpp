// FLAC audio: the metadata blocks, then the frames. A frame's length is written nowhere, so
// each frame's subframes are parsed to their last bit; the frame then ends with a CRC-16
// over all of it, which must match. The walk stops when the stream's sample count (from
// STREAMINFO) is reached, or, when that count is unknown, where no valid frame follows.
#include <array>

#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawFLAC = 87;

constexpr uint64_t kStreamInfoLength = 34;
// Picture blocks are the largest metadata; a file carries a handful of blocks.
constexpr uint32_t kMaxBlocks = 1024;

// Reads bits most significant first through the file reader's windows.
class BitCursor {
  public:
    BitCursor(RawFileReader& r, uint64_t pos) : m_r(r), m_pos(pos) {}

    bool Bits(uint32_t n, uint64_t& out)
    {
        out = 0;
        for (uint32_t i = 0; i < n; ++i) {
            bool b = false;
            if (!bit(b))
                return false;
            out = (out << 1) | (b ? 1 : 0);
        }
        return true;
    }
    // Zeros up to the next one bit; false past `limit` zeros.
    bool Unary(uint64_t limit, uint64_t& zeros)
    {
        zeros = 0;
        for (;;) {
            // Whole zero bytes are skipped at once: long runs are common in residuals.
            if (m_bit == 0) {
                if (!load())
                    return false;
                if (m_byte == 0) {
                    zeros += 8;
                    ++m_pos;
                    if (zeros > limit)
                        return false;
                    continue;
                }
            }
            bool b = false;
            if (!bit(b))
                return false;
            if (b)
                return true;
            if (++zeros > limit)
                return false;
        }
    }
    // The byte offset after the current, partly read, byte.
    uint64_t AlignedEnd() const { return m_bit == 0 ? m_pos : m_pos + 1; }

  private:
    bool load()
    {
        if (m_span.empty() || m_pos < m_spanStart || m_pos - m_spanStart >= m_span.size()) {
            m_span = m_r.GetAt(m_pos);
            m_spanStart = m_pos;
            if (m_span.empty())
                return false;
        }
        m_byte = m_span[static_cast<size_t>(m_pos - m_spanStart)];
        return true;
    }
    bool bit(bool& b)
    {
        if (m_bit == 0 && !load())
            return false;
        b = (m_byte >> (7 - m_bit)) & 1;
        if (++m_bit == 8) {
            m_bit = 0;
            ++m_pos;
        }
        return true;
    }

    RawFileReader& m_r;
    uint64_t m_pos;
    ByteSpan m_span;
    uint64_t m_spanStart = 0;
    uint8_t m_byte = 0;
    uint32_t m_bit = 0;
};

uint8_t crc8(ByteSpan d, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= d[i];
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

const std::array<uint16_t, 256>& crc16Table()
{
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 8;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1;
            t[i] = static_cast<uint16_t>(c);
        }
        return t;
    }();
    return table;
}

struct StreamInfo {
    uint32_t sampleBits = 0; // 0: unknown
    uint32_t sampleRate = 0;
    uint64_t totalSamples = 0; // 0: unknown
};

struct FrameHeader {
    uint32_t length = 0; // bytes, CRC-8 included
    uint32_t blockSize = 0;
    uint32_t channels = 0;
    uint32_t assignment = 0;
    uint32_t sampleBits = 0;
};

// The frame header at the start of d, checked through its CRC-8.
std::optional<FrameHeader> parseFrameHeader(ByteSpan d, const StreamInfo& info)
{
    if (!inBounds(d, 0, 16) || d[0] != 0xFF || (d[1] & 0xFE) != 0xF8)
        return std::nullopt;
    const uint32_t sizeCode = d[2] >> 4, rateCode = d[2] & 15;
    const uint32_t assignment = d[3] >> 4, bitsCode = (d[3] >> 1) & 7;
    if (sizeCode == 0 || rateCode == 15 || assignment > 10 || bitsCode == 3 || (d[3] & 1))
        return std::nullopt;
    size_t at = 4;
    // The frame or sample number, UTF-8 coded in up to seven bytes.
    uint32_t extra = 0;
    if (d[at] < 0x80)
        extra = 0;
    else if (d[at] == 0xFE)
        extra = 6;
    else if ((d[at] & 0xC0) == 0x80 || d[at] == 0xFF)
        return std::nullopt;
    else
        for (uint8_t m = 0x40; d[at] & m; m >>= 1)
            ++extra;
    for (uint32_t i = 1; i <= extra; ++i)
        if ((d[at + i] & 0xC0) != 0x80)
            return std::nullopt;
    at += 1 + extra;
    FrameHeader h;
    if (sizeCode == 1)
        h.blockSize = 192;
    else if (sizeCode <= 5)
        h.blockSize = 576u << (sizeCode - 2);
    else if (sizeCode == 6)
        h.blockSize = d[at++] + 1u;
    else if (sizeCode == 7) {
        h.blockSize = ((uint32_t{d[at]} << 8) | d[at + 1]) + 1u;
        at += 2;
    } else
        h.blockSize = 256u << (sizeCode - 8);
    if (rateCode == 12)
        at += 1;
    else if (rateCode == 13 || rateCode == 14)
        at += 2;
    static const uint32_t kBits[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    h.sampleBits = bitsCode ? kBits[bitsCode] : info.sampleBits;
    if (h.sampleBits == 0 || crc8(d, at) != d[at])
        return std::nullopt;
    h.assignment = assignment;
    h.channels = assignment < 8 ? assignment + 1 : 2;
    h.length = static_cast<uint32_t>(at + 1);
    return h;
}

bool parseResidual(BitCursor& c, uint32_t blockSize, uint32_t order)
{
    uint64_t method = 0, partitionOrder = 0;
    if (!c.Bits(2, method) || method > 1 || !c.Bits(4, partitionOrder))
        return false;
    const uint32_t paramBits = method == 0 ? 4 : 5;
    const uint64_t escape = (1u << paramBits) - 1;
    const uint32_t partitions = 1u << partitionOrder;
    const uint32_t perPartition = blockSize >> partitionOrder;
    if (perPartition < order || (perPartition << partitionOrder) != blockSize)
        return false;
    for (uint32_t p = 0; p < partitions; ++p) {
        const uint32_t samples = p == 0 ? perPartition - order : perPartition;
        uint64_t param = 0;
        if (!c.Bits(paramBits, param))
            return false;
        if (param == escape) {
            uint64_t raw = 0, v = 0;
            if (!c.Bits(5, raw))
                return false;
            for (uint32_t i = 0; i < samples; ++i)
                if (!c.Bits(static_cast<uint32_t>(raw), v))
                    return false;
            continue;
        }
        for (uint32_t i = 0; i < samples; ++i) {
            uint64_t zeros = 0, low = 0;
            // Encoders pick the parameter (or an escape) so quotients stay short: a run of
            // a million zero bits is damage, not a residual.
            if (!c.Unary(uint64_t{1} << 20, zeros) || !c.Bits(static_cast<uint32_t>(param), low))
                return false;
        }
    }
    return true;
}

bool parseSubframe(BitCursor& c, uint32_t blockSize, uint32_t bits)
{
    uint64_t pad = 0, type = 0, wastedFlag = 0;
    if (!c.Bits(1, pad) || pad != 0 || !c.Bits(6, type) || !c.Bits(1, wastedFlag))
        return false;
    if (wastedFlag) {
        uint64_t zeros = 0;
        if (!c.Unary(bits, zeros) || zeros + 1 >= bits)
            return false;
        bits -= static_cast<uint32_t>(zeros + 1);
    }
    uint64_t v = 0;
    if (type == 0)
        return c.Bits(bits, v);
    if (type == 1) {
        for (uint32_t i = 0; i < blockSize; ++i)
            if (!c.Bits(bits, v))
                return false;
        return true;
    }
    if (type >= 8 && type <= 12) {
        const uint32_t order = static_cast<uint32_t>(type - 8);
        for (uint32_t i = 0; i < order; ++i)
            if (!c.Bits(bits, v))
                return false;
        return parseResidual(c, blockSize, order);
    }
    if (type >= 32) {
        const uint32_t order = static_cast<uint32_t>(type - 31);
        for (uint32_t i = 0; i < order; ++i)
            if (!c.Bits(bits, v))
                return false;
        uint64_t precision = 0, shift = 0;
        if (!c.Bits(4, precision) || precision == 15 || !c.Bits(5, shift))
            return false;
        for (uint32_t i = 0; i < order; ++i)
            if (!c.Bits(static_cast<uint32_t>(precision + 1), v))
                return false;
        return parseResidual(c, blockSize, order);
    }
    return false;
}

// The offset after the frame at pos, its CRC-16 checked; nothing when no frame is there.
std::optional<uint64_t> frameEnd(RawFileReader& r, uint64_t pos, const StreamInfo& info, uint32_t& blockSize)
{
    const auto h = parseFrameHeader(r.GetAt(pos), info);
    if (!h)
        return std::nullopt;
    BitCursor c(r, pos + h->length);
    for (uint32_t ch = 0; ch < h->channels; ++ch) {
        // The side channel of a stereo pair has one bit more.
        const bool side = (h->assignment == 8 && ch == 1) || (h->assignment == 9 && ch == 0) ||
                          (h->assignment == 10 && ch == 1);
        if (!parseSubframe(c, h->blockSize, h->sampleBits + (side ? 1 : 0)))
            return std::nullopt;
    }
    const uint64_t end = c.AlignedEnd() + 2;
    uint16_t crc = 0;
    const auto& table = crc16Table();
    for (uint64_t p = pos; p < end;) {
        const ByteSpan s = r.GetAt(p);
        if (s.empty())
            return std::nullopt;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(s.size(), end - p));
        for (size_t i = 0; i < n; ++i)
            crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ s[i]) & 0xFF]);
        p += n;
    }
    // The CRC over the frame and its own CRC comes out zero.
    if (crc != 0)
        return std::nullopt;
    blockSize = h->blockSize;
    return end;
}

class FileFLACAnalyser final : public IRawFileAnalyser {
  public:
    FileFLACAnalyser() : IRawFileAnalyser(RawFLAC) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FileFLACAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    // The first metadata block is always STREAMINFO, 34 bytes long.
    static const uint8_t kHead[] = {'f', 'L', 'a', 'C'};
    if (!bytesEqual(d, 0, kHead, 4) || (d[4] & 0x7F) != 0 || readBEOr<uint32_t>(d, 4) % 0x1000000 != 34)
        return false;
    file->SetFileType(RawFLAC);
    return true;
}

bool FileFLACAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    StreamInfo info;
    {
        const ByteSpan s = r.GetAt(8);
        if (!inBounds(s, 0, kStreamInfoLength))
            return false;
        info.sampleRate = (uint32_t{s[10]} << 12) | (uint32_t{s[11]} << 4) | (s[12] >> 4);
        info.sampleBits = (((s[12] & 1u) << 4) | (s[13] >> 4)) + 1;
        info.totalSamples = (uint64_t{s[13] & 15u} << 32) | readBEOr<uint32_t>(s, 14);
        if (info.sampleRate == 0)
            return false;
    }
    uint64_t pos = 4;
    for (uint32_t n = 0;; ++n) {
        const ByteSpan b = r.GetAt(pos);
        if (n == kMaxBlocks || b.size() < 4 || (b[0] & 0x7F) == 127)
            return false;
        const bool last = b[0] & 0x80;
        pos += 4 + (readBEOr<uint32_t>(b, 0) & 0xFFFFFF);
        if (pos > max)
            return false;
        if (last)
            break;
    }
    uint64_t samples = 0;
    uint32_t frames = 0;
    while (pos < max) {
        uint32_t blockSize = 0;
        const auto end = frameEnd(r, pos, info, blockSize);
        if (!end)
            break;
        pos = *end;
        ++frames;
        samples += blockSize;
        if (info.totalSamples != 0 && samples >= info.totalSamples)
            break;
    }
    // A stream whose length is known must have all its samples; one without needs a frame.
    if (frames == 0 || (info.totalSamples != 0 && samples != info.totalSamples) || pos > max)
        return false;
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawFLAC, 198, u"Free Lossless Audio Codec file(.flac)", u"FLAC", RawTypeGroup::Multimedia, 21},
};
} // namespace

extern const FormatDescriptor kFormat_flac = {
    .analyser = "FileFLACAnalyser",
    .analyserType = RawFLAC,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'f'}),
    .make = MakeAnalyserOf<FileFLACAnalyser>,
};

} // namespace brv
