#include "cli/device_map.h"

#include <cstdio>

#include "cli/cli_util.h"
#include "storage/disk_dev.h"

namespace brv::cli {

bool DeviceMap::open(IStorageDev& device, const MapOptions& options)
{
    m_path = options.path.value_or("");
    std::string error;
    if (!m_path.empty() && !m_map.Load(m_path, error)) {
        std::fprintf(stderr, "brevindel-cli: cannot read the map '%s': %s\n", escapedText(m_path).c_str(),
                     escapedText(error).c_str());
        return false;
    }
    // The size given wins over what the disk or its content says (an image of an MBR disk
    // with 4096-byte sectors shows nothing of it).
    if (auto* disk = dynamic_cast<CDiskDev*>(&device); disk && options.sectorSize != 0)
        disk->SetLogicalSectorSize(options.sectorSize);
    m_device = std::make_unique<CMappedDevice>(device, m_map);
    m_device->SetRetryBadAreas(options.retryBadAreas);
    return true;
}

bool DeviceMap::save()
{
    if (!m_device || m_path.empty() || m_saved)
        return true;
    m_saved = true;
    std::string error;
    if (m_map.Save(m_path, "brevindel-cli", error))
        return true;
    std::fprintf(stderr, "brevindel-cli: cannot write the map '%s': %s\n", escapedText(m_path).c_str(),
                 escapedText(error).c_str());
    return false;
}

DeviceMap::~DeviceMap()
{
    save();
}

} // namespace brv::cli
