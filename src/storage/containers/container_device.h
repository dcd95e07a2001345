#pragma once
// Disk-image containers (E01, VHD, VHDX, VMDK, qcow2, VDI, split raw) seen as sector devices.
// The kind is told by the file's content, never by its extension; split raw images, which
// have no content of their own, are told by a first-part name with a second part beside it.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/storage_dev.h"

namespace brv {

// Sector count of a container: its media rounded up to whole 512-byte sectors.
inline uint64_t ContainerSectorCount(uint64_t mediaSize)
{
    return mediaSize / kSectorSize + (mediaSize % kSectorSize ? 1 : 0);
}

enum class ContainerKind {
    None, // a plain raw image
    Ewf,  // EnCase E01 / Ex01
    Vhd,
    Vhdx,
    Vmdk,
    Qcow,
    Vdi,
    SplitRaw,
};

// "E01", "VHD", ... as `info` prints it; "raw" for None.
const char* ContainerKindName(ContainerKind kind);

// What a container says about itself beside the media it holds.
struct ContainerInfo {
    ContainerKind kind = ContainerKind::None;
    std::string format;             // finer kind, e.g. "dynamic", "EnCase 6"; may be empty
    uint64_t mediaSize = 0;         // bytes of the disk inside
    uint32_t bytesPerSector = 512;  // the disk's own logical sector size, as the container says
    std::vector<std::string> files; // the files it was opened from, first part first
    // Acquisition metadata (E01: case number, examiner, ...), in the container's order.
    std::vector<std::pair<std::string, std::string>> metadata;
    std::string storedMd5; // lower-case hex, empty when the container holds none
    std::string storedSha1;
};

// A container opened read-only. Reads of sparse or unallocated areas give zeros; a read that
// touches bytes the container cannot give (a corrupt chunk, a missing segment) fails, so the
// careful reader counts those sectors unreadable like bad sectors of a disk.
class IContainerDevice : public IStorageDev {
  public:
    virtual const ContainerInfo& Info() const = 0;
    int GetDeviceType() override { return DevDisk; }
};

// The common part of every container: sector reads cut at the media's end (a partial last
// sector reads with zero fill), handed on as byte reads.
class CByteContainerDevice : public IContainerDevice {
  public:
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    uint64_t GetSectorCount() override { return ContainerSectorCount(m_info.mediaSize); }
    const ContainerInfo& Info() const override { return m_info; }

  protected:
    // Reads length bytes at offset, both inside the media; false when any of them cannot be read.
    virtual bool ReadBytes(uint8_t* out, uint64_t offset, size_t length) = 0;
    ContainerInfo m_info;
};

// The kind of container at path; fd is the file already open read-only (its head and tail are
// read through it). None for anything that is not a known container.
ContainerKind DetectContainer(const std::string& path, int fd);

struct ContainerOpenResult {
    std::unique_ptr<IContainerDevice> device; // null on failure
    std::string error;                        // why, when it failed
};

ContainerOpenResult OpenContainer(ContainerKind kind, const std::string& path);

} // namespace brv
