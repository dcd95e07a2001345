#pragma once
// Reads a catalogue file's bytes through its data runs and its root's source context,
// cut at the file's size. Sparse runs read as zeros; resident data is not handled.
#include <vector>

#include "catalogue/file_node.h"
#include "storage/storage_dev.h"

namespace brv::test {

inline bool readNodeBytes(IStorageDev& dev, const CFileNode& node, std::vector<uint8_t>& out)
{
    out.clear();
    const IFileProperties* p = node.GetProperties();
    uint64_t firstSector = 0;
    uint32_t spc = 0;
    if (!p || !node.GetSourceContext(firstSector, spc))
        return false;
    const uint64_t size = p->GetSize();
    IDataRunList* runs = p->GetDataRunList();
    if (!runs)
        return size == 0;
    if (runs->IsResident())
        return false;
    std::vector<uint8_t> sector(kSectorSize);
    for (size_t i = 0; i < runs->GetRunCount() && out.size() < size; ++i) {
        const DataRun& run = runs->GetRun(i);
        if (isSparse(run)) {
            out.resize(out.size() + run.length * spc * kSectorSize, 0);
            continue;
        }
        SectorRange r;
        if (!RunToSectors(run, firstSector, spc, r))
            return false;
        for (uint64_t s = 0; s < r.count && out.size() < size; ++s) {
            if (!dev.ReadSectors(sector.data(), r.first + s, 1))
                return false;
            out.insert(out.end(), sector.begin(), sector.end());
        }
    }
    if (out.size() < size)
        return false;
    out.resize(size);
    return true;
}

} // namespace brv::test
