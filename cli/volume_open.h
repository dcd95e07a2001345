#pragma once
// Opening a device or image and building the tree of the volume at a given place,
// shared by `tree` and `recover`.
#include <cstdint>
#include <memory>
#include <string>

#include "catalogue/file_node.h"
#include "cli/cli_util.h"
#include "cli/disk_set.h"
#include "storage/disk_dev.h"

namespace brv::cli {

enum class FsChoice { Auto, Fat, Ntfs, Exfat };

struct OpenedVolume {
    std::unique_ptr<DiskSet> disks; // first: every device below reads these disks
    // exFAT trees are built over a window onto the volume; their runs are relative to it.
    std::unique_ptr<IStorageDev> window;
    IStorageDev* readDevice = nullptr; // the device the tree's runs refer to
    uint64_t start = 0;
    uint32_t fileSystem = FsNone;
    CFileSystemNode* root = nullptr; // owned: freed with DeleteTree by the destructor
    ~OpenedVolume();
};

// Parses --offset, --partition, --fs; opens the devices; detects and builds the volume
// chooseVolume names. On failure prints a one-line message and returns the exit code to use
// (0 on success).
int openAndBuild(const Args& args, const std::vector<std::string>& devicePaths, OpenedVolume& out);

// The option names openAndBuild understands, for Args.
std::vector<std::string> volumeValueOptions();

} // namespace brv::cli
