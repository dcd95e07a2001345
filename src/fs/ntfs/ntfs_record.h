#pragma once
// NTFS reading layer: boot sector tests, MFT file records (header, fixups, attribute
// walk), run lists and extension records. Everything here reads caller buffers; fixups
// are applied in place and always removed again by whoever applied them.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "storage/storage_dev.h"

namespace brv {

using MutByteSpan = std::span<uint8_t>;

constexpr uint64_t kNtfsNone = ~0ULL;                // "no sector / no record number"
constexpr uint64_t kNtfsRefMask = 0xFFFFFFFFFFFFULL; // record number part of a file reference
constexpr uint64_t kNtfsRootRecord = 5;
constexpr size_t kNtfsSmallRecord = 1024;
// The attribute walk never looks past this offset: type and length of the last
// attribute header fit into a 1024-byte record.
constexpr size_t kNtfsWalkLimit = 1016;
// File records of 4 KiB come with volumes of 4096-byte sectors; none is larger in practice.
constexpr size_t kNtfsLargestRecord = 4096;

enum NtfsAttrType : uint32_t {
    AttrTypeStandardInformation = 0x10,
    AttrTypeAttributeList = 0x20,
    AttrTypeFileName = 0x30,
    AttrTypeVolumeName = 0x60,
    AttrTypeData = 0x80,
    AttrTypeIndexAllocation = 0xA0,
    AttrTypeLoggedUtilityStream = 0x100,
    AttrTypeEnd = 0xFFFFFFFF,
};

enum NtfsRecordFlags : uint16_t {
    RecordInUse = 0x0001,
    RecordDirectory = 0x0002,
};

enum NtfsAttrFlags : uint16_t {
    AttrFlagCompressed = 0x0001,
    AttrFlagEncrypted = 0x4000,
};

constexpr uint32_t kFileNameFlagDirectory = 0x10000000;

// ---- Boot sector ------------------------------------------------------------------

// Boot sector helpers take the 512-byte sector; a shorter (or empty) span fails.
bool IsNtfsBootSector(ByteSpan sector);
// 512, 1024, 2048 or 4096: the sector sizes a volume may be made with.
inline bool IsNtfsSectorSize(uint32_t bytes)
{
    return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
}
bool HasNtfsOemId(ByteSpan sector);
// Bytes per file record; 0 when the encoded size is unusable (shift out of range).
uint32_t GetFileRecordSize(ByteSpan boot);

// Counts are in 512-byte units, converted from the volume's own sectors.
struct NtfsBootInfo {
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint64_t totalSectors = 0;
    uint64_t mftLcn = 0;
    uint64_t mftMirrLcn = 0;
    uint32_t recordSize = 0;
    uint64_t serialNumber = 0;
};
NtfsBootInfo ParseNtfsBootSector(ByteSpan boot);

// ---- File records -------------------------------------------------------------------

// The record at the start of a buffer that may hold more: its own size when its header says
// 2 or 4 KiB and the buffer holds that much, else at most its first 1024 bytes.
MutByteSpan FileRecordPart(MutByteSpan record);
bool CheckFileRecordHeader(ByteSpan record);
bool FixupsMatch(ByteSpan record);
bool ApplyFixups(MutByteSpan record);
void RemoveFixups(MutByteSpan record);
// Header, fixups, attribute walk. The buffer is handed back exactly as it came in.
bool ValidateFileRecord(MutByteSpan record);
bool ValidateAttribute(ByteSpan attribute, size_t bytesLeft);
// Reads the file record at sector: 1024 bytes, or the whole of a larger record (up to 4 KiB)
// when its header says it is one. False when a read fails.
bool ReadFileRecordAt(IStorageDev* device, uint64_t sector, std::vector<uint8_t>& buffer);

// Offset of the index-th attribute of `type` in one record, or npos.
constexpr size_t kNoAttribute = static_cast<size_t>(-1);
size_t FindAttributeOffset(ByteSpan record, uint32_t type, size_t index);
size_t CountAttributes(ByteSpan record, uint32_t type);
// The attribute's bytes (cut at the record's end), empty for npos.
ByteSpan AttributeAt(ByteSpan record, size_t offset);

bool IsLegalNtfsName(const char16_t* name, size_t length);
bool IsLegalNtfsName(ByteSpan utf16Name, size_t length);

bool IsNamedSystemFile(MutByteSpan record, std::u16string_view name);
int64_t GetSystemFileNumber(MutByteSpan record);
bool IsNtfsMetafile(MutByteSpan record);

// Attribute field helpers (all bounds-checked against the attribute span).
// clang-format off
inline uint32_t AttrType(ByteSpan a) { return le32(a, 0x00); }
inline uint32_t AttrLength(ByteSpan a) { return le32(a, 0x04); }
inline bool AttrNonResident(ByteSpan a) { return readLEOr<uint8_t>(a, 0x08) != 0; }
inline uint8_t AttrNameLength(ByteSpan a) { return readLEOr<uint8_t>(a, 0x09); }
inline uint16_t AttrFlags(ByteSpan a) { return le16(a, 0x0C); }
inline uint32_t AttrValueLength(ByteSpan a) { return le32(a, 0x10); }
inline uint16_t AttrValueOffset(ByteSpan a) { return le16(a, 0x14); }
inline uint64_t AttrLowestVcn(ByteSpan a) { return le64(a, 0x10); }
inline uint64_t AttrHighestVcn(ByteSpan a) { return le64(a, 0x18); }
inline uint16_t AttrRunListOffset(ByteSpan a) { return le16(a, 0x20); }
inline uint64_t AttrAllocatedSize(ByteSpan a) { return le64(a, 0x28); }
inline uint64_t AttrRealSize(ByteSpan a) { return le64(a, 0x30); }
inline uint64_t AttrInitialisedSize(ByteSpan a) { return le64(a, 0x38); }
// clang-format on
// Value bytes of a resident attribute; empty when they do not lie inside it.
ByteSpan ResidentValue(ByteSpan attribute);
// Run list bytes of a non-resident attribute; empty when the offset is past its end.
ByteSpan RunListBytes(ByteSpan attribute);

// $FILE_NAME fields, read at their fixed place behind a resident header.
struct NtfsFileName {
    uint64_t parent = 0; // record number, sequence dropped
    uint64_t creationTime = 0;
    uint64_t realSize = 0;
    uint32_t flags = 0;
    uint8_t nameSpace = 0;
    std::u16string name;
};
bool ReadFileNameAttribute(ByteSpan attribute, NtfsFileName& out);

// ---- Run lists ----------------------------------------------------------------------

struct NtfsRun {
    uint64_t lcn = 0; // kNtfsNone: sparse
    uint64_t vcn = 0;
    uint64_t length = 0;
};
using NtfsRunList = std::vector<NtfsRun>;

bool ValidateRunList(ByteSpan bytes);
// Appends the decoded runs; stops at the end marker or where a field would leave `bytes`.
void DecodeRunList(ByteSpan bytes, uint64_t vcnBase, NtfsRunList& out);
uint64_t CountRunClusters(ByteSpan bytes);
uint64_t MapVcnToLcn(const NtfsRunList& runs, uint64_t vcn); // kNtfsNone when unmapped
uint64_t RecordSectorOf(uint64_t recordNumber, const NtfsRunList& mftRuns, uint32_t sectorsPerCluster,
                        uint64_t partitionStart, uint32_t sectorsPerRecord);
uint32_t PowerOfTwoClusterSize(uint64_t n);
uint32_t EstimateSectorsPerCluster(uint64_t bytes, uint64_t clusters);
void SortRunsByVcn(NtfsRunList& runs);

// ---- Extension records and the record view ------------------------------------------

struct ExtensionRecordRef {
    uint64_t sector = kNtfsNone;
    uint64_t recordNumber = 0;
};
using ExtensionRecordList = std::list<ExtensionRecordRef>;

// Record numbers named by the record's $ATTRIBUTE_LIST (sectors unresolved); null when
// the record is invalid or lists nothing.
std::unique_ptr<ExtensionRecordList> CollectExtensionRecords(MutByteSpan record, uint64_t partitionStart,
                                                             uint32_t sectorsPerCluster, IStorageDev* device);

struct NtfsAttrLocation {
    ByteSpan attribute; // cut at its record's end
    ByteSpan record;    // the whole record holding it
    size_t offsetInRecord = 0;
    uint64_t recordSector = kNtfsNone;
    explicit operator bool() const { return !attribute.empty(); }
};

// One file record opened for attribute lookup across its extension records. Fixups
// stay applied to the caller's buffer while the view lives.
class NtfsRecordView {
  public:
    NtfsRecordView(MutByteSpan record, uint64_t sector, IStorageDev* device,
                   const ExtensionRecordList* extensions);
    ~NtfsRecordView();
    NtfsRecordView(const NtfsRecordView&) = delete;
    NtfsRecordView& operator=(const NtfsRecordView&) = delete;

    bool IsValid() const { return m_valid; }
    bool IsInUse() const;
    uint16_t HeaderFlags() const;
    uint64_t Sector() const { return m_sector; }
    ByteSpan Base() const { return m_valid ? ByteSpan(m_record) : ByteSpan(); }
    NtfsAttrLocation FindAttribute(uint32_t type, size_t index);

  private:
    struct Extension {
        uint64_t sector = kNtfsNone;
        uint64_t recordNumber = 0;
        bool loaded = false;
        bool usable = false;
        std::vector<uint8_t> buffer;
    };
    bool Load(Extension& e);

    MutByteSpan m_record;
    uint64_t m_sector = 0;
    IStorageDev* m_device = nullptr;
    bool m_valid = false;
    bool m_fixupsApplied = false;
    std::vector<Extension> m_extensions;
};

} // namespace brv
