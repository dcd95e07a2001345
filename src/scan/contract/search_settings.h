#pragma once
// The scan switches: which evidence the searches use, how FAT entries are trusted, which NTFS
// grouping rules apply, and what RAW recovery looks for.
#include <cstdint>
#include <vector>

namespace brv {

inline constexpr uint64_t kDefaultMaxRawFileSize = 50000000;

struct SearchSettings {
    bool useFoundBootSectors = true;
    bool checkEntryDates = true;
    bool checkEntryTimes = true;
    bool useFirstFAT = true;
    bool useSecondFAT = true;
    bool useBitmapSize = true;
    // A deleted FAT file is read from the free clusters after its first one, stepping over
    // clusters a live file holds; off, from every cluster after it (old behaviour).
    bool deletedFilesSkipUsedClusters = true;
    bool groupRecordsByMft = true;
    bool onlyRecordsInMft = false;
    bool rawEnabled = true;
    bool rawOnly = false;
    uint64_t maxRawFileSize = kDefaultMaxRawFileSize;
    // Threads a scan's pass uses (0: one per core). No result depends on it.
    unsigned scanThreads = 0;
    // RAW type codes in the order their analysers are asked.
    std::vector<int32_t> enabledTypes;

    bool IsTypeEnabled(int32_t typeCode) const;
};

} // namespace brv
