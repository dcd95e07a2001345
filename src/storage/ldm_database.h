#pragma once
// The logical disk manager (LDM) database of a dynamic disk: the PRIVHEAD sector, the table of
// contents (TOCBLOCK), the VMDB header and the VBLK records behind it. Numbers are big-endian on
// disk. Everything is parsed once into the value types below; a record that does not parse
// cleanly is dropped, counted and logged, and the others are kept.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "storage/storage_dev.h"

namespace brv {

struct LdmPrivHead {
    uint16_t versionMajor = 0;
    uint16_t versionMinor = 0;
    std::string diskId;  // GUID text, lower case
    std::string groupId; // GUID text of the disk group, lower case; empty when unreadable
    std::string groupName;
    uint64_t logicalDiskStart = 0; // absolute sector where the disk's data area begins
    uint64_t logicalDiskSize = 0;
    uint64_t configStart = 0; // absolute sector of the configuration area
    uint64_t configSize = 0;
};

// VBLK record types: the low nibble is the kind, the high nibble its revision.
enum LdmRecordType : uint8_t {
    LdmRecordComponent = 0x32,
    LdmRecordPartition = 0x33,
    LdmRecordDisk = 0x34,    // disk id as GUID text
    LdmRecordDiskRaw = 0x44, // disk id as 16 bytes
    LdmRecordVolume = 0x51,
};

// Volume types of a volume record.
enum LdmVolumeType : uint8_t { LdmVolumeGeneric = 3, LdmVolumeRaid5 = 4 };
// Component types.
enum LdmComponentType : uint8_t { LdmComponentStriped = 1, LdmComponentSpanned = 2, LdmComponentRaid5 = 3 };

struct LdmVolume {
    uint64_t id = 0;
    std::string name;     // "Volume1"
    std::string typeText; // "gen" or "raid5"
    uint8_t volumeType = 0;
    uint64_t componentCount = 0;
    uint64_t size = 0;         // sectors
    uint8_t partitionType = 0; // MBR numbering: 0x07 NTFS, 0x0B FAT32, ...
    std::array<uint8_t, 16> guid{};
    std::string driveHint; // "E:", empty when none
};

struct LdmComponent {
    uint64_t id = 0;
    std::string name;
    uint8_t type = 0;
    uint64_t partitionCount = 0;
    uint64_t parentId = 0;   // volume
    uint64_t stripeSize = 0; // sectors; 0 when the record carries none
    uint64_t columns = 0;
};

struct LdmPartition {
    uint64_t id = 0;
    std::string name;   // "Disk1-01"
    uint64_t start = 0; // relative to the disk's logical disk start
    uint64_t volumeOffset = 0;
    uint64_t size = 0;
    uint64_t parentId = 0; // component
    uint64_t diskId = 0;   // disk record
    uint64_t index = 0;    // column of a striped or RAID-5 component
};

struct LdmDisk {
    uint64_t id = 0;
    std::string name;   // "Disk1"
    std::string diskId; // GUID text, lower case, as the disk's PRIVHEAD carries it
};

struct LdmDatabase {
    LdmPrivHead privHead;
    uint64_t committedSequence = 0;
    // Records in the order their first block lies in the database.
    std::vector<LdmVolume> volumes;
    std::vector<LdmComponent> components;
    std::vector<LdmPartition> partitions;
    std::vector<LdmDisk> disks;
    // Records that were damaged, cut short or missing a block, and were left out.
    uint32_t droppedRecords = 0;
};

// Parses one PRIVHEAD sector; false when it is not one this reader understands.
bool ParsePrivHead(ByteSpan sector, LdmPrivHead& out);

// Parses a configuration area: the bytes from the PRIVHEAD's configuration start. Keeps db's
// privHead; fills the rest. False when no VMDB is found there.
bool ParseLdmConfiguration(ByteSpan config, LdmDatabase& db);

// Where the disk keeps its PRIVHEAD: behind the MBR of a dynamic disk (sector 6), in the last
// sector of the GPT's LDM metadata partition, or in the disk's last sector.
bool FindPrivHead(IStorageDev& disk, LdmPrivHead& out);

// FindPrivHead, then the configuration area it names. False for a disk without a database.
bool ReadLdmDatabase(IStorageDev& disk, LdmDatabase& db);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, of 16 bytes in stored order.
std::string FormatRawGuid(ByteSpan bytes);

} // namespace brv
