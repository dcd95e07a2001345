#pragma once
// What the user chose on the device page, as the scan run and the save checks need it. The
// device page owns everything pointed at here and stays below the result page in the stack,
// so the pointers hold as long as any later page can use them.
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scan/contract/search_controller.h"
#include "scan/contract/search_settings.h"
#include "storage/device_enum.h"
#include "storage/storage_dev.h"

namespace brv::gui {

class CScanDeviceMap;

struct ScanSource {
    // What is scanned: a disk, a partition or volume, or an opened image file.
    IStorageDev* device = nullptr;
    // The disk of a disk row, or the disk under a partition entry; null for a stacked volume
    // spanning disks and for an image file.
    const EnumeratedDisk* disk = nullptr;
    // The partition, volume or removable drive of the chosen row; null for a disk row or an
    // image file.
    const DeviceListEntry* entry = nullptr;
    // The device page's lists, for the check that a destination is not on the source.
    const DeviceInventory* inventory = nullptr;
    // Set when an image file was opened instead of a device.
    std::string imagePath;
    // The device as the scan reads it, through the map of its bad sectors; the scan of a
    // source without it reads `device` directly.
    std::shared_ptr<CScanDeviceMap> scanMap;
    // What the person reads in titles: "CANON_DC (/media/card, FAT32)", "card.img".
    QString displayName;

    // enabledTypes = the checked types, in tree order.
    SearchSettings settings;
    // The file-type choice as the tree builders take it: files whose type is not checked
    // are left out of the trees unless "Other" is checked (then only the unchecked ones are).
    std::vector<int32_t> includeTypes;
    std::vector<int32_t> excludeTypes;
    bool useInclude = false; // "Other" unchecked
    bool useExclude = false; // "Other" checked

    TypeFilter typeFilter() const
    {
        TypeFilter filter;
        if (useInclude)
            filter.include = &includeTypes;
        if (useExclude)
            filter.exclude = &excludeTypes;
        return filter;
    }
};

} // namespace brv::gui
