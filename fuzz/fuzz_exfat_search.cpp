// The exFAT whole-disk search over arbitrary bytes: the combined scan feeds the controller,
// then the trees of the first few candidates are rebuilt.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "catalogue/file_node.h"
#include "fs/fat/exfat_search.h"
#include "scan/scan_session.h"
#include "storage/memory_device.h"

using namespace brv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 512)
        return 0;
    CMemoryDevice device(data, size);
    OwnedControllerList controllers;
    controllers.push_back(std::make_unique<CExFATSearchController>());
    ScanSession session(device, SearchSettings{}, std::move(controllers));
    Progress progress;
    session.Run(progress);
    for (size_t i = 0; i < session.Candidates().size() && i < 3; ++i)
        session.BuildTree(i, {}, progress);
    return 0;
}
