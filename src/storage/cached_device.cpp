/*
 * Wraps an inner sector device with a block cache. LoadBlock reads one block into a slot framed by
 * a leading sector and trailing zeros. ReadSectors serves requests from the loaded block and sends
 * the rest to the inner device. PrefetchBlock fills the spare slot ahead of time, so the next
 * LoadBlock of that index skips its read. Slots of blocks loaded one after another stay listed in
 * m_kept, which CRecentBlocks reads directly for multi-block look-backs. Every inner read passes
 * through readInner under m_innerLock, which also guards the unreadable-sector set, while
 * CBufferStorageDevice is a separate ring of appended chunks with a fallback device.
 */
#include "storage/cached_device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace brv {

// ---- CStorageDeviceWithCache

CStorageDeviceWithCache::CStorageDeviceWithCache(IStorageDev* inner) : m_inner(inner)
{
    if (!HasInnerDevice())
        std::abort(); // programming error: nothing to cache
    // Seeds the cached size so GetSectorCount answers before any block is loaded; each
    // innerSectorCount call refreshes it.
    m_sectors = m_inner->GetSectorCount();
    // SetBlockSize also rebuilds the slots through SetKeptBlocks, so the constructor leaves one
    // zeroed frame and nothing loaded.
    SetBlockSize(1000);
}

CStorageDeviceWithCache::~CStorageDeviceWithCache()
{
    if (!IsUsable())
        std::abort();
}

bool CStorageDeviceWithCache::SetBlockSize(uint32_t sectors)
{
    m_blockSize = sectors;
    // Every slot is dropped because frameBytes depends on the block size; SetKeptBlocks then makes
    // the first frame at the new size.
    m_slots.clear();
    m_slots.shrink_to_fit();
    SetKeptBlocks(m_keepBlocks);
    return true;
}

void CStorageDeviceWithCache::SetKeptBlocks(uint32_t blocks)
{
    // Zero is raised to 1 because the loaded block itself takes one kept place.
    m_keepBlocks = std::max<uint32_t>(1, blocks);
    // Room for every slot up front: a read-ahead may use one while another is made.
    m_slots.reserve(size_t{m_keepBlocks} + 1);
    if (m_slots.empty())
        m_slots.emplace_back(frameBytes(), 0);
    m_kept.clear();
    // Slot 0 becomes the spare, since m_kept was just emptied and at least one slot exists after
    // the step above.
    m_spare = 0;
    m_nextBlock = kNothingLoaded;
    m_nextUnreadable.clear();
    m_afterPrevious = false;
    m_loadedBlock = kNothingLoaded;
    m_loadedLength = 0;
}

// Returns the remembered spare, else the lowest slot not listed in m_kept, else a newly appended
// frame. The result stays in m_spare until LoadBlock takes it. Example: with m_kept {0,1} and two
// slots, a third slot is appended and becomes index 2.
size_t CStorageDeviceWithCache::spareSlot()
{
    if (m_spare != SIZE_MAX)
        return m_spare;
    for (size_t i = 0; i < m_slots.size(); ++i)
        if (std::find(m_kept.begin(), m_kept.end(), i) == m_kept.end())
            return m_spare = i;
    m_slots.emplace_back(frameBytes(), 0);
    return m_spare = m_slots.size() - 1;
}

uint64_t CStorageDeviceWithCache::GetSectorCount()
{
    // The size as last asked of the inner device: readers on other threads must not wait
    // for the lock a read-ahead holds through a whole block.
    return m_sectors.load(std::memory_order_relaxed);
}

uint64_t CStorageDeviceWithCache::innerSectorCount()
{
    std::lock_guard lock(m_innerLock);
    const uint64_t count = m_inner->GetSectorCount();
    m_sectors.store(count, std::memory_order_relaxed);
    return count;
}

