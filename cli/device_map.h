#pragma once
// Every command reads its device through a bad-sector map, so that what the scan learned of a
// failing device spares the tree builds and the save from reading its bad areas again. With
// --map FILE (a GNU ddrescue mapfile) the map starts from FILE and is written back to it when
// the command ends, for the next run or for ddrescue.
#include <memory>
#include <optional>
#include <string>

#include "storage/bad_sector_map.h"
#include "storage/mapped_device.h"

namespace brv::cli {

struct MapOptions {
    std::optional<std::string> path; // --map FILE
    bool retryBadAreas = false;      // --retry-bad-areas: read the unread sectors of bad areas once
    uint32_t sectorSize = 0;         // --sector-size: the disk's logical sector size, 0 to learn it
};

class DeviceMap {
  public:
    DeviceMap() = default;
    DeviceMap(const DeviceMap&) = delete;
    DeviceMap& operator=(const DeviceMap&) = delete;
    // Writes the map back (saying on stderr when it cannot).
    ~DeviceMap();

    // Puts a map in front of device, read from FILE when one is given (a missing one starts
    // empty). Prints why and returns false when FILE cannot be read or is not a mapfile.
    bool open(IStorageDev& device, const MapOptions& options);
    // The device to read through: the mapped one once opened.
    IStorageDev* device() { return m_device.get(); }
    CMappedDevice* mapped() const { return m_device.get(); }
    const BadSectorMap& sectorMap() const { return m_map; }
    BadSectorMap& sectorMap() { return m_map; }
    bool save();

  private:
    std::string m_path;
    BadSectorMap m_map;
    std::unique_ptr<CMappedDevice> m_device;
    bool m_saved = false;
};
} // namespace brv::cli
