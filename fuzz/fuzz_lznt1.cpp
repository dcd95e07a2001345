// Compression units as read from a damaged volume: any bytes must decode without
// reading or writing outside the buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "output/lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the output size: whole units of 16 clusters of 512 to 4096 bytes,
    // or an odd size that ends inside a chunk.
    static const size_t kOutSizes[] = {8192, 16384, 32768, 65536, 4096, 5000, 1};
    const size_t outSize = kOutSizes[data[0] % (sizeof kOutSizes / sizeof kOutSizes[0])];
    const brv::ByteSpan in(data + 1, size - 1);

    std::vector<uint8_t> out(outSize);
    size_t produced = 0;
    brv::lznt1Decompress(in, out, produced);
    if (produced > out.size())
        __builtin_trap();

    std::vector<uint8_t> chunk(brv::kLznt1ChunkSize);
    brv::lznt1DecompressChunk(in, (data[0] & 0x80) != 0, chunk, produced);
    if (produced > chunk.size())
        __builtin_trap();
    return 0;
}
