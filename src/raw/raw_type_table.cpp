/*
 * Builds, once per process, a table of RAW file types from the rows of every collected format. The
 * rows are sorted by group, rank and code, cut into one span per named group, and indexed by code.
 * The code limit covers every code a format names (analyser type, madeFor, covers and rows), so
 * code-indexed arrays sized by it can hold every code a format names. Lookup by code, lookup by
 * short name and the list of all codes all read the sorted rows. The group spans and the code
 * index point into m_rows, which is not changed after construction.
 */
#include "raw/raw_type_table.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "scan/contract/search_settings.h"

namespace brv {

namespace {

// Indexed by RawTypeGroup.
const std::pair<uint32_t, std::u16string_view> kGroupNames[] = {
    {176, u"Multimedia"}, {173, u"Graphics"}, {174, u"Documents"},
    {175, u"Archives"},   {177, u"Email"},    {178, u"Databases and Financials"},
};

// ASCII-only upper case: only a-z shift by 32, so every other character compares exactly.
char16_t upper(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

} // namespace

RawFileTypeTable::RawFileTypeTable()
{
    // Starting at 0 keeps the limit at least 1 and means negative codes never raise it.
    int32_t highest = 0;
    auto note = [&highest](int32_t code) { highest = std::max(highest, code); };
    for (const FormatDescriptor* f : CollectedFormats()) {
        note(f->analyserType);
        for (int32_t c : f->madeFor)
            note(c);
        for (int32_t c : f->covers)
            note(c);
        for (const auto& r : f->rows) {
            note(r.typeCode);
            m_rows.push_back(r);
        }
    }
    m_codeLimit = highest + 1;
    // The sort is stable, so rows equal in group, rank and code keep their collection order.
    std::stable_sort(m_rows.begin(), m_rows.end(), [](const RawFileTypeInfo& a, const RawFileTypeInfo& b) {
        return std::tie(a.group, a.rank, a.typeCode) < std::tie(b.group, b.rank, b.typeCode);
    });
    const std::span<const RawFileTypeInfo> all(m_rows);
    size_t at = 0;
    for (size_t g = 0; g < std::size(kGroupNames); ++g) {
        size_t end = at;
        // Because rows are sorted by group, each group is one run. A group with no rows gets an
        // empty span, and rows whose group lies beyond the named groups fall in no span.
        while (end < m_rows.size() && static_cast<size_t>(m_rows[end].group) == g)
            ++end;
        m_groups.push_back({kGroupNames[g].first, kGroupNames[g].second, all.subspan(at, end - at)});
        at = end;
    }
    // Reverse order so the first row of a code in group order wins.
    m_byCode.assign(static_cast<size_t>(m_codeLimit), nullptr);
    // Negative codes are skipped so they never index the array.
    for (auto r = m_rows.rbegin(); r != m_rows.rend(); ++r)
        if (r->typeCode >= 0)
            m_byCode[static_cast<size_t>(r->typeCode)] = &*r;
}

const RawFileTypeTable& RawFileTypeTable::Get()
{
    // Function-local static: it is built on the first call, its initialization is thread-safe
    // under C++11, and it is shared read-only afterwards.
    static const RawFileTypeTable table;
    return table;
}

std::span<const RawFileTypeGroup> RawFileTypeTable::Groups() const
{
    return m_groups;
}

const RawFileTypeInfo* RawFileTypeTable::FindByCode(int32_t typeCode) const
{
    if (typeCode < 0 || typeCode >= m_codeLimit)
        return nullptr;
    return m_byCode[static_cast<size_t>(typeCode)];
}

const RawFileTypeInfo* RawFileTypeTable::FindByShortName(std::u16string_view shortName) const
{
    // The first match in sorted order wins, compared case-insensitively for ASCII letters.
    for (const auto& r : m_rows) {
        if (r.shortName.size() != shortName.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < shortName.size() && same; ++i)
            same = upper(r.shortName[i]) == upper(shortName[i]);
        if (same)
            return &r;
    }
    return nullptr;
}

std::u16string_view RawFileTypeTable::GetDescription(int32_t typeCode) const
{
    const auto* r = FindByCode(typeCode);
    return r ? r->description : std::u16string_view{};
}

std::u16string_view RawFileTypeTable::GetShortName(int32_t typeCode) const
{
    const auto* r = FindByCode(typeCode);
    return r ? r->shortName : std::u16string_view{};
}

std::vector<int32_t> RawFileTypeTable::AllCodes() const
{
    // One entry per row, in sorted order, so a code with several rows appears more than once.
    std::vector<int32_t> codes;
    for (const auto& r : m_rows)
        codes.push_back(r.typeCode);
    return codes;
}

void EnableAllRawTypes(SearchSettings& settings)
{
    settings.enabledTypes = RawFileTypeTable::Get().AllCodes();
}

} // namespace brv
