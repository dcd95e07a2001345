#pragma once
// The volumes of dynamic disk groups, assembled from the LDM databases of the disks given.
// Every disk of a group carries the whole group's database: each group is read once, from
// the newest and least damaged copy, so its volumes are listed once however many of its disks
// are given. Disks of the group that were not given leave their pieces absent.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "storage/dynamic_volume_device.h"
#include "storage/ldm_database.h"
#include "storage/partition_table.h"

namespace brv {

struct DynamicVolumeRecord {
    static constexpr size_t kMaxLabel = 99;

    uint64_t sizeSectors = 0;
    std::string kindName; // VolumeKindName
    uint32_t fileSystemType = FsNone;
    std::u16string volumeLabel;
    // The letter Windows gave the volume, from the database's drive-letter hint; 0 when none.
    char driveLetter = 0;
    std::string groupName;
    std::string volumeName;
    std::string volumeGuid;
    uint64_t stripeSize = 0; // sectors; 0 for simple, spanned and mirrored volumes
    // The volume read as one device; it reads the given disks, which must outlive it.
    std::unique_ptr<IDynamicDevice> device;
};

using DynamicVolumeList = std::vector<std::unique_ptr<DynamicVolumeRecord>>;

// Reads the database of every disk that has one, builds each volume that the disks given can
// still deliver, probes it with probeAt (which may be empty) and appends it to volumes.
// Returns the list's size afterwards.
size_t BuildDynamicVolumes(std::span<IStorageDev* const> disks, DynamicVolumeList& volumes,
                           const FileSystemProber& probeAt);

// The assembly alone: databases already read, with the disk each came from (same order).
size_t AssembleDynamicVolumes(const std::vector<LdmDatabase>& databases, std::span<IStorageDev* const> disks,
                              DynamicVolumeList& volumes, const FileSystemProber& probeAt);

} // namespace brv