bool CStorageDeviceWithCache::IsBlockIndexValid(uint64_t index)
{
    if (m_blockSize == 0)
        return false;
    const uint64_t count = innerSectorCount();
    // Rounds up so a short last block counts: 2500 sectors with block size 1000 give 3 blocks,
    // indices 0 to 2.
    const uint64_t blocks = count / m_blockSize + (count % m_blockSize ? 1 : 0);
    return index < blocks;
}

void CStorageDeviceWithCache::PrefetchBlock(uint64_t index)
{
    // An earlier read-ahead is forgotten first, so a skipped or failed one leaves no stale index
    // for LoadBlock to take.
    m_nextBlock = kNothingLoaded;
    m_nextUnreadable.clear();
    // The spare slot was made by the last LoadBlock, on the loading thread.
    if (m_spare == SIZE_MAX || !IsBlockIndexValid(index))
        return;
    const uint64_t start = index * m_blockSize;
    // The last block is cut to the sectors that exist: with 2500 sectors, block 2 starts at 2000
    // and reads 500.
    const uint64_t length = std::min<uint64_t>(m_blockSize, innerSectorCount() - start);
    // A failed read-ahead is dropped; LoadBlock reads the block again and fails as it would have.
    if (!readInner(m_slots[m_spare].data() + kSectorSize, start, length, &m_nextUnreadable))
        return;
    m_nextBlock = index;
    m_nextLength = length;
}

bool CStorageDeviceWithCache::LoadBlock(uint64_t index)
{
    // Tested before m_nextBlock is cleared, so a read-ahead is used only for the index it was made
    // for.
    const bool ahead = m_nextBlock == index;
    m_nextBlock = kNothingLoaded;
    if (!m_inner || !IsBlockIndexValid(index)) {
        m_nextUnreadable.clear();
        return false;
    }
    // A valid index starts inside the device, so the product cannot wrap.
    const uint64_t start = index * m_blockSize;
    const uint64_t length = std::min<uint64_t>(m_blockSize, innerSectorCount() - start);
    // The leading sector is carried only when the block loaded just before is index - 1 and was
    // full length.
    const bool afterPrevious =
        m_loadedBlock != kNothingLoaded && m_loadedBlock + 1 == index && m_loadedLength == m_blockSize;
    // Between PrefetchBlock and here m_spare stays set, so a read-ahead's data is already in this
    // slot.
    const size_t slot = spareSlot();
    std::vector<uint8_t>& frame = m_slots[slot];
    // A read-ahead of matching length is taken as it is. Its deferred unreadable spans are counted
    // now, under the lock, because readers share m_unreadable.
    if (ahead && m_nextLength == length) {
        std::lock_guard lock(m_innerLock);
        for (const SectorSpan& span : m_nextUnreadable)
            m_unreadable.Add(span);
    } else if (!readInner(frame.data() + kSectorSize, start, length)) {
        // On failure the loaded and kept state is cleared, so later ReadSectors calls go straight
        // to the inner device.
        m_nextUnreadable.clear();
        m_kept.clear();
        m_loadedBlock = kNothingLoaded;
        m_loadedLength = 0;
        m_afterPrevious = false;
        return false;
    }
    m_nextUnreadable.clear();
    // Carry the last sector of the block loaded just before into the frame.
    if (afterPrevious)
        std::memcpy(frame.data(), blockData() + (m_loadedLength - 1) * kSectorSize, kSectorSize);
    else
        std::memset(frame.data(), 0, kSectorSize);
    // Behind a short block the frame reads as zeros, not as what an earlier block left.
    if (length < m_blockSize)
        std::memset(frame.data() + kSectorSize + length * kSectorSize, 0, (m_blockSize - length) * kSectorSize);
    // Only blocks loaded one after another are kept together.
    if (!afterPrevious)
        m_kept.clear();
    m_kept.push_back(slot);
    m_spare = SIZE_MAX;
    // Past m_keepBlocks the oldest kept slot is freed and becomes the next spare. Example: keep 2
    // and kept {0,1,2} leave kept {1,2} and spare 0.
    if (m_kept.size() > m_keepBlocks) {
        m_spare = m_kept.front();
        m_kept.erase(m_kept.begin());
    }
    m_afterPrevious = afterPrevious;
    m_loadedBlock = index;
    m_loadedLength = length;
    // Picks, and if needed allocates, the next spare here, so PrefetchBlock only reads into an
    // existing slot.
    spareSlot();
    return true;
}

