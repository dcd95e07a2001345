#pragma once
// Whole-device search for NTFS volumes whose boot sector or partition entry may be gone.
// Every sector is examined once for boot sectors, MFT records, index blocks, $LogFile
// pages and the fixed contents of $AttrDef and $UpCase; each trace that can tell where
// a volume starts becomes (or confirms) a candidate keyed by first sector and cluster size.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "fs/ntfs/ntfs_record.h"
#include "fs/ntfs/ntfs_tree.h"
#include "scan/contract/search_controller.h"

namespace brv {

enum NtfsEvidence : uint32_t {
    EvidenceBootSector = 0x01,
    EvidenceBackupBoot = 0x02,
    EvidenceMftAndMirror = 0x04,
    EvidenceMft = 0x08,
    EvidenceMftMirr = 0x10,
    EvidenceIndexBlock = 0x20,
    EvidenceRestartPage = 0x40,
    EvidenceRestartPage2 = 0x80,
};

class CSearchedNTFSPartitionInfo : public CSearchedPartitionInfo {
  public:
    CSearchedNTFSPartitionInfo() { fileSystemType = 3; }
    int GetCandidateKind() const override { return 0; }

    uint64_t volumeSerial = 0;
    uint32_t reserved = 2;
    uint32_t evidenceFlags = 0;
    uint32_t groupRecordsByMft = 0;
    uint32_t onlyRecordsInMft = 0;
    uint64_t clusterCount = kNtfsNone;
    uint64_t logPagesFound = kNtfsNone;
    uint64_t attrDefSectorsFound = kNtfsNone;
    uint64_t upCaseSectorsFound = kNtfsNone;
    uint64_t mftRecordSector = kNtfsNone;
    uint64_t logFileRecordSector = kNtfsNone;
    uint64_t attrDefRecordSector = kNtfsNone;
    uint64_t upCaseRecordSector = kNtfsNone;
    uint64_t bitmapSize = kNtfsNone; // sectors
};

// The standard $AttrDef contents (2560 bytes) and $UpCase table (128 KiB) that
// NTFS formatting writes.
std::span<const uint8_t> NtfsAttrDefTemplate();
std::span<const uint8_t> NtfsUpCaseTemplate();
// Whether a 512-byte sector equals one of the template sectors.
bool IsAttrDefTemplateSector(ByteSpan sector);
bool IsUpCaseTemplateSector(ByteSpan sector);

// Score points of the evidence flags alone.
uint64_t NtfsEvidencePoints(uint32_t flags);

// Sectors [first, first + count).
struct NtfsSectorRun {
    uint64_t first = 0;
    uint64_t count = 0;
};

class CNTFSSearchController : public IFileSystemSearchController {
  public:
    static constexpr size_t kEvidenceCap = 500000;
    // Record runs and match entries are the per-file evidence: a larger cap, still bounded.
    static constexpr size_t kRecordEvidenceCap = 4000000;

    CNTFSSearchController();
    ~CNTFSSearchController() override;

    void SetDevice(IStorageDev* device) override;
    void SetBlockSize(uint32_t sectors) override { m_blockSize = sectors; }
    void SetSettings(const SearchSettings& settings) override { m_settings = settings; }
    void BeginSearch() override;
    void EndSearch() override;
    int SearchBlock(uint64_t firstSector, uint64_t sectorCount, ScanStatistics* stats) override;
    int SearchBlock(const ScanBlock& block, ScanStatistics* stats) override;
    void CollectCandidates(CandidateList& out) override;
    void SetRawFileSet(RawFileSet* set) override { m_rawFiles = set; }
    int GetControllerKind() override { return ControllerNtfs; }
    Outcome<TreePtr> BuildDirectoryTree(CSearchedPartitionInfo& candidate, IStorageDev& device, int index,
                                        const TypeFilter& types, Progress& progress) override;
    bool AcceptsFileSystemType(int fileSystemType) override { return fileSystemType == 3; }
    // The $MFT locations and file record runs, the evidence the rebuild reads; the rest is
    // released at the end of the pass.
    bool SaveScanState(ScanStateWriter& out, const std::vector<const CSearchedPartitionInfo*>& candidates) const override;
    bool LoadScanState(ScanStateReader& in, CandidateList& candidates) override;
    // In mid-pass: the candidates, all the evidence so far, the sequence being followed and
    // the structures waiting for the next block to complete them.
    bool SavePassState(ScanStateWriter& out) const override;
    bool LoadPassState(ScanStateReader& in) override;

    // The candidate's tree from the records the scan saw, with the RAW files no record uses.
    // Fails when no record of the candidate could be read; a cancel discards the tree.
    Outcome<TreePtr> BuildNtfsCandidateTree(CSearchedNTFSPartitionInfo& candidate, IStorageDev& device,
                                            int index, Progress& progress);

    // Candidate operations; exposed for the ranking tests.
    std::unique_ptr<CSearchedNTFSPartitionInfo>
    MakeNtfsCandidate(uint64_t sector, uint64_t lcn, uint32_t sectorsPerCluster, uint32_t flags) const;
    bool MergeCandidateFlags(const CSearchedNTFSPartitionInfo& key, uint32_t setBits, uint32_t clearBits);
    void InsertCandidate(std::unique_ptr<CSearchedNTFSPartitionInfo> candidate);
    void AddOrConfirmIndexCandidate(std::unique_ptr<CSearchedNTFSPartitionInfo> candidate);
    size_t CandidateCount() const { return m_candidates.size(); }

