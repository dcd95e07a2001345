/*
 * Holds the format descriptors of this build and turns a selection of type codes into analysers.
 * AllFormats sorts the collected descriptors once and every lookup reads that list. MakeAnalyser
 * builds an analyser and ties it to its descriptor; BuildAnalyserList adds analysers per enabled
 * type, skipping any type an earlier analyser already covers, then orders them by their format's
 * ask order.
 */
#include "raw/analyser_registry.h"

#include <algorithm>
#include <tuple>

namespace brv {

namespace {

// The format an analyser stands for: the one it was made from, else the first of its type.
const FormatDescriptor* formatOf(const IRawFileAnalyser& a)
{
    if (a.format)
        return a.format;
    for (const FormatDescriptor* f : AllFormats())
        if (f->analyserType == a.analyserType)
            return f;
    return nullptr;
}

AskOrder askOrder(const std::unique_ptr<IRawFileAnalyser>& a)
{
    // Null entries and analysers without a format are asked in Normal order.
    const FormatDescriptor* f = a ? formatOf(*a) : nullptr;
    return f ? f->ask : AskOrder::Normal;
}

} // namespace

std::span<const FormatDescriptor* const> AllFormats()
{
    // Built on the first call and kept for the program's life; later calls return the same list.
    static const std::vector<const FormatDescriptor*> sorted = [] {
        const auto collected = CollectedFormats();
        std::vector<const FormatDescriptor*> v(collected.begin(), collected.end());
        std::sort(v.begin(), v.end(), [](const FormatDescriptor* a, const FormatDescriptor* b) {
            return std::tie(a->analyserType, a->analyser) < std::tie(b->analyserType, b->analyser);
        });
        return v;
    }();
    return sorted;
}

const FormatDescriptor* FindFormat(std::string_view analyserName)
{
    for (const FormatDescriptor* f : AllFormats())
        if (f->analyser == analyserName)
            return f;
    return nullptr;
}

std::unique_ptr<IRawFileAnalyser> MakeAnalyser(const FormatDescriptor* format)
{
    if (!format || !format->make)
        return nullptr;
    // Each call makes a new analyser, owned by the returned pointer.
    auto a = format->make();
    a->SetLeadBytes(format->leadBytes);
    // Recording the descriptor lets formatOf skip its search through AllFormats.
    a->format = format;
    return a;
}

std::unique_ptr<IRawFileAnalyser> MakeAnalyser(std::string_view analyserName)
{
    return MakeAnalyser(FindFormat(analyserName));
}

bool IsTypeCovered(const RawAnalyserList& list, int32_t typeCode)
{
    for (const auto& a : list) {
        if (!a)
            continue;
        const FormatDescriptor* f = formatOf(*a);
        // With a format, Covers decides, which may accept more than one code; without one, only
        // the analyser type is compared.
        if (f ? f->Covers(typeCode) : a->analyserType == typeCode)
            return true;
    }
    return false;
}

IRawFileAnalyser* CreateAnalyserForType(int32_t typeCode, RawAnalyserList& list)
{
    if (IsTypeCovered(list, typeCode))
        return nullptr;
    IRawFileAnalyser* first = nullptr;
    // The main analysers of the code first, then their companions.
    for (bool companions : {false, true}) {
        for (const FormatDescriptor* f : AllFormats()) {
            if (f->companion != companions || !f->IsMadeFor(typeCode))
                continue;
            auto a = MakeAnalyser(f);
            if (!a)
                continue;
            // The first main analyser appended is returned, or the first companion when the code
            // has no main one.
            if (!first)
                first = a.get();
            list.push_back(std::move(a));
        }
    }
    return first;
}

void BuildAnalyserList(RawAnalyserList& list, const SearchSettings& settings)
{
    list.clear();
    for (int32_t code : settings.enabledTypes)
        CreateAnalyserForType(code, list);
    // stable_sort keeps the order of enabled types among analysers of the same ask order.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return askOrder(a) < askOrder(b); });
    for (auto& a : list)
        a->SetMaxFileSize(settings.maxRawFileSize);
}

} // namespace brv
