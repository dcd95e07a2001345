#pragma once
// A device read through a bad-sector map. Every read of a failing card costs seconds and wears
// it further, so sectors the map knows to be unreadable are never asked for again, and a
// failed read is narrowed the way ddrescue narrows it: the good areas around it are read in
// clusters first, skipping ahead (further while the errors go on) over what fails, then the
// skipped areas are trimmed from their edges one sector at a time; the sectors between the
// first and last bad ones are left unread unless a retry of bad areas was asked for.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/progress.h"
#include "storage/bad_sector_map.h"
#include "storage/careful_read.h"
#include "storage/storage_dev.h"

namespace brv {

class CMappedDevice : public IStorageDev, public ICarefulReader {
  public:
    // Neither is owned; both must outlive this device.
    CMappedDevice(IStorageDev& inner, BadSectorMap& map);
    CMappedDevice(const CMappedDevice&) = delete;
    CMappedDevice& operator=(const CMappedDevice&) = delete;

    // True when every sector asked for was read (known-bad sectors read as zeros).
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    uint64_t GetSectorCount() override { return m_inner.GetSectorCount(); }
    int GetDeviceType() override { return m_inner.GetDeviceType(); }
    uint32_t GetLogicalSectorSize() override { return m_inner.GetLogicalSectorSize(); }

    CarefulRead ReadCarefully(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;

    // Sectors of a failed read that were left unread (between its first and last bad sector)
    // are read one by one when next asked for: once, since each then becomes bad or read.
    void SetRetryBadAreas(bool retry) { m_retry = retry; }
    // Sectors read together while narrowing a failed read (ddrescue's cluster).
    void SetClusterSectors(uint32_t sectors) { m_cluster = sectors == 0 ? 1 : sectors; }
    // Reads the inner device refused, and all reads made of it.
    uint64_t FailedReads() const { return m_failedReads.load(); }
    uint64_t Reads() const { return m_reads.load(); }

    // A device that is gone (a reader unplugged, a loop device detached) fails every read, and
    // narrowing those failures would take hours and fill the map with sectors that are not
    // bad. It counts as gone when a read fails with ENODEV or ENXIO, or when, after every
    // kGoneProbeEvery-th failed read in a row, a sector that read before fails too (a bad area
    // never makes a good sector go bad). Then no read reaches it any more, the map forgets
    // what it learned since the last good read, and the token (when set) is cancelled, so that
    // a scan stops as it does for Ctrl-C.
    static constexpr uint64_t kGoneProbeEvery = 8;
    void SetGoneToken(CancelToken* token) { m_goneToken = token; }
    bool DeviceGone() const { return m_gone.load(); }

  private:
    void mark(uint64_t sector, bool bad);
    void markUnreadable(uint64_t first, uint64_t count, SectorState state);
    // When the device is found gone: forget the unreadable marks made since the last good read.
    void becomeGone();
    bool readInner(uint8_t* buffer, uint64_t first, uint64_t count);
    // Reads [first, first + count) that the map does not know as unreadable into buffer.
    void readArea(uint8_t* buffer, uint64_t first, uint64_t count);
    // Narrows a failed read: sweep, trim, and (when asked) scrape.
    void narrow(uint8_t* buffer, uint64_t first, uint64_t count);
    void trim(uint8_t* buffer, uint64_t first, uint64_t count);
    void scrape(uint8_t* buffer, uint64_t first, uint64_t count);

    IStorageDev& m_inner;
    BadSectorMap& m_map;
    bool m_retry = false;
    uint32_t m_cluster = 128;
    // How far the sweep skips after a failed cluster: doubled while errors go on, back to one
    // cluster after a good read. Kept across reads, as an error run goes on across blocks.
    uint64_t m_skip = 0;
    std::mutex m_readLock;
    std::atomic<uint64_t> m_failedReads{0};
    std::atomic<uint64_t> m_reads{0};
    std::atomic<bool> m_gone{false};
    CancelToken* m_goneToken = nullptr;
    uint64_t m_failedInARow = 0;
    bool m_haveGood = false;
    uint64_t m_lastGood = 0; // a sector that read, to probe the device with
    // Marked unreadable since the last good read: undone when the device turns out gone.
    std::vector<SectorSpan> m_sinceGood;
};

} // namespace brv
