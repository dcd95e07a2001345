// exFAT mount and tree build over arbitrary bytes. When the input covers the boot
// region, its checksum sector is rewritten so that the folder code gets exercised.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalogue/file_node.h"
#include "fs/fat/exfat.h"
#include "fs/fat/exfat_tree.h"
#include "storage/memory_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> image(data, data + size);
    if (image.size() >= 12 * 512) {
        const uint32_t sum = brv::ExfatChecksumStep(0, brv::ByteSpan(image.data(), 11 * 512), 0);
        for (size_t i = 0; i < 128; ++i)
            for (size_t b = 0; b < 4; ++b)
                image[11 * 512 + 4 * i + b] = static_cast<uint8_t>(sum >> (8 * b));
    }
    brv::CMemoryDevice dev(std::move(image));
    brv::Progress progress;
    const brv::TreePtr root = brv::BuildExfatTree(&dev, progress).value;
    if (root) {
        // Walk what the reader would: every node's runs.
        std::vector<brv::CFileNode*> work{root.get()};
        while (!work.empty()) {
            brv::CFileNode* n = work.back();
            work.pop_back();
            if (auto* runs = n->GetProperties()->GetDataRunList())
                for (auto* r = runs->First(); r; r = runs->Next())
                    (void)r->length;
            for (auto* c = n->GetFirstChild(); c; c = c->GetNextSibling())
                work.push_back(c);
        }
    }
    return 0;
}
