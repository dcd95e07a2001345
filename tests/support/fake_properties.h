/*
 * Implements IFileProperties for tests from just a name, size and attribute bits, plus a check
 * state and mark that can be set. All three times and the state flags read as 0, there is no data
 * run list, and only MaskFileSystem is reported valid.
 */
#pragma once
// Minimal properties for catalogue tests: a name, size, attributes and a check state.
#include <string>

#include "catalogue/file_properties.h"

namespace brv::test {

class FakeProperties : public IFileProperties {
public:
    FakeProperties(std::u16string name, uint64_t size, uint16_t attr = 0)
        : m_name(std::move(name)), m_size(size), m_attr(attr)
    {
    }
    // Counts destructions so a test can see that the owner freed these objects.
    ~FakeProperties() override { ++destroyed; }

    uint16_t GetNameLength() const override { return static_cast<uint16_t>(m_name.size()); }
    // The pointer stays valid only while this object lives and its name is unchanged.
    const char16_t* GetName() const override { return m_name.c_str(); }
    uint64_t GetSize() const override { return m_size; }
    uint16_t GetAttributes() const override { return m_attr; }
    FileTime GetCreationTime() const override { return 0; }
    FileTime GetModificationTime() const override { return 0; }
    FileTime GetLastAccessTime() const override { return 0; }
    uint8_t GetStateFlags() const override { return 0; }
    uint8_t GetCheckState() const override { return m_check; }
    void SetCheckState(uint8_t s) override { m_check = s; }
    IDataRunList* GetDataRunList() const override { return nullptr; }
    uint32_t GetValidFields() const override { return MaskFileSystem; }
    uint8_t GetMark() const override { return m_mark; }
    void SetMark(uint8_t v) override { m_mark = v; }

    // Shared by every instance and never reset here, so a test should compare it against its own
    // starting value.
    static inline int destroyed = 0;

private:
    std::u16string m_name;
    uint64_t m_size;
    uint16_t m_attr;
    uint8_t m_check = 0;
    uint8_t m_mark = 0;
};

} // namespace brv::test
