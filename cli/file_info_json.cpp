/*
 * Turns the optional description of a file's contents into JSON members that a caller splices into
 * an object it has already opened; each member starts with a comma, so the text can follow any
 * existing member directly.
 */
#include "cli/file_info_json.h"

#include <cinttypes>
#include <cstdio>

#include "cli/cli_util.h"

namespace brv::cli {

std::string fileInfoJsonMembers(const std::optional<FileInfo>& info)
{
    if (!info)
        return {};
    std::string out;
    if (info->HasDimensions())
        out += ",\"width\":" + std::to_string(*info->width) + ",\"height\":" + std::to_string(*info->height);
    if (info->taken)
        out += ",\"taken\":" + jsonString(info->taken->Iso8601());
    if (const std::string camera = info->Camera(); !camera.empty())
        out += ",\"camera\":" + jsonString(camera);
    if (info->durationSeconds) {
        char seconds[32];
        // Three decimals, so 2.5 seconds reads 2.500.
        std::snprintf(seconds, sizeof seconds, "%.3f", *info->durationSeconds);
        out += ",\"duration\":" + std::string(seconds);
    }
    if (info->title)
        out += ",\"title\":" + jsonString(*info->title);
    if (info->pages)
        out += ",\"pages\":" + std::to_string(*info->pages);
    return out;
}

} // namespace brv::cli
