/*
 * Stores a file's runs in a union that holds no run or one run inline and switches to a growing
 * heap array on the second append, with m_storage telling which member is live. First and Next
 * walk the runs with one shared cursor. Clear and TakeRunsFrom keep the union's live member in
 * step, so the destructor frees only an array the list owns. FAT lists merge a run that continues
 * the last one, and RunToSectors maps one run onto device sectors.
 */
#include "catalogue/data_run_list.h"

#include <algorithm>
#include <memory>

namespace brv {

// Every FAT and RAW entry of a tree carries one inside its properties.
static_assert(sizeof(void*) != 8 || sizeof(IDataRunList) <= 32);

const DataRun* IDataRunList::First()
{
    m_cursor = 0;
    return GetRunCount() ? runs() : nullptr;
}

const DataRun* IDataRunList::Next()
{
    const size_t count = GetRunCount();
    if (m_cursor < count)
        ++m_cursor;
    // The cursor stops at the count, so later calls keep returning null: with two runs, First
    // gives run 0, Next gives run 1, then null every time after.
    return m_cursor < count ? runs() + m_cursor : nullptr;
}

void IDataRunList::Clear()
{
    if (m_storage == Storage::Heap) {
        delete[] m_heap.runs;
        // Makes m_one the union's live member again once the array is freed.
        std::construct_at(&m_one);
    } else {
        m_one = DataRun{};
    }
    m_storage = Storage::None;
    m_cursor = 0;
}

void IDataRunList::AppendRun(const DataRun& run)
{
    switch (m_storage) {
    case Storage::None:
        m_one = run;
        m_storage = Storage::One;
        return;
    case Storage::One: {
        constexpr uint32_t kFirstCapacity = 4;
        // The second run moves both runs into a heap array of four, which then doubles: 4, 8, 16.
        auto* heap = new DataRun[kFirstCapacity];
        heap[0] = m_one;
        heap[1] = run;
        std::construct_at(&m_heap, HeapRuns{heap, 2, kFirstCapacity});
        m_storage = Storage::Heap;
        return;
    }
    case Storage::Heap:
        break;
    }
    if (m_heap.count == m_heap.capacity) {
        // A list longer than 32 bits could count would not fit in memory anyway.
        const uint32_t capacity = m_heap.capacity * 2;
        auto* grown = new DataRun[capacity];
        std::copy_n(m_heap.runs, m_heap.count, grown);
        delete[] m_heap.runs;
        m_heap.runs = grown;
        m_heap.capacity = capacity;
    }
    m_heap.runs[m_heap.count++] = run;
}

void IDataRunList::TakeRunsFrom(IDataRunList& from) noexcept
{
    // Taking from itself would clear the very runs it is about to take.
    if (&from == this)
        return;
    Clear();
    if (from.m_storage == Storage::Heap) {
        std::construct_at(&m_heap, from.m_heap);
        // The array now belongs to this list; resetting from's union to m_one keeps from's Clear
        // or destructor from freeing it.
        std::construct_at(&from.m_one);
    } else {
        m_one = from.m_one;
        from.m_one = DataRun{};
    }
    m_storage = from.m_storage;
    from.m_storage = Storage::None;
    from.m_cursor = 0;
}

void CFATDataRunList::AddRun(const DataRun& run)
{
    if (DataRun* last = LastRun()) {
        // A set top bit marks a sparse run, which never merges; otherwise a run ending where the
        // new one starts grows: {10, 5} then {15, 3} becomes {10, 8}.
        if (!(last->start >> 63) && last->start + last->length == run.start) {
            last->length += run.length;
            return;
        }
    }
    AppendRun(run);
}

bool RunToSectors(const DataRun& run, uint64_t firstSector, uint32_t sectorsPerCluster, SectorRange& out)
{
    // A refused run leaves out at {0, 0}.
    out = {};
    if (isSparse(run) || sectorsPerCluster == 0)
        return false;
    // Refuse runs whose sector numbers would wrap: they come from damaged metadata.
    const uint64_t spc = sectorsPerCluster;
    if (run.start > (UINT64_MAX - firstSector) / spc || run.length > UINT64_MAX / spc)
        return false;
    // With firstSector 2048 and 8 sectors per cluster, run {100, 3} gives 24 sectors starting at
    // 2848.
    const uint64_t first = firstSector + run.start * spc;
    const uint64_t count = run.length * spc;
    if (count > UINT64_MAX - first)
        return false;
    out.first = first;
    out.count = count;
    return true;
}

} // namespace brv
