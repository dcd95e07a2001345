// The quick search's FAT and NTFS detectors, and the whole search, over fuzzed disks. The first
// byte picks the start: 1 lays the rest over a small NTFS volume (XOR), 2 over a small FAT12
// volume, anything else takes the rest as the disk. Each detector is asked about the first
// sectors, and the found volumes are read through their windows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../tests/ntfs_fixture.h"
#include "partsearch/lost_partitions.h"
#include "partsearch/partition_detectors.h"
#include "storage/memory_device.h"

namespace {

std::vector<uint8_t> tinyFat12()
{
    std::vector<uint8_t> img(64 * 512, 0);
    const uint8_t boot[] = {0xEB, 0x3C, 0x90, 'M',  'S',  'D',  'O',  'S',  '5',  '.',
                            '0',  0x00, 0x02, 0x01, 0x01, 0x00, 0x02, 0x10, 0x00, 0x40,
                            0x00, 0xF8, 0x01, 0x00, 0x3F, 0x00, 0xFF, 0x00};
    std::memcpy(img.data(), boot, sizeof boot);
    img[0x26] = 0x29;
    std::memcpy(img.data() + 0x2B, "TINY       FAT12   ", 19);
    img[510] = 0x55;
    img[511] = 0xAA;
    for (size_t fat : {512u, 1024u}) {
        img[fat] = 0xF8;
        img[fat + 1] = 0xFF;
        img[fat + 2] = 0xFF;
    }
    return img;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<uint8_t> ntfs = ntfs_fixture::makeTinyVolume(false).image;
    static const std::vector<uint8_t> fat = tinyFat12();
    if (size < 1)
        return 0;
    std::vector<uint8_t> image;
    if (data[0] == 1 || data[0] == 2) {
        image = data[0] == 1 ? ntfs : fat;
        for (size_t i = 1; i < size && i - 1 < image.size(); ++i)
            image[i - 1] ^= data[i];
    } else {
        image.assign(data + 1, data + size);
    }
    brv::CMemoryDevice disk(std::move(image));
    brv::CPartitionFATSearchController fatDetector;
    brv::CPartitionNTFSSearchController ntfsDetector;
    fatDetector.SetDevice(&disk);
    ntfsDetector.SetDevice(&disk);
    std::vector<uint8_t> sector(brv::kSectorSize), probe(brv::kSectorSize);
    for (uint64_t p = 0; p < 4 && p < disk.GetSectorCount(); ++p) {
        if (!disk.ReadSectors(sector.data(), p, 1))
            continue;
        for (brv::IPartitionFileSystemSearchController* d :
             {static_cast<brv::IPartitionFileSystemSearchController*>(&fatDetector),
              static_cast<brv::IPartitionFileSystemSearchController*>(&ntfsDetector)}) {
            brv::FoundPartition found;
            if (d->CheckBootSector(sector, p, found))
                found.device->ReadSectors(probe.data(), 0, 1);
        }
    }
    brv::Progress progress;
    brv::DiskGeometry geometry;
    geometry.tracksPerCylinder = 1;
    geometry.sectorsPerTrack = 1; // a probe at every sector of a small disk
    brv::SearchLostPartitions(disk, geometry, progress);
    return 0;
}
