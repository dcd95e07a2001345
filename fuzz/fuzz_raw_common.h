#pragma once
// Shared driver of the family fuzz targets: each analyser of the family gets the header
// test on the first sector, exactly as large as the controller hands it over (the sector
// and one more), the measurement of a file starting there, and for the walks that follow
// the scan, the sectors they ask for. fuzz_raw_scan runs the whole block loop.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "raw/analyser_registry.h"
#include "raw/raw_analyser.h"
#include "storage/memory_device.h"

namespace brv::fuzz {

using AnalyserSet = std::vector<std::unique_ptr<IRawFileAnalyser>>;

// One analyser of every format of the given families: a new format is fuzzed with its family.
inline AnalyserSet analysersOf(std::initializer_list<RawTypeGroup> families)
{
    AnalyserSet v;
    for (const FormatDescriptor* f : AllFormats())
        if (std::find(families.begin(), families.end(), f->family) != families.end())
            v.push_back(MakeAnalyser(f));
    return v;
}

inline void runAnalysers(const AnalyserSet& analysers, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> sector(1024, 0);
    std::copy(data, data + std::min<size_t>(size, sector.size()), sector.begin());
    CMemoryDevice device(data, size);
    const uint64_t sectors = device.GetSectorCount();
    std::vector<uint8_t> feel(1024);
    for (const auto& a : analysers) {
        // Keep measurements short: the limit bounds the walks that honour it.
        a->SetMaxFileSize(1 << 20);
        RawFileRecord rec;
        rec.analyser = a.get();
        a->IsFileHeader(ByteSpan(sector), &rec, nullptr);
        if (!a->TracksDuringScan()) {
            RawFileRecord measured;
            measured.analyser = a.get();
            a->MeasureFile(&measured, &device);
            continue;
        }
        rec.length = 0;
        a->StartTracking(&rec, ByteSpan(sector), nullptr);
        // The sectors a walk would ask for next, one or two, as the controller gives them.
        for (uint32_t hop = 1; hop < 600 && rec.length != 0; ++hop) {
            const uint64_t s = rec.length / 512;
            if (s >= sectors)
                break;
            const uint32_t count = s + 1 < sectors ? 2 : 1;
            feel.resize(size_t{count} * 512);
            device.ReadSectors(feel.data(), s, count);
            const uint64_t before = rec.length;
            a->OnSectorFeeler(&rec, ByteSpan(feel), s, count, hop, nullptr);
            if (rec.length == before)
                break;
        }
        a->OnFooterSearchEnd(&rec, size / 2, 0);
    }
}

} // namespace brv::fuzz
