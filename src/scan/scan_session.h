#pragma once
// One scan run over a device: the switches it works from, its controllers, the files found
// by content, the candidate volumes and the counters, all owned by the session. The device
// belongs to the caller and must outlive the session. A session serves one thread at a
// time; two sessions share nothing and may run at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "raw/raw_file_set.h"
#include "scan/contract/search_controller.h"
#include "scan/contract/search_settings.h"
#include "scan/intelligent_search.h"
#include "storage/bad_sector_map.h"

namespace brv {

// How many files of one type (a code of the RAW file-type table) were found by content.
struct FoundCount {
    int32_t fileType = 0;
    uint64_t count = 0;
};

// A progress sink handed to ScanSession::Run that also implements this hears, on the scan's
// thread, the files found by content so far: every type whose count changed since the last
// report, a few times a second at most, and once more with the final counts after the pass.
class IFoundFilesSink {
  public:
    virtual ~IFoundFilesSink() = default;
    virtual void OnFilesFound(std::span<const FoundCount> counts) = 0;
};

// FAT and NTFS unless settings.rawOnly, then RAW when settings.rawEnabled.
OwnedControllerList CreateScanControllers(const SearchSettings& settings);

class ScanSession {
  public:
    // The controllers the settings choose.
    ScanSession(IStorageDev& device, SearchSettings settings);
    // These controllers, in this order, instead (tests and tools).
    ScanSession(IStorageDev& device, SearchSettings settings, OwnedControllerList controllers);
    ~ScanSession();
    ScanSession(const ScanSession&) = delete;
    ScanSession& operator=(const ScanSession&) = delete;

    // The combined scan: the device read once in blocks of 1000 sectors, every block to
    // every controller, the token looked at between blocks. Then the candidates are
    // collected, ranked and the best non-overlapping ones suggested; a cancel (status
    // Cancelled) keeps what was found so far and still does all that. Fails when the
    // device has no sectors or none could be read. A session runs once.
    Status Run(Progress& progress);

    IStorageDev& Device() const { return m_device; }
    const SearchSettings& Settings() const { return m_settings; }
    // The pass ran to its end (or the session was loaded): only then can it be saved.
    bool Complete() const { return m_complete; }
    const ScanStatistics& Statistics() const { return m_statistics; }
    // Ranked, best first.
    const CandidateList& Candidates() const { return m_candidates; }
    const RawFileSet& RawFiles() const { return m_rawFiles; }
    const OwnedControllerList& Controllers() const { return m_controllers; }

    // The tree of Candidates()[candidate], rebuilt by the controller that reads its file
    // system; its root is named after candidate + 1.
    Outcome<TreePtr> BuildTree(size_t candidate, const TypeFilter& types, Progress& progress);
    // "Raw Files" of the whole device, one folder per enabled type: the result when no
    // candidate is chosen. A cancel keeps the files added so far.
    Outcome<TreePtr> BuildRawFilesTree(Progress& progress);

    // Writes what a finished run found (settings, counters, RAW files, candidates and what
    // every controller's rebuild reads), with the device's size and a digest of its first
    // sectors, to path: a temporary file renamed into place. Fails before a complete run.
    Status SaveScan(const std::string& path);
    // A session for device from a saved scan, as if it had just run: refused when the file
    // is not a scan file of this version, does not check out in every count and offset, or
    // was made from another device. Reads only the device's first sectors.
    static Outcome<std::unique_ptr<ScanSession>> LoadScan(IStorageDev& device, const std::string& path);
    // The same from bytes already in memory (the file's contents).
    static Outcome<std::unique_ptr<ScanSession>> LoadScanBytes(IStorageDev& device, ByteSpan bytes);

    // After a run stopped before the device's end (a cancel, the device gone): whether it can
    // be continued later. False when some controller cannot keep its state in mid-pass.
    bool CanContinue() const { return !m_checkpoint.empty(); }
    // The first sector the stopped run did not scan.
    uint64_t StoppedAtSector() const { return m_stoppedAt; }
    // Writes what a stopped run needs to go on (the scan file's format, marked as an
    // interrupted scan): the position, the files found, every controller's state and, when
    // given, the bad-sector map. A temporary file renamed into place.
    Status SaveCheckpoint(const std::string& path, const BadSectorMap* map = nullptr) const;
    // A session that goes on with an interrupted scan: Run reads the device from where that
    // one stopped, and the session ends as an uninterrupted run would have. Refused like
    // LoadScan (another device, a damaged file), and for a finished scan's file. The map kept
    // with it replaces map's contents when map is given.
    static Outcome<std::unique_ptr<ScanSession>> LoadCheckpoint(IStorageDev& device, const std::string& path,
                                                                BadSectorMap* map = nullptr);
    static Outcome<std::unique_ptr<ScanSession>> LoadCheckpointBytes(IStorageDev& device, ByteSpan bytes,
                                                                     BadSectorMap* map = nullptr);
    // Where a session made by LoadCheckpoint starts reading.
    uint64_t ResumeSector() const;

  private:
    // Keeps what a stopped pass needs to go on, while the controllers still hold it.
    void keepCheckpoint(const CIntelligentSearchController::PassPoint& point);
    // The device section of a checkpoint, from the first sectors as the pass read them: a
    // device that disappears during the pass can no longer be read for it.
    void takeFingerprint(ByteSpan firstSectors);

    IStorageDev& m_device;
    SearchSettings m_settings;
    RawFileSet m_rawFiles;
    OwnedControllerList m_controllers;
    CandidateList m_candidates;
    // The position in m_controllers of the controller that found each candidate.
    std::vector<size_t> m_owners;
    ScanStatistics m_statistics;
    bool m_ran = false;
    bool m_complete = false;
    // A stopped pass: the checkpoint's sections, ready to be written; empty when there is none.
    std::vector<uint8_t> m_checkpoint;
    std::vector<uint8_t> m_deviceSection;
    uint64_t m_stoppedAt = 0;
    // A continued pass: where it starts and each controller's saved state.
    bool m_resume = false;
    CIntelligentSearchController::PassPoint m_from;
    std::vector<std::vector<uint8_t>> m_passStates;
};

} // namespace brv
