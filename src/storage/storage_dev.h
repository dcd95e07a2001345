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
class IStorageDev {
public:
    // buffer must hold at least sectorCount * 512 bytes.
    virtual bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) = 0;
    virtual uint64_t GetSectorCount() = 0;
    virtual int GetDeviceType() = 0;
    virtual ~IStorageDev() = default;
};

} // namespace brv
