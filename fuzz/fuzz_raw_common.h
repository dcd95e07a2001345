#pragma once
// Shared driver of the RAW analyser fuzz targets: the input is a small device image. Every
// analyser of a family is asked about its first sector and measures it directly, then the
// RAW controller scans the image in small blocks with the family's types enabled, so
// sector feelers, footer searches and pending measurement all run over the input.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "raw/analyser_registry.h"
#include "raw/raw_file_set.h"
#include "raw/raw_search_controller.h"
#include "scan/search_settings.h"
#include "storage/cached_device.h"
#include "storage/memory_device.h"

namespace brv::fuzz {

inline void runAnalysers(const uint8_t* data, size_t size, const std::vector<int32_t>& types)
{
    constexpr size_t kMaxInput = 64 * 1024;
    size = std::min(size, kMaxInput);
    // At least two sectors, so the first sector has a sector behind it, as in a block.
    std::vector<uint8_t> image(data, data + size);
    image.resize(std::max<size_t>(1024, (image.size() + 511) / 512 * 512), 0);

    SearchSettings& settings = GetSearchSettings();
    settings = SearchSettings{};
    settings.enabledTypes = types;
    // Small limits keep the walks that are bounded only by the size limit short.
    settings.maxRawFileSize = 1 << 20;

    RawAnalyserList list;
    BuildAnalyserList(list);
    CMemoryDevice device(image);
    for (auto& a : list) {
        RawFileRecord rec;
        rec.analyser = a.get();
        if (a->IsFileHeader(ByteSpan(image), &rec, nullptr)) {
            if (a->TracksDuringScan()) {
                a->StartTracking(&rec, ByteSpan(image), nullptr);
                a->OnSectorFeeler(&rec, ByteSpan(image).first(512), 0, 1, 1, nullptr);
                a->OnFooterSearchEnd(&rec, image.size() / 2, 0);
            }
        }
        RawFileRecord measured;
        measured.analyser = a.get();
        a->MeasureFile(&measured, &device);
    }

    RawFileSet files;
    ScanStatistics stats;
    CStorageDeviceWithCache cache(&device);
    constexpr uint32_t kBlock = 4;
    cache.SetBlockSize(kBlock);
    CRAWSearchController controller;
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
}

} // namespace brv::fuzz
