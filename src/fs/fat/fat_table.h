#pragma once
// FAT boot sector classification, volume geometry and the allocation tables.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/types.h"
#include "storage/storage_dev.h"

namespace brv {

// Cluster values as the tree builders read them.
constexpr uint32_t kFatEndOfChain = 0x0FFFFFF8;
constexpr uint32_t kFatAllOnes = 0xFFFFFFFF; // FAT12 0xFFF and FAT16 0xFFFF
constexpr uint32_t kFatMaxCluster = 0x0FFFFFEF;

// True for 2 <= c <= 0x0FFFFFEF.
inline bool IsValidCluster(uint64_t c)
{
    return c >= 2 && c <= kFatMaxCluster;
}

// A FAT boot sector parsed once: its classification and the fields the geometry needs, each
// 0 when the sector is not a FAT boot sector. The raw sector is kept for the few callers
// that look at other fields.
class FatBootInfo {
  public:
    FatBootInfo() { m_sector.fill(0); }
    // `sector` holds at least 512 bytes; shorter input classifies as none.
    explicit FatBootInfo(ByteSpan sector);

    uint32_t GetType() const { return m_type; }
    bool IsFat() const { return m_type != FsNone; }
    ByteSpan GetSector() const { return m_sector; }

    uint32_t SectorsPerCluster() const { return m_sectorsPerCluster; }
    uint32_t ReservedSectors() const { return m_reservedSectors; }
    uint32_t NumberOfFats() const { return m_numberOfFats; }
    uint32_t SectorsPerFat() const { return m_sectorsPerFat; }
    uint32_t RootEntries() const { return m_rootEntries; }
    uint32_t RootCluster() const { return m_rootCluster; } // FAT32 only
    uint64_t TotalSectors() const { return m_totalSectors; }
    // The volume's own sector size as its boot sector gives it (512 for any odd value);
    // every count above is already in 512-byte units.
    uint32_t BytesPerSector() const { return m_bytesPerSector; }

    // Geometry of a volume starting at `volumeStart`.
    uint64_t FirstFatSector(uint64_t volumeStart) const { return volumeStart + ReservedSectors(); }
    uint64_t SecondFatSector(uint64_t volumeStart) const
    {
        return FirstFatSector(volumeStart) + SectorsPerFat();
    }
    // FAT12/16: the fixed root folder region; FAT32: the root cluster's sector (kNoFatSector
    // when the boot sector names no valid root cluster).
    uint64_t RootFolderSector(uint64_t volumeStart) const;
    uint32_t RootFolderSectors() const; // FAT12/16 only
    uint64_t DataAreaSector(uint64_t volumeStart) const;
    // kNoFatSector for clusters below 2, which have no data.
    uint64_t ClusterToSector(uint64_t volumeStart, uint64_t cluster) const;

  private:
    std::array<uint8_t, kSectorSize> m_sector;
    uint32_t m_type = FsNone;
    uint32_t m_sectorsPerCluster = 0;
    uint32_t m_reservedSectors = 0;
    uint32_t m_numberOfFats = 0;
    uint32_t m_sectorsPerFat = 0;
    uint32_t m_rootEntries = 0;
    uint32_t m_rootCluster = 0;
    uint64_t m_totalSectors = 0;
    uint32_t m_bytesPerSector = kSectorSize;
};

// What ClusterToSector gives for a cluster that has no data; every read there fails.
constexpr uint64_t kNoFatSector = UINT64_MAX;

// FsFat12, FsFat16, FsFat32 or FsNone, tested in that order.
uint32_t ClassifyFatBootSector(ByteSpan sector);

// True when the first bytes pass the FAT32, FAT16 or FAT12 first-entry test.
bool HasFatSignature(ByteSpan sector);

// The classification holds, the size can hold both tables, and one of the two
// tables starts with a FAT signature.
bool CheckFatVolume(IStorageDev* device, const FatBootInfo& boot, uint64_t volumeStart);

class IFATTable {
  public:
    virtual ~IFATTable() = default;
    virtual uint32_t GetEntry(uint32_t cluster) const = 0;
};

// One copy of the allocation table, loaded whole.
class CFATTable {
  public:
    CFATTable(IStorageDev* device, uint64_t firstSector, uint32_t sectorCount, uint32_t entries);
    virtual ~CFATTable() = default;
    CFATTable(const CFATTable&) = delete;
    CFATTable& operator=(const CFATTable&) = delete;

