#pragma once
// Whole-disk search for FAT volumes that no partition table leads to any more: boot sectors
// (primary and FAT32 backup), the first sectors of allocation tables and folder clusters seen
// during the combined scan become candidate volumes, and a chosen candidate's tree is rebuilt
// from whatever structure is left.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fs/fat/fat_tree.h"
#include "raw/raw_tree_builder.h"
#include "scan/contract/search_controller.h"

namespace brv {

// Evidence bits of a candidate's option mask, on top of the build options of the tree builder.
constexpr uint32_t FatEvidenceBoot12 = 0x01;
constexpr uint32_t FatEvidenceBoot16 = 0x02;
constexpr uint32_t FatEvidenceBoot32 = 0x04;
constexpr uint32_t FatEvidenceBackup32 = 0x08;
constexpr uint32_t FatEvidenceBootAny = 0x0F;
constexpr uint32_t FatEvidenceFolder = 0x10;

class CFATSearchedPartitionInfo : public CSearchedPartitionInfo {
  public:
    int GetCandidateKind() const override { return 1; }

    bool MadeFromBootSector() const { return (optionMask & FatEvidenceBootAny) != 0; }
    bool FirstFatFound() const { return (optionMask & FatFirstPresent) != 0; }
    bool SecondFatFound() const { return (optionMask & FatSecondPresent) != 0; }
    // The "\tFAT1" / "\tFAT2" marks of the full-scan list.
    std::u16string TableMarks() const;

    std::u16string label;
    uint16_t reservedSectors = 0;
    uint32_t sectorsPerFat = 0;
    uint32_t clusterCount = 0;
    uint32_t root = 0; // FAT12/16: root folder sectors; FAT32: root cluster
    uint32_t optionMask = 0;
};

// A sector of the device is used when it lies before the data area, past the cluster count,
// or in a cluster the rebuild marked.
class CClusterUseBitMap : public IIsClusterUsed {
  public:
    CClusterUseBitMap(const std::vector<bool>* bitmap, uint64_t firstSector, uint8_t sectorsPerCluster,
                      uint64_t clusterCount)
        : m_bitmap(bitmap), m_firstSector(firstSector), m_sectorsPerCluster(sectorsPerCluster),
          m_clusterCount(clusterCount)
    {
    }
    bool IsClusterUsed(uint64_t sector) override;

  private:
    const std::vector<bool>* m_bitmap; // not owned
    uint64_t m_firstSector;
    uint8_t m_sectorsPerCluster;
    uint64_t m_clusterCount;
};

enum FolderSectorKind : int {
    FolderSectorNone = 0,
    FolderSectorPart = 1,
    FolderSectorStart = 2,
};

struct FolderSectorTest {
    int kind = FolderSectorNone;
    uint32_t entries = 0; // entries counted (dot entries and long-name parts are not)
    uint32_t dotCluster = 0;
    uint32_t dotDotCluster = 0;
    uint32_t highestCluster = 0;
};

// Classifies one 512-byte sector as no folder, a folder part or a folder start; entries are
// tested as the settings say.
FolderSectorTest TestFolderSector(ByteSpan sector, const SearchSettings& settings);

class CFATSearchController : public IFileSystemSearchController {
  public:
    // Folder evidence: 16 bytes per folder sector, since a large card holds many of them.
    struct FolderRecord {
        uint64_t sector;
        uint32_t firstCluster;  // "." cluster, or kNoCluster for a folder part
        uint32_t parentCluster; // ".." cluster, or kNoCluster
    };
    struct FileStartRecord {
        uint64_t entrySector;  // sector of the folder entry
        uint32_t clusterIndex; // first cluster - 2
        int32_t fileType;      // type code of the name's extension
    };
    struct LabelRecord {
        uint64_t sector;
        std::u16string text;
    };
    static constexpr uint32_t kNoCluster = 0xFFFFFFFF;
    static constexpr size_t kMaxLabel = 16;

    CFATSearchController() = default;
    CFATSearchController(const CFATSearchController&) = delete;
    CFATSearchController& operator=(const CFATSearchController&) = delete;

    void SetDevice(IStorageDev* device) override { m_device = device; }
    void SetBlockSize(uint32_t sectors) override { m_blockSize = sectors; }
    void SetSettings(const SearchSettings& settings) override { m_settings = settings; }
    void BeginSearch() override {}
    void EndSearch() override;
    int SearchBlock(uint64_t firstSector, uint64_t sectorCount, ScanStatistics* stats) override;
    int SearchBlock(const ScanBlock& block, ScanStatistics* stats) override;
    void CollectCandidates(CandidateList& out) override;
    void SetRawFileSet(RawFileSet* set) override { m_files = set; }
    int GetControllerKind() override { return ControllerFat; }
    Outcome<TreePtr> BuildDirectoryTree(CSearchedPartitionInfo& candidate, IStorageDev& device, int index,
                                        const TypeFilter& types, Progress& progress) override;
    bool AcceptsFileSystemType(int fileSystemType) override
    {
        return fileSystemType == FsFat12 || fileSystemType == FsFat16 || fileSystemType == FsFat32;
    }
    // The folder records and the candidates; labels, file starts and table starts have done
    // their work by the end of the pass.
    bool SaveScanState(ScanStateWriter& out, const std::vector<const CSearchedPartitionInfo*>& candidates) const override;
    bool LoadScanState(ScanStateReader& in, CandidateList& candidates) override;
    // In mid-pass: the candidates with the table starts still awaited, and every record.
    bool SavePassState(ScanStateWriter& out) const override;
    bool LoadPassState(ScanStateReader& in) override;

    const std::vector<FolderRecord>& FolderRecords() const { return m_folders; }

  private:
    using CandidateSet = std::multimap<uint64_t, std::unique_ptr<CFATSearchedPartitionInfo>>;

    void examineSector(uint64_t s, ByteSpan data, ScanStatistics* stats);
    bool analyseBootSector(uint64_t s, ByteSpan data);
    void addBootCandidate(std::unique_ptr<CFATSearchedPartitionInfo> c, bool backup);
    void noteTableStart(uint64_t s);
    // Folder start matching: true when the folder matched a candidate or made one.
    bool matchFolderStart(uint64_t sector, uint32_t dotCluster);
    void recordEntries(uint64_t s, ByteSpan data);
    Outcome<TreePtr> rebuild(const CFATSearchedPartitionInfo& c, IStorageDev& device, int index,
                             const TypeFilter& types, Progress& progress);

    uint32_t m_blockSize = 0;
    IStorageDev* m_device = nullptr;
    SearchSettings m_settings;
    RawFileSet* m_files = nullptr; // not owned
    CandidateSet m_candidates;     // by first sector
    std::multimap<uint64_t, CFATSearchedPartitionInfo*> m_tableStarts;
    std::vector<FolderRecord> m_folders; // ascending sector order: the scan goes forward
    std::vector<FileStartRecord> m_fileStarts;
    std::vector<LabelRecord> m_labels;
    std::vector<uint8_t> m_block;
};

} // namespace brv
