// The RAW controller's block loop over arbitrary bytes with tiny blocks, so that
// footers, feelers and measurements cross block boundaries often.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "raw/raw_file_set.h"
#include "raw/raw_search_controller.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"
#include "storage/cached_device.h"
#include "storage/memory_device.h"

using namespace brv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const SearchSettings settings = [] {
        SearchSettings s;
        EnableAllRawTypes(s);
        s.maxRawFileSize = 1 << 16;
        return s;
    }();
    // The first byte picks the block size (1..8 sectors).
    const uint32_t block = 1 + data[0] % 8;
    CMemoryDevice device(data + 1, size - 1);
    CStorageDeviceWithCache cache(&device);
    cache.SetBlockSize(block);
    CRAWSearchController controller;
    RawFileSet files;
    controller.SetDevice(&cache);
    controller.SetBlockSize(block);
    controller.SetRawFileSet(&files);
    controller.SetSettings(settings);
    controller.BeginSearch();
    ScanStatistics stats;
    const uint64_t total = cache.GetSectorCount();
    for (uint64_t first = 0; first < total; first += block) {
        cache.LoadBlock(first / block);
        controller.SearchBlock(first, std::min<uint64_t>(block, total - first), &stats);
    }
    controller.EndSearch();
    return 0;
}
