/*
 * Turns an exFAT volume into a catalogue tree. BuildExfatTree mounts the volume through
 * ExfatVolume, and ReadExfatFolders then reads every folder depth-first while growing the progress
 * total. copyTree mirrors the resulting ExfatNode tree into CFileNode objects, each carrying
 * CFATFileProperties and a run list from BuildExfatRuns. Folders the volume reports as unreadable
 * are then added to the root as unreadable-metadata notes. A cancel during folder reading ends the
 * build before any catalogue node is made, and BuildExfatTree finishes the progress with whatever
 * status results.
 */
#include "fs/fat/exfat_tree.h"

#include <string>
#include <utility>
#include <vector>

#include "catalogue/ui_text.h"
#include "catalogue/unreadable_metadata.h"
#include "common/text.h"
#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_file_properties.h"

namespace brv {

namespace {

// The stage text: the dialog that shows this build is the tree-building one.
constexpr uint32_t kTextBuildingTree = 135;

} // namespace

bool ReadExfatFolders(ExfatVolume& volume, ExfatNode* from, Progress& progress)
{
    // The stack holds one cursor per depth level: each entry is the next sibling still to visit at
    // that level, starting with the first child of `from`.
    std::vector<ExfatNode*> stack{from->firstChild};
    while (!stack.empty()) {
        ExfatNode* child = stack.back();
        // A null cursor means that level's siblings are used up, so the level is popped and the
        // walk resumes with the parent level's next sibling.
        if (!child) {
            stack.pop_back();
            continue;
        }
        if (progress.Cancelled())
            return false;
        // The cursor moves on to the sibling before the child's own children are pushed, so once
        // the child's subtree is done the walk continues with the child's next sibling.
        stack.back() = child->nextSibling;
        if (!child->isFolder())
            continue;
        // ReadFolder reports how many subfolders it found, and adding them keeps the total in step
        // with the work discovered: a total of 5 and a folder with 3 subfolders gives 8, with this
        // folder counted as 1 done.
        uint32_t subfolders = 0;
        volume.ReadFolder(child, subfolders); // a folder that fails to read stays empty
        progress.SetTotal(progress.Total() + subfolders);
        progress.Advance(1);
        if (child->firstChild)
            stack.push_back(child->firstChild);
    }
    return true;
}

namespace {

CFATFileProperties* makeProperties(ExfatVolume& volume, const ExfatNode& node)
{
    // Each kind of time is stored as a separate date word and time word; FatDateTimeToFileTime
    // turns each pair into a FileTime, or 0 for an impossible date.
    auto* p = new CFATFileProperties(node.name, node.attributes());
    p->SetSize(node.size);
    p->SetTimes(FatDateTimeToFileTime(node.times[ExfatCreationDate], node.times[ExfatCreationTime]),
                FatDateTimeToFileTime(node.times[ExfatModificationDate], node.times[ExfatModificationTime]),
                FatDateTimeToFileTime(node.times[ExfatAccessDate], node.times[ExfatAccessTime]));
    p->SetStateFlags(node.isDeleted() ? StateDeleted : 0);
    p->SetStartCluster(node.firstCluster);
    // The parent cluster is that of the folder whose entries hold this node; without one it keeps
    // the kNoParentCluster default.
    if (node.entryFolder)
        p->SetParentCluster(node.entryFolder->firstCluster);
    // Clusters 0 and 1 are not data clusters, so such a node gets no run list at all and
    // GetDataRunList returns null, not an empty list.
    if (node.firstCluster >= 2)
        p->SetDataRunList(
            BuildExfatRuns(volume, node.firstCluster, node.size, node.isContiguous(), node.isDeleted()));
    return p;
}

// Copies the kept nodes in their order, without recursion.
void copyTree(ExfatVolume& volume, const ExfatNode* top, CFileNode* topNode)
{
    // Each work item pairs a source node whose children still need copying with the catalogue node
    // they go under. Children are appended in sibling order, so each folder keeps its order even
    // though folders are taken last-in first-out.
    std::vector<std::pair<const ExfatNode*, CFileNode*>> work;
    work.emplace_back(top, topNode);
    while (!work.empty()) {
        auto [from, to] = work.back();
        work.pop_back();
        for (const ExfatNode* c = from->firstChild; c; c = c->nextSibling) {
            auto* node = new CFileNode;
            node->SetProperties(makeProperties(volume, *c));
            to->AppendChild(node);
            // Only nodes with children are queued; an empty folder is copied but never revisited.
            if (c->firstChild)
                work.emplace_back(c, node);
        }
    }
}

// "folder /DCIM/100CANON (sectors A-B)" for each folder the device would not give whole.
void noteUnreadableFolders(const ExfatVolume& volume, CFileSystemNode& root)
{
    for (const ExfatVolume::UnreadableFolder& u : volume.UnreadableFolders()) {
        std::vector<const ExfatNode*> chain;
        // The path is gathered leaf to root and stops at the volume root; the cap of 4096 levels
        // bounds the walk if parent links form a loop.
        for (const ExfatNode* n = u.folder; n && n != volume.Root() && chain.size() < 4096; n = n->parent)
            chain.push_back(n);
        // Walking the chain in reverse builds the path root first; an empty chain means the root
        // itself was unreadable.
        std::string path;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            path += "/" + toUtf8((*it)->name);
        // The cluster's sector range in 512-byte units: a cluster at byte offset 1 MiB with 32 KiB
        // clusters gives first = 2048 and last = 2048 + 64 - 1 = 2111.
        const uint64_t first = volume.ClusterOffset(u.cluster) / kSectorSize;
        const uint64_t last = first + volume.ClusterSize() / kSectorSize - 1;
        AddUnreadableMetadata(&root, (path.empty() ? std::string("root folder") : "folder " + path) +
                                         " (sectors " + std::to_string(first) + "-" + std::to_string(last) +
                                         ")");
    }
}

} // namespace

void CopyExfatNodes(ExfatVolume& volume, const ExfatNode* from, CFileNode* to) { copyTree(volume, from, to); }

std::unique_ptr<CFATDataRunList> BuildExfatRuns(ExfatVolume& volume, uint32_t firstCluster, uint64_t size,
                                                bool contiguous, bool deleted)
{
    // Empty files and start clusters outside the cluster heap get an empty list, not null.
    auto runs = std::make_unique<CFATDataRunList>();
    if (size == 0 || !volume.IsHeapCluster(firstCluster))
        return runs;
    const uint64_t sectorsPerCluster = volume.ClusterSize() / kSectorSize;
    const uint64_t deviceSectors = volume.Device()->GetSectorCount();
    // The device-end test runs only when the device has fewer than 2^32 sectors; larger devices
    // skip it.
    const bool checkDeviceEnd = deviceSectors < (uint64_t{1} << 32);
    uint32_t c = firstCluster;
    uint64_t bytes = 0;
    bool freeClustersOnly = false;
    // WalkLimit bounds how many clusters are followed, so a looping chain or an oversized size
    // cannot keep the walk going indefinitely.
    for (uint64_t steps = 0; steps < volume.WalkLimit(); ++steps) {
        // A cluster whose first sector lies at or past the device end stops the walk; c - 2 is its
        // index in the heap.
        if (checkDeviceEnd && static_cast<uint64_t>(c - 2) * sectorsPerCluster >= deviceSectors)
            break;
        // Each cluster is added as a one-cluster run in cluster - 2 units and the list merges
        // neighbours, so a contiguous 3-cluster file starting at cluster 10 ends up as one run of
        // 3 from 8.
        runs->AddRun({static_cast<uint64_t>(c) - 2, 1});
        bytes += volume.ClusterSize();
        // The walk stops once the clusters cover the size: 10000 bytes with 4096-byte clusters
        // stops after the third cluster, at 12288 bytes.
        if (bytes >= size)
            break;
        if (!freeClustersOnly) {
            const uint32_t from = c;
            // The contiguous flag tells NextCluster whether to step to c + 1 or to follow the FAT;
            // a false result ends the chain.
            if (volume.NextCluster(c, contiguous))
                continue;
            // Deleting clears a fragmented file's chain. What it held is then most likely in
            // the free clusters that follow, clusters in use by other files left out.
            if (!deleted || contiguous || volume.GetFatEntry(from) != 0)
                break;
            // From here on every step takes the next free cluster and ignores the FAT; the flag
            // stays set for the rest of the walk.
            freeClustersOnly = true;
        }
        if (!volume.NextFreeCluster(c))
            break;
    }
    return runs;
}

namespace {

Outcome<TreePtr> buildTree(IStorageDev* device, Progress& progress)
{
    if (!device)
        return {nullptr, Status::Failed("no device")};
    ExfatVolume volume(device);
    if (!volume.Mount())
        return {nullptr, Status::Failed("no exFAT volume mounts here")};
    // The first total is 1 plus the root's direct subfolders; deeper folders are added as
    // ReadExfatFolders finds them.
    uint64_t rootSubfolders = 0;
    for (const ExfatNode* c = volume.Root()->firstChild; c; c = c->nextSibling)
        rootSubfolders += c->isFolder() ? 1 : 0;
    BeginStage(progress, kTextBuildingTree, 1 + rootSubfolders);
    // A cancel returns a cancelled status with no tree.
    if (!ReadExfatFolders(volume, volume.Root(), progress))
        return {nullptr, Status::Cancelled()};

    const ExfatBootSector& boot = volume.Boot();
    TreePtr root(new CFileSystemNode);
    // The root carries a fixed name, the folder attribute, start cluster 0 and no parent cluster.
    auto* rootProps = new CFATFileProperties(u"1 exFAT", AttrFolder);
    rootProps->SetStartCluster(0);
    rootProps->SetParentCluster(kNoParentCluster);
    root->SetProperties(rootProps);
    // clusterHeapOffset counts the volume's own sectors. Shifting by bytesPerSectorShift gives
    // bytes, and dividing by kSectorSize gives 512-byte units: an offset of 2048 with 4096-byte
    // sectors (shift 12) is 8388608 bytes, sector 16384.
    const uint64_t heapSector =
        (static_cast<uint64_t>(boot.clusterHeapOffset) << boot.bytesPerSectorShift) / kSectorSize;
    root->SetSourceContext(heapSector, static_cast<uint32_t>(volume.ClusterSize() / kSectorSize));
    root->SetFileSystemType(FsExfat);
    if (!volume.Label().empty())
        root->SetLabel(std::u16string_view(volume.Label()));
    // Copying starts only after every folder has been read, so the whole tree is mirrored in one
    // pass.
    copyTree(volume, volume.Root(), root.get());
    noteUnreadableFolders(volume, *root);
    return {std::move(root), Status::Ok()};
}

} // namespace

Outcome<TreePtr> BuildExfatTree(IStorageDev* device, Progress& progress)
{
    // Finish runs for every outcome: success, failure or cancel.
    Outcome<TreePtr> out = buildTree(device, progress);
    progress.Finish(out.status);
    return out;
}

} // namespace brv
