// The FAT whole-disk search over arbitrary bytes: the combined scan feeds the controller,
// then the trees of the first few candidates are rebuilt.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "catalogue/file_node.h"
#include "fs/fat/fat_search.h"
#include "raw/raw_file_set.h"
#include "scan/intelligent_search.h"
#include "storage/memory_device.h"

using namespace brv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 512)
        return 0;
    CMemoryDevice device(data, size);
    OwnedControllerList controllers;
    controllers.push_back(std::make_unique<CFATSearchController>());
    RawFileSet files;
    BroadcastRawFileSet(controllers, &files);
    CandidateList candidates;
    RunFullScan(controllers, &device, candidates, nullptr);
    int built = 0;
    for (auto& c : candidates) {
        if (built++ == 3)
            break;
        Progress progress;
        BuildCandidateTree(controllers, *c, device, built, {}, progress);
    }
    return 0;
}