bool CStorageDeviceWithCache::readInner(uint8_t* buffer, uint64_t firstSector, uint64_t sectorCount,
                                        std::vector<SectorSpan>* unreadableLater)
{
    std::lock_guard lock(m_innerLock);
    // Unreadable sectors come back zero filled; only a request reaching past the device end makes
    // this return false.
    const CarefulRead read = ReadSectorsCarefully(*m_inner, buffer, firstSector, sectorCount);
    for (const SectorSpan& span : read.unreadable) {
        if (unreadableLater)
            unreadableLater->push_back(span);
        else
            m_unreadable.Add(span);
    }
    return !read.pastEnd;
}

uint64_t CStorageDeviceWithCache::GetUnreadableSectors() const
{
    std::lock_guard lock(m_innerLock);
    return m_unreadable.SectorCount();
}

std::vector<SectorSpan> CStorageDeviceWithCache::GetUnreadableRanges() const
{
    std::lock_guard lock(m_innerLock);
    return m_unreadable.Spans();
}

bool CStorageDeviceWithCache::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    auto* out = static_cast<uint8_t*>(buffer);
    // With nothing loaded, every request is a plain careful read.
    if (m_loadedBlock == kNothingLoaded)
        return readInner(out, firstSector, sectorCount);

    const uint64_t blockStart = m_loadedBlock * m_blockSize;
    // Only sectors that exist on the device are served from memory; past the device end
    // the inner device answers (and refuses).
    const uint64_t blockEnd = blockStart + m_loadedLength;
    uint64_t done = 0;
    bool result = true;

    if (firstSector < blockStart) {
        done = std::min(sectorCount, blockStart - firstSector);
        result = readInner(out, firstSector, done);
        if (done == sectorCount)
            return result;
    } else if (firstSector < blockEnd) {
        // Example: block 3 of size 1000, fully loaded, covers sectors 3000 to 3999. A request at
        // 3900 for 200 sectors copies 100 from memory and reads 4000 to 4099 from the inner
        // device.
        const uint64_t end = firstSector + std::min(sectorCount, blockEnd - firstSector);
        done = end - firstSector;
        std::memcpy(out, blockData() + (firstSector - blockStart) * kSectorSize, done * kSectorSize);
        if (done == sectorCount)
            return result;
    }
    // A request that starts before the block takes its whole remainder from the inner device.
    const bool rest = readInner(out + done * kSectorSize, firstSector + done, sectorCount - done);
    return result && rest;
}

// ---- CRecentBlocks

uint64_t CRecentBlocks::GetFirstSector() const
{
    const auto& c = m_cache;
    if (c.m_kept.empty())
        return 0;
    // Kept blocks are consecutive with the loaded one last. Example: loaded block 5 with three
    // kept gives a first block of 3, starting at 3 times the block size.
    return (c.m_loadedBlock - (c.m_kept.size() - 1)) * c.m_blockSize;
}

uint32_t CRecentBlocks::GetLogicalSectorSize()
{
    return m_cache.GetLogicalSectorSize();
}

uint64_t CRecentBlocks::GetSectorCount()
{
    return m_cache.GetSectorCount();
}

uint64_t CRecentBlocks::HeldSectors() const
{
    return uint64_t{m_cache.m_kept.size()} * m_cache.m_blockSize;
}

