#pragma once
// Reads a carved file by byte offset through 512 KiB windows. A window holds one more
// sector than its step, so a structure that starts near a window's end is still whole.
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "storage/storage_dev.h"

namespace brv {

class RawFileReader {
  public:
    static constexpr uint64_t kWindowBytes = 0x80000;
    static constexpr uint64_t kWindowSectors = kWindowBytes / kSectorSize; // 1024
    static constexpr uint64_t kBufferSectors = kWindowSectors + 1;

    RawFileReader(IStorageDev* device, uint64_t startSector) : m_device(device), m_start(startSector) {}

    // The bytes from `offset` to the end of the window's valid data (at least one byte),
    // or an empty span when the offset cannot be read.
    ByteSpan GetAt(uint64_t offset);

    std::optional<uint8_t> Byte(uint64_t offset);
    std::optional<uint16_t> BE16(uint64_t offset);
    std::optional<uint32_t> BE32(uint64_t offset);
    std::optional<uint16_t> LE16(uint64_t offset);
    std::optional<uint32_t> LE32(uint64_t offset);
    // True when `len` bytes at offset are readable and equal to pattern.
    bool Matches(uint64_t offset, const void* pattern, size_t len);
    // Copies `len` bytes at offset, across windows; false when any of them cannot be read.
    bool Read(uint64_t offset, uint8_t* out, size_t len);

  private:
    bool loadWindow(uint64_t window);

    IStorageDev* m_device;
    uint64_t m_start;
    uint64_t m_window = ~0ULL;
    size_t m_valid = 0; // bytes of the window actually read
};

} // namespace brv