    const std::vector<MftLocation>& MftLocations() const { return m_mftLocations; }
    const std::vector<NtfsSectorRun>& FileRecordRuns() const { return m_recordRuns; }

  private:
    using Key = std::pair<uint64_t, uint32_t>;
    using CandidateSet = std::multimap<Key, std::unique_ptr<CSearchedNTFSPartitionInfo>>;

    struct SystemFileRecord {
        uint64_t sector = 0;
        NtfsRunList runs;
        uint64_t lsn = 0;
        uint32_t sectorsPerCluster = 0;
    };
    struct IndexedFolderRecord {
        uint64_t sector = 0;
        NtfsRunList runs;
        uint64_t lsn = 0;
        uint32_t sectorsPerCluster = 0;
    };
    struct IndexBlockRecord {
        uint64_t sector = 0;
        uint64_t vcn = 0;
        uint64_t lsn = 0;
    };
    struct FileMatchEntry {
        int32_t type = 0;
        uint64_t lcn = 0;
        uint64_t sector = 0;
    };
    struct SequenceTracker {
        bool active = false;
        uint64_t start = 0;
        uint64_t stride = 2; // sectors per record of the sequence: 2, or 8 for 4 KiB records
        bool haveMft = false;
        size_t mft = 0; // index into m_mftLocations
        bool haveMirr = false;
        size_t mirr = 0; // index into m_mftMirrRecords
        uint64_t bitmapClusters = kNtfsNone;
    };

    void examineSectors(const uint8_t* block, uint64_t firstSector, uint64_t count, uint64_t& boots,
                        uint64_t& records);
    void scanLogPages(const uint8_t* block, uint64_t firstSector, uint64_t count);

    void bootEvidence(ByteSpan sector, uint64_t s);
    void restartPageEvidence(uint64_t r);
    void logFileRecordArrived(const SystemFileRecord& rec);
    void indexBlockEvidence(ByteSpan view, uint64_t s);
    void examineIndexBlock(MutByteSpan block, uint64_t s);
    bool fileRecordEvidence(ByteSpan view, uint64_t s);
    bool examineRecord(MutByteSpan record, uint64_t s);
    void trackSequence(MutByteSpan record, bool valid, uint64_t s);
    void endSequence();
    void settle(CSearchedNTFSPartitionInfo& c, uint64_t sequenceStart, uint32_t spc) const;
    void mergeOrInsertMft(uint64_t m, uint64_t lcn, uint32_t spc, uint64_t sequenceStart);
    void folderEvidence(MutByteSpan record, uint64_t s);
    void ordinaryRecord(MutByteSpan record, uint64_t s);
    void addRecordSector(uint64_t s, uint64_t sectors);
    void makeAndMerge(uint64_t sector, uint64_t lcn, uint32_t spc, uint32_t flags, bool insert);
    static void addSectorRun(std::vector<NtfsSectorRun>& runs, uint64_t first, uint64_t count);
    uint64_t filesMatched(const CSearchedNTFSPartitionInfo& c) const;
    Outcome<TreePtr> candidateTree(const CSearchedNTFSPartitionInfo& c, IStorageDev& device, int index,
                                   Progress& progress);
    void releaseEvidence();

    IStorageDev* m_device = nullptr;
    uint64_t m_deviceSectors = 0;
    uint32_t m_blockSize = 1000;
    RawFileSet* m_rawFiles = nullptr;
    SearchSettings m_settings;
    std::vector<uint8_t> m_buffer;

    CandidateSet m_candidates;

    // Evidence, in ascending sector order as it arrives.
    std::map<uint64_t, IndexedFolderRecord> m_folders;       // by record number
    std::multimap<uint64_t, IndexBlockRecord> m_indexBlocks; // by owner record number
    std::vector<MftLocation> m_mftLocations;
    std::set<uint64_t> m_sequenceStarts; // sectors of every $MFT record that started a sequence
    std::vector<SystemFileRecord> m_mftMirrRecords;
    std::vector<SystemFileRecord> m_logFileRecords;
    std::vector<SystemFileRecord> m_attrDefRecords;
    std::vector<SystemFileRecord> m_upCaseRecords;
    std::vector<NtfsSectorRun> m_attrDefSectors;
    std::vector<NtfsSectorRun> m_upCaseSectors;
    std::vector<NtfsSectorRun> m_logPageSectors;
    std::vector<uint64_t> m_restartPages;
    std::vector<NtfsSectorRun> m_recordRuns;
    std::vector<FileMatchEntry> m_matches;
    size_t m_folderCount = 0;
    size_t m_indexBlockCount = 0;
    SequenceTracker m_seq;

    // Structures that cross the end of a block, completed from the next one.
    bool m_recordPending = false;
    uint64_t m_recordPendingSector = 0;
    std::array<uint8_t, kSectorSize> m_recordJoin{};
    std::array<uint8_t, kNtfsLargestRecord> m_recordCopy{};
    bool m_indexPending = false;
    uint64_t m_indexPendingSector = 0;
    uint64_t m_indexPendingCount = 0; // sectors held
    std::array<uint8_t, 4096> m_indexJoin{};
    bool m_logPending = false;
    uint64_t m_logPendingSector = 0;
    uint64_t m_logPendingCount = 0;
    std::array<uint8_t, 4096> m_logJoin{};
};

} // namespace brv
