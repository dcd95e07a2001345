#include "storage/disk_dev.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace brv {

namespace {

constexpr uint32_t kDefaultHeads = 255;
constexpr uint32_t kDefaultSectorsPerTrack = 63;
constexpr uint32_t kLogicalSectorSizes[] = {512, 1024, 2048, 4096};

bool isLogicalSectorSize(uint32_t bytes)
{
    return std::find(std::begin(kLogicalSectorSizes), std::end(kLogicalSectorSizes), bytes) !=
           std::end(kLogicalSectorSizes);
}

void copyIdentifier(char (&field)[kIdentifierSize], const std::string& value)
{
    char text[kIdentifierSize] = {};
    std::memcpy(text, value.data(), std::min(value.size(), kIdentifierSize - 1));
    std::snprintf(field, kIdentifierSize, "%s", TrimIdentifier(text));
}

} // namespace

char* TrimIdentifier(char* text)
{
    const size_t length = std::strlen(text);
    for (size_t i = length; i >= 1; --i) {
        if (text[i] == ' ' && text[i - 1] == ' ')
            text[i] = '\0';
    }
    while (*text == ' ')
        ++text;
    return text;
}

const char* BusTypeName(uint32_t busType)
{
    switch (busType) {
    case 1:
        return "SCSI Disk Device";
    case 2:
        return "ATAPI Bus";
    case 3:
        return "ATA Bus";
    case 4:
        return "1394 Disk Device";
    case 5:
        return "SSA Disk Device";
    case 6:
        return "FIBER Disk Device";
    case 7:
        return "USB Device";
    case 8:
        return "RAID Disk Device";
    default:
        return "";
    }
}

bool DescribeDisk(const std::string& sysfsRoot, const std::string& blockName, DiskDescription& description)
{
    description = DiskDescription{};
    SysfsDiskInfo info;
    if (!readDiskInfo(sysfsRoot, blockName, info))
        return false;
    description.busType = info.busType;
    std::snprintf(description.busName, kIdentifierSize, "%s", BusTypeName(info.busType));
    copyIdentifier(description.vendor, info.vendor);
    copyIdentifier(description.product, info.model);
    copyIdentifier(description.revision, info.revision);
    copyIdentifier(description.serial, info.serial);
    return true;
}

// ---- CDiskDev

CDiskDev::CDiskDev(int driveIndex, const SystemPaths& paths) : m_driveIndex(driveIndex), m_paths(paths)
{
    if (driveIndex < 0 || driveIndex > 31) {
        m_openError = ENODEV;
        return;
    }
    const std::vector<std::string> disks = listWholeDisks(paths.sysfsRoot);
    if (static_cast<size_t>(driveIndex) >= disks.size()) {
        m_openError = ENODEV;
        return;
    }
    m_blockName = disks[static_cast<size_t>(driveIndex)];
    m_path = paths.devRoot + "/" + m_blockName;
    m_fd = openDeviceReadOnly(m_path, m_isBlockDevice);
    m_openError = m_fd < 0 ? errno : 0;
}

CDiskDev::CDiskDev(const std::string& path, const SystemPaths& paths) : m_path(path), m_paths(paths)
{
    m_fd = openDeviceReadOnly(path, m_isBlockDevice);
    m_openError = m_fd < 0 ? errno : 0;
    uint32_t major = 0, minor = 0;
    if (m_isBlockDevice && deviceNumber(m_fd, major, minor))
        m_blockName = blockNameOf(paths.sysfsRoot, major, minor);
    if (m_fd >= 0 && !m_isBlockDevice)
        openContainer();
}

void CDiskDev::openContainer()
{
    m_containerKind = DetectContainer(m_path, m_fd);
    if (m_containerKind == ContainerKind::None)
        return;
    ContainerOpenResult opened = OpenContainer(m_containerKind, m_path);
    if (opened.device) {
        m_container = std::move(opened.device);
        return;
    }
    // A container that does not open is not offered as a raw image: its bytes are not the disk's.
    m_containerError = opened.error;
    closeDevice(m_fd);
    m_fd = -1;
    m_openError = EIO;
}

