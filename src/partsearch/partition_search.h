#pragma once
// The quick lost-partition search: probe positions from interchangeable generators (the
// cylinder boundaries of the common disk geometries, and 1 MiB boundaries), each probed sector
// shown to the boot-sector detectors, every hit kept as a FoundPartition. At most two sectors
// are read per position, so a whole disk takes seconds.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/progress.h"
#include "storage/disk_dev.h"
#include "storage/storage_dev.h"

namespace brv {

// A volume found by its boot sector.
struct FoundPartition {
    static constexpr size_t kMaxLabel = 99;

    uint64_t startSector = 0; // absolute on the disk
    uint64_t sectorCount = 0; // the file system's size, cut at the disk's end
    uint32_t fileSystemType = FsNone;
    std::u16string volumeLabel;
    // A window over the volume's own size (it may reach past the disk's end); the disk must
    // outlive it.
    std::unique_ptr<CPartitionDevice> device;
};

using FoundPartitionList = std::vector<FoundPartition>;

// Generates probe positions k * step, k = 0, 1, ...
class IPartitionSearchAlgorithm {
  public:
    virtual ~IPartitionSearchAlgorithm() = default;
    virtual uint64_t GetStepCount() const = 0;
    // The current position; then moves on to the next.
    virtual uint64_t NextPosition() = 0;
    virtual int GetAlgorithmKind() const = 0;
    virtual uint64_t GetCurrentPosition() const = 0;
};

class CSteppedPartitionSearch : public IPartitionSearchAlgorithm {
  public:
    CSteppedPartitionSearch(uint64_t sectorCount, uint64_t step, int kind)
        : m_sectorCount(sectorCount), m_step(step), m_kind(kind)
    {
    }
    uint64_t GetStepCount() const override { return m_step ? m_sectorCount / m_step : 0; }
    uint64_t NextPosition() override;
    int GetAlgorithmKind() const override { return m_kind; }
    uint64_t GetCurrentPosition() const override;
    uint64_t GetStep() const { return m_step; }

  private:
    uint64_t m_sectorCount;
    uint64_t m_step;
    int m_kind;
    uint64_t m_index = 0;
};

// Cylinders of 255 heads x 63 sectors (16065 sectors).
class CPartitionSearchAccordingTo255Head : public CSteppedPartitionSearch {
  public:
    static constexpr int kKind = 0;
    explicit CPartitionSearchAccordingTo255Head(uint64_t sectorCount)
        : CSteppedPartitionSearch(sectorCount, 255 * 63, kKind)
    {
    }
};

// Cylinders of 240 heads x 63 sectors (15120 sectors).
class CPartitionSearchAccordingTo240Head : public CSteppedPartitionSearch {
  public:
    static constexpr int kKind = 1;
    explicit CPartitionSearchAccordingTo240Head(uint64_t sectorCount)
        : CSteppedPartitionSearch(sectorCount, 240 * 63, kKind)
    {
    }
};

// 1 MiB boundaries (2048 sectors), where partitioning tools have put partitions since Vista.
class CPartitionSearchAlignedTo1MiB : public CSteppedPartitionSearch {
  public:
    static constexpr int kKind = 2;
    explicit CPartitionSearchAlignedTo1MiB(uint64_t sectorCount)
        : CSteppedPartitionSearch(sectorCount, 2048, kKind)
    {
    }
};

// Cylinders of the disk's own geometry. The engine also probes one track behind each of its
// positions, where a logical partition begins behind its boot record.
class CPartitionSearchCustomTracksAndSectors : public CSteppedPartitionSearch {
  public:
    static constexpr int kKind = 3;
    CPartitionSearchCustomTracksAndSectors(uint64_t sectorCount, uint64_t tracks, uint64_t sectorsPerTrack)
        : CSteppedPartitionSearch(sectorCount, tracks * sectorsPerTrack, kKind),
          m_sectorsPerTrack(sectorsPerTrack)
    {
    }
    uint64_t GetSectorsPerTrack() const { return m_sectorsPerTrack; }

  private:
    uint64_t m_sectorsPerTrack;
};

// Decides whether a probed sector starts a volume of its kind.
class IPartitionFileSystemSearchController {
  public:
    virtual ~IPartitionFileSystemSearchController() = default;
    virtual void SetDevice(IStorageDev* disk) = 0;
    virtual void BeginSearch() {}
    virtual void EndSearch() {}
    // sector: the 512 bytes read at position. Fills every field of result when it accepts.
    virtual bool CheckBootSector(ByteSpan sector, uint64_t position, FoundPartition& result) = 0;
};

class PartitionSearchEngine {
  public:
    using FoundCallback = std::function<void(const FoundPartition&)>;

    void SetDevice(IStorageDev* disk);
    // Asked in the order added; the first that accepts a sector wins. Not owned.
    void AddDetector(IPartitionFileSystemSearchController* detector);
    // The 255-head, the 240-head and the 1 MiB generators, and one for the disk's own geometry
    // when it has one.
    void AddAlgorithms(uint64_t tracksPerCylinder, uint64_t sectorsPerTrack);
    void AddAlgorithm(std::unique_ptr<IPartitionSearchAlgorithm> algorithm);
    // The positions in the order the search probes them, without probing (for tests and
    // estimates). Consumes the generators.
    std::vector<uint64_t> TakePositions();

    // Probes every position in ascending order on the calling thread. Reports the probed sector
    // against the disk's size to progress (a stage of its own; Finish is the caller's, which may
    // search several disks in one run) and each hit to onFound. Cancelled: what was found so far.
    // Failed: no disk, or not one probed sector could be read.
    Outcome<FoundPartitionList> RunSearch(Progress& progress, const FoundCallback& onFound = {});

  private:
    // The smallest position any generator holds past `last`; UINT64_MAX when none is left.
    uint64_t nextPosition(bool started, uint64_t last);
    bool probe(uint64_t position, FoundPartitionList& found, const FoundCallback& onFound, bool& readAny);

    IStorageDev* m_disk = nullptr;
    uint64_t m_sectorCount = 0;
    std::vector<IPartitionFileSystemSearchController*> m_detectors;
    std::vector<std::unique_ptr<IPartitionSearchAlgorithm>> m_algorithms;
    std::vector<uint8_t> m_sector = std::vector<uint8_t>(kSectorSize);
};

} // namespace brv
