#pragma once
// The fifteen questions every catalogue entry answers, whatever its file system.
#include <cstdint>
#include <string>

#include "catalogue/arena.h"
#include "catalogue/data_run_list.h"
#include "common/types.h"

namespace brv {

enum FileAttributes : uint16_t {
    AttrReadOnly = 0x01,
    AttrHidden = 0x02,
    AttrSystem = 0x04,
    AttrVolumeLabel = 0x08,
    AttrFolder = 0x10,
    AttrArchive = 0x20,
    AttrEncrypted = 0x40, // the catalogue's own meaning of this bit
    AttrCompressed = 0x800,
};

enum FileStateFlags : uint8_t {
    StateDeleted = 0x01,
    StateRawLike = 0x02, // shown like Raw
    StateLost = 0x08,
    StateRaw = 0x10,
    StateSynthetic = 0x20,
};

enum CheckState : uint8_t {
    CheckUnchecked = 0,
    CheckPartial = 1,
    CheckChecked = 2,
    CheckToggle = 3, // only as an argument of SetCheckState on a root
};

enum PropertyMask : uint32_t {
    MaskName = 0x01,
    MaskSize = 0x02,
    MaskAttributes = 0x04,
    MaskCreationTime = 0x08,
    MaskModificationTime = 0x10,
    MaskLastAccessTime = 0x20,
    MaskStateFlags = 0x40,
    MaskCheckState = 0x80,
    MaskRawOnly = 0x100,
    MaskFileSystem = 0xFF, // FAT, exFAT, NTFS
    MaskRaw = 0x1C7,       // RAW results carry no times
};

class IFileProperties {
public:
    virtual ~IFileProperties() = default;

    // A tree holds one of these per node: they live in the catalogue arena.
    static void* operator new(size_t bytes) { return arena::AllocateObject(bytes); }
    static void operator delete(void* p, size_t bytes) noexcept { arena::FreeObject(p, bytes); }

    virtual uint16_t GetNameLength() const = 0;
    // NUL-terminated, owned by the properties.
    virtual const char16_t* GetName() const = 0;
    virtual uint64_t GetSize() const = 0;
    virtual uint16_t GetAttributes() const = 0;
    virtual FileTime GetCreationTime() const = 0;
    virtual FileTime GetModificationTime() const = 0;
    virtual FileTime GetLastAccessTime() const = 0;
    virtual uint8_t GetStateFlags() const = 0;
    virtual uint8_t GetCheckState() const = 0;
    virtual void SetCheckState(uint8_t state) = 0;
    // Owned by the properties; null when the entry has no data.
    virtual IDataRunList* GetDataRunList() const = 0;
    virtual uint32_t GetValidFields() const = 0;
    virtual uint8_t GetMark() const = 0;
    virtual void SetMark(uint8_t value) = 0;

    bool IsFolder() const { return (GetAttributes() & AttrFolder) != 0; }
    std::u16string_view NameView() const { return {GetName(), GetNameLength()}; }
};

// Folders made by the user interface (and synthetic folders of builders that need a plain one).
class CMyFileProperties : public IFileProperties {
public:
    static constexpr size_t kMaxName = 260;
    explicit CMyFileProperties(std::u16string_view name, uint8_t stateFlags = 0);

    uint16_t GetNameLength() const override { return m_name.Length(); }
    const char16_t* GetName() const override { return m_name.CStr(); }
    uint64_t GetSize() const override { return 0; }
    uint16_t GetAttributes() const override { return AttrFolder; }
    FileTime GetCreationTime() const override { return 0; }
    FileTime GetModificationTime() const override { return 0; }
    FileTime GetLastAccessTime() const override { return 0; }
    uint8_t GetStateFlags() const override { return m_state; }
    uint8_t GetCheckState() const override { return m_check; }
    void SetCheckState(uint8_t state) override { m_check = state; }
    IDataRunList* GetDataRunList() const override { return nullptr; }
    uint32_t GetValidFields() const override { return MaskName | MaskAttributes | MaskStateFlags | MaskCheckState; }
    uint8_t GetMark() const override { return m_mark; }
    void SetMark(uint8_t value) override { m_mark = value; }

private:
    ArenaText m_name;
    uint8_t m_state = 0;
    uint8_t m_check = 0;
    uint8_t m_mark = 0;
};

} // namespace brv
