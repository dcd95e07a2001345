#pragma once
#include <cstdint>

#include "common/types.h"

namespace brv {

enum StorageDeviceType : int {
    DevDisk = 0,          // CDiskDev
    DevPartition = 1,     // CPartitionDevice
    DevVolume = 3,        // CVolumeDevice and CVolumeDev
    DevCached = 4,        // CStorageDeviceWithCache
    DevDynamicVolume = 5, // IDynamicDevice family
    DevRing = 7,          // CBufferStorageDevice
};

// The sector device every scanner reads through. Sectors are 512 bytes;
// sector numbers and counts are 64-bit. Devices are only ever read.
//
// A disk whose logical sectors are larger (1024, 2048 or 4096 bytes) is still addressed in
// 512-byte units here: every read, cache, map and run list keeps one unit, and only what is
// written in the disk's own sectors (partition tables, a volume with no boot sector left)
// asks GetLogicalSectorSize and converts.
class IStorageDev {
public:
    // buffer must hold at least sectorCount * 512 bytes.
    virtual bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) = 0;
    virtual uint64_t GetSectorCount() = 0;
    virtual int GetDeviceType() = 0;
    // Bytes per logical sector of the disk underneath: 512, 1024, 2048 or 4096.
    virtual uint32_t GetLogicalSectorSize() { return 512; }
    virtual ~IStorageDev() = default;
};

} // namespace brv
