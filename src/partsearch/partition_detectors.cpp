/*
 * Decides whether a probed sector starts a FAT or NTFS volume and fills a FoundPartition. FAT is
 * taken when the sector at the reserved-sector offset can be read and carries the allocation table
 * signature. NTFS is taken when the boot sector is valid, is not the backup closing an earlier
 * volume, has a record size within limits, and its first four system files appear in the MFT or
 * its mirror. Both detectors read through the disk given by SetDevice and refuse every sector
 * until one is set.
 */
#include "partsearch/partition_detectors.h"

#include <array>
#include <string_view>

#include "fs/fat/fat_table.h"
#include "fs/ntfs/ntfs_properties.h"
#include "fs/ntfs/ntfs_record.h"

namespace brv {

namespace {

// Byte offsets of two boot-sector fields that a backup must share with the boot sector it copies.
constexpr size_t kNtfsSerialNumber = 0x48;
constexpr size_t kNtfsMftCluster = 0x30;
constexpr uint32_t kMaxRecordSize = 4096;
// The MFT's first four records, in order; its mirror holds the same four.
constexpr std::array<std::u16string_view, 4> kFirstSystemFiles = {u"$MFT", u"$MFTMirr", u"$LogFile",
                                                                  u"$Volume"};

// The size shown is cut at the disk's end; the window keeps the file system's own size, so a
// volume cut short still reads what is there.
void fill(FoundPartition& result, IStorageDev* disk, uint64_t position, uint64_t total, uint32_t type,
          const std::u16string& label)
{
    const uint64_t diskSectors = disk->GetSectorCount();
    const uint64_t left = position < diskSectors ? diskSectors - position : 0;
    result.startSector = position;
    // Example: on a 1000-sector disk, a volume at 900 claiming 300 sectors shows 100, while its
    // window still spans 300; a total of 0 shows all 100.
    result.sectorCount = total == 0 || total > left ? left : total;
    result.fileSystemType = type;
    result.volumeLabel = label.substr(0, FoundPartition::kMaxLabel);
    // With total 0 the window takes the cut size instead.
    result.device = std::make_unique<CPartitionDevice>(disk, position, total ? total : result.sectorCount);
}

} // namespace

bool CPartitionFATSearchController::CheckBootSector(ByteSpan sector, uint64_t position,
                                                    FoundPartition& result)
{
    if (!m_disk)
        return false;
    const FatBootInfo boot(sector);
    if (!boot.IsFat())
        return false;
    // The first allocation table must be where the boot sector puts it.
    std::vector<uint8_t> fat(kSectorSize);
    // fatSector < position catches the addition wrapping around.
    const uint64_t fatSector = position + boot.ReservedSectors();
    if (fatSector < position || !m_disk->ReadSectors(fat.data(), fatSector, 1) || !HasFatSignature(fat))
        return false;
    std::u16string label;
    ReadVolumeLabel(m_disk, position, boot, label);
    fill(result, m_disk, position, boot.TotalSectors(), boot.GetType(), label);
    return true;
}

bool CPartitionNTFSSearchController::isBackupOfVolumeBefore(ByteSpan sector, uint64_t position)
{
    // The backup lies total sectors after its volume's start, so a volume of 1000 sectors at 2048
    // has it at 3048; the sector at 3048 - 1000 must be an NTFS boot sector with the same total,
    // serial number and MFT cluster.
    const uint64_t total = ParseNtfsBootSector(sector).totalSectors;
    if (total == 0 || total > position)
        return false;
    std::vector<uint8_t> first(kSectorSize);
    if (!m_disk->ReadSectors(first.data(), position - total, 1) || !IsNtfsBootSector(first))
        return false;
    return ParseNtfsBootSector(first).totalSectors == total &&
           le64(first, kNtfsSerialNumber) == le64(sector, kNtfsSerialNumber) &&
           le64(first, kNtfsMftCluster) == le64(sector, kNtfsMftCluster);
}

bool CPartitionNTFSSearchController::hasSystemFiles(uint64_t firstSector, uint32_t recordSize)
{
    std::vector<uint8_t> records(kFirstSystemFiles.size() * recordSize);
    // The caller keeps recordSize a multiple of kSectorSize, so the division is exact; four
    // 1024-byte records read 8 sectors.
    if (!m_disk->ReadSectors(records.data(), firstSector, records.size() / kSectorSize))
        return false;
    for (size_t i = 0; i < kFirstSystemFiles.size(); ++i) {
        if (!IsNamedSystemFile(std::span<uint8_t>(records).subspan(i * recordSize, recordSize),
                               kFirstSystemFiles[i]))
            return false;
    }
    return true;
}

bool CPartitionNTFSSearchController::CheckBootSector(ByteSpan sector, uint64_t position,
                                                     FoundPartition& result)
{
    if (!m_disk || !HasNtfsOemId(sector) || !IsNtfsBootSector(sector))
        return false;
    // The copy of the boot sector that closes a volume found earlier.
    if (isBackupOfVolumeBefore(sector, position))
        return false;
    const NtfsBootInfo boot = ParseNtfsBootSector(sector);
    if (boot.recordSize < kSectorSize || boot.recordSize > kMaxRecordSize ||
        boot.recordSize % kSectorSize != 0)
        return false;
    // The MFT, else its mirror when the MFT's start is damaged.
    bool found = false;
    for (uint64_t cluster : {boot.mftLcn, boot.mftMirrLcn}) {
        // A cluster whose sector offset would overflow when added to position is skipped.
        if (cluster > (UINT64_MAX - position) / boot.sectorsPerCluster)
            continue;
        if ((found = hasSystemFiles(position + cluster * boot.sectorsPerCluster, boot.recordSize)))
            break;
    }
    if (!found)
        return false;
    std::u16string label;
    ReadNtfsVolumeLabel(m_disk, position, sector, label);
    fill(result, m_disk, position, boot.totalSectors, FsNtfs, label);
    return true;
}

} // namespace brv
