#pragma once
// One function per sub-command. The command line is parsed and checked before any of them runs
// (command_line.cpp): they get values already known to be well formed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brv::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Stopped by Ctrl-C, as shells report a process ended by SIGINT.
constexpr int kExitInterrupted = 130;

// Where `tree` and `recover` read: a first sector or a volume number, and which file system.
struct VolumeOptions {
    std::optional<uint64_t> offset;
    std::optional<uint64_t> partition;
    std::string fs = "auto"; // auto, fat, ntfs or exfat
};

struct PartitionsOptions {
    std::vector<std::string> images;
    bool lost = false;
    bool json = false;
};

struct TreeOptions {
    std::vector<std::string> images;
    VolumeOptions volume;
    bool json = false;
};

struct RecoverOptions {
    std::vector<std::string> images;
    VolumeOptions volume;
    std::string out;
    bool deletedOnly = false;
    std::vector<std::string> includes;
    std::optional<std::string> report; // --report FILE.json
};

struct SearchOptions {
    std::vector<std::string> images;
    std::optional<uint64_t> partition;
    std::optional<uint64_t> build;
    std::optional<std::string> out;
    std::optional<std::string> report;
    bool json = false;
};

struct ScanOptions {
    std::string image;
    std::vector<int32_t> types; // RAW type codes
    std::optional<std::string> out;
    std::optional<std::string> report;
    bool json = false;
};

struct CarveOptions {
    std::string image;
    std::vector<int32_t> types; // RAW type codes
    std::optional<uint64_t> maxSize;
    std::optional<std::string> out;
    std::optional<std::string> report;
    bool list = false;
};

int cmdDevices(bool json);
int cmdInfo(const std::string& path);
int cmdPartitions(const PartitionsOptions& options);
int cmdTree(const TreeOptions& options);
int cmdRecover(const RecoverOptions& options);
int cmdSearch(const SearchOptions& options);
int cmdScan(const ScanOptions& options);
int cmdCarve(const CarveOptions& options);

} // namespace brv::cli
