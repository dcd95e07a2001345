#include "scan/contract/search_settings.h"

#include <algorithm>

namespace brv {

SearchSettings& GetSearchSettings()
{
    static SearchSettings settings;
    return settings;
}

bool IsTypeEnabled(int32_t typeCode)
{
    const auto& types = GetSearchSettings().enabledTypes;
    return std::find(types.begin(), types.end(), typeCode) != types.end();
}

} // namespace brv
