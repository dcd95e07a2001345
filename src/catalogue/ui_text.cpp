/*
 * Maps a string number to its English text with one switch; any number not listed falls to the
 * default and gives an empty string, which BeginStage passes on as the stage text unchanged.
 */
#include "catalogue/ui_text.h"

namespace brv {

std::u16string DefaultUiText(uint32_t stringId)
{
    switch (stringId) {
    case 129: return u"Full Scan";
    case 135: return u"Building directory tree";
    case 1501: return u"Dispose RAW files...";
    case 1502: return u"Raw Files";
    case 1601: return u"Reading partition information...";
    case 1602: return u"Building FAT directory tree...";
    case 1604: return u"Building files to directory...";
    case 1607: return u"Reading FAT partition parameters...";
    case 1608: return u"LOST DIR";
    case 1702: return u"Building NTFS directory tree...";
    case 1703: return u"Reading NTFS meta information...";
    case 1610: return u"Get NTFS file properties...";
    case 1705: return u"LostFiles";
    // An empty result is how callers can tell that the engine has no text for this number.
    default: return {};
    }
}

} // namespace brv
