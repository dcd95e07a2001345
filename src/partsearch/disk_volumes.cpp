/*
 * Builds a DiskVolumeList whose m_volumes order is the volume numbering: ListDiskVolumes appends
 * each disk's table partitions, then the dynamic volumes assembled across the disks, then, when
 * asked, the lost finds from AddLostPartitions. The same list keeps the partition records, dynamic
 * volume records and found lists, so each DiskVolume can point at a device it does not own.
 * AddLostPartitions searches once per list and drops finds that begin a listed dynamic volume.
 */
#include "partsearch/disk_volumes.h"

#include <algorithm>

#include "fs/volume_opener.h"
#include "partsearch/lost_partitions.h"

namespace brv {

namespace {

// Adapts ProbeFileSystem to the callback BuildDynamicVolumes takes, passing probe first as
// ProbeFileSystem expects.
bool probeThroughOpeners(IStorageDev* device, uint64_t start, FileSystemProbe& probe)
{
    return ProbeFileSystem(probe, device, start);
}

// Position of disk in disks, or SIZE_MAX when disk is null or not among them; with disks {A, B}, B
// gives 1.
size_t diskIndex(std::span<IStorageDev* const> disks, const IStorageDev* disk)
{
    const auto it = std::find(disks.begin(), disks.end(), disk);
    return disk && it != disks.end() ? static_cast<size_t>(it - disks.begin()) : SIZE_MAX;
}

// Whether a find is the first piece of a dynamic volume already listed, seen from its disk.
bool startsDynamicVolume(const DynamicVolumeList& dynamic, const IStorageDev* disk, uint64_t start)
{
    // Only a member at volume offset 0 in column 0 holds the volume's start, so a find at any
    // other member's start is kept.
    for (const auto& v : dynamic) {
        for (const VolumeMember* m : v->device->GetMembers())
            if (m->disk == disk && m->absoluteStart == start && m->volumeOffset == 0 && m->column == 0)
                return true;
    }
    return false;
}

} // namespace

Status AddLostPartitions(std::span<IStorageDev* const> disks, std::span<const DiskGeometry> geometries,
                         Progress& progress, DiskVolumeList& list)
{
    // A second call returns Ok without searching, even when the first search was cancelled or
    // failed.
    if (list.m_lostSearched)
        return Status::Ok();
    list.m_lostSearched = true;
    Status status;
    // A recorded cancel stops the loop before the next disk; a failure alone lets the other disks
    // be searched.
    for (size_t d = 0; d < disks.size() && !status.cancelled(); ++d) {
        if (!disks[d])
            continue;
        // A disk past the end of geometries is searched with a value-initialized DiskGeometry.
        const DiskGeometry geometry = d < geometries.size() ? geometries[d] : DiskGeometry{};
        Outcome<FoundPartitionList> found = SearchLostPartitions(*disks[d], geometry, progress);
        for (FoundPartition& f : found.value) {
            if (startsDynamicVolume(list.m_dynamic, disks[d], f.startSector))
                continue;
            DiskVolume v;
            v.source = VolumeSource::Lost;
            v.device = disks[d];
            v.start = f.startSector;
            v.sectorCount = f.sectorCount;
            v.disk = d;
            v.fileSystemType = f.fileSystemType;
            v.label = f.volumeLabel;
            v.name = LostPartitionName(f);
            list.m_volumes.push_back(std::move(v));
        }
        // The whole found list is kept, finds skipped above included, so the list holds every
        // find's device window.
        list.m_lost.push_back(std::move(found.value));
        // A disk that cannot be read does not end the other disks' search; a cancel does.
        if (found.status.cancelled() || (found.status.failed() && status.ok()))
            status = found.status;
    }
    progress.Finish(status);
    return status;
}

Status ListDiskVolumes(std::span<IStorageDev* const> disks, std::span<const DiskGeometry> geometries,
                       bool lost, Progress& progress, DiskVolumeList& list)
{
    for (size_t d = 0; d < disks.size(); ++d) {
        PartitionList records;
        if (disks[d])
            AnalyzePartitionTable(disks[d], records, true);
        for (const auto& r : records) {
            DiskVolume v;
            v.source = VolumeSource::Partition;
            v.device = disks[d];
            v.start = r->startSector;
            v.sectorCount = r->sectorCount;
            v.disk = d;
            v.fileSystemType = r->fileSystemType;
            v.label = r->volumeLabel;
            v.sectorsPastEnd = r->sectorsPastEnd;
            v.startsPastEnd = !r->device;
            list.m_volumes.push_back(std::move(v));
        }
        list.m_partitions.push_back(std::move(records));
    }

    const size_t before = list.m_dynamic.size();
    BuildDynamicVolumes(disks, list.m_dynamic, probeThroughOpeners);
    for (size_t i = before; i < list.m_dynamic.size(); ++i) {
        const DynamicVolumeRecord& r = *list.m_dynamic[i];
        DiskVolume v;
        v.source = VolumeSource::Dynamic;
        v.device = r.device.get();
        v.sectorCount = r.sizeSectors;
        v.fileSystemType = r.fileSystemType;
        v.label = r.volumeLabel;
        v.name = r.volumeName;
        v.kind = r.kindName;
        for (const VolumeMember* m : r.device->GetMembers())
            v.members.push_back({m->partitionName, diskIndex(disks, m->disk), m->absoluteStart, m->size});
        list.m_volumes.push_back(std::move(v));
    }

    if (!lost)
        return Status::Ok();
    return AddLostPartitions(disks, geometries, progress, list);
}

} // namespace brv
