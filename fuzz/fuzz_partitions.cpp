// Partition table analysis over arbitrary disk contents.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/memory_device.h"
#include "fs/volume_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    brv::CMemoryDevice dev(data, size);
    brv::PartitionList records;
    brv::AnalyzePartitionTable(&dev, records);
    uint8_t sector[512];
    for (const auto& r : records)
        r->device->ReadSectors(sector, 0, 1);
    return 0;
}
