/*
 * Builds catalogue entries for carved files and folders, keeping the size as a single run less the
 * unused tail of its last sector.
 */
#include "raw/raw_properties.h"

namespace brv {

// On 64-bit builds, an entry must fit in 56 bytes.
static_assert(sizeof(void*) != 8 || sizeof(CRAWFileProperties) <= 56);

CRAWFileProperties::CRAWFileProperties(std::u16string_view name, uint64_t size, uint16_t attributes,
                                       uint8_t state, uint64_t firstSector, uint64_t sectorCount)
    : m_runs(firstSector, sectorCount),
      // Modulo 2^64, as GetSize computes it: exact even when the sectors' bytes wrap.
      m_unusedTail(static_cast<uint16_t>(sectorCount * kSectorSize - size)), m_attributes(attributes),
      m_state(state)
{
    SetName(name);
}

uint64_t CRAWFileProperties::GetSize() const
{
    if (m_runs.GetRunCount() == 0)
        return 0;
    return m_runs.GetRun(0).length * kSectorSize - m_unusedTail;
}

std::unique_ptr<CRAWFileProperties> CRAWFileProperties::MakeFile(std::u16string_view name,
                                                                 uint64_t startSector, uint64_t size)
{
    // Rounds up, so a size of 1000 gives 2 sectors and an unused tail of 1024 - 1000 = 24, and
    // GetSize returns 2 * 512 - 24 = 1000.
    const uint64_t sectors = size / kSectorSize + (size % kSectorSize ? 1 : 0);
    return std::unique_ptr<CRAWFileProperties>(
        new CRAWFileProperties(name, size, AttrArchive, 0, startSector, sectors));
}

// A folder's run is {~0, 0}, so GetSize gives 0 * 512 - 0 = 0.
std::unique_ptr<CRAWFileProperties> CRAWFileProperties::MakeFolder(std::u16string_view name)
{
    return std::unique_ptr<CRAWFileProperties>(
        new CRAWFileProperties(name, 0, AttrFolder, StateRaw, ~0ULL, 0));
}

void CRAWFileProperties::SetName(std::u16string_view name)
{
    // Longer names are cut to kMaxName characters.
    m_name.Assign(name.substr(0, kMaxName));
}

} // namespace brv
