#pragma once
// Reads what a found file holds (FileInfo) from its own headers: pictures' size, date taken
// and camera (JPEG, TIFF and camera RAW EXIF; PNG, GIF, BMP, WebP, HEIF sizes), recordings'
// length (MP4/MOV, AVI, WAV, MP3), PDF title and page count. The format is told by the
// file's first bytes, not its name. Only the headers are read, within a fixed budget, so a
// hostile file costs at most that.
#include <optional>
#include <string>
#include <unordered_map>

#include "catalogue/file_info.h"
#include "fileinfo/byte_source.h"

namespace brv {

// What one file may cost at most.
constexpr uint64_t kInfoReadBytes = 4ull << 20;
constexpr uint32_t kInfoReads = 4096;

// Nullopt when the format is not known or its headers say nothing.
std::optional<FileInfo> ReadFileInfo(IByteSource& source);
std::optional<FileInfo> ReadFileInfoBytes(ByteSpan data);
// A catalogue file through its runs (see FileNodeByteSource); unreadable headers give nullopt.
std::optional<FileInfo> ReadFileInfo(const CFileNode* node, IStorageDev* device);
// A copy already saved on a local file system.
std::optional<FileInfo> ReadLocalFileInfo(const std::string& path);

// Answers search criteria from a device, reading each file once and keeping what it read.
// Not for use by two threads at once.
class DeviceFileInfoSource : public IFileInfoSource {
  public:
    explicit DeviceFileInfoSource(IStorageDev* device) : m_device(device) {}
    std::optional<FileInfo> InfoOf(const CFileNode& node) const override;

  private:
    IStorageDev* m_device;
    mutable std::unordered_map<const CFileNode*, std::optional<FileInfo>> m_known;
};

} // namespace brv
