#pragma once
// Volumes of Windows dynamic disks in the device list: Linux leaves them unassembled, so the
// device page builds them from the disks it lists, as the command line does.
#include "storage/device_enum.h"
#include "storage/partition_table.h"

namespace brv::gui {

// Appends one entry per dynamic volume the inventory's open disks hold (its file system and
// label, one extent per piece on a listed disk, the volume's kind and name as description),
// reading through those disks: the entries must go before the disks, as inventory entries do.
// Returns how many were added.
size_t AddDynamicVolumeEntries(DeviceInventory& inventory, const FileSystemProber& probeAt);

} // namespace brv::gui