CDiskDev::CDiskDev(AdoptedDescriptor adopted, const std::string& path, const SystemPaths& paths)
    : m_path(path), m_paths(paths)
{
    m_fd = adoptDeviceReadOnly(adopted.fd, m_isBlockDevice);
    m_openError = m_fd < 0 ? errno : 0;
    uint32_t major = 0, minor = 0;
    if (m_isBlockDevice && deviceNumber(m_fd, major, minor))
        m_blockName = blockNameOf(paths.sysfsRoot, major, minor);
}

CDiskDev::~CDiskDev()
{
    closeDevice(m_fd);
}

// The kernel reports the exact size in bytes (64-bit), so no geometry rounding or SCSI
// capacity probe is needed and disks above 2 TiB keep their full count.
uint64_t CDiskDev::GetSectorCount()
{
    m_sectorCount = 0;
    m_byteSize = 0;
    uint64_t bytes = 0;
    if (m_container)
        bytes = m_container->Info().mediaSize;
    else if (!IsOpen() || !deviceByteSize(m_fd, bytes))
        return 0;
    m_byteSize = bytes;
    m_sectorCount = bytes / kSectorSize + (bytes % kSectorSize ? 1 : 0);
    // Learned here, once, where the device is first sized (before any scan), so that a scan's
    // threads only ever read it.
    if (m_logicalSectorSize == 0)
        m_logicalSectorSize = learnLogicalSectorSize();
    return m_sectorCount;
}

bool CDiskDev::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    // Sectors past the end do not exist: a read that reaches them fails whole rather than
    // hand back fewer sectors than were asked for.
    if (!IsOpen() || firstSector >= m_sectorCount || sectorCount > m_sectorCount - firstSector)
        return false;
    if (m_container)
        return m_container->ReadSectors(buffer, firstSector, sectorCount);
    const uint64_t offset = firstSector * kSectorSize;
    const uint64_t length = sectorCount * kSectorSize;
    size_t got = 0;
    if (!readAt(m_fd, buffer, length, offset, got))
        return false;
    if (got == length)
        return true;
    // Short only where the data really ends: the partial last sector of an image.
    if (offset + got < m_byteSize)
        return false;
    std::memset(static_cast<uint8_t*>(buffer) + got, 0, length - got);
    return true;
}

bool CDiskDev::SetLogicalSectorSize(uint32_t bytes)
{
    if (!isLogicalSectorSize(bytes))
        return false;
    m_logicalSectorSize = bytes;
    return true;
}

uint32_t CDiskDev::GetLogicalSectorSize()
{
    return m_logicalSectorSize ? m_logicalSectorSize : kSectorSize;
}

uint32_t CDiskDev::learnLogicalSectorSize()
{
    uint32_t own = 0;
    if (m_isBlockDevice && (!deviceLogicalSectorSize(m_fd, own) || !isLogicalSectorSize(own)))
        own = 0;
    if (m_container && isLogicalSectorSize(m_container->Info().bytesPerSector))
        own = m_container->Info().bytesPerSector;
    if (!IsOpen() || m_sectorCount == 0)
        return own ? own : kSectorSize;
    // The disk's GPT header sits at its LBA 1: the size whose second sector starts with one is
    // the size the tables were written in, which is the disk's own unless an image of a disk
    // was copied onto another (a 4Kn disk's image on a 512-byte one). The device's word is
    // tried first so that a table of one size never loses to stray bytes of another.
    std::vector<uint32_t> sizes;
    if (own)
        sizes.push_back(own);
    for (uint32_t size : kLogicalSectorSizes)
        if (size != own)
            sizes.push_back(size);
    // One read covers LBA 1 of every size: on a slow or failing card each read counts.
    constexpr uint64_t kCovered = 4096 / kSectorSize + 1;
    std::vector<uint8_t> head(kCovered * kSectorSize);
    const uint64_t headSectors = std::min<uint64_t>(kCovered, m_sectorCount);
    const bool haveHead = ReadSectors(head.data(), 0, headSectors);
    uint8_t buffer[kSectorSize];
    for (uint32_t size : sizes) {
        const uint64_t sector = size / kSectorSize;
        if (haveHead) {
            if (sector < headSectors && std::memcmp(head.data() + sector * kSectorSize, "EFI PART", 8) == 0)
                return size;
        } else if (ReadSectors(buffer, sector, 1) && std::memcmp(buffer, "EFI PART", 8) == 0) {
            return size;
        }
    }
    return own ? own : kSectorSize;
}

