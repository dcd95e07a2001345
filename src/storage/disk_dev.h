#pragma once
// Whole disks, volumes, and windows onto another device.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/block_device.h"
#include "storage/containers/container_device.h"
#include "storage/storage_dev.h"

namespace brv {

// Media type codes of DiskGeometry.
enum MediaTypeCode : uint32_t {
    MediaUnknown = 0,
    MediaRemovable = 11,
    MediaFixed = 12,
};

// Disk geometry in the shape the partition code expects. Linux reports no real geometry:
// heads and sectors per track come from HDIO_GETGEO or default to 255 x 63.
struct DiskGeometry {
    uint64_t cylinders = 0;
    uint32_t mediaType = MediaUnknown;
    uint32_t tracksPerCylinder = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t bytesPerSector = 0;
};

inline constexpr size_t kIdentifierSize = 260;

struct DiskDescription {
    uint32_t busType = 0;
    char vendor[kIdentifierSize] = {};
    char product[kIdentifierSize] = {};
    char revision[kIdentifierSize] = {};
    char serial[kIdentifierSize] = {};
    char busName[kIdentifierSize] = {};
};

// Cuts a hardware identifier at its first run of two or more spaces (one space of the run
// stays) and skips leading spaces. Works in place; returns the start of the result.
char* TrimIdentifier(char* text);

// Name of a bus type code, "" for codes without one.
const char* BusTypeName(uint32_t busType);

// The identification sysfs gives for the disk with kernel name blockName, trimmed; false when
// sysfs does not know it. Needs no open device.
bool DescribeDisk(const std::string& sysfsRoot, const std::string& blockName, DiskDescription& description);

// A descriptor opened by someone else, handed to a device that then owns it.
struct AdoptedDescriptor {
    int fd = -1;
};

// A whole disk (or a disk image file), opened read-only. An image file that is a container
// (E01, VHD, VHDX, VMDK, qcow2, VDI, the first part of a split image) is told by its content
// and read as the disk it holds, so every command and the GUI see the disk, not the file.
class CDiskDev : public IStorageDev {
  public:
    // The driveIndex-th whole disk of /sys/block in name order; indexes outside 0..31 stay closed.
    explicit CDiskDev(int driveIndex, const SystemPaths& paths = {});
    // A block device node or an image file (plain or a container).
    explicit CDiskDev(const std::string& path, const SystemPaths& paths = {});
    // A descriptor for `path` that is already open (UDisks2 hands one over when the user may
    // not open the node). Only a read-only descriptor of a block device or file is kept.
    CDiskDev(AdoptedDescriptor adopted, const std::string& path, const SystemPaths& paths = {});
    CDiskDev(const CDiskDev&) = delete;
    CDiskDev& operator=(const CDiskDev&) = delete;

    // Reads are checked against the count stored by GetSectorCount: until that was called,
    // every read fails. A read that reaches past the last sector fails, buffer untouched.
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    // Computes and stores the count; 0 when closed. A trailing partial sector of an image
    // file counts as a sector and reads with zero fill.
    uint64_t GetSectorCount() override;
    int GetDeviceType() override { return DevDisk; }
    // A block device's own (BLKSSZGET); a container's as its metadata gives it; an image's as
    // its content shows it (the GPT header at LBA 1 of that size); else 512. Learned by the
    // first GetSectorCount (512 until then); a size set with SetLogicalSectorSize comes first.
    uint32_t GetLogicalSectorSize() override;
    // Sets the size for the caller who knows better (a command-line option); false, and
    // nothing changed, for a size other than 512, 1024, 2048 or 4096.
    bool SetLogicalSectorSize(uint32_t bytes);
    ~CDiskDev() override;
    virtual uint32_t GetBusType() { return m_busType; }

    bool IsOpen() const { return m_fd >= 0; }
    int GetDriveIndex() const { return m_driveIndex >= 0 && m_driveIndex <= 32 ? m_driveIndex : -1; }
    bool GetGeometry(DiskGeometry& geometry);
    // From sysfs; false for an image file or a disk sysfs does not know.
    bool GetDescription(DiskDescription& description);

    const std::string& GetPath() const { return m_path; }
    bool IsBlockDevice() const { return m_isBlockDevice; }
    int NativeHandle() const { return m_fd; }
    // errno of a failed open (EINVAL: neither a block device nor a regular file).
    int GetOpenError() const { return m_openError; }

    // The container this image file is read through; null for a plain image or a device.
    IContainerDevice* GetContainer() const { return m_container.get(); }
    // The kind of container the file was recognised as, even when it failed to open.
    ContainerKind GetContainerKind() const { return m_containerKind; }
    // Why a recognised container could not be opened; "" otherwise.
    const std::string& GetContainerError() const { return m_containerError; }

  private:
    void openContainer();
    uint32_t learnLogicalSectorSize();

    int m_fd = -1;
    uint32_t m_busType = 0;
    int m_driveIndex = -1;
    uint64_t m_sectorCount = 0;

    uint64_t m_byteSize = 0; // real size; the last sector may be partial
    bool m_isBlockDevice = false;
    int m_openError = 0;
    std::string m_path;
    std::string m_blockName; // kernel name in sysfs, "" for an image file
    SystemPaths m_paths;
    std::unique_ptr<IContainerDevice> m_container;
    ContainerKind m_containerKind = ContainerKind::None;
    std::string m_containerError;
    uint32_t m_logicalSectorSize = 0; // 0 until learned or set
};

// A volume named by its block device node (/dev/sdb1) or its mount point, opened read-only.
class CVolumeDevice : public IStorageDev {
  public:
    explicit CVolumeDevice(std::string name, const SystemPaths& paths = {});
    CVolumeDevice(const CVolumeDevice&) = delete;
    CVolumeDevice& operator=(const CVolumeDevice&) = delete;

    // No range check: the read goes to the device as asked and must deliver every sector.
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    uint64_t GetSectorCount() override;
    int GetDeviceType() override { return DevVolume; }
    ~CVolumeDevice() override;
    // Fails unless the name resolves to a readable block device.
    virtual bool Open();
    virtual bool Close();

    bool IsOpen() const { return m_fd >= 0; }
    uint32_t GetMediaType();
    const std::string& GetName() const { return m_name; }
    int NativeHandle() const { return m_fd; }

  private:
    int m_fd = -1;
    std::string m_name;
    SystemPaths m_paths;
};

// A bounded window onto a parent device; the parent is not owned and must outlive it.
class CPartitionDevice : public IStorageDev {
  public:
    CPartitionDevice(IStorageDev* parent, uint64_t startSector, uint64_t sectorCount)
        : m_parent(parent), m_startSector(startSector), m_sectorCount(sectorCount)
    {
    }
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    uint64_t GetSectorCount() override { return m_sectorCount; }
    int GetDeviceType() override { return DevPartition; }
    uint32_t GetLogicalSectorSize() override { return m_parent->GetLogicalSectorSize(); }
    uint64_t GetStartSector() const { return m_startSector; }

  private:
    IStorageDev* m_parent;
    uint64_t m_startSector;
    uint64_t m_sectorCount;
};

// An open-ended window from startSector to the parent's end; the parent is not owned.
class CVolumeDev : public IStorageDev {
  public:
    CVolumeDev(IStorageDev* parent, uint64_t startSector) : m_parent(parent), m_startSector(startSector) {}
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    uint64_t GetSectorCount() override;
    int GetDeviceType() override { return DevVolume; }
    uint32_t GetLogicalSectorSize() override { return m_parent->GetLogicalSectorSize(); }

  private:
    IStorageDev* m_parent;
    uint64_t m_startSector;
};

} // namespace brv
