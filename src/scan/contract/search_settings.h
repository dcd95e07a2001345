#pragma once
// Process-wide scan switches, read by the scanners while they work.
#include <cstdint>
#include <vector>

namespace brv {

struct SearchSettings {
    bool useFoundBootSectors = true;
    bool checkEntryDates = true;
    bool checkEntryTimes = true;
    bool useFirstFAT = true;
    bool useSecondFAT = true;
    bool useBitmapSize = true;
    bool groupRecordsByMft = true;
    bool onlyRecordsInMft = false;
    bool rawEnabled = true;
    bool rawOnly = false;
    uint64_t maxRawFileSize = 50000000;
    // RAW type codes in the order their analysers are asked.
    std::vector<int32_t> enabledTypes;
};

// One record per process, made with the defaults on first use.
SearchSettings& GetSearchSettings();
bool IsTypeEnabled(int32_t typeCode);

} // namespace brv
