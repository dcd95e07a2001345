#pragma once
// Decorators that keep recently scanned sectors in memory: the block cache the scan loop
// loads (with the last few blocks kept for look-backs), and a ring of the last appended
// chunks for scanners driven without it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/bytes.h"
#include "storage/careful_read.h"
#include "storage/storage_dev.h"

namespace brv {

class CStorageDeviceWithCache;

// The last blocks a CStorageDeviceWithCache loaded one after another, as a device for
// look-backs: a request wholly inside them (each block taken whole, zeros behind a short
// last one) is served from memory, any other goes to the cache. Valid while its cache is.
class CRecentBlocks : public IStorageDev {
  public:
    explicit CRecentBlocks(CStorageDeviceWithCache& cache) : m_cache(cache) {}
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    // The device's sectors, as the cache tells them.
    uint64_t GetSectorCount() override;
    int GetDeviceType() override { return DevRing; }
    uint32_t GetLogicalSectorSize() override;
    uint64_t GetFirstSector() const;
    uint64_t HeldSectors() const;

  private:
    CStorageDeviceWithCache& m_cache;
};

class CStorageDeviceWithCache : public IStorageDev {
  public:
    static constexpr uint64_t kNothingLoaded = UINT64_MAX;

    // inner is required (a null inner device aborts) and not owned.
    explicit CStorageDeviceWithCache(IStorageDev* inner);
    CStorageDeviceWithCache(const CStorageDeviceWithCache&) = delete;
    CStorageDeviceWithCache& operator=(const CStorageDeviceWithCache&) = delete;

    // Sectors the inner device will not give, even one at a time, read as zeros and are
    // counted (GetUnreadableSectors): the scanners keep the good sectors around them, which
    // a failed read of the whole request would cost them. False only for sectors past the
    // device end.
    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    uint64_t GetSectorCount() override;
    int GetDeviceType() override { return DevCached; }
    uint32_t GetLogicalSectorSize() override { return m_inner->GetLogicalSectorSize(); }
    ~CStorageDeviceWithCache() override;
    virtual bool HasInnerDevice() const { return m_inner != nullptr; }
    virtual bool IsUsable() const { return m_inner != nullptr; }

    // Reallocates a zeroed buffer and forgets the loaded block.
    bool SetBlockSize(uint32_t sectors);
    // How many of the blocks loaded one after another stay in memory for Recent() (at least
    // 1, the loaded one); forgets the loaded block.
    void SetKeptBlocks(uint32_t blocks);
    bool IsBlockIndexValid(uint64_t index);
    // Loads block `index` with one inner read; a failed one is narrowed as ReadSectors
    // narrows it, so no byte of an earlier block is ever served for this one. False for an
    // index past the end, or when the device has shrunk below the block (nothing is loaded).
    bool LoadBlock(uint64_t index);
    // Reads block `index` into a spare buffer while the loaded block is in use, so the scan
    // can read ahead of its controllers; the next LoadBlock(index) takes it without a read.
    // May run on another thread alongside ReadSectors and Recent(): every read of the inner
    // device is serialised, and the unreadable sectors it meets count only once that
    // LoadBlock takes the block. Nothing the loaded or kept blocks serve changes.
    void PrefetchBlock(uint64_t index);

    uint64_t GetLoadedBlock() const { return m_loadedBlock; }
    // The loaded block's bytes, as ReadSectors serves them (null when nothing is loaded);
    // valid until the next LoadBlock or SetBlockSize.
    const uint8_t* LoadedData() const { return m_loadedBlock == kNothingLoaded ? nullptr : blockData(); }
    uint64_t LoadedSectors() const { return m_loadedLength; }
    // The loaded block framed: one sector in front, then block-size + 1 sectors of which
    // those past the loaded ones are zeros. The front sector is the previous block's last
    // when that block was the one loaded before (LoadedAfterPrevious), zeros otherwise.
    ByteSpan LoadedFrame() const
    {
        return m_loadedBlock == kNothingLoaded ? ByteSpan{} : ByteSpan(m_slots[m_kept.back()]);
    }
    bool LoadedAfterPrevious() const { return m_loadedBlock != kNothingLoaded && m_afterPrevious; }
    uint32_t GetBlockSize() const { return m_blockSize; }
    // The kept blocks, the loaded one last.
    CRecentBlocks& Recent() { return m_recent; }
    // Distinct sectors met so far that the inner device would not give, and their runs.
    uint64_t GetUnreadableSectors() const;
    std::vector<SectorSpan> GetUnreadableRanges() const;

