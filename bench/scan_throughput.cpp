// RAW scan throughput: the RAW controller over an in-memory device of random data with
// every file type enabled, fed block by block through the block cache as the combined
// scan does. Random sectors almost never start with a zero word, so every analyser is
// asked about nearly every sector: the worst case of the per-sector path.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "raw/raw_file_set.h"
#include "raw/raw_search_controller.h"
#include "raw/raw_type_table.h"
#include "scan/search_settings.h"
#include "storage/cached_device.h"
#include "storage/memory_device.h"

namespace {

constexpr uint32_t kBlock = 1000;

std::vector<uint8_t> randomImage(size_t bytes)
{
    std::mt19937_64 rng(42);
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i + 8 <= v.size(); i += 8) {
        const uint64_t x = rng();
        for (int b = 0; b < 8; ++b)
            v[i + static_cast<size_t>(b)] = static_cast<uint8_t>(x >> (8 * b));
    }
    return v;
}

void BM_RawScanAllTypes(benchmark::State& state)
{
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    brv::CMemoryDevice device(randomImage(bytes));
    brv::GetSearchSettings() = brv::SearchSettings{};
    brv::EnableAllRawTypes();
    for (auto _ : state) {
        brv::RawFileSet files;
        brv::ScanStatistics stats;
        brv::CStorageDeviceWithCache cache(&device);
        cache.SetBlockSize(kBlock);
        brv::CRAWSearchController controller;
        controller.SetDevice(&cache);
        controller.SetBlockSize(kBlock);
        controller.SetRawFileSet(&files);
        controller.BeginSearch();
        const uint64_t total = cache.GetSectorCount();
        for (uint64_t first = 0; first < total; first += kBlock) {
            cache.LoadBlock(static_cast<uint32_t>(first / kBlock));
            controller.SearchBlock(first, std::min<uint64_t>(kBlock, total - first), &stats);
        }
        controller.EndSearch();
        benchmark::DoNotOptimize(files.Size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

} // namespace

BENCHMARK(BM_RawScanAllTypes)->Arg(128)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
