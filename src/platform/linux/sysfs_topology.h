#pragma once
// How block devices hang together, as sysfs tells: the partitions of a whole disk, and the
// device-mapper and md volumes with the devices they are made of.
#include <cstdint>
#include <string>
#include <vector>

namespace brv {

struct SysfsBlockNode {
    std::string name; // kernel name: "sdb1", "dm-0"
    uint32_t major = 0, minor = 0;
    uint64_t startSector = 0; // on its disk, for a partition (512-byte units, as sysfs counts)
    uint64_t sectorCount = 0; // 512-byte units
};

// Size (512-byte units) and number of /sys/block/<name>; false when sysfs does not know it.
bool readBlockNode(const std::string& sysfsRoot, const std::string& name, SysfsBlockNode& node);

// The partitions of whole disk `disk`, by start sector.
std::vector<SysfsBlockNode> listPartitions(const std::string& sysfsRoot, const std::string& disk);

struct StackedVolume {
    SysfsBlockNode node;
    std::string title;                // device-mapper name, or the md RAID level; "" when none
    std::vector<std::string> members; // partitions or whole disks underneath, stacks unrolled
};

// dm-* and md* devices, in name order, each with the partitions or disks it is built on
// (a volume on top of another volume lists the other's members).
std::vector<StackedVolume> listStackedVolumes(const std::string& sysfsRoot);

} // namespace brv
