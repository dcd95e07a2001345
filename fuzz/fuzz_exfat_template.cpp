// BuildExfatTree over an exFAT volume made by mkfs.exfat and filled through exfat-fuse (folders,
// long names, a folder of many entries, deleted files), patched by the input in the boot region,
// the table, the root folder and the cluster heap. The boot region's checksum is written again
// after the patches unless bit 7 of the mode byte is set, so that most inputs get past the mount.
#include <cstddef>
#include <cstdint>

#include "fs/fat/exfat.h"
#include "fs/fat/exfat_tree.h"
#include "fuzz_template.h"
#include "fuzz_tree_walk.h"

using namespace brv;
using namespace brv::fuzz;

namespace {

struct ExfatTemplate {
    TemplateImage image;
    std::vector<Region> regions;
};

ExfatTemplate load()
{
    ExfatTemplate t{loadTemplate("exfat.img"), {}};
    const auto& b = t.image.bytes;
    const size_t sector = size_t{1} << b[0x6C];
    const size_t cluster = sector << b[0x6D];
    const size_t fat = size_t{le32(b, 0x50)} * sector;
    const size_t heap = size_t{le32(b, 0x58)} * sector;
    const size_t root = heap + size_t{le32(b, 0x60) - 2} * cluster;
    t.regions = clipRegions(
        {
            {0, 512},                      // boot sector
            {512, 10 * 512},               // extended boot sectors, OEM parameters
            {12 * 512, 12 * 512},          // backup boot region
            {fat, 1024},                   // the table's first entries
            {fat, heap - fat},             // the table
            {root, cluster},               // the root folder
            {root, 8 * cluster},           // the clusters after it: bitmap, up-case table, folders
            {heap, b.size() - heap},       // the heap in use
        },
        b.size());
    return t;
}

void writeChecksum(std::vector<uint8_t>& image)
{
    const uint32_t sum = ExfatChecksumStep(0, ByteSpan(image.data(), 11 * 512), 0);
    for (size_t i = 0; i < 128; ++i)
        for (size_t k = 0; k < 4; ++k)
            image[11 * 512 + 4 * i + k] = static_cast<uint8_t>(sum >> (8 * k));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const ExfatTemplate t = load();
    if (size < 1)
        return 0;
    std::vector<uint8_t>& image = freshCopy(t.image);
    applyPatches(image, t.regions, data + 1, size - 1);
    if ((data[0] & 0x80) == 0)
        writeChecksum(image);
    CTemplateDevice device(image, t.image);
    Progress progress;
    const TreePtr root = BuildExfatTree(&device, progress).value;
    walkTree(root.get());
    return 0;
}
