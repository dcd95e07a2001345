#pragma once
// A file's properties as the benchmarks fill big catalogues: kept as a file system keeps them,
// the name in the catalogue's arena, one time standing for all three.
#include <string_view>

#include "catalogue/arena.h"
#include "catalogue/file_properties.h"

namespace brv::bench {

class FileProps : public IFileProperties {
  public:
    FileProps(std::u16string_view name, uint64_t size, uint16_t attr, FileTime time = 0)
        : m_name(name), m_size(size), m_time(time), m_attr(attr)
    {
    }
    uint16_t GetNameLength() const override { return m_name.Length(); }
    const char16_t* GetName() const override { return m_name.CStr(); }
    uint64_t GetSize() const override { return m_size; }
    uint16_t GetAttributes() const override { return m_attr; }
    FileTime GetCreationTime() const override { return m_time; }
    FileTime GetModificationTime() const override { return m_time; }
    FileTime GetLastAccessTime() const override { return m_time; }
    uint8_t GetStateFlags() const override { return 0; }
    uint8_t GetCheckState() const override { return m_check; }
    void SetCheckState(uint8_t s) override { m_check = s; }
    IDataRunList* GetDataRunList() const override { return nullptr; }
    uint32_t GetValidFields() const override { return MaskFileSystem; }
    uint8_t GetMark() const override { return 0; }
    void SetMark(uint8_t) override {}

  private:
    ArenaText m_name;
    uint64_t m_size;
    FileTime m_time;
    uint16_t m_attr;
    uint8_t m_check = 0;
};

} // namespace brv::bench
