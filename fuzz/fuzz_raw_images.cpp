// Graphics analysers over arbitrary bytes: the header test on the first sector and the
// measurement of a file starting there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "raw/analyser_registry.h"
#include "storage/memory_device.h"

using namespace brv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<std::unique_ptr<IRawFileAnalyser>> analysers = [] {
        std::vector<std::unique_ptr<IRawFileAnalyser>> v;
        for (const FormatDescriptor* f : AllFormats())
            if (f->family == RawTypeGroup::Graphics)
                v.push_back(MakeAnalyser(f));
        // Keep measurements short: the limit bounds the walks that honour it.
        for (auto& a : v)
            a->SetMaxFileSize(1 << 20);
        return v;
    }();
    // The header sector as the controller hands it over: the sector plus one more
    // (the guard), exactly as large as that and no larger.
    std::vector<uint8_t> sector(1024, 0);
    std::copy(data, data + std::min<size_t>(size, sector.size()), sector.begin());
    CMemoryDevice device(data, size);
    for (auto& a : analysers) {
        RawFileRecord rec;
        rec.analyser = a.get();
        a->IsFileHeader(ByteSpan(sector), &rec, nullptr);
        if (!a->TracksDuringScan()) {
            RawFileRecord measured;
            measured.analyser = a.get();
            a->MeasureFile(&measured, &device);
        } else {
            a->StartTracking(&rec, ByteSpan(sector), nullptr);
        }
    }
    return 0;
}
