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
    bool groupRecordsByMft = true;
    bool onlyRecordsInMft = false;
    bool rawEnabled = true;
    bool rawOnly = false;
    uint64_t maxRawFileSize = kDefaultMaxRawFileSize;
    // RAW type codes in the order their analysers are asked.
    std::vector<int32_t> enabledTypes;

    bool IsTypeEnabled(int32_t typeCode) const;
};

// The record a user interface edits between runs and hands to a new ScanSession, which
// works from its own copy: no scan reads this. Builders that take no settings yet (the RAW
// tree, the FAT tree's entry checks) do read it; on a thread where a ScanSession builds a
// tree it answers that session's copy, so two sessions never see each other's switches.
SearchSettings& GetSearchSettings();

// While alive, GetSearchSettings() on this thread answers `settings` (not owned).
class ScopedSearchSettings {
  public:
    explicit ScopedSearchSettings(SearchSettings& settings);
    ~ScopedSearchSettings();
    ScopedSearchSettings(const ScopedSearchSettings&) = delete;
    ScopedSearchSettings& operator=(const ScopedSearchSettings&) = delete;

  private:
    SearchSettings* m_previous;
};

} // namespace brv
