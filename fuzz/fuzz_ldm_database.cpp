// The LDM database reader and the volume assembly over fuzzed input. The first byte picks how
// the rest is used:
//   0: a whole disk image, given twice (two disks of one group);
//   1: the VBLK area of a well-formed database, so that most inputs reach the block walk;
//   2: a list of records (type, flags, length, fields) laid out in blocks the way Windows lays
//      them, behind two disk records that name the two disks, so that most inputs reach the
//      record parsers;
//   3+: the numbers of well-formed volume, component and partition records (types, counts,
//      starts, sizes, stripe, columns), with one disk sometimes left out, so that most inputs
//      reach the linking, the assembly and the volume devices.
// Every volume built is read at its start, middle and end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../tests/support/ldm_builder.h"
#include "storage/dynamic_volumes.h"
#include "storage/memory_device.h"

namespace {

const std::string kDiskA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kDiskB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr uint64_t kSectors = 480;
constexpr uint64_t kConfigSectors = 64;

void readVolumes(const std::vector<brv::IStorageDev*>& disks)
{
    brv::DynamicVolumeList volumes;
    brv::BuildDynamicVolumes(disks, volumes, {});
    std::vector<uint8_t> buf(8 * brv::kSectorSize);
    for (const auto& v : volumes) {
        const uint64_t n = v->device->GetSectorCount();
        for (uint64_t s : {uint64_t{0}, n / 2, n > 8 ? n - 8 : 0})
            v->device->ReadSectors(buf.data(), s, std::min<uint64_t>(8, n - s));
    }
}

brv::test::ldm::DiskImage makeDisk(const std::string& id, const std::vector<brv::test::ldm::Record>& records)
{
    brv::test::ldm::DiskLayout layout;
    layout.diskId = id;
    layout.sectors = kSectors;
    layout.configSectors = kConfigSectors;
    return brv::test::ldm::DiskImage(layout, records);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (mode == 0) {
        brv::CMemoryDevice a(data, size), b(data, size);
        readVolumes({&a, &b});
        return 0;
    }
    using namespace brv::test::ldm;
    std::vector<Record> records = {disk(1, "Disk1", kDiskA), disk(2, "Disk2", kDiskB)};
    if (mode == 1) {
        DiskImage image = makeDisk(kDiskA, records);
        // Over the blocks of the VBLK area, behind the VMDB.
        const size_t area = (image.configStart() + DiskImage::kVmdbSector + 1) * brv::kSectorSize;
        for (size_t i = 0; i < size && area + i < image.bytes().size(); ++i)
            image.bytes()[area + i] ^= data[i];
        brv::CMemoryDevice a(image.bytes());
        readVolumes({&a});
        return 0;
    }
    if (mode >= 3) {
        size_t pos = 0;
        auto next = [&](unsigned bytes) {
            uint64_t v = 0;
            for (unsigned i = 0; i < bytes; ++i)
                v = (v << 8) | (pos < size ? data[pos++] : 0);
            return v;
        };
        const uint64_t shape = next(1);
        const uint64_t components = 1 + (shape & 1);
        records.push_back(
            volume(10, "V", (shape & 2) ? 4 : 3, components, next(2), static_cast<uint8_t>(next(1))));
        uint64_t id = 20;
        for (uint64_t c = 0; c < components; ++c) {
            const uint64_t parts = 1 + next(1) % 4;
            const uint64_t componentId = id++;
            records.push_back(component(componentId, "C", static_cast<uint8_t>(1 + next(1) % 3), parts, 10,
                                        next(1), parts));
            for (uint64_t p = 0; p < parts; ++p) {
                const uint64_t flags = next(1);
                records.push_back(partition(id++, "P", next(2) % 512, next(2), next(2) % 1024, componentId,
                                            1 + (flags & 1), (flags & 2) ? static_cast<int>(next(1)) : -1));
            }
        }
        DiskImage a = makeDisk(kDiskA, records);
        DiskImage b = makeDisk(kDiskB, records);
        brv::CMemoryDevice da(a.bytes()), db(b.bytes());
        if (shape & 4)
            readVolumes({&da});
        else
            readVolumes({&da, &db});
        return 0;
    }
    for (size_t pos = 0; pos + 3 <= size && records.size() < 64;) {
        Record r;
        r.type = data[pos];
        r.flags = data[pos + 1];
        const size_t len = std::min<size_t>(data[pos + 2], size - pos - 3);
        r.data.assign(data + pos + 3, data + pos + 3 + len);
        records.push_back(std::move(r));
        pos += 3 + len;
    }
    DiskImage a = makeDisk(kDiskA, records);
    DiskImage b = makeDisk(kDiskB, records);
    brv::CMemoryDevice da(a.bytes()), db(b.bytes());
    readVolumes({&da, &db});
    return 0;
}
