#pragma once
// A volume of a dynamic disk group read as one device: sector 0 is the volume's first sector,
// whatever disks its pieces lie on. Simple, spanned, striped, mirrored and RAID-5 volumes.
//
// A read that needs a piece whose disk is absent or fails fills what it can, leaves zeros for
// the rest and returns false, so careful reads find and count exactly the lost sectors. A
// mirror reads a sector from whichever plex gives it; RAID-5 rebuilds a lost piece from the
// other members and parity.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "storage/storage_dev.h"

namespace brv {

enum DynamicVolumeKind : int {
    VolumeSimple = 2,
    VolumeMirror = 3,
    VolumeSpanned = 4,
    VolumeStriped = 5,
    VolumeRaid5 = 6,
};

// "SIMPLE", "MIRROR", "SPANNED", "STRIPPED", "RAID5"; "UNKNOWN" for anything else.
const char* VolumeKindName(int kind);

// One partition of a volume.
struct VolumeMember {
    int column = 0;              // place in a striped or RAID-5 row
    std::string diskId;          // GUID text of the member's disk
    std::string diskName;        // "Disk1", as the database names it
    std::string partitionName;   // "Disk1-01"
    uint64_t absoluteStart = 0;  // first sector on the physical disk
    uint64_t volumeOffset = 0;   // where a spanned piece begins in the volume
    uint64_t size = 0;           // sectors
    IStorageDev* disk = nullptr; // not owned; null when the disk was not given
};

struct DynamicVolumeInfo {
    std::string groupName;
    std::string volumeName;
    uint32_t fileSystemType = FsNone; // a hint from the database
    uint64_t size = 0;                // sectors
};

class IDynamicDevice : public IStorageDev {
  public:
    explicit IDynamicDevice(DynamicVolumeInfo info) : m_info(std::move(info)) {}

    uint64_t GetSectorCount() override { return m_info.size; }
    int GetDeviceType() override { return DevDynamicVolume; }
    virtual int GetVolumeKind() const = 0;
    // This volume's pieces; a mirror lists each plex's in plex order.
    virtual std::vector<const VolumeMember*> GetMembers() const = 0;

    uint32_t GetFileSystemHint() const { return m_info.fileSystemType; }
    const DynamicVolumeInfo& GetInfo() const { return m_info; }

  protected:
    // Zeroes the buffer and checks the range; false for a read outside the volume.
    bool beginRead(void* buffer, uint64_t first, uint64_t count);

    DynamicVolumeInfo m_info;
};

// Reads [offset, offset + count) of one member's piece; false when the member has no disk,
// the range leaves the piece, or the disk read fails.
bool ReadMember(const VolumeMember& member, uint8_t* out, uint64_t offset, uint64_t count);

class CSimpleVolumeDevice : public IDynamicDevice {
  public:
    CSimpleVolumeDevice(DynamicVolumeInfo info, VolumeMember member);
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    int GetVolumeKind() const override { return VolumeSimple; }
    std::vector<const VolumeMember*> GetMembers() const override { return {&m_member}; }

  private:
    VolumeMember m_member;
};

// Pieces laid end to end, each at its volume offset.
class CSpannedVolumeDevice : public IDynamicDevice {
  public:
    CSpannedVolumeDevice(DynamicVolumeInfo info, std::vector<VolumeMember> members);
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    int GetVolumeKind() const override { return VolumeSpanned; }
    std::vector<const VolumeMember*> GetMembers() const override;

  private:
    std::vector<VolumeMember> m_members; // by volume offset
};

// Stripes of stripeSize sectors taken from the members in column order, row after row.
class CStripedVolumeDevice : public IDynamicDevice {
  public:
    CStripedVolumeDevice(DynamicVolumeInfo info, std::vector<VolumeMember> members, uint64_t stripeSize);
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    int GetVolumeKind() const override { return VolumeStriped; }
    std::vector<const VolumeMember*> GetMembers() const override;
    uint64_t GetStripeSize() const { return m_stripe; }

  private:
    std::vector<VolumeMember> m_members; // by column
    uint64_t m_stripe;
};

// Plexes holding the same data; each is a simple, spanned or striped device of its own.
class CMirrorVolumeDevice : public IDynamicDevice {
  public:
    CMirrorVolumeDevice(DynamicVolumeInfo info, std::vector<std::unique_ptr<IDynamicDevice>> plexes);
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    int GetVolumeKind() const override { return VolumeMirror; }
    std::vector<const VolumeMember*> GetMembers() const override;
    size_t GetPlexCount() const { return m_plexes.size(); }

  private:
    // Reads from the first plex that gives the range; false when none does.
    bool readFromAnyPlex(uint8_t* out, uint64_t first, uint64_t count);

    std::vector<std::unique_ptr<IDynamicDevice>> m_plexes;
};

// Striped with one parity stripe per row. The parity of row r lies in column n - 1 - (r mod n)
// and the row's data continues in the column after it (the left-symmetric layout).
class CRaid5VolumeDevice : public IDynamicDevice {
  public:
    CRaid5VolumeDevice(DynamicVolumeInfo info, std::vector<VolumeMember> members, uint64_t stripeSize);
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    int GetVolumeKind() const override { return VolumeRaid5; }
    std::vector<const VolumeMember*> GetMembers() const override;
    uint64_t GetStripeSize() const { return m_stripe; }

  private:
    // XOR of the same place in every other member; false when one of them cannot be read.
    bool rebuild(size_t lostColumn, uint8_t* out, uint64_t memberOffset, uint64_t count);

    std::vector<VolumeMember> m_members; // by column
    uint64_t m_stripe;
    std::vector<uint8_t> m_scratch;
};

} // namespace brv
