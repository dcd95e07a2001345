#pragma once
// NTFS catalogue entries: properties made from one file record, the two NTFS data run
// lists, and the readers the recovery writer uses to re-open a record.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/data_run_list.h"
#include "catalogue/file_properties.h"
#include "fs/ntfs/ntfs_record.h"
#include "storage/storage_dev.h"

namespace brv {

class CFileNode;

// Runs {LCN, clusters} in VCN order; holes keep the all-ones start.
class CNoneResidentNTFSDataRunList : public IDataRunList {};

// Data stored inside a file record: one run {record sector, 1} and the value's byte
// offset from the start of that record.
class CResidentNTFSDataRunList : public IDataRunList {
  public:
    CResidentNTFSDataRunList(uint64_t recordSector, uint32_t valueOffset) : m_valueOffset(valueOffset)
    {
        AppendRun({recordSector, 1});
    }
    bool IsResident() const override { return true; }
    bool GetResidentData(uint32_t& valueOffset) const override
    {
        valueOffset = m_valueOffset;
        return true;
    }

  private:
    uint32_t m_valueOffset = 0;
};

struct NtfsFileInfo {
    std::u16string name;
    uint64_t size = 0;
    uint16_t attributes = 0;
    FileTime creationTime = 0;
    FileTime modificationTime = 0;
    FileTime lastAccessTime = 0;
    uint8_t stateFlags = 0;
    uint64_t recordSector = 0;
    std::unique_ptr<IDataRunList> runList;
};

class CNTFSFileProperties : public IFileProperties {
  public:
    static constexpr size_t kMaxName = 260;

    CNTFSFileProperties() = default;
    ~CNTFSFileProperties() override;

    uint16_t GetNameLength() const override { return m_name.Length(); }
    const char16_t* GetName() const override { return m_name.CStr(); }
    uint64_t GetSize() const override { return m_size; }
    uint16_t GetAttributes() const override { return m_attributes; }
    FileTime GetCreationTime() const override { return m_creationTime; }
    FileTime GetModificationTime() const override { return m_modificationTime; }
    FileTime GetLastAccessTime() const override { return m_lastAccessTime; }
    uint8_t GetStateFlags() const override { return m_stateFlags; }
    uint8_t GetCheckState() const override { return m_checkState; }
    void SetCheckState(uint8_t state) override { m_checkState = state; }
    IDataRunList* GetDataRunList() const override { return m_runList.get(); }
    uint32_t GetValidFields() const override { return MaskFileSystem; }
    uint8_t GetMark() const override { return m_mark; }
    void SetMark(uint8_t value) override { m_mark = value; }

    // Takes every field; name and run list pass into the properties' ownership.
    void Init(NtfsFileInfo&& info);
    uint64_t GetRecordSector() const { return m_recordSector; }
    void SetRecordSector(uint64_t sector) { m_recordSector = sector; }
    const ExtensionRecordList* GetExtensionList() const { return m_extensions.get(); }
    void SetExtensionList(std::unique_ptr<ExtensionRecordList> list) { m_extensions = std::move(list); }
    void SetSize(uint64_t size) { m_size = size; }
    void SetStateFlags(uint8_t flags) { m_stateFlags = flags; }
    // A named $DATA attribute listed as a file of its own, "NAME:STREAM".
    bool IsNamedStream() const { return m_namedStream != 0; }
    void SetNamedStream(bool value) { m_namedStream = value ? 1 : 0; }

  private:
    // One of these per record of a tree: the small fields share the last 8 bytes (80 in all).
    ArenaText m_name;
    uint64_t m_size = 0;
    FileTime m_creationTime = 0;
    FileTime m_modificationTime = 0;
    FileTime m_lastAccessTime = 0;
    uint64_t m_recordSector = 0;
    std::unique_ptr<IDataRunList> m_runList;
    std::unique_ptr<ExtensionRecordList> m_extensions;
    uint16_t m_attributes = 0;
    uint8_t m_stateFlags = 0;
    uint8_t m_checkState = 0;
    uint8_t m_mark = 0;
    uint8_t m_namedStream = 0;
};

// Properties of the file record the view shows, or null when it has no usable name.
// parentReference receives the parent record number chosen by the parent rule.
CNTFSFileProperties* BuildNtfsFileProperties(uint64_t recordSector, NtfsRecordView& view,
                                             uint64_t& parentReference);

// One file per named $DATA attribute of the record (gathered over its extension records like
// the unnamed one), named "NAME:STREAM" after `file`, with its state and times. Empty names
// are left out.
std::vector<std::unique_ptr<CNTFSFileProperties>> BuildNtfsStreamProperties(const CNTFSFileProperties& file,
                                                                            NtfsRecordView& view);

// Sizes whose top bit is set come from damaged records: take the run lengths instead.
void CompleteSizeFromRuns(CNTFSFileProperties& properties, uint32_t sectorsPerCluster);

// Reads record 3 of the volume ($Volume) and copies its label. True when the sectors
// could be read, whether or not a label was found.
bool ReadNtfsVolumeLabel(IStorageDev* device, uint64_t partitionStart, ByteSpan boot, std::u16string& label);
// The label part alone, on a 1024-byte record as it lies on disk.
bool ExtractNtfsVolumeLabel(MutByteSpan record, std::u16string& label);

// Readers for the recovery writer: they re-open the node's record on the device the
// tree was built from.
bool ReadResidentData(const CFileNode* node, IStorageDev* device, uint32_t& length, uint8_t* buffer,
                      uint32_t capacity);
bool ReadLoggedUtilityStream(const CFileNode* node, IStorageDev* device, uint32_t& length, uint8_t* buffer,
                             uint32_t capacity);

} // namespace brv
