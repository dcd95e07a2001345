/*
 * Builds the year folder, day folder and file name a found photo or video is saved under from its
 * date taken, with the camera model cut down to letters, digits and a few marks; IsFoundByContent
 * decides which files get such names.
 */
#include "output/dated_names.h"

#include <cstdio>

#include "catalogue/file_properties.h"

namespace brv {

namespace {

bool plainCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

std::string CameraNameText(std::string_view model)
{
    std::string out;
    for (char c : model) {
        // The cap is checked before each append, so the text never passes kMaxCameraText bytes;
        // the trim below can only make it shorter.
        if (out.size() >= kMaxCameraText)
            break;
        if (c == ' ') {
            // A space is added only after a non-space, so leading spaces vanish and runs collapse:
            // "  Canon  EOS" gives "Canon EOS".
            if (!out.empty() && out.back() != ' ')
                out += ' ';
            continue;
        }
        const bool kept =
            plainCharacter(c) || c == '-' || c == '_' || c == '.' || c == '+' || c == '(' || c == ')';
        out += kept ? c : '_';
    }
    // No name that a file system reads as a folder ("..") or hides (".x"), nor trailing dots
    // and spaces that Windows file systems drop.
    const size_t first = out.find_first_not_of(". ");
    // Example: "..." or " . " trims to nothing, and DateTakenName then adds no camera part.
    if (first == std::string::npos)
        return {};
    const size_t last = out.find_last_not_of(". ");
    return out.substr(first, last - first + 1);
}

std::optional<DatedName> DateTakenName(const FileInfo& info, std::string_view extension)
{
    if (!info.taken || !info.taken->Valid())
        return std::nullopt;
    if (info.durationSeconds && !info.HasDimensions())
        return std::nullopt;
    const CalendarTime& t = *info.taken;
    char year[8], day[16], stamp[32];
    std::snprintf(year, sizeof year, "%04u", unsigned{t.year});
    std::snprintf(day, sizeof day, "%04u-%02u-%02u", unsigned{t.year}, unsigned{t.month}, unsigned{t.day});
    std::snprintf(stamp, sizeof stamp, "%s %02u.%02u.%02u", day, unsigned{t.hour}, unsigned{t.minute},
                  unsigned{t.second});
    DatedName dated{year, day, stamp};
    if (const std::string camera = CameraNameText(info.cameraModel); !camera.empty())
        dated.name += " " + camera;
    // The extension is added only when it is 1 to 8 letters or digits; otherwise the name goes
    // without one.
    bool plain = !extension.empty() && extension.size() <= 8;
    for (char c : extension)
        plain = plain && plainCharacter(c);
    if (plain)
        dated.name += "." + std::string(extension);
    return dated;
}

bool IsFoundByContent(const CFileNode& node)
{
    const IFileProperties* p = node.GetProperties();
    if (!p)
        return false;
    if (p->GetValidFields() & MaskRawOnly)
        return true;
    // Starts at the node itself and walks every ancestor, so a file under any raw-flagged node
    // counts; a node without properties is not counted even under a raw ancestor.
    for (const CFileNode* n = &node; n; n = n->GetParent())
        if (const IFileProperties* q = n->GetProperties(); q && (q->GetStateFlags() & StateRaw))
            return true;
    return false;
}

} // namespace brv
