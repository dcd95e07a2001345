#pragma once
// LZNT1, the compression NTFS applies to compression units: a sequence of chunks, each a
// 16-bit header and up to 4096 bytes of output, either stored or LZ77-coded.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace brv {

constexpr size_t kLznt1ChunkSize = 4096;

// Chunk header: bits 0-11 total chunk length (header included) minus 3, bit 15 set when
// the chunk is compressed. A zero header ends the sequence.
constexpr uint16_t kLznt1LengthMask = 0x0FFF;
constexpr uint16_t kLznt1CompressedFlag = 0x8000;

// Decodes the body of one chunk (without its header) into out, which holds at most
// 4096 bytes. produced receives the bytes decoded; false when the body is damaged
// (a back-reference before the chunk start or past its end, a token cut short),
// in which case produced still counts what was decoded before the damage.
bool lznt1DecompressChunk(ByteSpan body, bool compressed, std::span<uint8_t> out, size_t& produced);

// Decodes a chunk sequence into out. Chunk i lands at i * 4096 and a chunk that decodes
// to fewer bytes is zero-padded, so later chunks keep their place; out is zero-filled
// past the last chunk. Decoding stops at a zero header, at the end of the input or
// when out is full. produced receives the end of the last decoded chunk's data.
// False when a chunk is damaged or its header claims more bytes than the input holds;
// everything decoded before that stays in out.
bool lznt1Decompress(ByteSpan in, std::span<uint8_t> out, size_t& produced);

} // namespace brv
