#pragma once
// The partitions of a whole disk: MBR with its extended chain, GPT behind a protective
// MBR, or a file system written straight from sector 0. Dynamic (LDM) disks are left
// to their own reader.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "storage/disk_dev.h"
#include "storage/storage_dev.h"

namespace brv {

struct PartitionRecord {
    static constexpr size_t kMaxLabel = 99; // a 100-character field with its terminator

    uint64_t startSector = 0; // absolute on the disk
    uint64_t sectorCount = 0;
    std::u16string volumeLabel;
    char16_t driveLetter = 0; // set by enumeration
    uint32_t fileSystemType = 7;
    // The window over the partition, owned by the record; the disk must outlive it. Null for
    // a partition that starts past the disk's end (kept only when asked for).
    std::unique_ptr<CPartitionDevice> device;
    // Sectors the table lists beyond the disk's end: the part cut off a partition that runs
    // past it, or the whole of one that starts past it. A cut image or a table that lies.
    uint64_t sectorsPastEnd = 0;
};

using PartitionList = std::vector<std::unique_ptr<PartitionRecord>>;

struct FileSystemProbe {
    uint32_t type = 7;
    uint64_t sectorCount = 0;
    std::u16string label;
};

// Tells which file system starts at a sector; the file-system layer provides it.
using FileSystemProber = std::function<bool(IStorageDev* device, uint64_t startSector, FileSystemProbe& probe)>;

// Appends the disk's partitions to records and returns the list's size afterwards
// (0 for a dynamic disk or when nothing is found). Each partition is probed with probeAt
// (which may be empty), which also finds a file system written straight from sector 0. A
// partition that runs past the disk's end is cut at it; one that starts past the end is left
// out, or with keepPastEnd listed without a device, so that a listing can say it is missing.
size_t AnalyzePartitionTable(IStorageDev* disk, PartitionList& records, const FileSystemProber& probeAt,
                             bool keepPastEnd = false);

// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" of a 16-byte on-disk GUID.
std::string FormatGuid(ByteSpan guid);

// The partition type GUIDs whose GPT entries are taken as partitions.
const std::vector<const char*>& AcceptedGptTypeGuids();
bool IsAcceptedGptType(const std::string& guidText);

} // namespace brv
