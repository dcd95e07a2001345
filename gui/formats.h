#pragma once
// How the GUI writes sizes, times and durations, the same on every page.
#include <QString>
#include <cstdint>

#include "common/types.h"

namespace brv::gui {

// Bytes in the largest unit that keeps the number at least 1, up to TB, with three
// significant digits: 1536 → "1.500 KB", 100 → "100.0 B", 1023 → "1023 B".
QString formatSize(uint64_t bytes);

// Sizes in the save dialogs: "%.2f GB" from 1 GiB, "%.2f MB" from 1 MiB, "%.2f KB" from
// 1024 bytes, "%d Byte" below.
QString formatSaveSize(uint64_t bytes);

// A stored file time as "YYYY-MM-DD HH:MM:SS", as stored (no time-zone conversion); empty
// for a zero or unconvertible time.
QString formatFileTime(FileTime time);

// Seconds as "HH:MM:SS".
QString formatDuration(uint64_t seconds);

} // namespace brv::gui
