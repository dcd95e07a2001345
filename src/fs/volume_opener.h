#pragma once
// One table of the file systems the engine can open: every caller (partition listing, the
// CLI, the GUI) probes and opens a volume through it and gets the same answer.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "catalogue/file_node.h"
#include "common/progress.h"
#include "storage/partition_table.h"
#include "storage/storage_dev.h"

namespace brv {

// An opened volume: its tree, and the device its data runs refer to. Most trees are built
// over the given device; exFAT's over a window onto the volume, owned here.
struct OpenedVolume {
    TreePtr root;
    std::unique_ptr<IStorageDev> window;
    IStorageDev* readDevice = nullptr;
    uint32_t fileSystemType = FsNone;
};

struct FileSystemOpener {
    uint32_t type;     // FileSystemType (FAT openers report the FAT width they found)
    const char* name;  // "NTFS", "FAT", "exFAT"
    // Whether the volume starting at startSector is of this kind; fills probe when it is.
    bool (*probe)(IStorageDev& device, uint64_t startSector, FileSystemProbe& probe);
    // Builds the volume's tree. sectorCount bounds the volume (0: up to the device's end).
    Outcome<OpenedVolume> (*open)(IStorageDev& device, uint64_t startSector, uint64_t sectorCount,
                                  Progress& progress);
};

// NTFS, FAT, exFAT: the order in which a sector is offered to them.
std::span<const FileSystemOpener> FileSystemOpeners();
// The opener of a FileSystemType (FAT12/16/32 all give the FAT opener); null when none.
const FileSystemOpener* FindFileSystemOpener(uint32_t fileSystemType);

// Offers the sector to every opener. When more than one accepts, the first in table order
// wins and the clash is logged.
bool ProbeFileSystem(FileSystemProbe& probe, IStorageDev* device, uint64_t startSector);
// The opener that accepts the sector, or null.
const FileSystemOpener* DetectFileSystem(IStorageDev& device, uint64_t startSector);

// ProbeFileSystem in the shape the storage layer takes it (partition tables, enumeration).
FileSystemProber TableProber();

// The disk's partitions, each probed through the table (keepPastEnd: as the storage layer's).
size_t AnalyzePartitionTable(IStorageDev* disk, PartitionList& records, bool keepPastEnd = false);

} // namespace brv
