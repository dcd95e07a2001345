#pragma once
// The disks named on a command line and the volumes on them, numbered once for all of them:
// the partitions of each disk's table, then the dynamic volumes assembled from all the disks,
// then the lost partitions the quick search finds. This is what --partition N names for
// `partitions`, `tree`, `recover` and `search`.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/device_map.h"
#include "partsearch/disk_volumes.h"
#include "storage/disk_dev.h"

namespace brv::cli {

class DiskSet {
  public:
    // Opens every path read-only, each read through its bad-sector map (map.path, for one disk
    // only, is where the map is kept). Prints why and returns false when one does not open or
    // is empty, or the map cannot be read.
    bool open(const std::vector<std::string>& paths, const MapOptions& map = {});

    size_t size() const { return m_disks.size(); }
    std::span<IStorageDev* const> devices() const { return m_devices; }
    const std::string& path(size_t disk) const { return m_paths.at(disk); }
    // A disk that disappears cancels token, as Ctrl-C does (see CMappedDevice::SetGoneToken).
    void setGoneToken(CancelToken* token);
    // Whether a disk of the set disappeared while it was read.
    bool anyGone() const;

    // Partitions and dynamic volumes, listed once; with lost, the quick search of every disk too
    // (progress on stderr, Ctrl-C stops it with what was found).
    const DiskVolumeList& volumes(bool lost);

  private:
    std::vector<std::string> m_paths;
    std::vector<std::unique_ptr<CDiskDev>> m_disks;
    // After the disks: they are read through these, which write their maps back when destroyed.
    std::vector<std::unique_ptr<DeviceMap>> m_maps;
    std::vector<IStorageDev*> m_devices;
    std::vector<DiskGeometry> m_geometries;
    DiskVolumeList m_volumes;
    bool m_listed = false;
};

// Where a command reads: a device, a first sector on it, and how many sectors (0: to its end).
struct VolumeChoice {
    IStorageDev* device = nullptr;
    uint64_t start = 0;
    uint64_t sectorCount = 0;
    std::string where; // for messages: "'card.img'" or "volume 3 (Volume2)"
};

// The volume --offset or --partition names, or the only one there is when neither is given. A
// number past the partitions and dynamic volumes counts on into the lost partitions, which are
// searched for then. Returns 0, or the exit code after printing why.
int chooseVolume(DiskSet& disks, std::optional<uint64_t> offset, std::optional<uint64_t> partition,
                 VolumeChoice& out);

// What `search` scans: the one disk given, or the volume --partition N names, seen through a
// window so that the scan and the trees built from it see that volume alone.
struct ScanTarget {
    DiskSet disks;
    std::unique_ptr<IStorageDev> window;
    IStorageDev* device = nullptr;
};

// Returns 0, or the exit code after printing why.
int openScanTarget(const std::vector<std::string>& paths, std::optional<uint64_t> partition, ScanTarget& out,
                   const MapOptions& map = {});

// The volume list as `partitions` prints it, as text or JSON.
void printVolumes(FILE* out, DiskSet& disks, const DiskVolumeList& volumes, bool json);

} // namespace brv::cli