bool CRecentBlocks::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    const auto& c = m_cache;
    const uint64_t held = HeldSectors();
    const uint64_t first = GetFirstSector();
    // Written as subtractions so firstSector + sectorCount cannot overflow; a zero-length request
    // inside the range returns true without copying.
    const bool inside = held != 0 && firstSector >= first && sectorCount <= held &&
                        firstSector - first <= held - sectorCount;
    if (!inside)
        return m_cache.ReadSectors(buffer, firstSector, sectorCount);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t at = firstSector - first;
    while (sectorCount > 0) {
        // k picks the kept slot and in the sector within it; each pass copies up to that block's
        // end. Sectors behind a short last block come from the zeros LoadBlock wrote.
        const uint64_t k = at / c.m_blockSize, in = at % c.m_blockSize;
        const uint64_t n = std::min<uint64_t>(sectorCount, c.m_blockSize - in);
        std::memcpy(out, c.m_slots[c.m_kept[k]].data() + kSectorSize + in * kSectorSize, n * kSectorSize);
        out += n * kSectorSize;
        at += n;
        sectorCount -= n;
    }
    return true;
}

// ---- CBufferStorageDevice

void CBufferStorageDevice::Release()
{
    m_ring.clear();
    m_ring.shrink_to_fit();
    m_initialised = false;
    m_held = 0;
    m_writePos = 0;
}

bool CBufferStorageDevice::Init(uint64_t firstSector, IStorageDev* fallback, uint32_t sectorsPerChunk,
                                uint32_t chunkCount)
{
    Release();
    m_firstSector = firstSector;
    m_fallback = fallback;
    m_sectorsPerChunk = sectorsPerChunk;
    m_chunkCount = chunkCount;
    // The product is computed in 64 bits so two 32-bit counts cannot wrap before the range check.
    const uint64_t capacity = static_cast<uint64_t>(sectorsPerChunk) * chunkCount;
    // An empty or wrapped capacity would make every append write outside the ring.
    if (capacity == 0 || capacity > UINT32_MAX) {
        m_capacity = 0;
        return false;
    }
    m_capacity = static_cast<uint32_t>(capacity);
    m_ring.assign(static_cast<size_t>(m_capacity) * kSectorSize, 0);
    m_initialised = OnInit();
    return m_initialised;
}

void CBufferStorageDevice::AppendChunk(const void* data)
{
    if (!m_initialised)
        return;
    // m_writePos moves in steps of m_sectorsPerChunk modulo a multiple of it, so a chunk never
    // straddles the ring end.
    std::memcpy(m_ring.data() + static_cast<size_t>(m_writePos) * kSectorSize, data,
                static_cast<size_t>(m_sectorsPerChunk) * kSectorSize);
    m_writePos = static_cast<uint32_t>((static_cast<uint64_t>(m_writePos) + m_sectorsPerChunk) % m_capacity);
    // Until the ring is full m_held grows; after that each append overwrites the oldest chunk and
    // the window's first sector moves on by one chunk.
    if (m_held < m_capacity)
        m_held += m_sectorsPerChunk;
    else
        m_firstSector += m_sectorsPerChunk;
}

bool CBufferStorageDevice::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    if (!m_initialised)
        return false;
    const bool inside = firstSector >= m_firstSector && sectorCount <= m_held &&
                        firstSector - m_firstSector <= m_held - sectorCount;
    if (!inside)
        return m_fallback ? m_fallback->ReadSectors(buffer, firstSector, sectorCount) : false;

    auto* out = static_cast<uint8_t*>(buffer);
    // The oldest held sector sits held sectors behind m_writePos, modulo capacity. Example:
    // capacity 8, m_writePos 2 and m_held 8 put sector m_firstSector + 1 at slot 3.
    const uint64_t pos =
        (uint64_t{m_writePos} + m_capacity - m_held + (firstSector - m_firstSector)) % m_capacity;
    // A run that passes the ring end is copied in two parts, the second from the ring's start.
    if (pos + sectorCount <= m_capacity) {
        std::memcpy(out, m_ring.data() + pos * kSectorSize, sectorCount * kSectorSize);
    } else {
        const uint64_t head = m_capacity - pos;
        std::memcpy(out, m_ring.data() + pos * kSectorSize, head * kSectorSize);
        std::memcpy(out + head * kSectorSize, m_ring.data(), (sectorCount - head) * kSectorSize);
    }
    return true;
}

} // namespace brv