  private:
    friend class CRecentBlocks;

    // A careful read of the inner device; false past its end. The unreadable sectors met are
    // counted, or put in unreadableLater for a read-ahead to count when its block is taken.
    bool readInner(uint8_t* buffer, uint64_t firstSector, uint64_t sectorCount,
                   std::vector<SectorSpan>* unreadableLater = nullptr);
    uint64_t innerSectorCount();
    // The sector before a block, the block, a zero sector.
    size_t frameBytes() const { return (static_cast<size_t>(m_blockSize) + 2) * kSectorSize; }
    // A slot no kept block uses, made when needed.
    size_t spareSlot();

    uint8_t* blockData() { return m_slots[m_kept.back()].data() + kSectorSize; }
    const uint8_t* blockData() const { return m_slots[m_kept.back()].data() + kSectorSize; }

    IStorageDev* m_inner;
    // Frames of the sector before a block, the block, a zero sector. m_kept lists the slots
    // of blocks loaded one after another, oldest first, the loaded block last (empty when
    // nothing is loaded); m_spare is the slot a read-ahead fills.
    std::vector<std::vector<uint8_t>> m_slots;
    std::vector<size_t> m_kept;
    size_t m_spare = SIZE_MAX;
    uint32_t m_keepBlocks = 1;
    bool m_afterPrevious = false;
    uint32_t m_blockSize = 0;
    uint64_t m_loadedBlock = kNothingLoaded;
    // Sectors of the loaded block that exist on the device (the last block may be short).
    uint64_t m_loadedLength = 0;
    // Guards the inner device and m_unreadable, which a read-ahead shares with the readers.
    mutable std::mutex m_innerLock;
    std::atomic<uint64_t> m_sectors{0};
    SectorSpanSet m_unreadable;
    // The read-ahead: which block the spare slot holds (kNothingLoaded: none), its length,
    // and the unreadable sectors met, counted when the block is taken.
    uint64_t m_nextBlock = kNothingLoaded;
    uint64_t m_nextLength = 0;
    std::vector<SectorSpan> m_nextUnreadable;
    CRecentBlocks m_recent{*this};
};

class CBufferStorageDevice : public IStorageDev {
  public:
    CBufferStorageDevice() = default;
    CBufferStorageDevice(const CBufferStorageDevice&) = delete;
    CBufferStorageDevice& operator=(const CBufferStorageDevice&) = delete;

    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override;
    // Sectors held, not a device size.
    uint64_t GetSectorCount() override { return m_held; }
    int GetDeviceType() override { return DevRing; }
    ~CBufferStorageDevice() override { Release(); }
    virtual bool OnInit() { return true; }
    virtual void Release();

    // fallback (not owned, may be null) serves reads outside the ring. Fails, leaving the
    // ring unusable, when the capacity would be 0 or not fit 32 bits.
    bool Init(uint64_t firstSector, IStorageDev* fallback, uint32_t sectorsPerChunk, uint32_t chunkCount);
    // Copies one chunk (sectors per chunk x 512 bytes); the oldest chunk goes once the ring is full.
    void AppendChunk(const void* data);
    bool IsFull() const { return m_initialised && m_held == m_capacity; }
    uint64_t GetFirstSector() const { return m_firstSector; }

  private:
    std::vector<uint8_t> m_ring;
    uint64_t m_firstSector = 0;
    uint64_t m_held = 0;
    uint32_t m_writePos = 0;
    uint32_t m_sectorsPerChunk = 0;
    uint32_t m_chunkCount = 0;
    uint32_t m_capacity = 0;
    bool m_initialised = false;
    IStorageDev* m_fallback = nullptr;
};

} // namespace brv