bool CDiskDev::GetGeometry(DiskGeometry& geometry)
{
    geometry = DiskGeometry{};
    uint64_t bytes = 0;
    if (m_container)
        bytes = m_container->Info().mediaSize;
    else if (!IsOpen() || !deviceByteSize(m_fd, bytes))
        return false;
    uint32_t heads = kDefaultHeads, sectors = kDefaultSectorsPerTrack;
    if (m_isBlockDevice && !deviceHeadsAndSectors(m_fd, heads, sectors)) {
        heads = kDefaultHeads;
        sectors = kDefaultSectorsPerTrack;
    }
    geometry.tracksPerCylinder = heads;
    geometry.sectorsPerTrack = sectors;
    geometry.bytesPerSector = GetLogicalSectorSize();
    geometry.cylinders = (bytes / geometry.bytesPerSector) / (static_cast<uint64_t>(heads) * sectors);
    geometry.mediaType =
        !m_blockName.empty() && isRemovableDisk(m_paths.sysfsRoot, m_blockName) ? MediaRemovable : MediaFixed;
    return true;
}

bool CDiskDev::GetDescription(DiskDescription& description)
{
    if (m_blockName.empty() || !DescribeDisk(m_paths.sysfsRoot, m_blockName, description)) {
        description = DiskDescription{};
        return false;
    }
    m_busType = description.busType;
    return true;
}

// ---- CVolumeDevice

CVolumeDevice::CVolumeDevice(std::string name, const SystemPaths& paths)
    : m_name(std::move(name)), m_paths(paths)
{
    Open();
}

CVolumeDevice::~CVolumeDevice()
{
    Close();
}

bool CVolumeDevice::Open()
{
    Close();
    const std::string path = resolveVolumePath(m_name, m_paths);
    if (path.empty())
        return false;
    bool isBlock = false;
    const int fd = openDeviceReadOnly(path, isBlock);
    if (fd < 0)
        return false;
    if (!isBlock) {
        closeDevice(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

bool CVolumeDevice::Close()
{
    closeDevice(m_fd);
    m_fd = -1;
    return true;
}

uint64_t CVolumeDevice::GetSectorCount()
{
    uint64_t bytes = 0;
    if (!IsOpen() || !deviceByteSize(m_fd, bytes))
        return 0;
    return bytes / kSectorSize;
}

uint32_t CVolumeDevice::GetMediaType()
{
    uint32_t major = 0, minor = 0;
    if (!IsOpen() || !deviceNumber(m_fd, major, minor))
        return MediaUnknown;
    return isRemovableDevice(m_paths.sysfsRoot, major, minor) ? MediaRemovable : MediaFixed;
}

bool CVolumeDevice::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    if (!IsOpen())
        return false;
    constexpr uint64_t kMaxSectors = UINT64_MAX / kSectorSize;
    if (firstSector > kMaxSectors || sectorCount > kMaxSectors)
        return false;
    size_t got = 0;
    const uint64_t length = sectorCount * kSectorSize;
    return readAt(m_fd, buffer, length, firstSector * kSectorSize, got) && got == length;
}

// ---- windows

bool CPartitionDevice::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    // Written so that no sum can wrap past the window's end.
    if (firstSector >= m_sectorCount || sectorCount > m_sectorCount - firstSector)
        return false;
    return m_parent->ReadSectors(buffer, m_startSector + firstSector, sectorCount);
}

bool CVolumeDev::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    return m_parent->ReadSectors(buffer, m_startSector + firstSector, sectorCount);
}

uint64_t CVolumeDev::GetSectorCount()
{
    const uint64_t parentCount = m_parent->GetSectorCount();
    // A start beyond the parent's end leaves nothing, not a count that wrapped around.
    return parentCount > m_startSector ? parentCount - m_startSector : 0;
}

} // namespace brv
