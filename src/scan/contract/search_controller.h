#pragma once
// The contract between the combined scan and its scan controllers (FAT, NTFS, RAW).
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "catalogue/file_node.h"
#include "common/bytes.h"
#include "common/progress.h"
#include "scan/contract/search_settings.h"
#include "storage/storage_dev.h"

namespace brv {

class CRecentBlocks;
class RawFileSet;
class ScanStateWriter;
class ScanStateReader;

// Sixteen counters, zeroed when created. The scan dialog shows the first eight.
struct ScanStatistics {
    enum Index : size_t {
        PartitionTables = 0,
        FatBootRecords = 1,
        FatFolders = 2,
        FatFolderParts = 3,
        NtfsBootRecords = 4,
        NtfsFileRecords = 5,
        FilesIdentified = 6,
        FilesFound = 7,
        // 8..15: working counters of the current block.
        Block8 = 8,
        Block9 = 9,
        Block10 = 10,
        Block11 = 11,
        Block12 = 12,
        Block13 = 13,
        Block14 = 14,
        Block15 = 15,
        Count = 16,
    };
    uint64_t counters[Count] = {};
    // Sectors the device would not give even one at a time; they were scanned as zeros.
    uint64_t unreadableSectors = 0;

    uint64_t& operator[](size_t i) { return counters[i]; }
    uint64_t operator[](size_t i) const { return counters[i]; }

    // What a scan reports through Progress::Counters: the sixteen counters, then
    // unreadableSectors.
    static constexpr size_t kReportedCount = Count + 1;
    std::array<uint64_t, kReportedCount> Reported() const
    {
        std::array<uint64_t, kReportedCount> out{};
        for (size_t i = 0; i < Count; ++i)
            out[i] = counters[i];
        out[Count] = unreadableSectors;
        return out;
    }
};

enum CandidateKind : int {
    CandidateNtfs = 0,
    CandidateFat = 1,
    CandidatePlain = 3, // lost-partition search
    CandidateExfat = 4,
};

// One candidate partition found by a scan controller.
class CSearchedPartitionInfo {
  public:
    CSearchedPartitionInfo() = default;
    CSearchedPartitionInfo(const CSearchedPartitionInfo&) = default;
    CSearchedPartitionInfo& operator=(const CSearchedPartitionInfo&) = default;
    virtual ~CSearchedPartitionInfo() = default;
    // A CandidateKind.
    virtual int GetCandidateKind() const { return 3; }

