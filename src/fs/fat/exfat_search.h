#pragma once
// Whole-disk search for exFAT volumes: boot regions, FAT starts and directory entry sets seen
// during the combined scan become candidate volumes (geometry from a boot region, or inferred
// from where folder entries point when none is left), and a chosen candidate's tree is rebuilt
// from the volume that still mounts plus the folders no entry leads to any more.
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "scan/contract/search_controller.h"

namespace brv {

class CExFATSearchedPartitionInfo : public CSearchedPartitionInfo {
  public:
    CExFATSearchedPartitionInfo() { fileSystemType = FsExfat; }
    int GetCandidateKind() const override { return CandidateExfat; }

    // sectorsPerCluster holds the cluster size only up to 128 sectors; this holds it always.
    uint32_t clusterSectors = 0;
    uint32_t clusterCount = 0;
    uint32_t rootCluster = 0; // 0 when unknown
    uint64_t fatSector = 0;   // absolute; used when fatFound
    bool fromBoot = false;
    bool fatFound = false;
};

class CExFATSearchController : public IFileSystemSearchController {
  public:
    // Scan-time evidence, a few bytes per record: a large card holds millions of entry sets.
    struct BootRecord {
        uint64_t sector; // where the boot sector was seen (main or backup copy)
        uint64_t volumeSectors;
        uint32_t fatOffset; // 512-byte sectors from the volume start
        uint32_t heapOffset;
        uint32_t clusterCount;
        uint32_t rootCluster;
        uint8_t regionShift;  // log2 of 512-byte sectors per volume sector
        uint8_t clusterShift; // log2 of 512-byte sectors per cluster
        uint8_t checksumOk;
    };
    enum DirSectorFlags : uint8_t {
        DirStartsWithSet = 0x01, // the sector's first entry opens an entry set or a system entry
        DirHasBitmap = 0x02,
    };
    struct DirSectorRecord {
        uint64_t sector;
        uint16_t sets; // entry sets opening in this sector
        uint8_t flags;
    };
    struct FolderEntryRecord {
        uint64_t sector; // where the folder's entry set opens
        uint32_t firstCluster;
        uint32_t sizeSectors; // data length in 512-byte sectors (capped)
    };
    struct FileEntryRecord {
        uint64_t sector;
        uint32_t firstCluster;
        int32_t fileType; // type code of the name's extension
    };
    struct SystemEntryRecord {
        uint64_t sector;
        uint64_t length;
        uint32_t firstCluster;
        uint8_t kind; // 1 allocation bitmap, 2 up-case table
    };

    CExFATSearchController() = default;
    CExFATSearchController(const CExFATSearchController&) = delete;
    CExFATSearchController& operator=(const CExFATSearchController&) = delete;

    void SetDevice(IStorageDev* device) override { m_device = device; }
    void SetBlockSize(uint32_t sectors) override { m_blockSize = sectors; }
    void SetSettings(const SearchSettings& settings) override { m_settings = settings; }
    void BeginSearch() override {}
    int SearchBlock(uint64_t firstSector, uint64_t sectorCount, ScanStatistics* stats) override;
    int SearchBlock(const ScanBlock& block, ScanStatistics* stats) override;
    void CollectCandidates(CandidateList& out) override;
    void SetRawFileSet(RawFileSet* set) override { m_files = set; }
    int GetControllerKind() override { return ControllerExfat; }
    Outcome<TreePtr> BuildDirectoryTree(CSearchedPartitionInfo& candidate, IStorageDev& device, int index,
                                        const TypeFilter& types, Progress& progress) override;
    bool AcceptsFileSystemType(int fileSystemType) override { return fileSystemType == FsExfat; }
    // What a rebuild reads besides the device: the folder sectors, the folder entries and the
    // candidates.
    bool SaveScanState(ScanStateWriter& out,
                       const std::vector<const CSearchedPartitionInfo*>& candidates) const override;
    bool LoadScanState(ScanStateReader& in, CandidateList& candidates) override;
    // In mid-pass: every record so far.
    bool SavePassState(ScanStateWriter& out) const override;
    bool LoadPassState(ScanStateReader& in) override;

    const std::vector<DirSectorRecord>& DirSectors() const { return m_dirSectors; }

  private:
    void examineSector(uint64_t s, const uint8_t* p, size_t available);
    void noteBoot(uint64_t s, ByteSpan sector);
    void scanEntries(uint64_t s, const uint8_t* p, size_t available);
    void addBootCandidates(CandidateList& out, std::vector<bool>& explained);
    void addInferredCandidates(CandidateList& out, std::vector<bool>& explained);
    void scoreCandidate(CExFATSearchedPartitionInfo& c) const;
    bool isDirSector(uint64_t sector) const;
    Outcome<TreePtr> rebuild(const CExFATSearchedPartitionInfo& c, IStorageDev& device, int index,
                             const TypeFilter& types, Progress& progress);

    uint32_t m_blockSize = 0;
    IStorageDev* m_device = nullptr; // the scan's own, gone once the scan ends
    uint64_t m_deviceSectors = 0;    // kept for the candidates
    SearchSettings m_settings;
    RawFileSet* m_files = nullptr; // not owned
    // Everything below is kept in ascending sector order (the scan goes forward).
    std::vector<BootRecord> m_boots;
    std::vector<uint64_t> m_fatStarts;    // sectors opening with the exFAT media entries
    std::vector<uint64_t> m_upcaseStarts; // sectors opening like an up-case table
    std::vector<DirSectorRecord> m_dirSectors;
    std::vector<FolderEntryRecord> m_folderEntries;
    std::vector<FileEntryRecord> m_fileEntries;
    std::vector<SystemEntryRecord> m_systemEntries;
    std::vector<uint8_t> m_block;
};

} // namespace brv
