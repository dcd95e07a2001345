#pragma once
// The scan controller that finds files by their content.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "raw/analyser_registry.h"
#include "raw/raw_analyser.h"
#include "raw/raw_file_set.h"
#include "scan/contract/search_controller.h"

namespace brv {

class CBufferStorageDevice;

using SectorFeelerFunction = void (*)(void* object, ByteSpan data, uint64_t sector, uint32_t sectorCount,
                                      uint32_t context, CRAWSearchController* controller);

class CRAWSearchController : public IFileSystemSearchController {
  public:
    static constexpr uint32_t kRingChunks = 20;
    static constexpr uint32_t kMaxFooterLength = 64;

    CRAWSearchController();
    ~CRAWSearchController() override;

    void SetDevice(IStorageDev* device) override { m_device = device; }
    void SetBlockSize(uint32_t sectors) override { m_blockSize = sectors; }
    // Files waiting for their length are measured from the blocks held in memory.
    uint32_t KeptBlocksWanted() const override { return kRingChunks; }
    void SetSettings(const SearchSettings& settings) override { m_settings = settings; }
    // Makes the analysers of the enabled types, in their order.
    void BeginSearch() override;
    void EndSearch() override;
    int SearchBlock(uint64_t firstSector, uint64_t sectorCount, ScanStatistics* stats) override;
    int SearchBlock(const ScanBlock& block, ScanStatistics* stats) override;
    void CollectCandidates(CandidateList& out) override { (void)out; }
    void SetRawFileSet(RawFileSet* set) override { m_files = set; }
    int GetControllerKind() override { return ControllerRaw; }
    // The files found belong to the session's file set, which is saved with it: nothing of
    // the controller's own outlives the pass.
    bool SaveScanState(ScanStateWriter& out, const std::vector<const CSearchedPartitionInfo*>& candidates) const override
    {
        (void)out;
        return candidates.empty();
    }
    bool LoadScanState(ScanStateReader& in, CandidateList& candidates) override
    {
        (void)in;
        (void)candidates;
        return true;
    }

    // In mid-pass: the files waiting for their length or followed by a footer search or
    // sector feelers (by their start sectors, in the session's file set), and the sector in
    // front of the next block.
    bool SavePassState(ScanStateWriter& out) const override;
    bool LoadPassState(ScanStateReader& in) override;

    // Services for analysers.
    // Replaces any active footer search. Patterns longer than 64 bytes are refused.
    void StartFooterSearch(const uint8_t* pattern, uint32_t length, int32_t maxDistance, uint64_t startSector,
                           RawFileRecord* file, const uint8_t* altPattern);
    void AddSectorFeeler(uint64_t sector, uint32_t sectorCount, void* object, SectorFeelerFunction function,
                         uint32_t context);
    // Replaces the analysers asked during this scan (after BeginSearch); not owned.
    void SetAnalysers(std::vector<IRawFileAnalyser*> analysers)
    {
        m_analysers = std::move(analysers);
        indexAnalysers();
    }

    bool IsFooterSearchActive() const { return m_footerLength != 0; }
    // During IsFileHeader: the sector before the one asked about, or empty at the scan's start.
    ByteSpan PreviousSector() const { return m_previousSector; }
    size_t PendingCount() const { return m_pending.size(); }

  private:
    struct Feeler {
        uint64_t sector;
        uint32_t sectorCount;
        void* object;
        SectorFeelerFunction function;
        uint32_t context;
        bool operator<(const Feeler& o) const
        {
            return sector != o.sector ? sector < o.sector : sectorCount < o.sectorCount;
        }
    };

    // data starts at sector s; `sectorsInBuffer` sectors of it (s included) are in memory.
    void processSector(uint64_t s, ByteSpan data, uint64_t sectorsInBuffer);
    // frame: the sector before `first`, the block, zeros up to the block size + 1 sector.
    void searchFramed(const uint8_t* frame, uint64_t first, uint64_t count, ScanStatistics* stats);
    void searchFooterInSector(ByteSpan data, uint64_t s);
    bool matchFooter(ByteSpan data, const uint8_t* pattern, uint32_t length, uint64_t s);
    void endFooterSearch(uint64_t byteOffset, int reason, ByteSpan from = {});
    void runFeelers(uint64_t s, ByteSpan data, uint64_t sectorsInBuffer);
    void measurePending(RawFileRecord* record);
    void useOwnRing(uint64_t first);
    // The look-back device in use; null before the first block.
    IStorageDev* lookBack() const;
    void indexAnalysers();

    IStorageDev* m_device = nullptr;
    uint32_t m_blockSize = 1000;
    RawFileSet* m_files = nullptr;
    SearchSettings m_settings;

    // Previous block's last sector, the block, then a zero guard sector.
    std::vector<uint8_t> m_buffer;
    bool m_havePrevious = false;
    ByteSpan m_previousSector;
    uint64_t m_previousCount = 0;
    uint64_t m_deviceSectors = 0;
    // Where pending files are measured from: the scan's kept blocks when it hands them over,
    // else a ring of copies made here (m_ring, made when first needed).
    CRecentBlocks* m_recent = nullptr;
    std::unique_ptr<CBufferStorageDevice> m_ring;
    std::deque<RawFileRecord*> m_pending;
    RawAnalyserList m_ownAnalysers;             // made by BeginSearch for this scan
    std::vector<IRawFileAnalyser*> m_analysers; // in asking order: the own ones or SetAnalysers'
    // The analysers to ask by a sector's first byte, each list in asking order.
    std::array<std::vector<IRawFileAnalyser*>, 256> m_byLeadByte;
    std::unique_ptr<RawFileRecord> m_fresh;

    uint8_t m_footer[kMaxFooterLength] = {};
    uint8_t m_altFooter[kMaxFooterLength] = {};
    uint32_t m_footerLength = 0;
    uint32_t m_altFooterLength = 0;
    RawFileRecord* m_footerFile = nullptr;
    int32_t m_footerMaxDistance = 0;
    uint64_t m_footerFirstSector = 0;

    std::multiset<Feeler> m_feelers;
};

} // namespace brv
