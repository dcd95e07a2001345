// BuildFatTree over FAT12, FAT16 and FAT32 volumes made by mkfs.fat and mtools (folders, long
// names, a deleted file and a deleted folder), patched by the input in the boot sector, the
// reserved sectors, both tables, the root folder and the data area.
// Mode byte: bits 0-1 pick the volume (FAT12, FAT16, FAT32), bit 2 loads the tables, bit 3 leaves
// the existing entries out, bit 4 tries the backup boot sector.
#include <cstddef>
#include <cstdint>

#include "fs/fat/fat_tree.h"
#include "fuzz_template.h"
#include "fuzz_tree_walk.h"

using namespace brv;
using namespace brv::fuzz;

namespace {

struct FatTemplate {
    TemplateImage image;
    std::vector<Region> regions;
};

FatTemplate load(const char* name)
{
    FatTemplate t{loadTemplate(name), {}};
    const auto& b = t.image.bytes;
    const size_t sector = le16(b, 11);
    const size_t perCluster = b[13];
    const size_t reserved = le16(b, 14);
    const size_t fats = b[16];
    const size_t rootEntries = le16(b, 17);
    const size_t fatSectors = le16(b, 22) ? le16(b, 22) : le32(b, 36);
    const size_t rootSectors = (rootEntries * 32 + sector - 1) / sector;
    const size_t fatStart = reserved * sector;
    const size_t dataStart = (reserved + fats * fatSectors + rootSectors) * sector;
    std::vector<Region> r = {
        {0, 512},                                         // boot sector
        {512, reserved * sector - 512},                   // FSInfo, backup boot sector
        {fatStart, fatSectors * sector},                  // first table
        {fatStart, 1024},                                 // its first entries, where the files are
        {fatStart + fatSectors * sector, 1024},           // the second table's first entries
        {dataStart, b.size() > dataStart ? b.size() - dataStart : 0}, // data area in use
        {dataStart, 16 * perCluster * sector},            // its first clusters: the folders
    };
    if (rootEntries)
        r.push_back({dataStart - rootSectors * sector, rootSectors * sector});
    else
        r.push_back({dataStart + (le32(b, 44) - 2) * perCluster * sector, perCluster * sector});
    t.regions = clipRegions(r, b.size());
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const FatTemplate templates[] = {load("fat12.img"), load("fat16.img"), load("fat32.img")};
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const FatTemplate& t = templates[(mode & 3) % 3];
    std::vector<uint8_t>& image = freshCopy(t.image);
    applyPatches(image, t.regions, data + 1, size - 1);
    CTemplateDevice device(image, t.image);

    FatBuildRequest request;
    request.options = (mode & 0x10) ? 0x0C : 0x03;
    if (mode & 4)
        request.options |= FatFirstPresent | FatLoadFirst | FatSecondPresent | FatLoadSecond;
    Progress progress;
    const TreePtr root = BuildFatTree(request, &device, (mode & 8) == 0, progress).value;
    walkTree(root.get());
    return 0;
}
