#include "storage/mapped_device.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "app/log.h"

namespace brv {

namespace {

// The sweep never skips more than this at once (64 MiB): past it the errors are a dead area
// that trimming finds the edges of anyway.
constexpr uint64_t kMaxSkipSectors = 131072;

// What a read of a gone device gives: nothing, all of it unreadable (but not marked so in the
// map, which keeps it for a run with the device back).
CarefulRead goneRead(uint8_t* out, uint64_t first, uint64_t count)
{
    std::memset(out, 0, count * kSectorSize);
    CarefulRead result;
    result.unreadable.push_back({first, count});
    result.unreadableSectors = count;
    return result;
}

} // namespace

CMappedDevice::CMappedDevice(IStorageDev& inner, BadSectorMap& map) : m_inner(inner), m_map(map)
{
    m_map.SetDeviceSectors(m_inner.GetSectorCount());
}

bool CMappedDevice::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    return ReadCarefully(buffer, firstSector, sectorCount).ok();
}

bool CMappedDevice::readInner(uint8_t* buffer, uint64_t first, uint64_t count)
{
    if (m_gone)
        return false;
    ++m_reads;
    errno = 0;
    if (m_inner.ReadSectors(buffer, first, count)) {
        m_failedInARow = 0;
        m_haveGood = true;
        m_lastGood = first;
        m_sinceGood.clear();
        return true;
    }
    const int error = errno;
    ++m_failedReads;
    ++m_failedInARow;
    bool gone = error == ENODEV || error == ENXIO;
    if (!gone && m_failedInARow % kGoneProbeEvery == 0 && m_haveGood) {
        uint8_t probe[kSectorSize];
        ++m_reads;
        gone = !m_inner.ReadSectors(probe, m_lastGood, 1);
        if (gone)
            ++m_failedReads;
    }
    if (gone)
        becomeGone();
    return false;
}

void CMappedDevice::becomeGone()
{
    m_gone = true;
    for (const SectorSpan& s : m_sinceGood)
        m_map.Mark(s.first, s.count, SectorState::NonTried);
    m_sinceGood.clear();
    LogWriteA(2, "the device stopped answering after %" PRIu64 " reads; reading no more of it",
              m_reads.load());
    if (m_goneToken)
        m_goneToken->Cancel();
}

void CMappedDevice::mark(uint64_t sector, bool bad)
{
    if (bad)
        markUnreadable(sector, 1, SectorState::Bad);
    else
        m_map.Mark(sector, 1, SectorState::Finished);
}

void CMappedDevice::markUnreadable(uint64_t first, uint64_t count, SectorState state)
{
    if (m_gone || count == 0)
        return;
    m_map.Mark(first, count, state);
    m_sinceGood.push_back({first, count});
}

CarefulRead CMappedDevice::ReadCarefully(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    CarefulRead result;
    if (sectorCount == 0)
        return result;
    std::lock_guard lock(m_readLock);
    auto* out = static_cast<uint8_t*>(buffer);
    if (m_gone)
        return goneRead(out, firstSector, sectorCount);
    const uint64_t size = m_inner.GetSectorCount();
    const uint64_t inside = firstSector < size ? std::min(sectorCount, size - firstSector) : 0;
    if (inside < sectorCount) {
        // Sectors past the end do not exist: nothing to read or to remember.
        result.pastEnd = true;
        std::memset(out + inside * kSectorSize, 0, (sectorCount - inside) * kSectorSize);
    }
    // Read what the map does not know as unreadable; what it does stays unread, unless a
    // retry was asked for and it was never read on its own.
    uint64_t at = firstSector;
    const uint64_t end = firstSector + inside;
    for (const BadSectorMap::Run& run : m_map.Runs(firstSector, inside)) {
        const bool unreadable = run.state == SectorState::Bad || run.state == SectorState::NonScraped ||
                                run.state == SectorState::NonTrimmed;
        if (!unreadable)
            continue;
        if (run.first > at)
            readArea(out + (at - firstSector) * kSectorSize, at, run.first - at);
        if (m_retry && run.state != SectorState::Bad)
            scrape(out + (run.first - firstSector) * kSectorSize, run.first, run.count);
        at = run.first + run.count;
    }
    if (at < end)
        readArea(out + (at - firstSector) * kSectorSize, at, end - at);
    if (m_gone)
        return goneRead(out, firstSector, sectorCount);

    for (const SectorSpan& span : m_map.Unreadable(firstSector, inside)) {
        std::memset(out + (span.first - firstSector) * kSectorSize, 0, span.count * kSectorSize);
        result.unreadable.push_back(span);
        result.unreadableSectors += span.count;
    }
    return result;
}