    virtual uint32_t GetEntry(uint32_t cluster) const = 0;
    virtual bool Validate() const;

    bool IsLoaded() const { return m_loaded; }
    uint32_t GetEntryCount() const { return m_entries; }
    uint64_t GetFirstSector() const { return m_firstSector; }
    uint32_t GetSectorCount() const { return m_sectorCount; }

  protected:
    // Reads the copy when its length lies in [minSectors, maxSectors].
    void Load(uint32_t minSectors, uint32_t maxSectors);
    virtual bool FirstEntriesValid() const = 0;
    // Raw value of entry i as the range and chain tests see it.
    virtual uint32_t RawEntry(uint32_t i) const = 0;
    virtual uint32_t RangeLimit() const = 0; // values from this one up are markers
    virtual bool ChecksChains() const { return true; }

    IStorageDev* m_device;
    uint64_t m_firstSector;
    uint32_t m_sectorCount;
    uint32_t m_entries;
    std::vector<uint8_t> m_table;
    bool m_loaded = false;
};

class CFAT12Table : public CFATTable {
  public:
    CFAT12Table(IStorageDev* device, uint64_t firstSector, uint32_t sectorCount);
    uint32_t GetEntry(uint32_t cluster) const override;

  protected:
    bool FirstEntriesValid() const override;
    uint32_t RawEntry(uint32_t i) const override;
    uint32_t RangeLimit() const override { return 0xFF7; }
    bool ChecksChains() const override { return false; }
};

class CFAT16Table : public CFATTable {
  public:
    CFAT16Table(IStorageDev* device, uint64_t firstSector, uint32_t sectorCount);
    uint32_t GetEntry(uint32_t cluster) const override;

  protected:
    bool FirstEntriesValid() const override;
    uint32_t RawEntry(uint32_t i) const override;
    uint32_t RangeLimit() const override { return 0xFFF7; }
};

class CFAT32Table : public CFATTable {
  public:
    CFAT32Table(IStorageDev* device, uint64_t firstSector, uint32_t sectorCount);
    uint32_t GetEntry(uint32_t cluster) const override;

  protected:
    bool FirstEntriesValid() const override;
    uint32_t RawEntry(uint32_t i) const override;
    uint32_t RangeLimit() const override { return 0x0FFFFFF7; }
};

// The first copy when it was obtained, else the second; 0 for every cluster with neither.
class CTwoFATTable : public IFATTable {
  public:
    CTwoFATTable(std::unique_ptr<CFATTable> first, std::unique_ptr<CFATTable> second)
        : m_first(std::move(first)), m_second(std::move(second))
    {
    }
    uint32_t GetEntry(uint32_t cluster) const override;

    const CFATTable* First() const { return m_first.get(); }
    const CFATTable* Second() const { return m_second.get(); }
    // Entries of the table in use (0 with none): an upper bound on any chain's length.
    uint32_t GetEntryCount() const;

  private:
    std::unique_ptr<CFATTable> m_first;
    std::unique_ptr<CFATTable> m_second;
};

// Type 0, 1, 2 selects the class; null for other types and for copies that fail Validate.
std::unique_ptr<CFATTable> CreateFATTable(IStorageDev* device, uint32_t type, uint64_t firstSector,
                                          uint32_t sectorCount);

// The second copy is tried only when the first is not wanted or not obtained.
std::unique_ptr<CTwoFATTable> OpenFATTables(IStorageDev* device, uint64_t firstFatSector, uint32_t type,
                                            uint32_t sectorsPerFat, bool useFirst, bool useSecond);

// The volume label entry of the root folder; false when there is none.
bool ReadVolumeLabel(IStorageDev* device, uint64_t volumeStart, const FatBootInfo& boot,
                     std::u16string& label);

} // namespace brv
