#pragma once
// A device over bytes in memory: fixtures for tests and fuzz targets.
#include <cstring>
#include <vector>

#include "storage/storage_dev.h"

namespace brv {

class CMemoryDevice : public IStorageDev {
public:
    CMemoryDevice() = default;
    // The image is padded with zeros to whole sectors.
    explicit CMemoryDevice(std::vector<uint8_t> image) : m_data(std::move(image))
    {
        m_data.resize((m_data.size() + kSectorSize - 1) / kSectorSize * kSectorSize);
    }
    CMemoryDevice(const uint8_t* data, size_t size) : CMemoryDevice(std::vector<uint8_t>(data, data + size)) {}

    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override
    {
        ++m_reads;
        const uint64_t count = GetSectorCount();
        if (firstSector >= count || sectorCount > count - firstSector)
            return false;
        std::memcpy(buffer, m_data.data() + firstSector * kSectorSize, sectorCount * kSectorSize);
        return true;
    }
    uint64_t GetSectorCount() override { return m_data.size() / kSectorSize; }
    int GetDeviceType() override { return DevDisk; }
    uint32_t GetLogicalSectorSize() override { return m_logicalSectorSize; }
    // The disk these bytes stand for, when its sectors are larger than 512 bytes.
    void SetLogicalSectorSize(uint32_t bytes) { m_logicalSectorSize = bytes; }

    std::vector<uint8_t>& Data() { return m_data; }
    uint64_t ReadCount() const { return m_reads; }

private:
    std::vector<uint8_t> m_data;
    uint64_t m_reads = 0;
    uint32_t m_logicalSectorSize = kSectorSize;
};

} // namespace brv
