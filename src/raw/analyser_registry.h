#pragma once
// Which analysers a selection of file types needs, in the order they are asked.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "raw/raw_analyser.h"
#include "raw/raw_format.h"
#include "scan/contract/search_settings.h"

namespace brv {

using RawAnalyserList = std::vector<std::unique_ptr<IRawFileAnalyser>>;

// Every format of this build, by analyser type, then analyser name.
std::span<const FormatDescriptor* const> AllFormats();

// The format whose analyser has this class name ("FileJPGAnalyser"); null when unknown.
const FormatDescriptor* FindFormat(std::string_view analyserName);

// A new analyser of the format, with its lead bytes; null for null.
std::unique_ptr<IRawFileAnalyser> MakeAnalyser(const FormatDescriptor* format);
std::unique_ptr<IRawFileAnalyser> MakeAnalyser(std::string_view analyserName);

// True when some analyser of the list already finds files of typeCode.
bool IsTypeCovered(const RawAnalyserList& list, int32_t typeCode);

// Appends the analysers typeCode needs unless the list covers it already. Returns the
// first analyser appended, or null when nothing was appended (covered, unknown code,
// or a family whose analysers are not part of this build).
IRawFileAnalyser* CreateAnalyserForType(int32_t typeCode, RawAnalyserList& list);

// Empties the list, then CreateAnalyserForType for every enabled type code of settings in
// order; every analyser made measures files up to settings.maxRawFileSize.
void BuildAnalyserList(RawAnalyserList& list, const SearchSettings& settings);

} // namespace brv
