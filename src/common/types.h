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

// "FAT12", "FAT16", "FAT32", "NTFS", "RAW" or "exFAT"; null for any other code, which each
// listing names its own way.
constexpr const char* FileSystemShortName(uint32_t type)
{
    switch (type) {
    case FsFat12:
        return "FAT12";
    case FsFat16:
        return "FAT16";
    case FsFat32:
        return "FAT32";
    case FsNtfs:
        return "NTFS";
    case FsRaw:
        return "RAW";
    case FsExfat:
        return "exFAT";
    default:
        return nullptr;
    }
}

} // namespace brv
