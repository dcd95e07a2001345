// GIF: every block from the screen descriptor to the trailer, and each picture's LZW codes
// decoded to count its pixels. Only the lengths of the code strings are kept, not the pixels:
// a code that names no string yet, or a picture short of pixels, is where the damage is.
#include <algorithm>
#include <array>
#include <memory>

#include "check/check_formats.h"

namespace brv::check {

namespace {

constexpr size_t kHeaderSize = 6;
constexpr size_t kScreenSize = 7; // width, height, flags, background, aspect
constexpr uint8_t kExtension = 0x21;
constexpr uint8_t kImage = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr size_t kImageDescriptorSize = 9; // left, top, width, height, flags
constexpr uint8_t kColourTableFlag = 0x80;
constexpr unsigned kMaxCodeBits = 12;
constexpr unsigned kMaxCodes = 1u << kMaxCodeBits;

size_t colourTableBytes(uint8_t flags)
{
    return (flags & kColourTableFlag) ? 3u << ((flags & 7) + 1) : 0;
}

// Counts the pixels an LZW stream, fed sub-block by sub-block, decodes to.
class LzwCounter {
  public:
    explicit LzwCounter(unsigned minCodeSize) : m_min(minCodeSize)
    {
        for (uint32_t c = 0; c < (1u << m_min); ++c)
            m_length[c] = 1;
        reset();
    }

    // False at a code that cannot be decoded.
    bool feed(ByteSpan bytes)
    {
        for (uint8_t b : bytes) {
            m_bits |= uint32_t{b} << m_bitCount;
            m_bitCount += 8;
            while (!m_ended && m_bitCount >= m_codeSize) {
                const uint32_t code = m_bits & ((1u << m_codeSize) - 1);
                m_bits >>= m_codeSize;
                m_bitCount -= m_codeSize;
                if (!take(code))
                    return false;
            }
        }
        return true;
    }
    uint64_t pixels() const { return m_pixels; }
    bool ended() const { return m_ended; }

  private:
    void reset()
    {
        m_codeSize = m_min + 1;
        m_next = (1u << m_min) + 2;
        m_prev = -1;
    }

    bool take(uint32_t code)
    {
        const uint32_t clear = 1u << m_min;
        if (code == clear) {
            reset();
            return true;
        }
        if (code == clear + 1) {
            m_ended = true;
            return true;
        }
        uint32_t length = 0;
        if (code < clear || (code > clear + 1 && code < m_next)) {
            length = m_length[code];
        } else if (code == m_next && m_prev >= 0) {
            length = m_length[static_cast<size_t>(m_prev)] + 1;
        } else {
            return false;
        }
        m_pixels += length;
        if (m_prev >= 0 && m_next < kMaxCodes) {
            m_length[m_next] = m_length[static_cast<size_t>(m_prev)] + 1;
            ++m_next;
            if (m_next == (1u << m_codeSize) && m_codeSize < kMaxCodeBits)
                ++m_codeSize;
        }
        m_prev = static_cast<int32_t>(code);
        return true;
    }

    unsigned m_min;
    unsigned m_codeSize = 0;
    uint32_t m_next = 0;
    int32_t m_prev = -1;
    uint32_t m_bits = 0;
    unsigned m_bitCount = 0;
    bool m_ended = false;
    uint64_t m_pixels = 0;
    std::array<uint32_t, kMaxCodes> m_length{};
};

// Skips a chain of data sub-blocks (a length byte, then that many bytes) to its empty one.
// Nothing when the file ends first. Each pass moves past at least one byte.
std::optional<size_t> skipSubBlocks(ByteSpan data, size_t pos)
{
    while (pos < data.size()) {
        const uint8_t n = data[pos];
        if (n == 0)
            return pos + 1;
        pos += 1 + size_t{n};
    }
    return std::nullopt;
}

} // namespace

CheckResult checkGif(ByteSpan data)
{
    if (!bytesEqual(data, 0, "GIF87a", kHeaderSize) && !bytesEqual(data, 0, "GIF89a", kHeaderSize))
        return damaged("GIF: no GIF signature");
    if (!inBounds(data, kHeaderSize, kScreenSize))
        return damaged("GIF: the file ends inside its header");
    size_t pos = kHeaderSize + kScreenSize + colourTableBytes(data[kHeaderSize + 4]);
    unsigned pictures = 0;
    // Each pass moves past one whole block.
    while (pos < data.size()) {
        const uint8_t kind = data[pos];
        if (kind == kTrailer)
            return pictures == 0 ? damaged("GIF: it holds no picture") : intact();
        if (kind == kExtension) {
            const auto next = pos + 2 <= data.size() ? skipSubBlocks(data, pos + 2) : std::nullopt;
            if (!next)
                return damaged("GIF: the file ends inside an extension block");
            pos = *next;
            continue;
        }
        if (kind != kImage)
            return damaged("GIF: an unknown block where a block should start");
        if (!inBounds(data, pos + 1, kImageDescriptorSize + 1))
            return damaged("GIF: the file ends inside a picture's descriptor");
        const uint64_t width = readLE<uint16_t>(data, pos + 5).value_or(0);
        const uint64_t height = readLE<uint16_t>(data, pos + 7).value_or(0);
        pos += 1 + kImageDescriptorSize + colourTableBytes(data[pos + 9]);
        if (pos >= data.size())
            return damaged("GIF: the file ends inside a picture");
        const uint8_t minCodeSize = data[pos++];
        if (minCodeSize < 1 || minCodeSize > 11)
            return damaged("GIF: a picture's code size is impossible");
        const uint64_t area = width * height;
        // The share is told for the first picture: for an animation, later frames are changes to it.
        const auto share = [&](uint64_t pixels) -> std::optional<double> {
            if (pictures > 0 || area == 0)
                return std::nullopt;
            return std::min(1.0, static_cast<double>(pixels) / static_cast<double>(area));
        };
        auto counter = std::make_unique<LzwCounter>(minCodeSize);
        bool terminated = false;
        while (pos < data.size()) {
            const uint8_t n = data[pos];
            if (n == 0) {
                ++pos;
                terminated = true;
                break;
            }
            if (!inBounds(data, pos + 1, n))
                return damaged("GIF: the file ends inside a picture", share(counter->pixels()));
            if (!counter->feed(data.subspan(pos + 1, n)))
                return damaged("GIF: a picture's data cannot be decoded", share(counter->pixels()));
            pos += 1 + size_t{n};
        }
        if (!terminated)
            return damaged("GIF: the file ends inside a picture", share(counter->pixels()));
        if (counter->pixels() < area)
            return damaged("GIF: a picture's data ends early", share(counter->pixels()));
        ++pictures;
    }
    return damaged("GIF: the file ends before its trailer");
}

} // namespace brv::check
