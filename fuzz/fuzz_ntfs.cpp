// Builds an NTFS tree over a small hand-made volume with the input laid over it (XOR),
// so that most inputs reach the record, attribute and run-list parsers and the tree
// assembly instead of failing the boot sector test. A first byte of 0xB0 lets the
// input reach the boot sector too; otherwise the records area from sector 2 on. A first byte of
// 0xB1 takes the rest as the image itself, which lets volumes made by mkntfs seed the corpus.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tests/ntfs_fixture.h"
#include "catalogue/file_node.h"
#include "fs/ntfs/ntfs_tree.h"
#include "storage/memory_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const ntfs_fixture::TinyVolume plain = ntfs_fixture::makeTinyVolume(false);
    static const ntfs_fixture::TinyVolume listed = ntfs_fixture::makeTinyVolume(true);
    if (size == 0)
        return 0;
    if (data[0] == 0xB1) {
        brv::CMemoryDevice dev(data + 1, size - 1);
        brv::Progress progress;
        brv::BuildNtfsTree(&dev, 0, progress);
        return 0;
    }
    std::vector<uint8_t> image = (data[0] & 2) ? listed.image : plain.image;
    const size_t start = data[0] == 0xB0 ? 0 : 1024;
    for (size_t i = 1; i < size && start + i - 1 < image.size(); ++i)
        image[start + i - 1] ^= data[i];
    // Inputs longer than the volume extend the device with their own bytes.
    for (size_t i = image.size() + 1 - start; i < size && image.size() < (1u << 20); ++i)
        image.push_back(data[i]);
    brv::CMemoryDevice dev(std::move(image));
    brv::Progress progress;
    brv::BuildNtfsTree(&dev, 0, progress);
    return 0;
}
