#pragma once
// The saved-scan file apart from the session that writes and reads it.
#include <cstdint>
#include <vector>

#include "common/progress.h"

namespace brv {

// Writes a version 3 scan file's checksum anew over its sections: for tests and the fuzz
// target, which change a file on purpose and want its fields checked, not its checksum.
// False when the bytes are not a version 3 scan file.
bool SealScanFile(std::vector<uint8_t>& bytes);

// True when a load was refused only because the file was made from another device: a caller
// that has several devices may try the next one.
bool IsScanFromAnotherDevice(const Status& status);

} // namespace brv
