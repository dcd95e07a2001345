#pragma once
// The containers read without a library: VDI and split raw images. They read through byte
// sources, so the fuzz targets can feed them memory instead of files.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/containers/container_device.h"

namespace brv {

// Bytes at offsets. ReadAt fills exactly length bytes or fails.
class IByteSource {
  public:
    virtual bool ReadAt(void* buffer, size_t length, uint64_t offset) = 0;
    virtual uint64_t Size() const = 0;
    virtual ~IByteSource() = default;
};

// A regular file opened read-only; a missing file gives a source whose IsOpen is false.
class CFileByteSource : public IByteSource {
  public:
    explicit CFileByteSource(const std::string& path);
    ~CFileByteSource() override;
    CFileByteSource(const CFileByteSource&) = delete;
    CFileByteSource& operator=(const CFileByteSource&) = delete;
    bool IsOpen() const { return m_fd >= 0; }
    bool ReadAt(void* buffer, size_t length, uint64_t offset) override;
    uint64_t Size() const override { return m_size; }

  private:
    int m_fd = -1;
    uint64_t m_size = 0;
};

class CMemoryByteSource : public IByteSource {
  public:
    explicit CMemoryByteSource(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    bool ReadAt(void* buffer, size_t length, uint64_t offset) override;
    uint64_t Size() const override { return m_bytes.size(); }

  private:
    std::vector<uint8_t> m_bytes;
};

// ---- VDI (VirtualBox), fixed and dynamic

// True when the header's signature is there (64 bytes of text, then 0xBEDA107F).
bool LooksLikeVdi(const uint8_t* head, size_t size);

// Null with error set when the header or block map does not hold together.
std::unique_ptr<IContainerDevice> OpenVdi(std::unique_ptr<IByteSource> file, std::string path,
                                          std::string& error);

// ---- split raw images

// The names of the parts of the split image whose first part is `first` (name.001 or
// name.000, name.aa), in order; empty when `first` is not such a first part or no second
// part is beside it. A part missing between existing ones is listed as "" so that its
// sectors read as unreadable instead of shifting every later part.
std::vector<std::string> SplitRawPartNames(const std::string& first);

// Parts in order; a null part is missing. Every part but the last is as long as the first;
// a shorter one reads as unreadable where it falls short.
std::unique_ptr<IContainerDevice> OpenSplitRaw(std::vector<std::unique_ptr<IByteSource>> parts,
                                               std::vector<std::string> names, std::string& error);

} // namespace brv
