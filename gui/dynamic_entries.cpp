/*
 * Turns the dynamic volumes found on the inventory's open disks into device-list entries. It
 * gathers each listed disk that has a device, together with its index, and has BuildDynamicVolumes
 * assemble volumes by reading through them. Each assembled volume then gives up its device to a
 * new stacked-volume entry. The entry's extents and description name the listed disks that the
 * volume's members lie on.
 */
#include "dynamic_entries.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "storage/dynamic_volumes.h"

namespace brv::gui {

size_t AddDynamicVolumeEntries(DeviceInventory& inventory, const FileSystemProber& probeAt)
{
    // disks and indexes stay parallel: position i of one matches position i of the other, which is
    // how a member's disk pointer is mapped back to its inventory index below.
    std::vector<IStorageDev*> disks;
    std::vector<int> indexes;
    for (const EnumeratedDisk& d : inventory.disks) {
        if (!d.device)
            continue;
        disks.push_back(d.device.get());
        indexes.push_back(d.index);
    }
    // With no open disk nothing is built and 0 is returned.
    if (disks.empty())
        return 0;
    DynamicVolumeList volumes;
    BuildDynamicVolumes(disks, volumes, probeAt);
    size_t added = 0;
    for (auto& volume : volumes) {
        // Volumes without a device are skipped and not counted in the result.
        if (!volume || !volume->device)
            continue;
        DeviceListEntry entry;
        entry.kind = EntryStackedVolume;
        entry.fileSystemType = volume->fileSystemType;
        entry.label = volume->volumeLabel;
        std::string description = "Dynamic volume";
        if (!volume->kindName.empty()) {
            // The database's kind in the words of the rest of the list.
            std::string kind = volume->kindName;
            // The kind is lowercased before the check below, so any casing of "stripped" becomes
            // "striped"; e.g. a kind "RAID5" adds " (raid5)".
            std::transform(kind.begin(), kind.end(), kind.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (kind == "stripped")
                kind = "striped";
            description += " (" + kind + ")";
        }
        if (!volume->volumeName.empty())
            description += " " + volume->volumeName;
        std::vector<const EnumeratedDisk*> members;
        for (const VolumeMember* member : volume->device->GetMembers()) {
            if (!member || !member->disk)
                continue;
            // A member whose disk is not among the open listed disks adds no extent and no name to
            // the description.
            for (size_t i = 0; i < disks.size(); ++i) {
                if (disks[i] != member->disk)
                    continue;
                entry.extents.push_back({member->absoluteStart, member->size, indexes[i]});
                // members keeps each disk once, in order of first appearance, even when several
                // pieces lie on the same disk.
                for (const EnumeratedDisk& d : inventory.disks)
                    if (d.index == indexes[i] &&
                        std::find(members.begin(), members.end(), &d) == members.end())
                        members.push_back(&d);
            }
        }
        if (!members.empty())
            description += ": " + StackedVolumeDescription(members);
        entry.description = description;
        // The device moves out of the volume list into the entry, so from here the entry owns it.
        entry.device = std::move(volume->device);
        inventory.entries.push_back(std::move(entry));
        ++added;
    }
    return added;
}

} // namespace brv::gui
