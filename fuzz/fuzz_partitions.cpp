// Partition table analysis over arbitrary disk contents, the disk's logical sector size (512
// to 4096 bytes) taken from the input's last byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/memory_device.h"
#include "fs/volume_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    brv::CMemoryDevice dev(data, size);
    if (size > 0)
        dev.SetLogicalSectorSize(512u << (data[size - 1] & 3));
    brv::PartitionList records;
    brv::AnalyzePartitionTable(&dev, records);
    uint8_t sector[512];
    for (const auto& r : records)
        r->device->ReadSectors(sector, 0, 1);
    return 0;
}
