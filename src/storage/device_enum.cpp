/*
 * Lists the machine's disks and the volumes on them. EnumerateDisks reads the whole disks from
 * sysfs and opens each one read-only. EnumerateVolumes then turns each disk into partition
 * entries: from the kernel's partition list when the disk could not be opened, from the
 * partition-table analysis when it could. After that it adds the stacked volumes whose members lie
 * on those disks. Each entry gets its node path and mount point by matching kernel nodes by start
 * sector or device number. The rest are text helpers for listings and an overlap test on the
 * entries' extents.
 */
#include "storage/device_enum.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "platform/linux/sysfs_topology.h"

namespace brv {

namespace {

// Cap shared by DiskDisplayName and the description copied into each partition entry.
constexpr size_t kMaxDisplayName = 49;

// sysfs pads identifiers with spaces and many bus names are empty: one space between
// words, none at the ends.
std::string collapseSpaces(const std::string& text)
{
    // A space is dropped when nothing is written yet or the last char is a space, so "  WDC   Blue
    // " gives "WDC Blue " here and the trailing loop then trims it to "WDC Blue".
    std::string out;
    for (char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// libata reports "ATA" where a vendor would stand, virtio a PCI vendor number: neither
// names a maker.
std::string vendorOf(const DiskDescription& d)
{
    const std::string vendor = collapseSpaces(d.vendor);
    // Needs at least one digit after "0x": "0x1af4" counts as a number and gives "", while a bare
    // "0x" is kept as text.
    const bool number = vendor.size() > 2 && vendor.compare(0, 2, "0x") == 0 &&
                        vendor.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
    return vendor == "ATA" || number ? std::string() : vendor;
}

// Searches by the index field, not by position; nullptr when no disk has it. Callers pass indices
// that locateMember took from the list itself.
const EnumeratedDisk* diskByIndex(const std::vector<EnumeratedDisk>& disks, int index)
{
    for (const EnumeratedDisk& d : disks)
        if (d.index == index)
            return &d;
    return nullptr;
}

// Several mountinfo lines can share one device number. The first whose root is "/" wins; otherwise
// the first match of any root; "" when the device is not mounted.
std::string mountPointOf(const std::vector<MountInfoEntry>& mounts, uint32_t major, uint32_t minor)
{
    // The whole file system mounted is the place a person knows; a bind mount of a folder
    // inside it only when there is nothing else.
    const MountInfoEntry* any = nullptr;
    for (const MountInfoEntry& m : mounts) {
        if (m.major != major || m.minor != minor)
            continue;
        if (m.root == "/")
            return m.mountPoint;
        if (!any)
            any = &m;
    }
    return any ? any->mountPoint : std::string();
}

// Where a member of a stacked volume lies: a partition of a listed disk or the disk itself.
bool locateMember(const std::vector<EnumeratedDisk>& disks,
                  const std::vector<std::vector<SysfsBlockNode>>& partitions, const std::string& member,
                  DeviceExtent& extent)
{
    // partitions must run parallel to disks, with the same i. A disk's own name is tested before
    // its partitions, and the first match in list order wins. A whole disk spans sector 0 to its
    // sysfs count.
    for (size_t i = 0; i < disks.size(); ++i) {
        if (disks[i].name == member) {
            extent = {0, disks[i].sectorCount, disks[i].index};
            return true;
        }
        for (const SysfsBlockNode& p : partitions[i]) {
            if (p.name == member) {
                extent = {p.startSector, p.sectorCount, disks[i].index};
                return true;
            }
        }
    }
    return false;
}

// Probes at sector 0 of the given device. When there is no device, no prober, or the probe fails,
// the entry keeps its default type and an empty label.
void probeInto(DeviceListEntry& entry, IStorageDev* device, const FileSystemProber& probeAt)
{
    FileSystemProbe probe;
    if (device && probeAt && probeAt(device, 0, probe)) {
        entry.fileSystemType = probe.type;
        entry.label = probe.label.substr(0, PartitionRecord::kMaxLabel);
    }
}

} // namespace

// The index is the position among the disks kept, so a skipped zero-size disk leaves no gap. A
// disk that fails to open is still listed, with a null device and its error.
std::vector<EnumeratedDisk> EnumerateDisks(const SystemPaths& paths)
{
    std::vector<EnumeratedDisk> disks;
    for (const std::string& name : listWholeDisks(paths.sysfsRoot)) {
        SysfsBlockNode node;
        if (!readBlockNode(paths.sysfsRoot, name, node) || node.sectorCount == 0)
            continue;
        EnumeratedDisk disk;
        disk.index = static_cast<int>(disks.size());
        disk.name = name;
        disk.path = paths.devRoot + "/" + name;
        disk.major = node.major;
        disk.minor = node.minor;
        disk.sectorCount = node.sectorCount;
        disk.removable = isRemovableDisk(paths.sysfsRoot, name);
        DescribeDisk(paths.sysfsRoot, name, disk.description);
        disk.displayName = DiskDisplayName(disk.description);
        if (disk.displayName.empty())
            disk.displayName = name;
        // Only names beginning "loop" have the loop/backing_file attribute read; it is left ""
        // when the attribute is absent.
        if (name.compare(0, 4, "loop") == 0)
            disk.backingFile = readSysfsAttribute(paths.sysfsRoot + "/block/" + name + "/loop/backing_file");
        auto device = std::make_unique<CDiskDev>(disk.path, paths);
        if (device->IsOpen() && device->GetSectorCount() > 0) {
            disk.device = std::move(device);
        } else {
            // Opened but sized 0 gives EIO; a failed open keeps the open's own error.
            disk.openError = device->IsOpen() ? EIO : device->GetOpenError();
        }
        disks.push_back(std::move(disk));
    }
    return disks;
}

std::vector<DeviceListEntry> EnumerateVolumes(const std::vector<EnumeratedDisk>& disks,
                                              const FileSystemProber& probeAt, const SystemPaths& paths)
{
    std::vector<DeviceListEntry> entries;
    // With no disks, the stacked volumes are skipped as well, since none of their members could be
    // located.
    if (disks.empty())
        return entries;
    const std::vector<MountInfoEntry> mounts = readMountInfo(paths.mountInfo);
    // One partition list per disk in the same order, reused both for node matching and by
    // locateMember.
    std::vector<std::vector<SysfsBlockNode>> partitions;
    for (const EnumeratedDisk& disk : disks)
        partitions.push_back(listPartitions(paths.sysfsRoot, disk.name));

    for (size_t i = 0; i < disks.size(); ++i) {
        const EnumeratedDisk& disk = disks[i];
        // removable is set only for disks named "fd…". usb follows the disk's bus, and the
        // description is cut to kMaxDisplayName characters.
        auto fill = [&](DeviceListEntry& e) {
            e.kind = EntryPartition;
            e.usb = disk.description.busType == BusUsb;
            e.removable = disk.name.rfind("fd", 0) == 0;
            e.description = disk.displayName.substr(0, kMaxDisplayName);
        };
        // A locked disk with no kernel partitions contributes no entry, and a file system written
        // straight on it is not seen.
        if (!disk.device) {
            // Locked: what the kernel knows, without file systems.
            for (const SysfsBlockNode& p : partitions[i]) {
                DeviceListEntry e;
                fill(e);
                e.extents.push_back({p.startSector, p.sectorCount, disk.index});
                e.nodePath = paths.devRoot + "/" + p.name;
                e.mountPoint = mountPointOf(mounts, p.major, p.minor);
                e.openError = disk.openError;
                entries.push_back(std::move(e));
            }
            continue;
        }
        PartitionList records;
        // Each record's device is moved into its entry, so entries own windows that read through
        // disk.device. This is why the inventory destroys its entries before its disks.
        AnalyzePartitionTable(disk.device.get(), records, probeAt);
        for (auto& record : records) {
            DeviceListEntry e;
            fill(e);
            e.fileSystemType = record->fileSystemType;
            e.label = record->volumeLabel.substr(0, PartitionRecord::kMaxLabel);
            e.extents.push_back({record->startSector, record->sectorCount, disk.index});
            e.device = std::move(record->device);
            // The kernel's node for the same start: a partition, or the disk itself for a
            // file system written straight on it.
            const auto node =
                std::find_if(partitions[i].begin(), partitions[i].end(),
                             [&](const SysfsBlockNode& p) { return p.startSector == record->startSector; });
            // The first kernel partition with an equal start is taken. A record at another start
            // with no matching node keeps an empty nodePath and mountPoint.
            if (node != partitions[i].end()) {
                e.nodePath = paths.devRoot + "/" + node->name;
                e.mountPoint = mountPointOf(mounts, node->major, node->minor);
            } else if (record->startSector == 0) {
                e.nodePath = disk.path;
                e.mountPoint = mountPointOf(mounts, disk.major, disk.minor);
            }
            entries.push_back(std::move(e));
        }
    }

    // Members found on no listed disk are skipped. memberDisks holds each disk once, so two
    // partitions of one disk give one description part and one USB check.
    for (const StackedVolume& volume : listStackedVolumes(paths.sysfsRoot)) {
        DeviceListEntry e;
        e.kind = EntryStackedVolume;
        std::vector<const EnumeratedDisk*> memberDisks;
        for (const std::string& member : volume.members) {
            DeviceExtent extent;
            if (!locateMember(disks, partitions, member, extent))
                continue;
            e.extents.push_back(extent);
            const EnumeratedDisk* d = diskByIndex(disks, extent.diskIndex);
            if (std::find(memberDisks.begin(), memberDisks.end(), d) == memberDisks.end())
                memberDisks.push_back(d);
        }
        // Only volumes on the listed disks (not on zram, not on a loop without a file).
        if (e.extents.empty())
            continue;
        // memberDisks is non-empty here because extents is. The volume is marked USB only when
        // every member disk is.
        e.usb = std::all_of(memberDisks.begin(), memberDisks.end(),
                            [](const EnumeratedDisk* d) { return d->description.busType == BusUsb; });
        e.description = StackedVolumeDescription(memberDisks);
        e.nodePath = paths.devRoot + "/" + volume.node.name;
        e.mountPoint = mountPointOf(mounts, volume.node.major, volume.node.minor);
        // Unlike partitions, a stacked volume is read and probed through its own node, not through
        // a window on a disk.
        auto device = std::make_unique<CDiskDev>(e.nodePath, paths);
        if (device->IsOpen() && device->GetSectorCount() > 0) {
            probeInto(e, device.get(), probeAt);
            e.device = std::move(device);
        } else {
            e.openError = device->IsOpen() ? EIO : device->GetOpenError();
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

DeviceInventory EnumerateDevices(const FileSystemProber& probeAt, const SystemPaths& paths)
{
    DeviceInventory inventory;
    inventory.disks = EnumerateDisks(paths);
    inventory.entries = EnumerateVolumes(inventory.disks, probeAt, paths);
    return inventory;
}

// Anything not listed as internal counts as external, including FireWire, Fibre Channel, USB, SD,
// MMC and any unknown value.
bool IsExternalBus(uint32_t busType)
{
    switch (busType) {
    case BusScsi:
    case BusAtapi:
    case BusAta:
    case BusSsa:
    case BusRaid:
    case BusSas:
    case BusSata:
    case BusNvme:
    case BusVirtual:
    case BusFileBackedVirtual:
        return false;
    default:
        return true;
    }
}

const char* BusShortName(uint32_t busType)
{
    switch (busType) {
    case BusScsi:
        return "SCSI";
    case BusAtapi:
        return "ATAPI";
    case BusAta:
        return "ATA";
    case Bus1394:
        return "FireWire";
    case BusSsa:
        return "SSA";
    case BusFibre:
        return "Fibre Channel";
    case BusUsb:
        return "USB";
    case BusRaid:
        return "RAID";
    case BusSas:
        return "SAS";
    case BusSata:
        return "SATA";
    case BusSd:
        return "SD";
    case BusMmc:
        return "MMC";
    case BusVirtual:
        return "virtual";
    case BusFileBackedVirtual:
        return "loop";
    case BusNvme:
        return "NVMe";
    default:
        return "unknown";
    }
}

// The bus name is left out for ATA. Joining with single spaces and collapsing again means empty
// parts leave no doubled spaces: vendor "", product "Disk", bus "USB Device" gives "Disk USB
// Device". After the cut at 49, a second collapse drops any trailing space the cut left.
std::string DiskDisplayName(const DiskDescription& d)
{
    const std::string vendor = vendorOf(d);
    const std::string product = collapseSpaces(d.product);
    const std::string bus = d.busType == BusAta ? std::string() : collapseSpaces(d.busName);
    std::string text = collapseSpaces(vendor + " " + product + " " + bus);
    if (text.size() > kMaxDisplayName)
        text = collapseSpaces(text.substr(0, kMaxDisplayName));
    return text;
}

// Vendor and product are joined by two spaces; a disk without a vendor shows only its product.
// Only SCSI disks get their bus name appended. Every disk ends in ";", and the last ";" is removed
// only when the text is longer than two characters.
std::string StackedVolumeDescription(const std::vector<const EnumeratedDisk*>& members)
{
    std::string text;
    for (const EnumeratedDisk* disk : members) {
        const std::string vendor = vendorOf(disk->description);
        const std::string product = collapseSpaces(disk->description.product);
        text += vendor.empty() ? product : vendor + "  " + product;
        if (disk->description.busType == BusScsi)
            text += std::string(" ") + disk->description.busName;
        text += ";";
    }
    if (text.size() > 2)
        text.pop_back();
    return text;
}

// FsNone maps to "UNKNOWN"; a type with no short name maps to "" rather than null.
const char* FileSystemDisplayName(uint32_t type)
{
    if (type == FsNone)
        return "UNKNOWN";
    const char* name = FileSystemShortName(type);
    return name ? name : "";
}

// A label "DATA" mounted at "/mnt/d" gives "DATA (/mnt/d, name)". With no label and no mount point
// it is "(*, name)", with no leading space.
std::string EntryDisplayName(const DeviceListEntry& entry)
{
    std::string text = toUtf8(entry.label);
    if (!text.empty())
        text += ' ';
    text += "(" + (entry.mountPoint.empty() ? std::string("*") : entry.mountPoint) + ", " +
            FileSystemDisplayName(entry.fileSystemType) + ")";
    return text;
}

// Extents on different disks, or with a negative disk index, never collide.
bool ExtentsOverlap(const DeviceListEntry& a, const DeviceListEntry& b)
{
    for (const DeviceExtent& x : a.extents) {
        for (const DeviceExtent& y : b.extents) {
            if (x.diskIndex != y.diskIndex || x.diskIndex < 0)
                continue;
            // Half-open ranges, written so that no sum can wrap.
            const bool xBeforeY =
                x.startSector >= y.startSector ? false : y.startSector - x.startSector >= x.sectorCount;
            const bool yBeforeX =
                y.startSector >= x.startSector ? false : x.startSector - y.startSector >= y.sectorCount;
            const bool touchesEmpty = x.sectorCount == 0 || y.sectorCount == 0;
            // Example: x starts at 100 and is 50 long, y starts at 150. The gap 150 - 100 = 50 is
            // at least x's length, so x ends before y begins and there is no overlap. With y at
            // 149 the gap is 49, so they overlap. An extent of zero length never overlaps
            // anything.
            if (!xBeforeY && !yBeforeX && !touchesEmpty)
                return true;
        }
    }
    return false;
}

} // namespace brv
