// exFAT mount and tree build over arbitrary bytes. When the input covers a boot region, its
// checksum sector is rewritten so that the folder code gets exercised; the backup region gets
// the same, so a damaged main region leads into the fallback rather than a refusal.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalogue/file_node.h"
#include "fs/fat/exfat.h"
#include "fs/fat/exfat_tree.h"
#include "fuzz_tree_walk.h"
#include "storage/memory_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> image(data, data + size);
    for (size_t region : {size_t(0), size_t(12)}) {
        const size_t at = region * 512;
        if (image.size() < at + 12 * 512)
            break;
        const uint32_t sum = brv::ExfatChecksumStep(0, brv::ByteSpan(image.data() + at, 11 * 512), 0);
        for (size_t i = 0; i < 128; ++i)
            for (size_t b = 0; b < 4; ++b)
                image[at + 11 * 512 + 4 * i + b] = static_cast<uint8_t>(sum >> (8 * b));
    }
    brv::CMemoryDevice dev(std::move(image));
    brv::Progress progress;
    const brv::TreePtr root = brv::BuildExfatTree(&dev, progress).value;
    brv::fuzz::walkTree(root.get());
    return 0;
}
