#pragma once
// The user-visible texts the engine produces itself: stage texts of the long calls and the
// names of the folders builders make. Each has a string number, so a user interface can show
// its own translation of a stage; the engine always uses the English text.
#include <cstdint>
#include <string>

#include "common/progress.h"

namespace brv {

// The English text of a string number (1601 "Reading partition information...", ...);
// empty for a number the engine does not use.
std::u16string DefaultUiText(uint32_t stringId);

// Starts a stage named by a string number.
inline void BeginStage(Progress& progress, uint32_t stringId, uint64_t total)
{
    progress.Stage(stringId, DefaultUiText(stringId), total);
}

} // namespace brv
