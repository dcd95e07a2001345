// Found files as a damaged card gives them: every checker must grade any bytes without
// reading outside them, and a verdict must come with its reason.
#include <cstddef>
#include <cstdint>

#include "check/file_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the family, the rest is the file.
    static const char* const kExtensions[] = {"jpg", "png", "gz",  "zip", "gif", "tif", "rw2",
                                              "raf", "pdf", "mp3", "mp4", "wav", "doc"};
    const char* extension = kExtensions[data[0] % (sizeof kExtensions / sizeof kExtensions[0])];
    const brv::CheckResult r = brv::CheckBytes(extension, brv::ByteSpan(data + 1, size - 1));
    if (r.verdict == brv::CheckVerdict::Damaged && r.reason.empty())
        __builtin_trap();
    if (r.decodedShare && (*r.decodedShare < 0.0 || *r.decodedShare > 1.0))
        __builtin_trap();
    return 0;
}
