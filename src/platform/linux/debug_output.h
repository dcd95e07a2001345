#pragma once
#include <cstddef>

namespace brv {

// Stand-in for the platform debugger output: stderr when BREVINDEL_DEBUG_LOG=1, else nothing.
void debugOutput(const char* data, size_t length);

} // namespace brv
