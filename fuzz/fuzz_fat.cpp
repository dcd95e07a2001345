// BuildFatTree over an image taken from the fuzzer's input. The first byte picks the build
// options; the rest is the device.
#include <cstddef>
#include <cstdint>

#include "fs/fat/fat_tree.h"
#include "storage/memory_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    brv::CMemoryDevice device(data + 1, size - 1);
    brv::FatBuildRequest request;
    request.options = (mode & 1) ? 0x0C : 0x03;
    if (mode & 2)
        request.options |= brv::FatFirstPresent | brv::FatLoadFirst;
    if (mode & 4)
        request.options |= brv::FatSecondPresent | brv::FatLoadSecond;
    brv::Progress progress;
    brv::BuildFatTree(request, &device, (mode & 8) == 0, progress);
    return 0;
}