void CMappedDevice::readArea(uint8_t* buffer, uint64_t first, uint64_t count)
{
    if (readInner(buffer, first, count)) {
        m_map.Mark(first, count, SectorState::Finished);
        m_skip = 0;
        return;
    }
    if (m_gone)
        return;
    narrow(buffer, first, count);
    for (const SectorSpan& s : m_map.Unreadable(first, count))
        LogWriteA(3, "unreadable sectors %" PRIu64 "-%" PRIu64 " (%" PRIu64 "), read as zeros", s.first,
                  s.first + s.count - 1, s.count);
}

void CMappedDevice::narrow(uint8_t* buffer, uint64_t first, uint64_t count)
{
    if (count == 1) {
        markUnreadable(first, 1, SectorState::Bad);
        return;
    }
    // Sweep: the good clusters first; a failed one and the skip behind it are left for
    // trimming, so one bad area costs a few failed reads, not one per sector.
    std::vector<SectorSpan> pending;
    auto leave = [&](uint64_t b, uint64_t n) {
        if (n == 0)
            return;
        markUnreadable(b, n, SectorState::NonTrimmed);
        if (!pending.empty() && pending.back().first + pending.back().count == b)
            pending.back().count += n;
        else
            pending.push_back({b, n});
    };
    const uint64_t end = first + count;
    uint64_t pos = first;
    while (pos < end && !m_gone) {
        const uint64_t n = std::min<uint64_t>(m_cluster, end - pos);
        if (readInner(buffer + (pos - first) * kSectorSize, pos, n)) {
            m_map.Mark(pos, n, SectorState::Finished);
            m_skip = 0;
            pos += n;
            continue;
        }
        leave(pos, n);
        pos += n;
        m_skip = m_skip == 0 ? m_cluster : std::min(m_skip * 2, kMaxSkipSectors);
        const uint64_t skipped = std::min(m_skip, end - pos);
        leave(pos, skipped);
        pos += skipped;
    }
    for (const SectorSpan& p : pending)
        if (!m_gone)
            trim(buffer + (p.first - first) * kSectorSize, p.first, p.count);
}

void CMappedDevice::trim(uint8_t* buffer, uint64_t first, uint64_t count)
{
    // From the leading edge forward to the first bad sector...
    uint64_t lo = first;
    const uint64_t end = first + count;
    bool bad = false;
    while (lo < end && !bad) {
        bad = !readInner(buffer + (lo - first) * kSectorSize, lo, 1);
        mark(lo, bad);
        ++lo;
    }
    if (!bad || m_gone)
        return;
    // ...and from the trailing edge back to the last one.
    uint64_t hi = end;
    bad = false;
    while (hi > lo && !bad) {
        --hi;
        bad = !readInner(buffer + (hi - first) * kSectorSize, hi, 1);
        mark(hi, bad);
    }
    if (!bad || hi <= lo || m_gone)
        return;
    if (m_retry)
        scrape(buffer + (lo - first) * kSectorSize, lo, hi - lo);
    else
        markUnreadable(lo, hi - lo, SectorState::NonScraped);
}

void CMappedDevice::scrape(uint8_t* buffer, uint64_t first, uint64_t count)
{
    for (uint64_t i = 0; i < count && !m_gone; ++i)
        mark(first + i, !readInner(buffer + i * kSectorSize, first + i, 1));
}

} // namespace brv
