#pragma once
// Reads that say which sectors a device would not give, instead of passing off whatever the
// buffer held as data.
#include <cstdint>
#include <map>
#include <vector>

#include "storage/storage_dev.h"

namespace brv {

struct SectorSpan {
    uint64_t first = 0;
    uint64_t count = 0;
    bool operator==(const SectorSpan&) const = default;
};

struct CarefulRead {
    // Runs of sectors that failed even when read one at a time, ascending; they read as zeros.
    std::vector<SectorSpan> unreadable;
    uint64_t unreadableSectors = 0;
    // The request reached past the end of the device; those sectors read as zeros too, but
    // they do not exist, so they are not unreadable.
    bool pastEnd = false;

    bool ok() const { return unreadable.empty() && !pastEnd; }
};

// A device that narrows its own failed reads (and remembers what it learned) answers careful
// reads itself; ReadSectorsCarefully hands them to it.
class ICarefulReader {
  public:
    virtual CarefulRead ReadCarefully(void* buffer, uint64_t first, uint64_t count) = 0;

  protected:
    ~ICarefulReader() = default;
};

// Reads count sectors from first into buffer. A failed read is cut at the device end and
// retried once; when it fails again every sector is read on its own, and those that still fail
// are zero filled, counted and logged, one line per run of them. The fast path is one read.
CarefulRead ReadSectorsCarefully(IStorageDev& device, void* buffer, uint64_t first, uint64_t count);

// Distinct sectors, kept as merged runs: a sector met twice is counted once.
class SectorSpanSet {
  public:
    // Returns how many of the span's sectors were not in the set yet.
    uint64_t Add(SectorSpan span);
    uint64_t SectorCount() const { return m_sectors; }
    std::vector<SectorSpan> Spans() const;

  private:
    std::map<uint64_t, uint64_t> m_runs; // first sector -> one past the last
    uint64_t m_sectors = 0;
};

} // namespace brv
