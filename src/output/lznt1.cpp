#include "output/lznt1.h"

#include <algorithm>
#include <cstring>

namespace brv {

namespace {

// Offset and length share a 16-bit token; the further into the chunk, the more bits the
// offset takes: 4 bits while fewer than 17 bytes are out, one more for every doubling.
unsigned offsetBitsAt(size_t pos)
{
    unsigned bits = 4;
    for (size_t i = pos - 1; i >= 0x10; i >>= 1)
        ++bits;
    return bits;
}

} // namespace

bool lznt1DecompressChunk(ByteSpan body, bool compressed, std::span<uint8_t> out, size_t& produced)
{
    produced = 0;
    const size_t limit = std::min(out.size(), kLznt1ChunkSize);
    if (!compressed) {
        const size_t n = std::min(body.size(), limit);
        std::memcpy(out.data(), body.data(), n);
        produced = n;
        return n == body.size();
    }

    size_t in = 0;
    size_t pos = 0;
    while (in < body.size()) {
        const uint8_t flags = body[in++];
        for (int bit = 0; bit < 8 && in < body.size(); ++bit) {
            if (!(flags & (1u << bit))) {
                if (pos >= limit)
                    return false;
                out[pos++] = body[in++];
                produced = pos;
                continue;
            }
            auto token = readLE<uint16_t>(body, in);
            // A back-reference needs something before it to point at.
            if (!token || pos == 0)
                return false;
            in += 2;
            const unsigned offBits = offsetBitsAt(pos);
            const unsigned lenBits = 16 - offBits;
            const size_t offset = (static_cast<size_t>(*token) >> lenBits) + 1;
            const size_t length = (*token & ((1u << lenBits) - 1)) + 3;
            if (offset > pos || length > limit - pos)
                return false;
            // Byte by byte: the source may overlap what is being written (runs).
            for (size_t k = 0; k < length; ++k, ++pos)
                out[pos] = out[pos - offset];
            produced = pos;
        }
    }
    return true;
}

bool lznt1Decompress(ByteSpan in, std::span<uint8_t> out, size_t& produced)
{
    produced = 0;
    std::fill(out.begin(), out.end(), uint8_t{0});
    size_t at = 0;
    size_t chunkOut = 0;
    while (chunkOut < out.size()) {
        auto header = readLE<uint16_t>(in, at);
        if (!header || *header == 0)
            return true;
        const size_t total = static_cast<size_t>(*header & kLznt1LengthMask) + 3;
        if (!inBounds(in, at, total))
            return false;
        const ByteSpan body = in.subspan(at + 2, total - 2);
        const auto dst =
            std::span<uint8_t>(out).subspan(chunkOut, std::min(kLznt1ChunkSize, out.size() - chunkOut));
        size_t n = 0;
        const bool ok = lznt1DecompressChunk(body, (*header & kLznt1CompressedFlag) != 0, dst, n);
        if (n)
            produced = chunkOut + n;
        if (!ok)
            return false;
        at += total;
        chunkOut += kLznt1ChunkSize;
    }
    return true;
}

} // namespace brv
