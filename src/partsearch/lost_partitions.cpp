/*
 * Runs the quick search on one disk with the FAT and NTFS detectors and the stock generators plus
 * the disk's own geometry, then removes finds the disk's partition table still lists; also names
 * finds for display.
 */
#include "partsearch/lost_partitions.h"

#include <algorithm>

#include "common/text.h"
#include "fs/volume_opener.h"
#include "partsearch/partition_detectors.h"

namespace brv {

Outcome<FoundPartitionList> SearchLostPartitions(IStorageDev& disk, const DiskGeometry& geometry,
                                                 Progress& progress,
                                                 const PartitionSearchEngine::FoundCallback& onFound)
{
    CPartitionFATSearchController fat;
    CPartitionNTFSSearchController ntfs;
    PartitionSearchEngine engine;
    engine.SetDevice(&disk);
    engine.AddDetector(&fat); // FAT first: a sector both would take is a FAT volume
    engine.AddDetector(&ntfs);
    engine.AddAlgorithms(geometry.tracksPerCylinder, geometry.sectorsPerTrack);
    Outcome<FoundPartitionList> out = engine.RunSearch(progress, onFound);

    PartitionList table;
    // Only start sectors are compared, so a find at a table entry's start is dropped whatever its
    // size or type.
    AnalyzePartitionTable(&disk, table);
    std::erase_if(out.value, [&](const FoundPartition& f) {
        return std::any_of(table.begin(), table.end(),
                           [&](const auto& r) { return r->startSector == f.startSector; });
    });
    return out;
}

const char* LostFileSystemName(uint32_t fileSystemType)
{
    const char* name = FileSystemShortName(fileSystemType);
    // An unknown code, for which FileSystemShortName gives null, reads as "Unknown".
    return name ? name : "Unknown";
}

std::string LostPartitionName(const FoundPartition& partition)
{
    std::string text = LostFileSystemName(partition.fileSystemType);
    // The label follows a dash only when it is not empty, converted to UTF-8.
    if (!partition.volumeLabel.empty())
        text += "-" + toUtf8(partition.volumeLabel);
    return "Lost(" + text + ")";
}

} // namespace brv