    uint32_t fileSystemType = 7; // FileSystemType
    uint8_t sectorsPerCluster = 0;
    uint64_t firstSector = 0;    // sector of cluster unit 0 of the candidate's runs
    uint64_t partitionStart = 0; // first sector as a partition
    uint64_t filesMatched = 0;
    uint64_t foldersMatched = 0;
    uint64_t sectorCount = 0;
    uint64_t score = 1;
    double rank = 0.0;
    bool suggested = false;
};

// File-type codes a tree build keeps (include) or drops (exclude); null keeps all.
struct TypeFilter {
    const std::vector<int32_t>* include = nullptr;
    const std::vector<int32_t>* exclude = nullptr;
};

// One block of the scan as it was read once: sectorCount whole sectors from firstSector.
// The scan owns the bytes; they hold zeros for sectors the device would not give (counted
// by the scan) and stay valid only during the SearchBlock call, so a controller keeps no
// pointer into them.
struct ScanBlock {
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;
    ByteSpan bytes; // sectorCount * kSectorSize bytes
    // The same bytes with one sector in front (the sector before firstSector when `previous`
    // is set, the scan having read it last) and zeros behind, up to the scan's block size
    // plus one sector, so a reader can look across both block ends without a copy. Empty
    // when the scan has no such frame.
    ByteSpan framed;
    bool previous = false;
    // The blocks before this one that the scan still holds, this one last, as a device for
    // look-backs (see KeptBlocksWanted); reads outside them go to the scan's device. Null
    // when the scan keeps none. Valid, like the bytes, only during the call.
    CRecentBlocks* recent = nullptr;
};

// Candidates are owned by the list they were collected into.
using CandidateList = std::vector<std::unique_ptr<CSearchedPartitionInfo>>;

class IFileSystemSearchController {
  public:
    virtual ~IFileSystemSearchController() = default;
    // The device to read during the scan (the combined scan passes its block cache).
    virtual void SetDevice(IStorageDev* device) = 0;
    virtual void SetBlockSize(uint32_t sectors) = 0;
    // How many blocks, this one included, a controller wants to read back from memory
    // through ScanBlock::recent; the scan keeps the most any controller wants.
    virtual uint32_t KeptBlocksWanted() const { return 0; }
    // The switches of the run, handed over before the scan; a controller keeps its own copy
    // and reads nothing else. Controllers that read no switch ignore them.
    virtual void SetSettings(const SearchSettings& settings) { (void)settings; }
    virtual void BeginSearch() = 0;
    // Called once after the last block, also after a cancel.
    virtual void EndSearch() {}
    // Examines sectors [firstSector, firstSector + sectorCount), read through the device;
    // adds to stats. Returns 1.
    virtual int SearchBlock(uint64_t firstSector, uint64_t sectorCount, ScanStatistics* stats) = 0;
    // The same on the scan's copy of the block. Reads outside the block (a region behind a
    // boot sector, a record across the block end) still go through the device. Controllers
    // that take no view read the block through the device.
    virtual int SearchBlock(const ScanBlock& block, ScanStatistics* stats)
    {
        return SearchBlock(block.firstSector, block.sectorCount, stats);
    }
    virtual void CollectCandidates(CandidateList& out) = 0;
    virtual void SetRawFileSet(RawFileSet* set) = 0;
    // A ControllerKind.
    virtual int GetControllerKind() = 0;
    // Rebuilds a candidate's tree from what the scan saw. Controllers that build no trees
    // (RAW) fail. Runs on the calling thread; a cancel gives StatusCode::Cancelled.
    virtual Outcome<TreePtr> BuildDirectoryTree(CSearchedPartitionInfo& candidate, IStorageDev& device, int index,
                                                const TypeFilter& types, Progress& progress)
    {
        (void)candidate;
        (void)device;
        (void)index;
        (void)types;
        (void)progress;
        return {nullptr, Status::Failed("this scan controller builds no trees")};
    }
    virtual bool AcceptsFileSystemType(int fileSystemType)
    {
        (void)fileSystemType;
        return false;
    }
    // A saved scan: after the pass, what BuildDirectoryTree reads besides the device, and
    // the candidates this controller collected, in the order given. Loading (into a fresh
    // controller with the same settings and file set) checks everything it reads and
    // appends the candidates in the saved order; false refuses the file. The defaults
    // refuse, so a controller that cannot be saved never rebuilds from a partial state.
    virtual bool SaveScanState(ScanStateWriter& out, const std::vector<const CSearchedPartitionInfo*>& candidates) const
    {
        (void)out;
        (void)candidates;
        return false;
    }
    virtual bool LoadScanState(ScanStateReader& in, CandidateList& candidates)
    {
        (void)in;
        (void)candidates;
        return false;
    }
    // An interrupted pass kept to go on with later: between two blocks, before EndSearch,
    // everything the controller has gathered and what it carries into the next block.
    // Loading goes into a fresh controller with the same settings, file set and device,
    // after BeginSearch, and checks what it reads; the next block it is handed is the one
    // after the saved point. The defaults refuse, so a pass with a controller that cannot
    // keep its state is started over rather than continued with part of it missing.
    virtual bool SavePassState(ScanStateWriter& out) const
    {
        (void)out;
        return false;
    }
    virtual bool LoadPassState(ScanStateReader& in)
    {
        (void)in;
        return false;
    }
};

enum ControllerKind : int {
    ControllerNtfs = 0,
    ControllerFat = 1,
    ControllerRaw = 2,
    ControllerExfat = 3,
};

using ControllerList = std::vector<IFileSystemSearchController*>;

} // namespace brv
