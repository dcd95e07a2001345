#pragma once
// What a found file holds, as far as its own headers say: a picture's size, when and with
// what it was taken, how long a recording lasts, a document's title and pages. Every field
// is optional: a reader fills only what the file states and what it could read. The readers
// live above the catalogue (they read devices); the value lives here so that search criteria
// can filter on it.
#include <cstdint>
#include <optional>
#include <string>

#include "common/types.h"

namespace brv {

class CFileNode;

// A calendar date and time as a camera writes it: no time zone, so never shifted.
struct CalendarTime {
    uint16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    bool operator==(const CalendarTime&) const = default;

    // False for a date that cannot be (month 13, 31 February, year 0...).
    bool Valid() const;
    // "YYYY-MM-DDTHH:MM:SS".
    std::string Iso8601() const;
    // The same wall-clock time read as UTC, for comparing with the times the CLI takes.
    FileTime AsFileTime() const;
};

// The calendar time of a count of seconds since 1970-01-01 UTC; nullopt before year 1601 or
// after 9999.
std::optional<CalendarTime> CalendarFromUnixSeconds(int64_t seconds);

struct FileInfo {
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<CalendarTime> taken;
    std::string cameraMake; // as the file states it, trimmed; empty when unknown
    std::string cameraModel;
    std::optional<double> durationSeconds;
    std::optional<std::string> title; // UTF-8
    std::optional<uint32_t> pages;

    bool Empty() const
    {
        return !width && !height && !taken && cameraMake.empty() && cameraModel.empty() && !durationSeconds &&
               !title && !pages;
    }
    bool HasDimensions() const { return width && height; }
    // Make and model as one text, without saying the make twice ("Canon Canon EOS 5D"
    // becomes "Canon EOS 5D"); empty when neither is known.
    std::string Camera() const;
};

// Where search criteria get what a file holds: reading it costs device reads, so the caller
// that owns the device (and may keep what was read) answers.
class IFileInfoSource {
  public:
    virtual ~IFileInfoSource() = default;
    // Nullopt when the file could not be read or says nothing.
    virtual std::optional<FileInfo> InfoOf(const CFileNode& node) const = 0;
};

} // namespace brv
