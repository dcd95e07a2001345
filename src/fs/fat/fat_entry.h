#pragma once
// The 32-byte FAT directory entry: plausibility, 8.3 text, dates and times.
#include <array>
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/types.h"
#include "scan/contract/search_settings.h"

namespace brv {

constexpr size_t kFatEntrySize = 32;
constexpr uint8_t kFatDeletedMark = 0xE5;
constexpr uint8_t kFatStoredE5 = 0x05; // first byte of a name that starts with 0xE5
constexpr uint8_t kFatAttrLongName = 0x0F;
constexpr uint8_t kFatAttrVolumeLabel = 0x08;
constexpr uint8_t kFatAttrFolder = 0x10;

// Characters of the OEM bytes 0x80-0xFF; the low half is ASCII.
using OemCodePage = std::array<char16_t, 128>;
const OemCodePage& Cp437CodePage();

inline uint8_t FatEntryAttributes(ByteSpan e)
{
    return readLEOr<uint8_t>(e, 0x0B);
}
inline bool IsLongNameEntry(ByteSpan e)
{
    return FatEntryAttributes(e) == kFatAttrLongName;
}
inline bool IsVolumeLabelEntry(ByteSpan e)
{
    return FatEntryAttributes(e) == kFatAttrVolumeLabel;
}
inline bool IsDeletedEntry(ByteSpan e)
{
    return readLEOr<uint8_t>(e, 0) == kFatDeletedMark;
}
// (high << 16) | low, the high word taken for every FAT type.
inline uint32_t FatEntryStartCluster(ByteSpan e)
{
    return (uint32_t{le16(e, 0x14)} << 16) | le16(e, 0x1A);
}
inline uint32_t FatEntrySize(ByteSpan e)
{
    return le32(e, 0x1C);
}

// "." and ".." folder entries: the padded name and the folder bit.
bool IsDotEntry(ByteSpan e);
bool IsDotDotEntry(ByteSpan e);

// Dates and times are tested as the checkEntryDates / checkEntryTimes switches say.
bool IsPlausibleEntry(ByteSpan e, bool testClusters, const SearchSettings& settings);

// Name and extension without trailing spaces, a leading 0xE5 shown as '#';
// "NAME.EXT", or "NAMEEXT" with withoutDot (labels). Base and extension are in lower case
// when the entry's case flags (byte 12: 0x08 base, 0x10 extension) say so; labels ignore them.
std::u16string ShortNameText(ByteSpan e, bool withoutDot, const OemCodePage& codePage = Cp437CodePage());

// The local date and time as they stand, no zone shift; 0 when either cannot be converted.
FileTime FatDateTimeToFileTime(uint16_t date, uint16_t time);

// The thirteen characters of a long-name entry, cut at the name's end: a NUL, or the 0xFFFF
// that pads the slots after it (a noncharacter no name holds). ended tells whether the end
// was met, so that entries a chain holds beyond it are not read as more of the name.
std::u16string LongNameEntryText(ByteSpan e, bool* ended = nullptr);

} // namespace brv
