#pragma once
// Conversions at the edges: names are UTF-16 inside the engine.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/types.h"

namespace brv {

// Unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view s);
// Appends one code point; surrogates and values past U+10FFFF become U+FFFD.
void appendUtf8(std::string& out, char32_t cp);
// Invalid UTF-8 sequences become U+FFFD.
std::u16string fromUtf8(std::string_view s);
// ASCII-only widening, for fixed texts in code.
std::u16string asciiToU16(std::string_view s);

// "YYYY-MM-DDTHH:MM:SSZ" (ISO 8601, UTC) or "" for a zero time.
std::string fileTimeToIso8601(FileTime t);
// "%Y-%m-%d %H:%M:%S" in UTC, the display form.
std::string fileTimeToDisplay(FileTime t);

} // namespace brv
