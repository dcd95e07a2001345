// A saved scan read back: every input is a scan file loaded for one fixed device (a FAT16 and
// an NTFS template one after the other), as `search --scan-file` loads it. The seed is that
// device's real scan file, so mutations get past the fingerprint into every section.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "scan/scan_session.h"
#include "storage/memory_device.h"

using namespace brv;

namespace {

CMemoryDevice& device()
{
    static CMemoryDevice* d = [] {
        const char* dir = std::getenv("BREVINDEL_FUZZ_TEMPLATES");
        const std::string path = std::string(dir ? dir : BREVINDEL_FUZZ_TEMPLATE_DIR) + "/scan_file_device.img";
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() < 65536) {
            std::fprintf(stderr, "fuzz device missing or short: %s (build the fuzz_seeds target)\n", path.c_str());
            std::abort();
        }
        return new CMemoryDevice(std::move(bytes));
    }();
    return *d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Outcome<std::unique_ptr<ScanSession>> loaded = ScanSession::LoadScanBytes(device(), ByteSpan(data, size));
    if (!loaded.value)
        return 0;
    // What the listing reads of a loaded session.
    uint64_t sum = loaded.value->Statistics()[0] + loaded.value->RawFiles().Size();
    for (const auto& c : loaded.value->Candidates())
        sum += c->partitionStart + c->sectorCount + static_cast<uint64_t>(c->GetCandidateKind());
    return sum == 1 ? 0 : 0;
}
