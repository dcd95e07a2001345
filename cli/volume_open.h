#pragma once
// Opening devices or images and building the tree of the volume at a given place, shared by
// `tree` and `recover`: the options pick a volume (chooseVolume) and a file system, the
// engine's opener table does the rest.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "cli/disk_set.h"
#include "fs/volume_opener.h"

namespace brv::cli {

struct OpenedDiskVolume {
    std::unique_ptr<DiskSet> disks; // first: every device below reads these disks
    uint64_t start = 0;
    OpenedVolume volume; // the tree, and the device its runs refer to

    CFileSystemNode* root() const { return volume.root.get(); }
    IStorageDev* readDevice() const { return volume.readDevice; }
};

// Opens the devices; detects (or, with --fs, takes) and builds the file system of the volume
// chooseVolume names. On failure prints a one-line message and returns the exit code to use
// (0 on success).
int openAndBuild(const VolumeOptions& options, const std::vector<std::string>& devicePaths,
                 OpenedDiskVolume& out, const MapOptions& map = {});

// Says on stderr which of the volume's folders or records could not be read, that their
// files may be missing, and that `scan` finds such files by their content. True when there was
// anything to say (the command then ends with exit code 1).
bool reportUnreadableMetadata(const CFileSystemNode* root, const std::vector<std::string>& devicePaths);

// The names --fs takes, "auto" first.
std::vector<std::string> fileSystemChoices();

} // namespace brv::cli
