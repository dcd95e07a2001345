#pragma once
// Small helpers shared by the sub-commands: option parsing, progress on stderr, JSON text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/disk_dev.h"

namespace brv::cli {

// Options of the form --name VALUE, --name=VALUE and bare flags; the rest are positionals.
class Args {
public:
    // valueOptions lists the options that take a value; everything else starting with "--" is a flag.
    Args(int argc, char** argv, std::vector<std::string> valueOptions, std::vector<std::string> flags);

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    const std::vector<std::string>& positionals() const { return m_positionals; }
    bool flag(std::string_view name) const;
    std::optional<std::string> value(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::string>> m_values;
    std::vector<std::string> m_flags;
    std::vector<std::string> m_positionals;
    std::string m_error;
};

// Parses a non-negative decimal integer; nullopt on junk or overflow.
// RAW type codes from "all" or a comma-separated list of short names (jpg,png,...).
bool selectTypes(const std::string& typeList, std::vector<int32_t>& codes, std::string& error);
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

// Text from a disk or sysfs with its control characters replaced, safe for a terminal.
std::string printableText(const std::string& s);

// JSON string literal (with quotes) for UTF-8 text.
std::string jsonString(std::string_view utf8);

// "1.5 GiB", "512 B": binary units with one decimal, for device and partition sizes.
std::string humanSize(uint64_t bytes);

// "FAT12", "FAT16", "FAT32", "NTFS", "exFAT", "RAW" or "none".
const char* fileSystemName(uint32_t type);

// Prints the one-line open failure for `path` and returns true when `disk` did not open.
bool reportOpenFailure(const CDiskDev& disk, const std::string& path);

} // namespace brv::cli
