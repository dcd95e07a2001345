#include "fs/fat/fat_tree.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "app/log.h"
#include "catalogue/ui_text.h"
#include "catalogue/unreadable_metadata.h"
#include "common/text.h"
#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_search.h"
#include "scan/contract/search_settings.h"

namespace brv {

namespace {

constexpr size_t kPieceSectors = 128;
constexpr size_t kCarryBytes = 1024;
constexpr uint64_t kSmallDuplicateSize = 1024;

// Text ids of the progress steps.
constexpr uint32_t kTextReadingPartition = 1601;
constexpr uint32_t kTextBuildingFatTree = 1602;

// The winner of two folder copies with the same start cluster: true when the existing one stays.
bool existingCopyWins(const CFATFileProperties& e, const CFATFileProperties& n)
{
    const uint8_t es = e.GetStateFlags(), ns = n.GetStateFlags();
    if (es & StateLost)
        return (ns & StateLost) != 0;
    if (es & StateDeleted) {
        if (ns & StateLost)
            return true;
        if (ns & StateDeleted)
            return e.GetModificationTime() >= n.GetModificationTime();
        return false;
    }
    return true;
}

bool typeAllowed(const FatBuildContext& ctx, std::u16string_view name, const FileTypeList* include,
                 const FileTypeList* exclude)
{
    if (!include && !exclude)
        return true;
    const size_t dot = name.rfind(u'.');
    const std::u16string_view ext =
        dot == std::u16string_view::npos ? std::u16string_view{} : name.substr(dot + 1);
    const int32_t code = ctx.typeOfExtension ? ctx.typeOfExtension(ext) : -1;
    auto has = [code](const FileTypeList* l) { return std::find(l->begin(), l->end(), code) != l->end(); };
    if (include && !has(include))
        return false;
    if (exclude && has(exclude))
        return false;
    return true;
}

void markClusters(FatBuildContext& ctx, const CFATDataRunList& runs)
{
    const uint64_t bits = ctx.clusterUse.size();
    for (size_t i = 0; i < runs.GetRunCount(); ++i) {
        const DataRun& r = runs.GetRun(i);
        if (r.start >= bits)
            continue;
        const uint64_t end = std::min(bits, r.start + std::min(r.length, bits));
        for (uint64_t c = r.start; c < end; ++c)
            ctx.clusterUse[c] = true;
    }
}

// Whether the table still chains the cluster and no file read so far holds it.
bool chainStillOwned(const FatBuildContext& ctx, uint32_t cluster)
{
    if (!ctx.fat || !IsValidCluster(cluster))
        return false;
    const uint32_t next = ctx.GetEntry(cluster);
    if (next == 0 || next == 1 || (next >= 0x0FFFFFF0 && next <= 0x0FFFFFF7 && next != kFatAllOnes))
        return false;
    const uint64_t index = uint64_t{cluster} - 2;
    return index >= ctx.clusterUse.size() || !ctx.clusterUse[index];
}

// A folder the device would not give: its files may be missing, which the tree's root tells.
void noteUnreadable(FatBuildContext& ctx, const std::string& what, uint64_t firstSector, uint64_t sectors)
{
    if (!ctx.root || sectors == 0)
        return;
    AddUnreadableMetadata(ctx.root, what + " (sectors " + std::to_string(firstSector) + "-" +
                                        std::to_string(firstSector + sectors - 1) + ")");
}

bool runPastVolume(const FatBuildContext& ctx, uint64_t start, uint64_t length)
{
    return (start + length) * ctx.sectorsPerCluster > ctx.totalSectors;
}

} // namespace

bool ReadFolderChain(FatBuildContext& ctx, uint32_t cluster, CFileNode* folder, bool isRoot,
                     FolderQueue& queue, bool includeExisting, const FileTypeList* include,
                     const FileTypeList* exclude)
{
    const uint32_t spc = ctx.sectorsPerCluster;
    const size_t clusterBytes = size_t{spc} * kSectorSize;
    std::vector<uint8_t> buffer(kCarryBytes + kPieceSectors * kSectorSize);
    size_t carry = 0;
    bool firstPiece = true;
    bool noted = false; // the folder is named once, however many of its pieces fail
    uint32_t c = cluster;
    while (IsValidCluster(c)) {
        // A contiguous piece of at most 128 sectors.
        uint32_t last = c;
        uint32_t count = 1;
        uint32_t next;
        for (;;) {
            next = ctx.GetEntry(last);
            if (next != last + 1 || uint64_t{count} * spc >= kPieceSectors)
                break;
            last = next;
            ++count;
        }
        if (ctx.CheckCancel())
            return false;
        // Claim the clusters before reading, so a looping chain ends even when its reads fail.
        if (ctx.foldersRead.count(c))
            return false;
        for (uint32_t k = 0; k < count; ++k)
            ctx.foldersRead.insert(c + k);

        const size_t pieceBytes = size_t{count} * clusterBytes;
        const bool readOk =
            ctx.device->ReadSectors(buffer.data() + carry, ctx.ClusterToSector(c), uint64_t{count} * spc);
        const bool wasFirst = firstPiece;
        const uint32_t pieceStart = c;
        firstPiece = false;
        c = next;
        if (!readOk) {
            if (!noted)
                noteUnreadable(ctx, isRoot ? "root folder" : "folder " + NodePathText(folder),
                               ctx.ClusterToSector(pieceStart), uint64_t{count} * spc);
            noted = true;
            carry = 0;
            continue;
        }
        ByteSpan data(buffer.data(), carry + pieceBytes);
        if (wasFirst) {
            ByteSpan e0 = subspan(data, 0, kFatEntrySize), e1 = subspan(data, kFatEntrySize, kFatEntrySize);
            const bool dots = IsDotEntry(e0) && IsDotDotEntry(e1);
            const bool noDots = !IsDotEntry(e0) && !IsDotDotEntry(e1);
            if (isRoot ? !noDots : !dots)
                return false;
        }
        const int64_t used =
            ParseDirectoryEntries(ctx, data, folder, queue, false, includeExisting, include, exclude);
        if (used < 0)
            return true;
        const size_t left = data.size() - static_cast<size_t>(used);
        if (left > 0 && left <= kCarryBytes) {
            std::memmove(buffer.data(), buffer.data() + used, left);
            carry = left;
        } else {
            carry = 0;
        }
    }
    return true;
}

CFATFileProperties* FatPropertiesOf(const CFileNode* node)
{
    return node ? dynamic_cast<CFATFileProperties*>(node->GetProperties()) : nullptr;
}

bool IsSelfOrAncestor(const CFileNode* candidate, const CFileNode* node)
{
    for (const CFileNode* n = node; n; n = n->GetParent())
        if (n == candidate)
            return true;
    return false;
}

CFileSystemNode* MakeFatRootNode(FatBuildContext& ctx, int index)
{
    std::u16string name = asciiToU16(std::to_string(index + 1) + " ");
    switch (ctx.fatType) {
    case FsFat12:
        name += u"FAT12";
        break;
    case FsFat16:
        name += u"FAT16";
        break;
    case FsFat32:
        name += u"FAT32";
        break;
    default:
        name += u"UNKNOWN";
        break;
    }
    auto* root = new CFileSystemNode;
    auto* props = new CFATFileProperties(name, AttrFolder);
    props->SetStartCluster(0);
    props->SetParentCluster(kNoParentCluster);
    root->SetProperties(props);
    root->SetSourceContext(ctx.dataAreaSector, ctx.sectorsPerCluster);
    root->SetFileSystemType(ctx.fatType);
    ctx.root = root;
    return root;
}

void ReadFatRootFolder(FatBuildContext& ctx, FolderQueue& queue, bool includeExisting,
                       const FileTypeList* include, const FileTypeList* exclude)
{
    if (ctx.fatType == FsFat32) {
        ReadFolderChain(ctx, ctx.rootCluster, ctx.root, true, queue, includeExisting, include, exclude);
    } else if (ctx.rootFolderSectors > 0) {
        std::vector<uint8_t> region(size_t{ctx.rootFolderSectors} * kSectorSize);
        if (ctx.device->ReadSectors(region.data(), ctx.rootFolderSector, ctx.rootFolderSectors))
            ParseDirectoryEntries(ctx, region, ctx.root, queue, false, includeExisting, include, exclude);
        else
            noteUnreadable(ctx, "root folder", ctx.rootFolderSector, ctx.rootFolderSectors);
    }
}

void ReadQueuedFolders(FatBuildContext& ctx, FolderQueue& queue, bool includeExisting,
                       const FileTypeList* include, const FileTypeList* exclude, bool showPosition)
{
    // Deleted folders wait until every live folder is read: a deleted entry may still name a
    // cluster a live folder took since, and read first it would claim the live folder's
    // entries as its own, deleted ones.
    FolderQueue deferred;
    bool liveOnly = true;
    uint64_t processed = 1;
    uint64_t shown = 0;
    while (!ctx.cancelled) {
        if (queue.empty()) {
            if (!liveOnly || deferred.empty())
                break;
            liveOnly = false;
            queue.swap(deferred);
        }
        ++processed;
        const uint64_t pct = processed * 100 / (queue.size() + deferred.size() + processed);
        if (pct > shown) {
            shown = pct;
            if (showPosition && ctx.progress)
                ctx.progress->SetPosition(pct);
            if (ctx.CheckCancel())
                break;
        }
        CFileNode* folder = queue.front();
        queue.pop_front();
        if (folder->GetFirstChild())
            continue;
        const CFATFileProperties* fp = FatPropertiesOf(folder);
        if (!fp)
            continue;
        if (liveOnly && (fp->GetStateFlags() & StateDeleted)) {
            deferred.push_back(folder);
            continue;
        }
        if (!ReadFolderChain(ctx, fp->GetStartCluster(), folder, false, queue, includeExisting, include,
                             exclude) &&
            ctx.cancelled)
            break;
    }
}

namespace {

// The folders below the root, breadth-first. A cancel leaves ctx.cancelled set and the
// partial tree in place for the caller to discard.
void readFolders(FatBuildContext& ctx, bool includeExisting, const FileTypeList* include,
                 const FileTypeList* exclude)
{
    ctx.progress->SetPosition(1);
    FolderQueue queue;
    ReadFatRootFolder(ctx, queue, includeExisting, include, exclude);
    ReadQueuedFolders(ctx, queue, includeExisting, include, exclude, true);
}

// Clusters past everything the entries name, searched on for a folder's lost continuation.
constexpr uint64_t kOrphanScanMargin = 256;
constexpr uint32_t kTextLostDir = 1608;
constexpr uint8_t kLostPartState = StateDeleted | StateLost | StateSynthetic;

// The clusters of a deleted folder past its first are gone from the FAT, yet their entries are
// still on disk. A deleted folder whose first cluster is full went on somewhere: free clusters
// from there on that hold folder entries become "LOST DIR/DIR<n>". Live data is never taken
// (a cluster the live FAT or a live file holds is skipped), nor a cluster already read as a
// folder. The search stops past every cluster an entry names, plus a margin: beyond that lies
// space nothing listed ever wrote.
void readOrphanFolderParts(FatBuildContext& ctx, CFileNode* root, bool includeExisting,
                           const FileTypeList* include, const FileTypeList* exclude)
{
    const uint32_t spc = ctx.sectorsPerCluster;
    if (!ctx.fat || spc == 0 || ctx.dataAreaSector < ctx.volumeStart)
        return;
    const uint64_t clusterBytes = uint64_t{spc} * kSectorSize;
    const uint64_t dataSectors = ctx.volumeStart + ctx.totalSectors > ctx.dataAreaSector
                                     ? ctx.volumeStart + ctx.totalSectors - ctx.dataAreaSector
                                     : 0;
    const uint64_t lastCluster = std::min<uint64_t>(
        {dataSectors / spc + 1, uint64_t{ctx.fat->GetEntryCount()} - 1, ctx.clusterUse.size() + 1});

    uint64_t scanFrom = UINT64_MAX;
    uint64_t highest = 0;
    std::vector<uint8_t> sector(kSectorSize);
    std::vector<const CFileNode*> stack{root};
    uint64_t visited = 0;
    while (!stack.empty()) {
        const CFileNode* n = stack.back();
        stack.pop_back();
        if (++visited % 4096 == 0 && ctx.CheckCancel())
            return;
        for (const CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling())
            stack.push_back(c);
        const CFATFileProperties* p = FatPropertiesOf(n);
        if (!p || n == root)
            continue;
        const uint32_t sc = p->GetStartCluster();
        if (!n->IsFolder()) {
            if (const IDataRunList* runs = p->GetDataRunList(); runs && runs->GetRunCount() > 0) {
                const DataRun& r = runs->GetRun(runs->GetRunCount() - 1);
                highest = std::max(highest, r.start + r.length + 1);
            }
            continue;
        }
        if (!IsValidCluster(sc))
            continue;
        highest = std::max<uint64_t>(highest, sc);
        if (!(p->GetStateFlags() & StateDeleted) || !ctx.foldersRead.count(sc) || sc >= scanFrom)
            continue;
        // Full when its last entry is in use or was.
        const uint64_t lastSector = ctx.ClusterToSector(sc) + spc - 1;
        if (ctx.device->ReadSectors(sector.data(), lastSector, 1) && sector[kSectorSize - kFatEntrySize] != 0)
            scanFrom = sc;
    }
    if (scanFrom == UINT64_MAX)
        return;

    const uint64_t scanEnd = std::min(lastCluster, highest + kOrphanScanMargin);
    CFileNode* lostDir = nullptr;
    uint32_t number = 0;
    std::vector<uint8_t> cluster(clusterBytes);
    FolderQueue queue;
    for (uint64_t c = scanFrom + 1; c <= scanEnd; ++c) {
        if ((c & 1023) == 0 && ctx.CheckCancel())
            return;
        const uint32_t c32 = static_cast<uint32_t>(c);
        if (ctx.GetEntry(c32) != 0 || ctx.foldersRead.count(c32) ||
            (c - 2 < ctx.clusterUse.size() && ctx.clusterUse[c - 2]))
            continue;
        const uint64_t first = ctx.ClusterToSector(c);
        if (!ctx.device->ReadSectors(sector.data(), first, 1) ||
            TestFolderSector(sector, ctx.settings).kind != FolderSectorPart)
            continue;
        if (!ctx.device->ReadSectors(cluster.data(), first, spc))
            continue;
        ctx.foldersRead.insert(c32);
        if (!lostDir) {
            lostDir = new CFileNode;
            auto* props = new CFATFileProperties(DefaultUiText(kTextLostDir), AttrFolder);
            props->SetStateFlags(StateDeleted | StateLost);
            props->SetStartCluster(kNoParentCluster);
            props->SetParentCluster(kNoParentCluster);
            lostDir->SetProperties(props);
            root->PrependChild(lostDir);
        }
        auto* props = new CFATFileProperties(asciiToU16("DIR" + std::to_string(++number)), AttrFolder);
        props->SetStateFlags(kLostPartState);
        props->SetStartCluster(kNoParentCluster);
        props->SetParentCluster(kNoParentCluster);
        auto* part = new CFileNode;
        part->SetProperties(props);
        lostDir->PrependChild(part);
        ParseDirectoryEntries(ctx, cluster, part, queue, true, includeExisting, include, exclude);
    }
    // Deleted folders named in the lost parts are read too.
    ReadQueuedFolders(ctx, queue, includeExisting, include, exclude, false);
}

Outcome<TreePtr> runFatBuild(const FatBuildRequest& req, IStorageDev* device, bool includeExisting,
                             Progress& progress, const FileTypeList* include, const FileTypeList* exclude)
{
    BeginStage(progress, kTextReadingPartition, 100);
    uint8_t sector[kSectorSize];
    FatBootInfo boot;
    bool accepted = false;
    if ((req.options & FatReadBootSector) && device->ReadSectors(sector, req.volumeStart, 1)) {
        boot = FatBootInfo(sector);
        accepted = CheckFatVolume(device, boot, req.volumeStart);
    }
    progress.Advance(30);
    if (!accepted && (req.options & FatTryBackupBoot) &&
        device->ReadSectors(sector, req.volumeStart + 6, 1)) {
        boot = FatBootInfo(sector);
        accepted = CheckFatVolume(device, boot, req.volumeStart);
    }
    progress.Advance(30);
    if (!accepted)
        return {nullptr, Status::Failed("no FAT boot sector at sector " + std::to_string(req.volumeStart))};

    FatBuildContext ctx;
    ctx.fat =
        OpenFATTables(device, boot.FirstFatSector(req.volumeStart), boot.GetType(), boot.SectorsPerFat(),
                      (req.options & FatLoadFirst) != 0, (req.options & FatLoadSecond) != 0);
    if (progress.Cancelled())
        return {nullptr, Status::Cancelled()};

    ctx.progress = &progress;
    ctx.device = device;
    ctx.fatType = boot.GetType();
    ctx.volumeStart = req.volumeStart;
    ctx.sectorsPerCluster = boot.SectorsPerCluster();
    ctx.rootFolderSector = boot.RootFolderSector(req.volumeStart);
    ctx.rootFolderSectors = boot.RootFolderSectors();
    ctx.rootCluster = boot.RootCluster();
    ctx.hasRoot = true;
    ctx.dataAreaSector = boot.DataAreaSector(req.volumeStart);
    ctx.totalSectors = boot.TotalSectors();
    ctx.typeOfExtension = req.typeOfExtension;
    ctx.settings = req.settings;
    // Clusters past the end of the device hold nothing to mark; the device bounds the bitmap
    // so an absurd sector count in the boot sector cannot demand gigabytes.
    const uint64_t volumeEnd =
        std::min<uint64_t>(ctx.totalSectors + ctx.volumeStart, device->GetSectorCount());
    const uint64_t dataSectors = volumeEnd > ctx.dataAreaSector ? volumeEnd - ctx.dataAreaSector : 0;
    ctx.clusterUse.assign(dataSectors / ctx.sectorsPerCluster + 3, false);
    BeginStage(progress, kTextBuildingFatTree, 100);

    CFileSystemNode* root = MakeFatRootNode(ctx, 0);
    readFolders(ctx, includeExisting, include, exclude);
    if (!ctx.cancelled)
        readOrphanFolderParts(ctx, root, includeExisting, include, exclude);
    ctx.fat.reset();
    if (ctx.CheckCancel()) {
        DeleteFatTree(ctx, root);
        return {nullptr, Status::Cancelled()};
    }
    ctx.folderByCluster.clear();
    CorrectFatTree(root);
    return {TreePtr(root), Status::Ok()};
}

} // namespace

uint32_t IntactVolumeOptions(bool tryBackupBoot, const SearchSettings& s)
{
    uint32_t o = tryBackupBoot ? 0x0C : 0x03;
    if (s.useFirstFAT)
        o |= FatFirstPresent | FatLoadFirst;
    if (s.useSecondFAT)
        o |= FatSecondPresent | FatLoadSecond;
    return o;
}

Outcome<TreePtr> BuildFatTree(const FatBuildRequest& request, IStorageDev* device, bool includeExisting,
                              Progress& progress, const FileTypeList* includeTypes,
                              const FileTypeList* excludeTypes)
{
    Outcome<TreePtr> out =
        device ? runFatBuild(request, device, includeExisting, progress, includeTypes, excludeTypes)
               : Outcome<TreePtr>{nullptr, Status::Failed("no device")};
    progress.Finish(out.status);
    return out;
}

int64_t ParseDirectoryEntries(FatBuildContext& ctx, ByteSpan buffer, CFileNode* folder, FolderQueue& queue,
                              bool stopAtInvalid, bool includeExisting, const FileTypeList* includeTypes,
                              const FileTypeList* excludeTypes)
{
    const CFATFileProperties* fp = FatPropertiesOf(folder);
    const bool parentDeleted = fp && (fp->GetStateFlags() & StateDeleted);
    const uint32_t parentCluster = fp ? fp->GetStartCluster() : 0;
    constexpr size_t kNone = SIZE_MAX;
    size_t pending = kNone;
    int dots = 0;
    size_t off = 0;
    for (; off + kFatEntrySize <= buffer.size(); off += kFatEntrySize) {
        ByteSpan e = buffer.subspan(off, kFatEntrySize);
        if (!IsPlausibleEntry(e, false, ctx.settings)) {
            pending = kNone;
            if (stopAtInvalid)
                return static_cast<int64_t>(off);
            continue;
        }
        const uint8_t attr = FatEntryAttributes(e);
        if (attr == kFatAttrLongName) {
            if (pending == kNone)
                pending = off;
            continue;
        }
        if (attr == kFatAttrVolumeLabel) {
            // A deleted label entry no longer names the volume.
            if (!stopAtInvalid && ctx.root && !IsDeletedEntry(e))
                ctx.root->SetLabel(ShortNameText(e, true));
            pending = kNone;
            continue;
        }
        if (e[0] == '.') {
            pending = kNone;
            if (dots >= 2)
                return -1;
            ++dots;
            continue;
        }
        const bool isFolder = (attr & kFatAttrFolder) != 0;
        if (!includeExisting && !parentDeleted && !isFolder && !IsDeletedEntry(e)) {
            pending = kNone;
            continue;
        }
        const uint32_t sc = FatEntryStartCluster(e);
        if (sc > 2 && uint64_t{sc - 2} * ctx.sectorsPerCluster > ctx.totalSectors) {
            pending = kNone;
            if (stopAtInvalid)
                return static_cast<int64_t>(off);
            continue;
        }
        // An entry pointing at its own folder; cluster 0 (empty files, the root) is no folder.
        if (sc >= 2 && sc == parentCluster) {
            pending = kNone;
            continue;
        }
        size_t from = pending == kNone ? off : pending;
        // A lost folder part may start inside a long name whose ending entries lay in the
        // cluster before it; without its terminator such a run may be cut, so the short name
        // stands.
        if (stopAtInvalid && from == 0 && pending != kNone) {
            bool ended = false;
            LongNameEntryText(buffer.subspan(0, kFatEntrySize), &ended);
            if (!ended)
                from = off;
        }
        pending = kNone;
        if (!AddEntrySet(ctx, buffer.subspan(from, off + kFatEntrySize - from), parentDeleted, parentCluster,
                         false, queue, folder, includeTypes, excludeTypes))
            LogWriteA(2, "DisposeFileProperty fail.");
    }
    return static_cast<int64_t>(pending != kNone ? pending : off);
}

bool AddEntrySet(FatBuildContext& ctx, ByteSpan entrySet, bool parentDeleted, uint32_t parentCluster,
                 bool replaceInPlace, FolderQueue& queue, CFileNode* folder, const FileTypeList* includeTypes,
                 const FileTypeList* excludeTypes)
{
    std::unique_ptr<CFATFileProperties> props = EntrySetToProperties(entrySet);
    if (!props || !folder)
        return false;
    const bool entryDeleted = (props->GetStateFlags() & StateDeleted) != 0;
    if (parentDeleted)
        props->AddStateFlags(StateDeleted);
    props->SetParentCluster(parentCluster);

    if (props->IsFolder()) {
        const uint32_t sc = props->GetStartCluster();
        auto it = ctx.folderByCluster.find(sc);
        if (it != ctx.folderByCluster.end()) {
            CFileNode* existing = it->second;
            CFATFileProperties* ep = FatPropertiesOf(existing);
            // A copy that would swallow the folder being read, or one above it, would put the
            // tree inside itself: the existing copy stays.
            if (!ep || existingCopyWins(*ep, *props) || IsSelfOrAncestor(existing, folder))
                return true;
            if (replaceInPlace) {
                props->SetParentCluster(ep->GetParentCluster());
                existing->SetProperties(props.release());
                delete ep;
                return true;
            }
            // The winning entry takes the node over, so the node stays valid wherever it is
            // queued or mapped.
            existing->SetProperties(props.release());
            delete ep;
            if (CFileNode* parent = existing->GetParent())
                parent->RemoveChild(existing);
            folder->PrependChild(existing);
            queue.erase(std::remove(queue.begin(), queue.end(), existing), queue.end());
            queue.push_back(existing);
            return true;
        }
        auto* node = new CFileNode;
        node->SetProperties(props.release());
        ctx.folderByCluster.emplace(sc, node);
        queue.push_back(node);
        folder->PrependChild(node);
        return true;
    }

    if (!typeAllowed(ctx, props->NameView(), includeTypes, excludeTypes))
        return true;
    // A live entry of a folder cut off the tree (its own entry gone or unreadable) still owns
    // its chain while the table holds one there that no file read before claims: guessing
    // contiguous clusters instead would splice other files' data into it.
    const bool readAsDeleted =
        (props->GetStateFlags() & StateDeleted) != 0 && (entryDeleted || !chainStillOwned(ctx, props->GetStartCluster()));
    props->SetDataRunList(BuildFileRuns(ctx, props->GetStartCluster(), props->GetSize(), readAsDeleted));
    auto* node = new CFileNode;
    node->SetProperties(props.release());
    folder->PrependChild(node);
    return true;
}

std::unique_ptr<CFATDataRunList> BuildFileRuns(FatBuildContext& ctx, uint32_t startCluster, uint64_t size,
                                               bool deleted)
{
    const uint32_t spc = ctx.sectorsPerCluster;
    // Cluster 0 and 1 are no data clusters: an entry naming them has nothing to point at.
    if (spc == 0 || !IsValidCluster(startCluster))
        return nullptr;
    const uint64_t clusterBytes = uint64_t{spc} * kSectorSize;
    auto runs = std::make_unique<CFATDataRunList>();

    if (deleted) {
        // The chain is gone: assume the clusters followed each other. A cluster a live file
        // holds never belonged to this one (it was taken before the file was written, or the
        // file's data there is gone anyway), so when the first cluster is still free, only free
        // clusters are taken. A first cluster in use again leaves nothing to tell by: then every
        // cluster is taken except those that end another file's chain.
        const bool freeOnly =
            ctx.settings.deletedFilesSkipUsedClusters && ctx.fat && ctx.GetEntry(startCluster) == 0;
        uint64_t bytes = 0;
        for (uint64_t c = startCluster; bytes < size && (c - 2) * spc < ctx.totalSectors; ++c) {
            if (c > UINT32_MAX)
                break;
            const uint32_t entry = ctx.GetEntry(static_cast<uint32_t>(c));
            if (freeOnly ? entry != 0 : entry == kFatAllOnes)
                continue;
            runs->AddRun({c - 2, 1});
            bytes += clusterBytes;
        }
        if (runs->GetRunCount() == 0)
            return nullptr;
        return runs;
    }

    // A chain cannot take more steps than the table has entries without looping.
    const uint64_t maxSteps = uint64_t{ctx.fat ? ctx.fat->GetEntryCount() : 0} + 1;
    DataRun run{uint64_t{startCluster} - 2, 1};
    uint64_t bytes = 0;
    uint32_t cur = startCluster;
    for (uint64_t step = 0;; ++step) {
        const uint32_t next = ctx.GetEntry(cur);
        if (next < 2 || next > 0x0FFFFFF7 || step >= maxSteps) {
            run.length = size > bytes ? (size - bytes + clusterBytes - 1) / clusterBytes : 0;
            if (runPastVolume(ctx, run.start, run.length))
                return nullptr;
            if (run.length > 0)
                runs->AddRun(run);
            break;
        }
        if (next == cur + 1) {
            ++run.length;
        } else {
            if (runPastVolume(ctx, run.start, run.length))
                return nullptr;
            runs->AddRun(run);
            bytes += run.length * clusterBytes;
            if (bytes >= size)
                break;
            run = {uint64_t{next} - 2, 1};
        }
        cur = next;
    }
    markClusters(ctx, *runs);
    return runs;
}

void DeleteFatTree(FatBuildContext& ctx, CFileNode* root)
{
    // Folder nodes of the map that were cut off the tree would leak otherwise.
    std::unordered_set<CFileNode*> detached;
    for (auto& [cluster, node] : ctx.folderByCluster) {
        CFileNode* top = node;
        while (top->GetParent())
            top = top->GetParent();
        if (top != root)
            detached.insert(top);
    }
    ctx.folderByCluster.clear();
    for (CFileNode* top : detached)
        DeleteTree(top);
    DeleteTree(root);
}

void CorrectFatTree(CFileNode* root)
{
    if (!root)
        return;
    std::deque<CFileNode*> work{root};
    while (!work.empty()) {
        CFileNode* folder = work.front();
        work.pop_front();
        const IFileProperties* fp = folder->GetProperties();
        if (folder != root && fp && (fp->GetStateFlags() & StateDeleted) && !folder->GetFirstChild()) {
            if (CFileNode* parent = folder->GetParent())
                parent->RemoveChild(folder);
            DeleteTree(folder);
            continue;
        }
        CFileNode* prev = nullptr;
        for (CFileNode* cur = folder->GetFirstChild(); cur;) {
            CFileNode* next = cur->GetNextSibling();
            const IFileProperties* a = prev ? prev->GetProperties() : nullptr;
            const IFileProperties* b = cur->GetProperties();
            IDataRunList* ar = a ? a->GetDataRunList() : nullptr;
            IDataRunList* br = b ? b->GetDataRunList() : nullptr;
            if (ar && br && b->GetSize() <= kSmallDuplicateSize && a->GetSize() == b->GetSize() &&
                a->NameView() == b->NameView() && ar->GetRunCount() > 0 && br->GetRunCount() > 0 &&
                ar->GetRun(0).start == br->GetRun(0).start) {
                folder->RemoveChild(prev);
                DeleteTree(prev);
            }
            if (cur->IsFolder())
                work.push_back(cur);
            prev = cur;
            cur = next;
        }
    }
}

} // namespace brv
