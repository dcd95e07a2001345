// A saved scan read back: every input is a scan file loaded for one fixed device (a FAT16 and
// an NTFS template one after the other), as `search --scan-file` loads it, and every candidate
// it holds rebuilt, where a field the loader let through would ask for memory or reads. The
// seed is that device's real scan file, so mutations get past the fingerprint into every
// section; the checksum is written anew over each input, so they get past it too. An input
// that is a checkpoint of an interrupted scan is continued to the device's end instead.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "scan/scan_file.h"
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
    std::vector<uint8_t> file(data, data + size);
    SealScanFile(file); // a version 2 file, or no scan file at all, stays as it is
    // An interrupted scan goes on over the rest of the device from what its controllers kept.
    Outcome<std::unique_ptr<ScanSession>> resumed = ScanSession::LoadCheckpointBytes(device(), file);
    if (resumed.value) {
        Progress progress;
        (void)resumed.value->Run(progress);
        return 0;
    }
    Outcome<std::unique_ptr<ScanSession>> loaded = ScanSession::LoadScanBytes(device(), file);
    if (!loaded.value)
        return 0;
    ScanSession& session = *loaded.value;
    // What the listing reads of a loaded session, then what --build reads: every tree.
    uint64_t sum = session.Statistics()[0] + session.RawFiles().Size();
    for (const auto& c : session.Candidates())
        sum += c->partitionStart + c->sectorCount + static_cast<uint64_t>(c->GetCandidateKind());
    for (size_t i = 0; i < session.Candidates().size(); ++i) {
        Progress progress;
        Outcome<TreePtr> tree = session.BuildTree(i, TypeFilter{}, progress);
        sum += tree.value ? 1 : 0;
    }
    Progress progress;
    Outcome<TreePtr> raw = session.BuildRawFilesTree(progress);
    sum += raw.value ? 1 : 0;
    return sum == 1 ? 0 : 0;
}
