#pragma once
// Builds the catalogue tree of a FAT12/16/32 volume: live and deleted entries,
// and everything below deleted folders.
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalogue/file_node.h"
#include "common/progress.h"
#include "fs/fat/fat_file_properties.h"
#include "fs/fat/fat_table.h"
#include "scan/contract/search_settings.h"

namespace brv {

enum FatBuildOptions : uint32_t {
    FatReadBootSector = 0x07, // any of these bits
    FatTryBackupBoot = 0x08,
    FatFirstPresent = 0x40,
    FatLoadFirst = 0x80,
    FatSecondPresent = 0x100,
    FatLoadSecond = 0x200,
};

// File-type code of a name's extension (text after the last '.', empty when none).
using ExtensionTypeLookup = int32_t (*)(std::u16string_view extension);
using FileTypeList = std::vector<int32_t>;

struct FatBuildRequest {
    uint64_t volumeStart = 0;
    uint32_t options = 0;
    // Needed only when a build is given type lists; names of unknown type get -1.
    ExtensionTypeLookup typeOfExtension = nullptr;
    // The switches the entry checks follow.
    SearchSettings settings;
};

// Options for an intact volume: boot sector (and optionally its backup) plus the tables
// the settings allow.
uint32_t IntactVolumeOptions(bool tryBackupBoot, const SearchSettings& settings = {});

using FolderQueue = std::deque<CFileNode*>;

struct FatBuildContext {
    Progress* progress = nullptr; // null: no reports and no cancel
    SearchSettings settings;
    IStorageDev* device = nullptr;
    uint32_t fatType = FsNone;
    uint64_t volumeStart = 0;
    uint32_t sectorsPerCluster = 0;
    uint64_t rootFolderSector = 0;
    uint32_t rootFolderSectors = 0;
    uint32_t rootCluster = 0;
    bool hasRoot = true;
    uint64_t dataAreaSector = 0;
    uint64_t totalSectors = 0;
    std::unique_ptr<CTwoFATTable> fat;
    bool cancelled = false; // set once the build saw the cancel; it then stops
    std::unordered_map<uint32_t, CFileNode*> folderByCluster;
    std::unordered_set<uint32_t> foldersRead;
    // One bit per cluster, index cluster - 2.
    std::vector<bool> clusterUse;
    CFileSystemNode* root = nullptr;
    ExtensionTypeLookup typeOfExtension = nullptr;

    uint32_t GetEntry(uint32_t cluster) const { return fat ? fat->GetEntry(cluster) : 0; }
    // Notes a cancel asked for since the last check; true once cancelled.
    bool CheckCancel()
    {
        if (!cancelled && progress && progress->Cancelled())
            cancelled = true;
        return cancelled;
    }
    uint64_t ClusterToSector(uint64_t cluster) const
    {
        return dataAreaSector + (cluster - 2) * sectorsPerCluster;
    }
};

// Builds the tree on the calling thread. Fails when no boot sector is accepted; a cancel
// discards the partial tree.
Outcome<TreePtr> BuildFatTree(const FatBuildRequest& request, IStorageDev* device, bool includeExisting,
                              Progress& progress, const FileTypeList* includeTypes = nullptr,
                              const FileTypeList* excludeTypes = nullptr);

// The root of a FAT tree, "<index + 1> FAT12" (FAT16, FAT32, UNKNOWN by ctx.fatType), with the
// context's geometry; it also becomes ctx.root.
CFileSystemNode* MakeFatRootNode(FatBuildContext& ctx, int index);

// Reads the root folder into ctx.root: the FAT32 root cluster chain, or the fixed FAT12/16
// root region. Folders found go onto the queue.
void ReadFatRootFolder(FatBuildContext& ctx, FolderQueue& queue, bool includeExisting,
                       const FileTypeList* includeTypes, const FileTypeList* excludeTypes);

// Reads the queued folders and every folder found in them, breadth-first, live folders before
// deleted ones. Stops on cancel (ctx.cancelled); showPosition reports progress as a percentage.
void ReadQueuedFolders(FatBuildContext& ctx, FolderQueue& queue, bool includeExisting,
                       const FileTypeList* includeTypes, const FileTypeList* excludeTypes, bool showPosition);

// The FAT properties of a node, or null.
CFATFileProperties* FatPropertiesOf(const CFileNode* node);
// Whether candidate is node itself or one of node's ancestors.
bool IsSelfOrAncestor(const CFileNode* candidate, const CFileNode* node);

// Parses a buffer of 32-byte entries into `folder`. Returns the bytes consumed (a long-name
// run still open at the end is left for the caller to carry over), or -1 when the buffer
// holds more than two dot entries.
int64_t ParseDirectoryEntries(FatBuildContext& ctx, ByteSpan buffer, CFileNode* folder, FolderQueue& queue,
                              bool stopAtInvalid, bool includeExisting, const FileTypeList* includeTypes,
                              const FileTypeList* excludeTypes);

// One file or folder (long-name entries then the short entry, in `entrySet`) into `folder`.
bool AddEntrySet(FatBuildContext& ctx, ByteSpan entrySet, bool parentDeleted, uint32_t parentCluster,
                 bool replaceInPlace, FolderQueue& queue, CFileNode* folder, const FileTypeList* includeTypes,
                 const FileTypeList* excludeTypes);

// Reads a folder's cluster chain into `folder`. False on cancel (ctx.cancelled), on a chain that
// runs into a folder already read, or on a first cluster without the dot entries it must have
// (the FAT32 root must have none).
bool ReadFolderChain(FatBuildContext& ctx, uint32_t cluster, CFileNode* folder, bool isRoot,
                     FolderQueue& queue, bool includeExisting, const FileTypeList* includeTypes,
                     const FileTypeList* excludeTypes);

// Where a file's clusters are (for deleted files, most likely were); null when it has none
// or its runs would pass the end of the volume.
std::unique_ptr<CFATDataRunList> BuildFileRuns(FatBuildContext& ctx, uint32_t startCluster, uint64_t size,
                                               bool deleted);

// Deletes the tree and any folder node of the cluster map that is no longer in it.
void DeleteFatTree(FatBuildContext& ctx, CFileNode* root);

// Drops empty deleted folders and the earlier of two adjacent copies of the same small file.
void CorrectFatTree(CFileNode* root);

} // namespace brv
