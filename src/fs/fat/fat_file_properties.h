#pragma once
// Properties of a FAT or exFAT catalogue entry.
#include <memory>
#include <string>

#include "catalogue/data_run_list.h"
#include "catalogue/file_properties.h"
#include "common/bytes.h"

namespace brv {

constexpr uint32_t kNoParentCluster = 0xFFFFFFFF;

class CFATFileProperties : public IFileProperties {
  public:
    CFATFileProperties() = default;
    explicit CFATFileProperties(std::u16string_view name, uint16_t attributes = 0) : m_attributes(attributes)
    {
        SetName(name);
    }

    uint16_t GetNameLength() const override { return static_cast<uint16_t>(m_name.size()); }
    const char16_t* GetName() const override { return m_name.c_str(); }
    uint64_t GetSize() const override { return m_size; }
    uint16_t GetAttributes() const override { return m_attributes; }
    FileTime GetCreationTime() const override { return m_creation; }
    FileTime GetModificationTime() const override { return m_modification; }
    FileTime GetLastAccessTime() const override { return m_lastAccess; }
    uint8_t GetStateFlags() const override { return m_state; }
    uint8_t GetCheckState() const override { return m_check; }
    void SetCheckState(uint8_t state) override { m_check = state; }
    IDataRunList* GetDataRunList() const override { return m_runs.get(); }
    uint32_t GetValidFields() const override { return MaskFileSystem; }
    uint8_t GetMark() const override { return m_mark; }
    void SetMark(uint8_t value) override { m_mark = value; }

    // Names longer than a u16 count can say are cut.
    void SetName(std::u16string_view name) { m_name.assign(name.substr(0, 0xFFFF)); }
    void SetSize(uint64_t size) { m_size = size; }
    void SetAttributes(uint16_t a) { m_attributes = a; }
    void SetTimes(FileTime creation, FileTime modification, FileTime lastAccess)
    {
        m_creation = creation;
        m_modification = modification;
        m_lastAccess = lastAccess;
    }
    void SetStateFlags(uint8_t s) { m_state = s; }
    void AddStateFlags(uint8_t s) { m_state |= s; }
    uint32_t GetStartCluster() const { return m_startCluster; }
    void SetStartCluster(uint32_t c) { m_startCluster = c; }
    uint32_t GetParentCluster() const { return m_parentCluster; }
    void SetParentCluster(uint32_t c) { m_parentCluster = c; }
    CFATDataRunList* GetFatRuns() const { return m_runs.get(); }
    // Takes ownership; replaces (and frees) any list held before.
    void SetDataRunList(std::unique_ptr<CFATDataRunList> runs) { m_runs = std::move(runs); }

  private:
    std::u16string m_name;
    uint64_t m_size = 0;
    uint16_t m_attributes = 0;
    FileTime m_creation = 0;
    FileTime m_modification = 0;
    FileTime m_lastAccess = 0;
    uint8_t m_state = 0;
    uint8_t m_check = 0;
    uint8_t m_mark = 0;
    uint32_t m_startCluster = 0;
    uint32_t m_parentCluster = kNoParentCluster;
    std::unique_ptr<CFATDataRunList> m_runs;
};

// Long-name entries assemble at most this many characters; a longer run falls back to the 8.3 text.
constexpr size_t kMaxLongName = 520;

// The long-name entries (last part first, as stored) followed by the short entry, as one
// contiguous span of 32-byte entries. Null when the span does not end in a short entry.
std::unique_ptr<CFATFileProperties> EntrySetToProperties(ByteSpan entrySet);

} // namespace brv
