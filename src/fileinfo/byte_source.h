#pragma once
// Random reads of one file's bytes for the readers of what it holds. A reader asks only for
// the few headers it needs, so a catalogue file is read through its runs piece by piece
// rather than whole; a read that touches a sector the device will not give fails instead of
// handing back zeros as data.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "catalogue/file_node.h"
#include "common/bytes.h"
#include "storage/storage_dev.h"

namespace brv {

class IByteSource {
  public:
    virtual ~IByteSource() = default;
    virtual uint64_t Size() const = 0;
    // Fills out with bytes [offset, offset + out.size()); false when any of them lies past the
    // end or could not be read.
    virtual bool Read(uint64_t offset, std::span<uint8_t> out) = 0;
};

// Bytes already in memory (fuzzing, tests, a segment read before).
class MemoryByteSource : public IByteSource {
  public:
    explicit MemoryByteSource(ByteSpan data) : m_data(data) {}
    uint64_t Size() const override { return m_data.size(); }
    bool Read(uint64_t offset, std::span<uint8_t> out) override;

  private:
    ByteSpan m_data;
};

// A window [offset, offset + size) of another source, clipped to its end: a file kept
// inside a file (the JPEG inside a RAF).
class WindowByteSource : public IByteSource {
  public:
    WindowByteSource(IByteSource& inner, uint64_t offset, uint64_t size);
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, std::span<uint8_t> out) override;

  private:
    IByteSource& m_inner;
    uint64_t m_offset;
    uint64_t m_size;
};

// Stops serving once `maxBytes` bytes or `maxReads` reads have been asked for: a hostile
// file cannot make a reader walk a device.
class BudgetByteSource : public IByteSource {
  public:
    BudgetByteSource(IByteSource& inner, uint64_t maxBytes, uint32_t maxReads)
        : m_inner(inner), m_bytesLeft(maxBytes), m_readsLeft(maxReads)
    {
    }
    uint64_t Size() const override { return m_inner.Size(); }
    bool Read(uint64_t offset, std::span<uint8_t> out) override;

  private:
    IByteSource& m_inner;
    uint64_t m_bytesLeft;
    uint32_t m_readsLeft;
};

// A file of the catalogue, read through its data runs from the device the tree was built
// from. Holes read as zeros; NTFS-compressed, encrypted and resident data gives no source.
class FileNodeByteSource : public IByteSource {
  public:
    // Null when the file's bytes cannot be reached through plain runs.
    static std::unique_ptr<FileNodeByteSource> Open(const CFileNode* node, IStorageDev* device);

    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, std::span<uint8_t> out) override;

  private:
    struct Extent {
        uint64_t fileOffset = 0; // where it starts in the file
        uint64_t bytes = 0;
        uint64_t firstSector = 0;
        bool sparse = false;
    };
    FileNodeByteSource(IStorageDev* device, uint64_t size, std::vector<Extent> extents)
        : m_device(device), m_size(size), m_extents(std::move(extents))
    {
    }
    bool loadBlock(uint64_t block);

    IStorageDev* m_device;
    uint64_t m_size;
    std::vector<Extent> m_extents;
    // One block of the file kept: readers ask for small pieces next to each other.
    std::vector<uint8_t> m_block;
    uint64_t m_blockIndex = UINT64_MAX;
    bool m_blockOk = false;
};

// A file on a local file system (a saved copy).
class LocalFileByteSource : public IByteSource {
  public:
    static std::unique_ptr<LocalFileByteSource> Open(const std::string& path);
    ~LocalFileByteSource() override;
    LocalFileByteSource(const LocalFileByteSource&) = delete;
    LocalFileByteSource& operator=(const LocalFileByteSource&) = delete;

    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, std::span<uint8_t> out) override;

  private:
    LocalFileByteSource(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    int m_fd;
    uint64_t m_size;
};

// Reads n bytes at offset into a new buffer; empty on failure (n == 0 included).
std::vector<uint8_t> readBytes(IByteSource& source, uint64_t offset, size_t n);

} // namespace brv
