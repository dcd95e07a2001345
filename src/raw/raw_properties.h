#pragma once
// Catalogue entries of files found by their content, and of the folders that group them.
#include <cstdint>
#include <memory>
#include <string_view>

#include "catalogue/data_run_list.h"
#include "catalogue/file_properties.h"

namespace brv {

// Exactly one run, in sectors. A folder's run is {all ones, 0}.
class CRAWDataRunList : public IDataRunList {
  public:
    CRAWDataRunList(uint64_t firstSector, uint64_t sectorCount)
    {
        AppendRun(DataRun{firstSector, sectorCount});
    }
};

class CRAWFileProperties : public IFileProperties {
  public:
    // Names keep at most this many characters.
    static constexpr size_t kMaxName = 254;

    // A found file: one run covering ceil(size / 512) sectors from startSector.
    static std::unique_ptr<CRAWFileProperties> MakeFile(std::u16string_view name, uint64_t startSector,
                                                        uint64_t size);
    // A folder of RAW results (state flags 0x10).
    static std::unique_ptr<CRAWFileProperties> MakeFolder(std::u16string_view name);

    // Characters of the name without its terminating NUL.
    uint16_t GetNameLength() const override { return m_name.Length(); }
    const char16_t* GetName() const override { return m_name.CStr(); }
    uint64_t GetSize() const override;
    uint16_t GetAttributes() const override { return m_attributes; }
    FileTime GetCreationTime() const override { return 0; }
    FileTime GetModificationTime() const override { return 0; }
    FileTime GetLastAccessTime() const override { return 0; }
    uint8_t GetStateFlags() const override { return m_state; }
    uint8_t GetCheckState() const override { return m_check; }
    void SetCheckState(uint8_t state) override { m_check = state; }
    IDataRunList* GetDataRunList() const override { return &m_runs; }
    uint32_t GetValidFields() const override { return MaskRaw; }
    uint8_t GetMark() const override { return m_mark; }
    void SetMark(uint8_t value) override { m_mark = value; }

    void SetName(std::u16string_view name);

  private:
    CRAWFileProperties(std::u16string_view name, uint64_t size, uint16_t attributes, uint8_t state,
                       uint64_t firstSector, uint64_t sectorCount);

    // Kept small: one of these exists for every RAW entry of the catalogue (56 bytes). The size
    // is not kept apart: it is the run in sectors less the unused tail of the last sector.
    ArenaText m_name;
    [[no_unique_address]] mutable CRAWDataRunList m_runs;
    uint16_t m_unusedTail;
    uint16_t m_attributes;
    uint8_t m_check = 0;
    uint8_t m_mark = 0;
    uint8_t m_state;
};

} // namespace brv
