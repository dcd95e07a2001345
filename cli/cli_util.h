#pragma once
// Small helpers shared by the sub-commands: numbers, progress on stderr, JSON text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/file_check.h"
#include "storage/disk_dev.h"

namespace brv::cli {

// Parses a non-negative decimal integer (digits only); nullopt on junk or overflow.
std::optional<uint64_t> parseU64(std::string_view s);

// A one-line progress bar with throughput and ETA, drawn only when stderr is a terminal.
class ProgressBar {
public:
    explicit ProgressBar(std::string label, bool bytesUnit = false);
    ~ProgressBar();
    void setLabel(std::string label);
    void update(uint64_t done, uint64_t total);
    void finish();
    bool enabled() const { return m_enabled; }

private:
    std::string m_label;
    bool m_bytes;
    bool m_enabled;
    bool m_drawn = false;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};

// Text from a disk or sysfs with its control characters (bidirectional ones too) replaced by
// '?', safe for a terminal.
std::string printableText(const std::string& s);

// A name or path for a line of text output: control characters (C0, DEL, C1) written as
// \n, \r, \t or \xHH (\u0080 to \u009f for C1), bidirectional controls as \uHHHH, and the
// backslash doubled, so that a name never splits a line, sends an escape sequence to the
// terminal or reorders what it shows.
std::string escapedText(std::string_view utf8);

// JSON string literal (with quotes) for UTF-8 text; bidirectional controls are written as
// \uHHHH escapes, which read back as the same text.
std::string jsonString(std::string_view utf8);

// {"verdict":"intact"|"damaged"|"not checked","reason":...,"decoded":0.62|null}: a file's
// check, as listings and the save report carry it.
std::string checkJson(const CheckResult& check);

// "1.5 GiB", "512 B": binary units with one decimal, for device and partition sizes.
std::string humanSize(uint64_t bytes);

// "FAT12", "FAT16", "FAT32", "NTFS", "exFAT", "RAW" or "none".
const char* fileSystemName(uint32_t type);

// Prints the one-line open failure for `path` and returns true when `disk` did not open.
bool reportOpenFailure(const CDiskDev& disk, const std::string& path);

// Makes the output folder and its parents when missing, as tsk_recover and photorec do.
// False, with the reason on stderr, when it cannot be made or is not a folder.
bool makeOutputFolder(const std::string& path);

} // namespace brv::cli
