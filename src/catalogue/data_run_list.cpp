#include "catalogue/data_run_list.h"

namespace brv {

const DataRun* IDataRunList::First()
{
    m_cursor = 0;
    return m_runs.empty() ? nullptr : &m_runs[0];
}

const DataRun* IDataRunList::Next()
{
    if (m_cursor < m_runs.size())
        ++m_cursor;
    return m_cursor < m_runs.size() ? &m_runs[m_cursor] : nullptr;
}

void IDataRunList::Clear()
{
    m_runs.clear();
    m_cursor = 0;
}

void CFATDataRunList::AddRun(const DataRun& run)
{
    if (!m_runs.empty()) {
        DataRun& last = m_runs.back();
        if (!(last.start >> 63) && last.start + last.length == run.start) {
            last.length += run.length;
            return;
        }
    }
    m_runs.push_back(run);
}

bool RunToSectors(const DataRun& run, uint64_t firstSector, uint32_t sectorsPerCluster, SectorRange& out)
{
    out = {};
    if (isSparse(run) || sectorsPerCluster == 0)
        return false;
    // Refuse runs whose sector numbers would wrap: they come from damaged metadata.
    const uint64_t spc = sectorsPerCluster;
    if (run.start > (UINT64_MAX - firstSector) / spc || run.length > UINT64_MAX / spc)
        return false;
    const uint64_t first = firstSector + run.start * spc;
    const uint64_t count = run.length * spc;
    if (count > UINT64_MAX - first)
        return false;
    out.first = first;
    out.count = count;
    return true;
}

} // namespace brv
