#pragma once
// Every volume a set of disks holds, numbered once for all of them: the partitions of each
// disk's table (disk by disk), then the dynamic volumes assembled from all the disks, then, when
// asked for, the lost partitions the quick search finds on each disk. This is what "volume N"
// means to the command line and what a device page lists.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/progress.h"
#include "partsearch/partition_search.h"
#include "storage/dynamic_volumes.h"
#include "storage/partition_table.h"

namespace brv {

enum class VolumeSource { Partition, Dynamic, Lost };

struct DiskVolumeMember {
    std::string name;           // the partition's name in the LDM database
    size_t disk = SIZE_MAX;     // index into the disks given; SIZE_MAX when absent
    uint64_t absoluteStart = 0; // on that disk
    uint64_t sectorCount = 0;
};

struct DiskVolume {
    VolumeSource source = VolumeSource::Partition;
    // What to open: the disk at `start` for a partition or a lost one, the assembled volume at 0
    // for a dynamic volume. Owned by the list.
    IStorageDev* device = nullptr;
    uint64_t start = 0;
    uint64_t sectorCount = 0;
    size_t disk = SIZE_MAX; // the disk it lies on; SIZE_MAX for a dynamic volume
    uint32_t fileSystemType = FsNone;
    std::u16string label;
    std::string name;                      // dynamic: the volume's name; lost: "Lost(...)"; partitions: empty
    std::string kind;                      // dynamic: VolumeKindName; empty otherwise
    std::vector<DiskVolumeMember> members; // dynamic volumes only, in the volume's order
    // A partition the table lists beyond its disk's end: the sectors missing from it, and
    // whether it starts past the end (then none of it can be read; sectorCount is the table's).
    uint64_t sectorsPastEnd = 0;
    bool startsPastEnd = false;
};

class DiskVolumeList {
  public:
    DiskVolumeList() = default;
    DiskVolumeList(const DiskVolumeList&) = delete;
    DiskVolumeList& operator=(const DiskVolumeList&) = delete;

    const std::vector<DiskVolume>& Volumes() const { return m_volumes; }
    size_t Count() const { return m_volumes.size(); }
    // Volume n, counted from 1; null past the end.
    const DiskVolume* Find(size_t n) const
    {
        return n >= 1 && n <= m_volumes.size() ? &m_volumes[n - 1] : nullptr;
    }
    bool HasLostSearch() const { return m_lostSearched; }

  private:
    friend Status ListDiskVolumes(std::span<IStorageDev* const>, std::span<const DiskGeometry>, bool,
                                  Progress&, DiskVolumeList&);
    friend Status AddLostPartitions(std::span<IStorageDev* const>, std::span<const DiskGeometry>, Progress&,
                                    DiskVolumeList&);

    std::vector<DiskVolume> m_volumes;
    std::vector<PartitionList> m_partitions;
    DynamicVolumeList m_dynamic;
    std::vector<FoundPartitionList> m_lost;
    bool m_lostSearched = false;
};

// Fills the list from the disks (which must outlive it); partitions the tables list past a
// disk's end are listed too, marked by sectorsPastEnd; with lost, also runs the quick search
// on each disk (geometries: one per disk, or empty for the standard generators only). Cancelled
// or failed: the list holds what was found until then.
Status ListDiskVolumes(std::span<IStorageDev* const> disks, std::span<const DiskGeometry> geometries,
                       bool lost, Progress& progress, DiskVolumeList& list);

// The quick search on each disk, appending its finds; a list searched once is left as it is.
// A find that starts where a dynamic volume's first piece starts is that volume: it is left
// out.
Status AddLostPartitions(std::span<IStorageDev* const> disks, std::span<const DiskGeometry> geometries,
                         Progress& progress, DiskVolumeList& list);

} // namespace brv
