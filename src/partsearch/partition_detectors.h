#pragma once
// The boot-sector detectors of the quick search: a FAT volume needs its allocation table where
// the boot sector says; an NTFS volume needs its first four system files in the MFT or its
// mirror, and is not taken at the backup boot sector behind a volume.
#include "partsearch/partition_search.h"

namespace brv {

class CPartitionFATSearchController : public IPartitionFileSystemSearchController {
  public:
    void SetDevice(IStorageDev* disk) override { m_disk = disk; }
    bool CheckBootSector(ByteSpan sector, uint64_t position, FoundPartition& result) override;

  private:
    IStorageDev* m_disk = nullptr;
};

class CPartitionNTFSSearchController : public IPartitionFileSystemSearchController {
  public:
    void SetDevice(IStorageDev* disk) override { m_disk = disk; }
    bool CheckBootSector(ByteSpan sector, uint64_t position, FoundPartition& result) override;

  private:
    bool isBackupOfVolumeBefore(ByteSpan sector, uint64_t position);
    bool hasSystemFiles(uint64_t firstSector, uint32_t recordSize);

    IStorageDev* m_disk = nullptr;
};

} // namespace brv
