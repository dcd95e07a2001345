#include "scan/contract/search_settings.h"

#include <algorithm>

namespace brv {

namespace {
thread_local SearchSettings* t_scoped = nullptr;
} // namespace

bool SearchSettings::IsTypeEnabled(int32_t typeCode) const
{
    return std::find(enabledTypes.begin(), enabledTypes.end(), typeCode) != enabledTypes.end();
}

SearchSettings& GetSearchSettings()
{
    if (t_scoped)
        return *t_scoped;
    static SearchSettings settings;
    return settings;
}

ScopedSearchSettings::ScopedSearchSettings(SearchSettings& settings) : m_previous(t_scoped)
{
    t_scoped = &settings;
}

ScopedSearchSettings::~ScopedSearchSettings()
{
    t_scoped = m_previous;
}

} // namespace brv
