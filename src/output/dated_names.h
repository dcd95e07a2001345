#pragma once
// Names for photos and videos found by their content, from when they were taken:
// "YYYY/YYYY-MM-DD/YYYY-MM-DD HH.MM.SS[ Camera].ext", so that a card's carved pictures come
// out sorted by day instead of as numbered files.
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/file_info.h"
#include "catalogue/file_node.h"

namespace brv {

enum class SaveNaming {
    ByType,      // the names the catalogue gives (by type and place for found files)
    ByDateTaken, // found photos and videos with a date taken: by that date
};

struct DatedName {
    std::string year; // "2024"
    std::string day;  // "2024-05-01"
    std::string name; // "2024-05-01 10.20.30 Canon EOS 5D.jpg"
};

// The camera model as part of a file name: letters, digits, space and - _ . + ( ) kept, any
// other character '_', runs of spaces as one, no leading or trailing dots or spaces, at most
// kMaxCameraText bytes. A camera's text is the file's to choose: it must not be able to name
// a folder.
constexpr size_t kMaxCameraText = 48;
std::string CameraNameText(std::string_view model);

// Nullopt when the file states no date taken, or when it is a recording without a picture
// (sound only). extension is the saved file's (without the dot; kept only if plain letters
// and digits).
std::optional<DatedName> DateTakenName(const FileInfo& info, std::string_view extension);

// True for a file found by its content rather than by a file-system entry: only those are
// renamed, a file with its own name keeps it.
bool IsFoundByContent(const CFileNode& node);

} // namespace brv
