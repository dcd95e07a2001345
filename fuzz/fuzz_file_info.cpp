// What a found file holds, read from bytes as a damaged card gives them: every reader must
// stay inside them and within its read budget, and whatever it reports must be sound.
#include <cstddef>
#include <cstdint>

#include "fileinfo/file_info_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto info = brv::ReadFileInfoBytes(brv::ByteSpan(data, size));
    if (!info)
        return 0;
    if (info->taken && !info->taken->Valid())
        __builtin_trap();
    if (info->HasDimensions() && (*info->width == 0 || *info->height == 0))
        __builtin_trap();
    if (info->durationSeconds && !(*info->durationSeconds >= 0.0))
        __builtin_trap();
    // A title is UTF-8 made by the reader, never the file's raw bytes; no control characters.
    if (info->title)
        for (char c : *info->title)
            if (static_cast<unsigned char>(c) < 0x20)
                __builtin_trap();
    return 0;
}
