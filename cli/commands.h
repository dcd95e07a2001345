#pragma once
// One function per sub-command. The command line is parsed and checked before any of them runs
// (command_line.cpp): they get values already known to be well formed.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/device_map.h"
#include "output/dated_names.h"

namespace brv::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// A command stopped by Ctrl-C, SIGTERM or SIGHUP exits 128 plus the signal
// (interruptedExitCode() in scan_progress.h).

// Where `tree` and `recover` read: a first sector or a volume number, and which file system.
struct VolumeOptions {
    std::optional<uint64_t> offset;
    std::optional<uint64_t> partition;
    std::string fs = "auto"; // auto, fat, ntfs or exfat
};

// Which files `tree` lists and `recover` saves; every option given must pass.
struct FileSelection {
    // Kinds of file for --state: the file or a folder above it is deleted, lost, found by its
    // content (RAW); live is none of these.
    enum State : uint32_t {
        Live = 0x01,
        Deleted = 0x02,
        Lost = 0x04,
        Raw = 0x08,
    };

    bool deletedOnly = false;
    std::vector<std::string> includes; // fnmatch globs, any of them
    std::optional<std::string> name;   // as in the GUI's search: any part of the name, * and ?
    std::optional<uint64_t> minSize;
    std::optional<uint64_t> maxSize;
    // Both ends included; index 0 modified, 1 created, 2 accessed.
    std::optional<uint64_t> after[3];
    std::optional<uint64_t> before[3];
    uint32_t states = 0; // State bits; 0 takes every kind
    // What the files hold, read from their headers: pictures of at least this width and
    // height (either way round; files without a picture size pass), and the date taken
    // (both ends included; files without one fail).
    std::optional<std::pair<uint32_t, uint32_t>> minPicture;
    std::optional<uint64_t> takenAfter;
    std::optional<uint64_t> takenBefore;

    bool ByContent() const { return minPicture || takenAfter || takenBefore; }
    bool Active() const
    {
        bool times = false;
        for (int i = 0; i < 3; ++i)
            times |= after[i].has_value() || before[i].has_value();
        return deletedOnly || !includes.empty() || name || minSize || maxSize || times || states != 0 ||
               ByContent();
    }
};

struct PartitionsOptions {
    std::vector<std::string> images;
    bool lost = false;
    bool json = false;
    MapOptions map; // only its sector size
};

struct TreeOptions {
    std::vector<std::string> images;
    VolumeOptions volume;
    bool json = false;
    FileSelection select;
    MapOptions map; // only its sector size
};

struct RecoverOptions {
    std::vector<std::string> images;
    VolumeOptions volume;
    std::string out;
    FileSelection select;
    bool allowSource = false; // save even onto the device being read
    std::optional<std::string> report; // --report FILE.json
    MapOptions map;
    SaveNaming nameBy = SaveNaming::ByType;
};

struct SearchOptions {
    std::vector<std::string> images;
    std::optional<uint64_t> partition;
    std::optional<uint64_t> build;
    std::optional<std::string> out;
    std::optional<std::string> report;
    std::optional<std::string> saveScan; // write the scan's findings here
    std::optional<std::string> scanFile; // read them from here instead of scanning
    bool json = false;
    bool allowSource = false;
    bool readStats = false;
    MapOptions map;
    SaveNaming nameBy = SaveNaming::ByType;
};

struct ScanOptions {
    std::string image;
    std::vector<int32_t> types; // RAW type codes
    std::optional<std::string> out;
    std::optional<std::string> report;
    bool json = false;
    bool check = false; // decode every file listed and say whether it is whole
    bool allowSource = false;
    MapOptions map;
    SaveNaming nameBy = SaveNaming::ByType;
    std::optional<std::string> resume; // --resume FILE: go on from FILE, keep a stopped scan there
};

struct CarveOptions {
    std::string image;
    std::vector<int32_t> types; // RAW type codes
    std::optional<uint64_t> maxSize;
    std::optional<std::string> out;
    std::optional<std::string> report;
    bool list = false;
    bool check = false; // decode every file found and say whether it is whole
    bool json = false;
    bool allowSource = false;
    MapOptions map;
    FileSelection select; // only what the files hold (minPicture, takenAfter, takenBefore)
    SaveNaming nameBy = SaveNaming::ByType;
};

struct ImageOptions {
    std::string device;
    std::string out; // the image file, made when missing, never truncated
    MapOptions map;
    bool allowSource = false;
};

int cmdDevices(bool json);
// verify: read the whole disk of a container that holds stored hashes and compare them.
int cmdInfo(const std::string& path, bool verify = false);
int cmdPartitions(const PartitionsOptions& options);
int cmdTree(const TreeOptions& options);
int cmdRecover(const RecoverOptions& options);
int cmdSearch(const SearchOptions& options);
int cmdScan(const ScanOptions& options);
int cmdCarve(const CarveOptions& options);
int cmdImage(const ImageOptions& options);

} // namespace brv::cli
