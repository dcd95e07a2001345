#pragma once
// Runs the RAW controller over a whole image the way the combined scan does: block by
// block through the block cache, with the analysers the enabled types call for.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "raw/raw_file_set.h"
#include "raw/raw_search_controller.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"
#include "storage/cached_device.h"
#include "storage/memory_device.h"
#include "support/raw_fixtures.h"

namespace brv::rawtest {

struct ScanResult {
    std::unique_ptr<CMemoryDevice> device;
    RawFileSet files;

    const RawFileRecord* at(uint64_t sector) const { return files.FindByStartSector(sector); }
};

// The default switches with every RAW type enabled.
inline SearchSettings allRawTypes()
{
    SearchSettings settings;
    EnableAllRawTypes(settings);
    return settings;
}

// Small blocks by default: the ring of 20 blocks fills behind most test files, so they are
// measured through it as in a scan of a large device.
inline std::unique_ptr<ScanResult> scanImage(std::vector<uint8_t> image, uint32_t blockSize = 16,
                                             const SearchSettings& settings = allRawTypes())
{
    auto result = std::make_unique<ScanResult>();
    result->device = std::make_unique<CMemoryDevice>(std::move(image));
    CStorageDeviceWithCache cache(result->device.get());
    cache.SetBlockSize(blockSize);
    CRAWSearchController controller;
    ScanStatistics stats;
    controller.SetDevice(&cache);
    controller.SetBlockSize(blockSize);
    controller.SetRawFileSet(&result->files);
    controller.SetSettings(settings);
    controller.BeginSearch();
    const uint64_t total = cache.GetSectorCount();
    for (uint64_t first = 0; first < total; first += blockSize) {
        cache.LoadBlock(first / blockSize);
        controller.SearchBlock(first, std::min<uint64_t>(blockSize, total - first), &stats);
    }
    controller.EndSearch();
    return result;
}

// Random sectors, then the file at `sector` with zeros to the end of its last sector (the
// slack a file system leaves), then `after` random sectors.
inline std::vector<uint8_t> mixedImage(const std::vector<uint8_t>& file, uint64_t sector, size_t after = 400,
                                       uint32_t seed = 11)
{
    std::vector<uint8_t> image = randomBytes(static_cast<size_t>(sector) * 512, seed);
    std::vector<uint8_t> padded = file;
    padded.resize((file.size() + 511) / 512 * 512, 0);
    image.insert(image.end(), padded.begin(), padded.end());
    auto tail = randomBytes(after * 512, seed + 1);
    image.insert(image.end(), tail.begin(), tail.end());
    return image;
}

// Runs a shell command that must succeed; the output is shown when it fails.
inline void mustRun(const std::string& cmd)
{
    const int rc = runShell(cmd + " 2>&1");
    ASSERT_EQ(rc, 0) << "failed (the tool is installed by scripts/install-deps.sh): " << cmd;
}

inline void putLE16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
inline void putLE32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (size_t i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
inline void putLE64(std::vector<uint8_t>& v, size_t at, uint64_t x)
{
    for (size_t i = 0; i < 8; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
inline void putBE32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (size_t i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}
inline void putBytes(std::vector<uint8_t>& v, size_t at, const void* p, size_t n)
{
    if (v.size() < at + n)
        v.resize(at + n);
    std::copy_n(static_cast<const uint8_t*>(p), n, v.begin() + static_cast<std::ptrdiff_t>(at));
}
inline void append(std::vector<uint8_t>& v, const std::string& s)
{
    v.insert(v.end(), s.begin(), s.end());
}

} // namespace brv::rawtest

namespace brv::rawtest {

// Asks every analyser of `list` about the sector at `sector` of the image (with the rest
// of the image behind it, as a scan block would be) and measures with every analyser,
// whatever it answered. Returns the largest length any of them set.
inline uint64_t exerciseAnalysers(const std::vector<IRawFileAnalyser*>& list,
                                  const std::vector<uint8_t>& image, uint64_t sector)
{
    CMemoryDevice device(image);
    uint64_t largest = 0;
    const size_t at = static_cast<size_t>(sector) * 512;
    ByteSpan data(image.data() + at, image.size() - at);
    for (IRawFileAnalyser* a : list) {
        RawFileRecord rec;
        rec.startSector = sector;
        rec.analyser = a;
        if (a->IsFileHeader(data, &rec, nullptr)) {
            // Walks that follow the scan are fed the sectors they would ask for.
            if (a->TracksDuringScan()) {
                a->StartTracking(&rec, data, nullptr);
                for (uint32_t hop = 1; hop < 600 && rec.length != 0; ++hop) {
                    const uint64_t s = sector + rec.length / 512;
                    if (s >= image.size() / 512)
                        break;
                    const uint64_t before = rec.length;
                    ByteSpan feel(image.data() + s * 512, std::min<size_t>(1024, image.size() - s * 512));
                    a->OnSectorFeeler(&rec, feel, s, 2, hop, nullptr);
                    if (rec.length == before)
                        break;
                }
            } else if (rec.length == 0) {
                a->MeasureFile(&rec, &device);
            }
            largest = std::max(largest, rec.length);
        }
        RawFileRecord any;
        any.startSector = sector;
        any.analyser = a;
        a->MeasureFile(&any, &device);
        largest = std::max(largest, any.length);
    }
    return largest;
}

} // namespace brv::rawtest
