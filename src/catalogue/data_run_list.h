#pragma once
// A file's extents: runs {start, length} in the cluster units of its file system.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brv {

struct DataRun {
    uint64_t start = 0;  // FAT/exFAT: cluster - 2; NTFS: LCN; RAW: absolute sector
    uint64_t length = 0; // clusters (sectors for RAW)
};

// A run with no clusters on disk (NTFS holes); reads as zeros.
constexpr uint64_t kSparseRunStart = ~0ULL;

inline bool isSparse(const DataRun& r) { return r.start == kSparseRunStart; }

class IDataRunList {
public:
    IDataRunList() = default;
    IDataRunList(const IDataRunList&) = delete;
    IDataRunList& operator=(const IDataRunList&) = delete;
    virtual ~IDataRunList() { Clear(); }

    // True only for data stored inside an NTFS file record.
    virtual bool IsResident() const { return false; }
    // Resident lists give the value's byte offset inside the record that holds it.
    virtual bool GetResidentData(uint32_t& valueOffset) const
    {
        (void)valueOffset;
        return false;
    }

    // Cursor walk: First, then Next until null.
    const DataRun* First();
    const DataRun* Next();
    bool AtEnd() const { return m_cursor >= GetRunCount(); }
    void Clear();

    // Random access for readers that keep no cursor (listings, tests).
    size_t GetRunCount() const { return m_storage == Storage::Heap ? m_heap.count : size_t(m_storage); }
    const DataRun& GetRun(size_t i) const { return runs()[i]; }

    // Appends without merging (NTFS and RAW lists keep runs as decoded).
    void AppendRun(const DataRun& run);

  protected:
    DataRun* LastRun() { return GetRunCount() ? runs() + GetRunCount() - 1 : nullptr; }
    // Takes every run of `from` (which is left empty) in place of this list's own.
    void TakeRunsFrom(IDataRunList& from) noexcept;

  private:
    enum class Storage : uint8_t { None = 0, One = 1, Heap = 2 };
    struct HeapRuns {
        DataRun* runs;
        uint32_t count;
        uint32_t capacity;
    };

    DataRun* runs() { return m_storage == Storage::Heap ? m_heap.runs : &m_one; }
    const DataRun* runs() const { return m_storage == Storage::Heap ? m_heap.runs : &m_one; }

    // Most files have exactly one run and trees hold millions of lists: that run is kept
    // inline, and only a second one moves the list to the heap.
    union {
        DataRun m_one{};
        HeapRuns m_heap;
    };
    uint32_t m_cursor = 0;
    Storage m_storage = Storage::None;
};

// FAT and exFAT files: adjacent pieces merge into one run.
class CFATDataRunList : public IDataRunList {
public:
    void AddRun(const DataRun& run);
    // Takes every run of `from`, which is left empty.
    void TakeRuns(CFATDataRunList& from) noexcept { TakeRunsFrom(from); }
};

// Sector range [first, first + count) on the device covered by `run`, given the
// owning file system's source context. Sparse runs have no sectors.
struct SectorRange {
    uint64_t first = 0;
    uint64_t count = 0;
};
bool RunToSectors(const DataRun& run, uint64_t firstSector, uint32_t sectorsPerCluster, SectorRange& out);

} // namespace brv
