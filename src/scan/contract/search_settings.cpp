/*
 * Answers whether a RAW type code is enabled by a linear search.
 */
#include "scan/contract/search_settings.h"

#include <algorithm>

namespace brv {

bool SearchSettings::IsTypeEnabled(int32_t typeCode) const
{
    return std::find(enabledTypes.begin(), enabledTypes.end(), typeCode) != enabledTypes.end();
}

} // namespace brv
