#pragma once
// Properties of a FAT or exFAT catalogue entry.
#include <memory>
#include <string>

#include "catalogue/data_run_list.h"
#include "catalogue/file_properties.h"
#include "common/bytes.h"

namespace brv {

constexpr uint32_t kNoParentCluster = 0xFFFFFFFF;

// FAT and exFAT entries keep their times in two-second steps from 1980-01-01 (exFAT's 10 ms
// field is not read), so a time fits 32 bits: the steps plus one, 0 for no time, up to 2252.
// A time off that grid is rounded down to it; one outside the grid's years reads back as 0.
constexpr FileTime kFatTimeEpoch = 119600064000000000ULL; // 1980-01-01 00:00:00
constexpr FileTime kFatTimeStep = 20000000;               // two seconds

constexpr uint32_t FatTimeToSteps(FileTime t)
{
    if (t < kFatTimeEpoch || (t - kFatTimeEpoch) / kFatTimeStep >= UINT32_MAX)
        return 0;
    return static_cast<uint32_t>((t - kFatTimeEpoch) / kFatTimeStep) + 1;
}

constexpr FileTime FatStepsToTime(uint32_t steps)
{
    return steps == 0 ? 0 : kFatTimeEpoch + FileTime{steps - 1} * kFatTimeStep;
}

class CFATFileProperties : public IFileProperties {
  public:
    CFATFileProperties() = default;
    explicit CFATFileProperties(std::u16string_view name, uint16_t attributes = 0) : m_attributes(attributes)
    {
        SetName(name);
    }

    uint16_t GetNameLength() const override { return m_name.Length(); }
    const char16_t* GetName() const override { return m_name.CStr(); }
    uint64_t GetSize() const override { return m_size; }
    uint16_t GetAttributes() const override { return m_attributes; }
    FileTime GetCreationTime() const override { return FatStepsToTime(m_creation); }
    FileTime GetModificationTime() const override { return FatStepsToTime(m_modification); }
    FileTime GetLastAccessTime() const override { return FatStepsToTime(m_lastAccess); }
    uint8_t GetStateFlags() const override { return m_state; }
    uint8_t GetCheckState() const override { return m_check; }
    void SetCheckState(uint8_t state) override { m_check = state; }
    IDataRunList* GetDataRunList() const override { return GetFatRuns(); }
    uint32_t GetValidFields() const override { return MaskFileSystem; }
    uint8_t GetMark() const override { return m_mark; }
    void SetMark(uint8_t value) override { m_mark = value; }

    // Names longer than a u16 count can say are cut.
    void SetName(std::u16string_view name) { m_name.Assign(name); }
    void SetSize(uint64_t size) { m_size = size; }
    void SetAttributes(uint16_t a) { m_attributes = a; }
    void SetTimes(FileTime creation, FileTime modification, FileTime lastAccess)
    {
        m_creation = FatTimeToSteps(creation);
        m_modification = FatTimeToSteps(modification);
        m_lastAccess = FatTimeToSteps(lastAccess);
    }
    void SetStateFlags(uint8_t s) { m_state = s; }
    void AddStateFlags(uint8_t s) { m_state |= s; }
    uint32_t GetStartCluster() const { return m_startCluster; }
    void SetStartCluster(uint32_t c) { m_startCluster = c; }
    uint32_t GetParentCluster() const { return m_parentCluster; }
    void SetParentCluster(uint32_t c) { m_parentCluster = c; }
    CFATDataRunList* GetFatRuns() const { return m_hasRuns ? &m_runs : nullptr; }
    // Takes the runs (the list object itself is freed); replaces any list held before.
    void SetDataRunList(std::unique_ptr<CFATDataRunList> runs)
    {
        m_hasRuns = runs != nullptr;
        if (runs)
            m_runs.TakeRuns(*runs);
        else
            m_runs.Clear();
    }

  private:
    // One of these per FAT entry of a tree, laid out to fill 80 bytes: the list's own padding
    // takes the flag.
    ArenaText m_name;
    uint64_t m_size = 0;
    [[no_unique_address]] mutable CFATDataRunList m_runs;
    bool m_hasRuns = false;
    uint16_t m_attributes = 0;
    uint32_t m_creation = 0; // FatTimeToSteps
    uint32_t m_modification = 0;
    uint32_t m_lastAccess = 0;
    uint32_t m_startCluster = 0;
    uint32_t m_parentCluster = kNoParentCluster;
    uint8_t m_state = 0;
    uint8_t m_check = 0;
    uint8_t m_mark = 0;
};

// Long-name entries assemble at most this many characters; a longer run falls back to the 8.3 text.
constexpr size_t kMaxLongName = 520;

// The long-name entries (last part first, as stored) followed by the short entry, as one
// contiguous span of 32-byte entries. Null when the span does not end in a short entry.
std::unique_ptr<CFATFileProperties> EntrySetToProperties(ByteSpan entrySet);

} // namespace brv
