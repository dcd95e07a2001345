/*
 * Keeps one table of three openers (NTFS, FAT, exFAT), each a pair of plain functions: a probe
 * that reads the volume's first sectors and fills a FileSystemProbe, and an open that builds the
 * tree and wraps it with opened. ProbeFileSystem offers a sector to every probe in table order and
 * keeps the first acceptor's result. DetectFileSystem maps that result's type back to an entry
 * through FindFileSystemOpener, which picks entries by position, so the switch and the table order
 * must change together. TableProber and the AnalyzePartitionTable overload give the storage layer
 * the same probing.
 */
#include "fs/volume_opener.h"

#include <array>
#include <vector>

#include "app/log.h"
#include "fs/fat/exfat.h"
#include "fs/fat/exfat_tree.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_tree.h"
#include "fs/ntfs/ntfs_properties.h"
#include "fs/ntfs/ntfs_record.h"
#include "fs/ntfs/ntfs_tree.h"
#include "storage/disk_dev.h"

namespace brv {

namespace {

// The opened volume around a built tree; a failed or cancelled build opens nothing.
Outcome<OpenedVolume> opened(Outcome<TreePtr> built, IStorageDev* readDevice, uint32_t fileSystemType,
                             std::unique_ptr<IStorageDev> window = nullptr)
{
    // The build's status is passed on whether or not a tree came back, so a failure or
    // cancellation reaches the caller with an empty value and no other field set.
    Outcome<OpenedVolume> out;
    out.status = std::move(built.status);
    if (!built.value)
        return out;
    out.value.root = std::move(built.value);
    out.value.window = std::move(window);
    out.value.readDevice = readDevice;
    out.value.fileSystemType = fileSystemType;
    return out;
}

bool probeNtfs(IStorageDev& device, uint64_t start, FileSystemProbe& probe)
{
    std::vector<uint8_t> boot(kSectorSize);
    if (!device.ReadSectors(boot.data(), start, 1) || !IsNtfsBootSector(boot))
        return false;
    probe.type = FsNtfs;
    probe.sectorCount = ParseNtfsBootSector(boot).totalSectors & 0xFFFFFFFFULL;
    std::u16string label;
    if (ReadNtfsVolumeLabel(&device, start, boot, label))
        probe.label = label;
    return true;
}

bool probeFat(IStorageDev& device, uint64_t start, FileSystemProbe& probe)
{
    std::vector<uint8_t> sectors(4 * kSectorSize);
    if (!device.ReadSectors(sectors.data(), start, 4))
        return false;
    const FatBootInfo boot(ByteSpan(sectors.data(), kSectorSize));
    if (!boot.IsFat())
        return false;
    probe.type = boot.GetType();
    probe.sectorCount = boot.TotalSectors();
    std::u16string label;
    if (ReadVolumeLabel(&device, start, boot, label))
        probe.label = label;
    return true;
}

bool probeExfat(IStorageDev& device, uint64_t start, FileSystemProbe& probe)
{
    CVolumeDev window(&device, start);
    ExfatVolume volume(&window);
    if (!volume.Mount())
        return false;
    // For the count below, a shift of 12 (4 KiB sectors) moves volumeLength left by 3, so 1000
    // volume sectors count as 8000 sectors of 512 bytes.
    probe.type = FsExfat;
    // The boot sector counts the volume in its own sectors, which may be 4 KiB.
    probe.sectorCount = volume.Boot().volumeLength << (volume.Boot().bytesPerSectorShift - 9);
    probe.label = volume.Label();
    return true;
}

Outcome<OpenedVolume> openNtfs(IStorageDev& device, uint64_t start, uint64_t, Progress& progress)
{
    return opened(BuildNtfsTree(&device, start, progress), &device, FsNtfs);
}

Outcome<OpenedVolume> openFat(IStorageDev& device, uint64_t start, uint64_t, Progress& progress)
{
    FatBuildRequest request;
    request.volumeStart = start;
    request.options = IntactVolumeOptions(true);
    // The width is read from the built tree, and FsNone only reaches opened when no tree came
    // back, where it is not stored.
    Outcome<TreePtr> built = BuildFatTree(request, &device, true, progress);
    // The FAT width is the one the boot sector gave.
    const uint32_t type = built.value ? built.value->GetFileSystemType() : FsNone;
    return opened(std::move(built), &device, type);
}

Outcome<OpenedVolume> openExfat(IStorageDev& device, uint64_t start, uint64_t sectorCount, Progress& progress)
{
    const uint64_t deviceSectors = device.GetSectorCount();
    // Checked before the subtraction below, which would wrap for a start past the device's end.
    if (start >= deviceSectors)
        return {{}, Status::Failed("the volume starts past the end of the device")};
    // A zero or oversized count is clamped to the rest of the device: with 1000 device sectors and
    // start 200, both 0 and 5000 become 800.
    if (sectorCount == 0 || sectorCount > deviceSectors - start)
        sectorCount = deviceSectors - start;
    // exFAT runs are relative to the volume, so the tree is read through a window onto it.
    auto window = std::make_unique<CPartitionDevice>(&device, start, sectorCount);
    // The raw pointer stays valid after the window is moved into the result, since moving a
    // unique_ptr leaves the owned device where it is; readDevice and window name the same object.
    IStorageDev* readDevice = window.get();
    Outcome<TreePtr> built = BuildExfatTree(readDevice, progress);
    return opened(std::move(built), readDevice, FsExfat, std::move(window));
}

// FindFileSystemOpener relies on these positions, and the order decides which opener wins a sector
// two of them accept; the FAT entry carries FsFat32 as its type.
constexpr std::array<FileSystemOpener, 3> kOpeners{{
    {FsNtfs, "NTFS", probeNtfs, openNtfs},
    {FsFat32, "FAT", probeFat, openFat},
    {FsExfat, "exFAT", probeExfat, openExfat},
}};

} // namespace

std::span<const FileSystemOpener> FileSystemOpeners()
{
    return kOpeners;
}

const FileSystemOpener* FindFileSystemOpener(uint32_t fileSystemType)
{
    switch (fileSystemType) {
    case FsFat12:
    case FsFat16:
    case FsFat32: return &kOpeners[1];
    case FsNtfs: return &kOpeners[0];
    case FsExfat: return &kOpeners[2];
    default: return nullptr;
    }
}

bool ProbeFileSystem(FileSystemProbe& probe, IStorageDev* device, uint64_t startSector)
{
    if (!device)
        return false;
    const FileSystemOpener* winner = nullptr;
    for (const auto& opener : kOpeners) {
        // A fresh probe for each opener keeps a rejecting probe's partial fill out of the caller's
        // result; probe is written only by the first acceptor.
        FileSystemProbe found;
        if (!opener.probe(*device, startSector, found))
            continue;
        // Later acceptors are still probed, only to log the clash; the first in table order keeps
        // the result, so an NTFS acceptor beats FAT and exFAT.
        if (winner) {
            LogWriteA(2, "sector %llu is both %s and %s; taking %s", static_cast<unsigned long long>(startSector),
                      winner->name, opener.name, winner->name);
            continue;
        }
        winner = &opener;
        probe = std::move(found);
    }
    return winner != nullptr;
}

const FileSystemOpener* DetectFileSystem(IStorageDev& device, uint64_t startSector)
{
    FileSystemProbe probe;
    return ProbeFileSystem(probe, &device, startSector) ? FindFileSystemOpener(probe.type) : nullptr;
}

FileSystemProber TableProber()
{
    return [](IStorageDev* device, uint64_t start, FileSystemProbe& probe) {
        return ProbeFileSystem(probe, device, start);
    };
}

size_t AnalyzePartitionTable(IStorageDev* disk, PartitionList& records, bool keepPastEnd)
{
    // Forwards to the storage layer's overload with TableProber, so each partition is probed
    // through this same table.
    return AnalyzePartitionTable(disk, records, TableProber(), keepPastEnd);
}

} // namespace brv
