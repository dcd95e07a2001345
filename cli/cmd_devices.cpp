/*
 * Asks EnumerateDevices for the disks and the volumes found on them, then prints that inventory
 * either as JSON or as text. The JSON is one object with a "disks" array and a "volumes" array,
 * and each volume carries its own "extents" array. The text lists each disk with the volumes that
 * lie on it alone, then the volumes that span several disks under a heading of their own. Byte
 * sizes are sector counts times kSectorSize. Any entry whose device could not be opened is shown
 * as not readable.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "common/text.h"
#include "fs/volume_opener.h"
#include "platform/linux/access_advice.h"
#include "storage/device_enum.h"

namespace brv::cli {

namespace {

const char* kindName(int kind)
{
    // Every kind other than EntryStackedVolume is printed as "partition".
    return kind == EntryStackedVolume ? "volume" : "partition";
}

void printJson(const DeviceInventory& inv)
{
    // Each element after the first is prefixed with a comma, so the output stays valid JSON
    // without a trailing separator.
    std::printf("{\"disks\":[");
    for (size_t i = 0; i < inv.disks.size(); ++i) {
        const EnumeratedDisk& d = inv.disks[i];
        // "readable" reports whether the disk's device could be opened. "error" is strerror of
        // openError, or an empty string when openError is zero.
        std::printf("%s{\"index\":%d,\"name\":%s,\"path\":%s,\"bus\":%s,\"busType\":%u,\"external\":%s,"
                    "\"removable\":%s,\"vendor\":%s,\"product\":%s,\"description\":%s,\"sectors\":%" PRIu64
                    ",\"bytes\":%" PRIu64 ",\"readable\":%s,\"error\":%s}",
                    i ? "," : "", d.index, jsonString(d.name).c_str(), jsonString(d.path).c_str(),
                    jsonString(BusShortName(d.description.busType)).c_str(), d.description.busType,
                    IsExternalBus(d.description.busType) ? "true" : "false", d.removable ? "true" : "false",
                    jsonString(d.description.vendor).c_str(), jsonString(d.description.product).c_str(),
                    jsonString(d.displayName).c_str(), d.sectorCount, d.sectorCount * kSectorSize,
                    d.device ? "true" : "false",
                    jsonString(d.openError ? std::strerror(d.openError) : "").c_str());
    }
    std::printf("],\"volumes\":[");
    for (size_t i = 0; i < inv.entries.size(); ++i) {
        const DeviceListEntry& e = inv.entries[i];
        // An opened device gives its own sector count. Otherwise the size is taken from the first
        // extent, which this line requires to exist.
        const uint64_t sectors = e.device ? e.device->GetSectorCount() : e.extents.front().sectorCount;
        std::printf("%s{\"kind\":\"%s\",\"node\":%s,\"label\":%s,\"fileSystem\":%s,\"fileSystemType\":%u,"
                    "\"mountPoint\":%s,\"display\":%s,\"sectors\":%" PRIu64 ",\"bytes\":%" PRIu64
                    ",\"usb\":%s,\"removable\":%s,\"readable\":%s,\"description\":%s,\"extents\":[",
                    i ? "," : "", kindName(e.kind), jsonString(e.nodePath).c_str(),
                    jsonString(toUtf8(e.label)).c_str(),
                    jsonString(FileSystemDisplayName(e.fileSystemType)).c_str(), e.fileSystemType,
                    jsonString(e.mountPoint).c_str(), jsonString(EntryDisplayName(e)).c_str(), sectors,
                    sectors * kSectorSize, e.usb ? "true" : "false", e.removable ? "true" : "false",
                    e.device ? "true" : "false", jsonString(e.description).c_str());
        // Extents are written inside the volume object before its closing "]}". Each one names its
        // disk by index and gives a start and length in sectors.
        for (size_t x = 0; x < e.extents.size(); ++x)
            std::printf("%s{\"disk\":%d,\"start\":%" PRIu64 ",\"sectors\":%" PRIu64 "}", x ? "," : "",
                        e.extents[x].diskIndex, e.extents[x].startSector, e.extents[x].sectorCount);
        std::printf("]}");
    }
    std::printf("]}\n");
}

void printEntry(const DeviceListEntry& e, const char* indent)
{
    // Sizes are worked out as in printJson. For example, 2048 sectors becomes 2048 * kSectorSize
    // bytes before humanSize formats it.
    const uint64_t sectors = e.device ? e.device->GetSectorCount() : e.extents.front().sectorCount;
    // An entry with no node path shows "-", which keeps the columns lined up.
    std::printf("%s%-12s %10s  %s", indent, e.nodePath.empty() ? "-" : e.nodePath.c_str(),
                humanSize(sectors * kSectorSize).c_str(), printableText(EntryDisplayName(e)).c_str());
    // Only stacked volumes add "on <description>" to say what they sit on.
    if (e.kind == EntryStackedVolume)
        std::printf("  on %s", printableText(e.description).c_str());
    if (!e.device)
        std::printf("  [not readable]");
    std::printf("\n");
}

void printText(const DeviceInventory& inv)
{
    // The message only stands in for the disk list; volumes that span disks are still printed
    // below.
    if (inv.disks.empty())
        std::printf("no disks found\n");
    for (const EnumeratedDisk& d : inv.disks) {
        std::printf("disk %d  %-12s %10s  %s, %s%s  %s%s\n", d.index, d.path.c_str(),
                    humanSize(d.sectorCount * kSectorSize).c_str(), BusShortName(d.description.busType),
                    IsExternalBus(d.description.busType) ? "external" : "internal",
                    d.removable ? ", removable" : "", printableText(d.displayName).c_str(),
                    d.device ? "" : "  [not readable]");
        // Volumes on this disk alone, as the device page shows them under it.
        for (const DeviceListEntry& e : inv.entries)
            if (e.extents.size() == 1 && e.extents.front().diskIndex == d.index)
                printEntry(e, "  ");
    }
    bool header = false;
    for (const DeviceListEntry& e : inv.entries) {
        if (e.extents.size() < 2)
            continue;
        // The heading is printed once, just before the first volume with two or more extents. If
        // no volume spans disks, nothing follows the disk list.
        if (!header)
            std::printf("volumes on several disks\n");
        header = true;
        printEntry(e, "  ");
    }
}

} // namespace

// Lists the disks and the volumes on them: what the GUI's device page offers.
int cmdDevices(bool json)
{
    const DeviceInventory inventory = EnumerateDevices(TableProber());
    if (json)
        printJson(inventory);
    else
        printText(inventory);
    // The advice is printed at most once, for the first disk that failed to open with EACCES.
    // Other open errors print nothing extra.
    for (const EnumeratedDisk& d : inventory.disks) {
        if (!d.device && d.openError == EACCES) {
            std::fprintf(stderr, "brevindel-cli: %s\n", kDeviceAccessAdvice);
            break;
        }
    }
    // Success does not depend on what was found: an empty inventory or unreadable disks still
    // return kExitOk.
    return kExitOk;
}

} // namespace brv::cli
