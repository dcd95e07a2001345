#include "raw/raw_properties.h"

#include <algorithm>

namespace brv {

CRAWFileProperties::CRAWFileProperties(std::u16string_view name, uint64_t size, uint16_t attributes,
                                       uint8_t state, uint64_t firstSector, uint64_t sectorCount)
    : m_runs(std::make_unique<CRAWDataRunList>(firstSector, sectorCount)), m_size(size),
      m_attributes(attributes), m_state(state)
{
    SetName(name);
}

std::unique_ptr<CRAWFileProperties> CRAWFileProperties::MakeFile(std::u16string_view name,
                                                                 uint64_t startSector, uint64_t size)
{
    const uint64_t sectors = size / kSectorSize + (size % kSectorSize ? 1 : 0);
    return std::unique_ptr<CRAWFileProperties>(
        new CRAWFileProperties(name, size, AttrArchive, 0, startSector, sectors));
}

std::unique_ptr<CRAWFileProperties> CRAWFileProperties::MakeFolder(std::u16string_view name)
{
    return std::unique_ptr<CRAWFileProperties>(
        new CRAWFileProperties(name, 0, AttrFolder, StateRaw, ~0ULL, 0));
}

void CRAWFileProperties::SetName(std::u16string_view name)
{
    const size_t n = std::min(name.size(), kMaxName);
    m_name = std::make_unique<char16_t[]>(n + 1);
    std::copy_n(name.data(), n, m_name.get());
    m_name[n] = u'\0';
    m_nameLength = static_cast<uint8_t>(n + 1);
}

} // namespace brv
