/*
 * Builds the properties of user-made folders and caps the folder name's length.
 */
#include "catalogue/file_properties.h"

namespace brv {

// A 300-unit name keeps only its first 260 units, and a shorter name is kept whole.
CMyFileProperties::CMyFileProperties(std::u16string_view name, uint8_t stateFlags)
    : m_name(name.substr(0, kMaxName)), m_state(stateFlags)
{
}

} // namespace brv
