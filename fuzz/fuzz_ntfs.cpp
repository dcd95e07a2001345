// Builds an NTFS tree over arbitrary bytes. The input is the start of a volume; a
// template boot sector and $MFT position are laid over it so that most inputs reach
// the record and attribute parsers instead of failing the boot sector test.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "catalogue/file_node.h"
#include "fs/ntfs/ntfs_tree.h"
#include "storage/memory_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    std::vector<uint8_t> image(data, data + size);
    // Odd first bytes keep the input's own boot sector; otherwise use the template.
    if (size == 0 || (data[0] & 1) == 0) {
        image.resize(std::max<size_t>(image.size(), 512), 0);
        static const char oem[] = "NTFS    ";
        std::memcpy(image.data() + 3, oem, 8);
        image[0x0B] = 0x00;
        image[0x0C] = 0x02;
        image[0x0D] = 1;  // one sector per cluster: records start at sector 2
        std::memset(image.data() + 0x0E, 0, 0x18 - 0x0E);
        std::memset(image.data() + 0x20, 0, 4);
        std::memset(image.data() + 0x30, 0, 16);
        image[0x30] = 2;  // $MFT at cluster 2
        image[0x38] = 4;  // $MFTMirr at cluster 4
        image[0x40] = 0xF6;
        image[0x1FE] = 0x55;
        image[0x1FF] = 0xAA;
    }
    brv::CMemoryDevice dev(std::move(image));
    brv::CFileSystemNode* root = brv::BuildNtfsTree(&dev, 0, nullptr);
    brv::DeleteTree(root);
    return 0;
}
