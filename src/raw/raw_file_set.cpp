/*
 * Stores carved-file records in a map keyed by start sector.
 */
#include "raw/raw_file_set.h"

namespace brv {

bool RawFileSet::Insert(std::unique_ptr<RawFileRecord> record)
{
    if (!record)
        return false;
    const uint64_t key = record->startSector;
    // On a taken key, try_emplace moves nothing, so record frees itself on return.
    return m_records.try_emplace(key, std::move(record)).second;
}

RawFileRecord* RawFileSet::FindByStartSector(uint64_t sector) const
{
    auto it = m_records.find(sector);
    return it == m_records.end() ? nullptr : it->second.get();
}

} // namespace brv
