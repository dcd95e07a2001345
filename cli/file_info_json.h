#pragma once
// What a file holds, as the JSON listings and the save report carry it.
#include <optional>
#include <string>

#include "catalogue/file_info.h"

namespace brv::cli {

// The known fields as members to append to an object: ,"width":N,"height":N,"taken":"ISO 8601",
// "camera":"...","duration":S,"title":"...","pages":N; only those known, empty when none is.
std::string fileInfoJsonMembers(const std::optional<FileInfo>& info);

} // namespace brv::cli
