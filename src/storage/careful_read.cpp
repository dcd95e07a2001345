#include "storage/careful_read.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "app/log.h"

namespace brv {

CarefulRead ReadSectorsCarefully(IStorageDev& device, void* buffer, uint64_t first, uint64_t count)
{
    if (auto* reader = dynamic_cast<ICarefulReader*>(&device))
        return reader->ReadCarefully(buffer, first, count);
    CarefulRead result;
    if (count == 0 || device.ReadSectors(buffer, first, count))
        return result;

    auto* out = static_cast<uint8_t*>(buffer);
    // Sectors past the end do not exist: asking for them is the caller's mistake, not the
    // medium's, and reading them one by one would only fail again.
    const uint64_t size = device.GetSectorCount();
    const uint64_t inside = first < size ? std::min(count, size - first) : 0;
    if (inside < count) {
        result.pastEnd = true;
        std::memset(out + inside * kSectorSize, 0, (count - inside) * kSectorSize);
    }
    if (inside == 0 || device.ReadSectors(out, first, inside))
        return result;

    // Still failing: find the sectors that are really lost, so that the good ones around
    // them are kept.
    for (uint64_t i = 0; i < inside; ++i) {
        uint8_t* sector = out + i * kSectorSize;
        if (device.ReadSectors(sector, first + i, 1))
            continue;
        std::memset(sector, 0, kSectorSize);
        ++result.unreadableSectors;
        if (!result.unreadable.empty() &&
            result.unreadable.back().first + result.unreadable.back().count == first + i)
            ++result.unreadable.back().count;
        else
            result.unreadable.push_back({first + i, 1});
    }
    for (const SectorSpan& s : result.unreadable)
        LogWriteA(3, "unreadable sectors %" PRIu64 "-%" PRIu64 " (%" PRIu64 "), read as zeros", s.first,
                  s.first + s.count - 1, s.count);
    return result;
}

uint64_t SectorSpanSet::Add(SectorSpan span)
{
    if (span.count == 0)
        return 0;
    uint64_t begin = span.first;
    uint64_t end = span.count > UINT64_MAX - span.first ? UINT64_MAX : span.first + span.count;
    const uint64_t before = m_sectors;
    // Swallow every run that touches or overlaps [begin, end).
    auto it = m_runs.upper_bound(begin);
    if (it != m_runs.begin() && std::prev(it)->second >= begin)
        --it;
    while (it != m_runs.end() && it->first <= end) {
        begin = std::min(begin, it->first);
        end = std::max(end, it->second);
        m_sectors -= it->second - it->first;
        it = m_runs.erase(it);
    }
    m_runs.emplace(begin, end);
    m_sectors += end - begin;
    return m_sectors - before;
}

std::vector<SectorSpan> SectorSpanSet::Spans() const
{
    std::vector<SectorSpan> spans;
    spans.reserve(m_runs.size());
    for (const auto& [begin, end] : m_runs)
        spans.push_back({begin, end - begin});
    return spans;
}

} // namespace brv
