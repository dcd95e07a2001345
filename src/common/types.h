#pragma once
#include <cstdint>

namespace brv {

constexpr uint32_t kSectorSize = 512;

// 100-nanosecond intervals since 1601-01-01 00:00 UTC, as stored by NTFS.
using FileTime = uint64_t;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpochSeconds = 11644473600ULL;

enum FileSystemType : uint32_t {
    FsFat12 = 0,
    FsFat16 = 1,
    FsFat32 = 2,
    FsNtfs = 3,
    FsRaw = 6,
    FsNone = 7,
    FsExfat = 8,
};

} // namespace brv
