// The containers read without a library, on damaged bytes: a VDI file (header, block map and
// data) or a split raw image cut into parts, some missing or short. Opening must fail cleanly
// or give a device whose reads stay inside its parts and inside the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/containers/native_containers.h"

namespace {

// Reads a bounded number of sectors spread over the whole device, and the last one.
void readAround(brv::IContainerDevice& device)
{
    const uint64_t sectors = device.GetSectorCount();
    if (sectors == 0)
        return;
    std::vector<uint8_t> buffer(8 * brv::kSectorSize);
    const uint64_t step = sectors / 64 + 1;
    for (uint64_t s = 0; s < sectors; s += step) {
        const uint64_t count = std::min<uint64_t>(8, sectors - s);
        device.ReadSectors(buffer.data(), s, count);
    }
    device.ReadSectors(buffer.data(), sectors - 1, 1);
    // Past the end: must be refused, not read.
    if (device.ReadSectors(buffer.data(), sectors, 1))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    std::string error;
    if ((data[0] & 1) == 0) {
        auto source = std::make_unique<brv::CMemoryByteSource>(std::vector<uint8_t>(data + 1, data + size));
        if (auto device = brv::OpenVdi(std::move(source), "fuzz.vdi", error))
            readAround(*device);
        return 0;
    }
    // Split: the second byte gives the part count (2..9) and which parts are missing; the
    // rest is cut into parts of the first part's size, the last taking what remains.
    const size_t parts = 2 + data[1] % 8;
    const uint8_t missing = data[0] >> 1;
    const uint8_t* rest = data + 2;
    const size_t restSize = size - 2;
    const size_t partSize = restSize / parts;
    std::vector<std::unique_ptr<brv::IByteSource>> sources;
    std::vector<std::string> names;
    for (size_t i = 0; i < parts; ++i) {
        const size_t begin = i * partSize;
        const size_t end = i + 1 == parts ? restSize : begin + partSize;
        // Parts whose bit is set are missing, or cut short when the bit above is set too.
        const bool gone = i < 7 && (missing >> i) & 1;
        const size_t cut = gone && i + 1 < 7 && (missing >> (i + 1)) & 1 ? (end - begin) / 3 : 0;
        names.push_back("part" + std::to_string(i));
        if (gone && cut == 0) {
            sources.push_back(nullptr);
            continue;
        }
        const size_t stop = cut ? begin + cut : end;
        sources.push_back(
            std::make_unique<brv::CMemoryByteSource>(std::vector<uint8_t>(rest + begin, rest + stop)));
    }
    if (auto device = brv::OpenSplitRaw(std::move(sources), std::move(names), error))
        readAround(*device);
    return 0;
}
