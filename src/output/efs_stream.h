#pragma once
// The raw EFS import stream: the form in which an encrypted NTFS file (its EFS metadata and
// its still-encrypted data) can be imported back into an encrypted file on Windows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brv {

class CancelToken;

constexpr size_t kEfsStreamHeaderSize = 66;
constexpr size_t kEfsDataRecordSize = 42;
constexpr size_t kEfsBlockHeaderSize = 512;
constexpr size_t kEfsBlockSize = 65536;
// Largest EFS metadata ($LOGGED_UTILITY_STREAM) the writer reads.
constexpr size_t kEfsMetadataCapacity = 65536;

// Header that precedes the metadata; it records the metadata length + 16.
std::array<uint8_t, kEfsStreamHeaderSize> makeEfsStreamHeader(uint32_t metadataLength);
// Opens the unnamed data stream ("::$DATA").
std::array<uint8_t, kEfsDataRecordSize> makeEfsDataStreamRecord();
// Precedes each block of up to 64 KiB of encrypted data; fileBytes counts the block's
// bytes that belong to the file (less than blockLength only in the last, padded block).
std::array<uint8_t, kEfsBlockHeaderSize> makeEfsBlockHeader(uint32_t blockLength, uint16_t blockNumber,
                                                            uint32_t fileBytes);

enum class EfsConversion {
    Converted, // artifact written; the raw file was removed
    GaveUp,    // raw file could not be read or no stream file could be made; raw file stays
    Failed,    // writing the stream failed; raw file stays, partial stream removed
    Abandoned, // cancelled; raw file stays, partial stream removed
};

// Turns the raw file at rawPath (stream header, metadata, then the encrypted data padded to
// 512 bytes) into the import stream "<rawPath>.EFS" (numbered when that name is taken) and
// removes the raw file. size is the file's real size. artifact receives the stream's path.
// The cancel (may be null) is looked at after every block.
EfsConversion ConvertToEfsStream(const std::string& rawPath, uint64_t size, const CancelToken* cancel,
                                 std::string& artifact);

} // namespace brv
