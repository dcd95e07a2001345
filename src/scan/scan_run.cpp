/*
 * Turns a ScanSession into one result catalogue. Every BuildRootFileNode overload ends in the
 * session overload, which runs the combined scan, reports it through IScanRunPhases and then calls
 * BuildResultTree. BuildResultTree picks the candidates that match the disk's partition table or
 * the probed volume and hangs their trees under a "Root" folder. When nothing matches, it hangs
 * "Raw Files" of the whole device there instead, plus "Lost" trees where they apply.
 * AddFat32AlternativeLocations runs on each FAT32 tree before DropRawCopiesOfNamedFiles, so the
 * "#2" siblings it adds also remove their found-by-content copies. SingleProgressPhases lets the
 * overloads that take one Progress reuse the phased path.
 */
#include "scan/scan_run.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/data_run_list.h"
#include "catalogue/file_properties.h"
#include "common/text.h"
#include "fs/fat/fat_file_properties.h"
#include "fs/volume_opener.h"
#include "raw/raw_tree_builder.h"
#include "raw/raw_type_table.h"
#include "scan/scan_session.h"

namespace brv {

namespace {

// Takes the absolute difference without unsigned wrap-around: 1,000,000 against 1,000,100 differs
// by 100 and matches, but 1,000,200 (a difference of 200) does not.
bool sizesMatch(uint64_t a, uint64_t b)
{
    return (a > b ? a - b : b - a) <= kMatchSlackSectors;
}

// A node with children, or with no properties at all, counts as a folder, so the walks below never
// hand such a node to their callback as a file.
bool isFolderNode(const CFileNode& node)
{
    const IFileProperties* p = node.GetProperties();
    return node.GetFirstChild() || !p || p->IsFolder();
}

// Looks up the text after the last dot, so "a.b.jpg" gives the entry for "jpg". Returns 0 when
// there is no dot or the table has no such short name; callers treat 0 as "not a carvable type".
int32_t typeOfExtension(std::u16string_view name)
{
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos)
        return 0;
    const RawFileTypeInfo* info = RawFileTypeTable::Get().FindByShortName(name.substr(dot + 1));
    return info ? info->typeCode : 0;
}

// "a.b.jpg" becomes "a.b#2.jpg". A name with no dot comes back unchanged, but alternative nodes
// are only made for names whose extension has a type, and those always contain a dot.
std::u16string secondName(std::u16string_view name)
{
    std::u16string out(name);
    if (const size_t dot = out.rfind(u'.'); dot != std::u16string::npos)
        out.insert(dot, u"#2");
    return out;
}

// The device sector a file's data start at, read through its tree's geometry.
std::optional<uint64_t> firstSectorOf(const CFileNode& file, uint64_t firstSector, uint32_t sectorsPerCluster)
{
    // Gives nullopt for a node without properties or runs, for resident data, for an empty run
    // list, for a sparse first run, and when RunToSectors cannot place the run; only the first run
    // is looked at.
    const IFileProperties* p = file.GetProperties();
    const IDataRunList* runs = p ? p->GetDataRunList() : nullptr;
    if (!runs || runs->IsResident() || runs->GetRunCount() == 0 || isSparse(runs->GetRun(0)))
        return std::nullopt;
    SectorRange r;
    if (!RunToSectors(runs->GetRun(0), firstSector, sectorsPerCluster, r))
        return std::nullopt;
    return r.first;
}

// These are the "Raw Files" folders: files found by content rather than named by a file system.
bool isRawRoot(const CFileNode& node)
{
    return node.IsFileSystemRoot() && node.GetFileSystemType() == FsRaw;
}

// Calls fn(file, firstSector, sectorsPerCluster) for every file below top that a file system
// names; the folders of files found by content are left out. Iterative: folder depth comes
// from the disk.
template <typename Fn> void forEachNamedFile(CFileNode& top, Fn&& fn)
{
    // Each entry carries the first sector and the sectors per cluster of the file system it lies
    // in, because run clusters are only meaningful against their own root's geometry.
    struct Item {
        CFileNode* node;
        uint64_t first;
        uint32_t spc;
    };
    uint64_t first = 0;
    uint32_t spc = 0;
    // Reads top's own geometry, so a walk may start at a single file system tree as well as at the
    // combined root.
    top.GetSourceContext(first, spc);
    std::vector<Item> stack{{&top, first, spc}};
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        for (CFileNode* c = it.node->GetFirstChild(); c; c = c->GetNextSibling()) {
            // Raw roots are skipped whole, so a file found by content never counts as named, not
            // even against itself.
            if (isRawRoot(*c))
                continue;
            // A nested file system root brings its own geometry, which every folder below it
            // inherits.
            if (c->IsFileSystemRoot()) {
                uint64_t f = 0;
                uint32_t s = 0;
                c->GetSourceContext(f, s);
                stack.push_back({c, f, s});
            } else if (isFolderNode(*c)) {
                stack.push_back({c, it.first, it.spc});
            } else {
                // The stack makes the visiting order differ from tree order; every caller either
                // sorts what it collects or does not depend on order.
                fn(*c, it.first, it.spc);
            }
        }
    }
}

// Every file below top, whatever tree it belongs to.
template <typename Fn> void forEachFile(const CFileNode& top, Fn&& fn)
{
    // Carries no geometry and does not skip raw roots, because it is only started at a raw root.
    std::vector<const CFileNode*> stack{&top};
    while (!stack.empty()) {
        const CFileNode* n = stack.back();
        stack.pop_back();
        for (const CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) {
            if (isFolderNode(*c))
                stack.push_back(c);
            else
                fn(*c);
        }
    }
}

// v must be sorted ascending, or the answer is meaningless.
bool containsSorted(const std::vector<uint64_t>& v, uint64_t x)
{
    return std::binary_search(v.begin(), v.end(), x);
}

// Counts duplicates in a sorted vector: for {5, 9, 9, 12} and x = 9 it gives 2.
size_t countSorted(const std::vector<uint64_t>& v, uint64_t x)
{
    auto [lo, hi] = std::equal_range(v.begin(), v.end(), x);
    return static_cast<size_t>(hi - lo);
}

uint64_t sectorsOf(uint64_t bytes)
{
    // Rounds up: 0 bytes is 0 sectors, 1 byte is 1, and kSectorSize + 1 bytes is 2.
    return (bytes + kSectorSize - 1) / kSectorSize;
}

// The copy of `file` whose data start at `record`'s cluster, cut at the volume's end.
std::unique_ptr<CFileNode> alternativeNode(const IFileProperties& file, const RawFileRecord& record,
                                           const CSearchedPartitionInfo& c, uint64_t volumeClusters)
{
    // Copies the name (with "#2"), attributes, size, times, state and check state. Only the start
    // cluster and the runs differ from the original.
    auto props = std::make_unique<CFATFileProperties>(secondName(file.NameView()), file.GetAttributes());
    props->SetSize(file.GetSize());
    props->SetTimes(file.GetCreationTime(), file.GetModificationTime(), file.GetLastAccessTime());
    props->SetStateFlags(file.GetStateFlags());
    props->SetCheckState(file.GetCheckState());
    const uint64_t clusterBytes = uint64_t(c.sectorsPerCluster) * kSectorSize;
    // The record's sector was filtered to be cluster-aligned and past firstSector. Example:
    // firstSector 32768, spc 8, startSector 32768 + 8 × 70000 gives unit 70000.
    const uint64_t unit = (record.startSector - c.firstSector) / c.sectorsPerCluster;
    // FAT numbers data clusters from 2, so unit 70000 is stored as cluster 70002. The cast cannot
    // truncate, because callers keep clusters at or below 0xFFFFFFF.
    props->SetStartCluster(static_cast<uint32_t>(unit + 2));
    // Clusters needed to hold the size, rounded up: 5000 bytes with 4096-byte clusters needs 2.
    const uint64_t wanted = (file.GetSize() + clusterBytes - 1) / clusterBytes;
    auto runs = std::make_unique<CFATDataRunList>();
    // One contiguous run from the found start, clipped so it cannot reach past volumeClusters.
    runs->AddRun({unit, std::min(wanted, volumeClusters - unit)});
    props->SetDataRunList(std::move(runs));
    auto node = std::make_unique<CFileNode>();
    // The properties are passed to the node as a raw pointer after release.
    node->SetProperties(props.release());
    return node;
}

// Keeps exactly the listed start sectors (sorted) of a RAW file set.
class KeepListedSectors : public IIsClusterUsed {
  public:
    explicit KeepListedSectors(const std::vector<uint64_t>& keep) : m_keep(keep) {}
    bool IsClusterUsed(uint64_t sector) override { return !containsSorted(m_keep, sector); }

  private:
    const std::vector<uint64_t>& m_keep;
};

// The new properties are installed before the old object is deleted. Every property other than the
// name is lost.
void renameRoot(CFileNode& root, std::u16string_view name)
{
    IFileProperties* old = root.GetProperties();
    root.SetProperties(new CMyFileProperties(name));
    delete old;
}

// A type with the short name X gives "Lost(X)". Without a short name, or for RAW, the name is
// plain "Lost".
std::u16string lostName(uint32_t fileSystemType)
{
    const char* name = FileSystemShortName(fileSystemType);
    // A RAW candidate is not a file system that could have been lost.
    if (!name || fileSystemType == FsRaw)
        return u"Lost";
    return u"Lost(" + asciiToU16(name) + u")";
}

// Builds candidate i, as tree `index` of `count`, and hangs it under root. False when the
// build was cancelled.
bool appendCandidateTree(ScanSession& session, size_t i, size_t index, size_t count, const TypeFilter& types,
                         IScanRunPhases& phases, CFileSystemNode& root, const char16_t* rename)
{
    // Taken before the build because the FAT32 pass needs the candidate's geometry.
    const CSearchedPartitionInfo& c = *session.Candidates()[i];
    Outcome<TreePtr> tree = session.BuildTree(i, types, phases.BeginTreeBuild(index, count));
    // A cancelled build drops its tree even when one came back. A failed build without a tree adds
    // nothing but still ends its phase below.
    if (tree.value && !tree.status.cancelled()) {
        // Second locations are added before the rename; they do not depend on the root's name.
        if (tree.value->GetFileSystemType() == FsFat32)
            AddFat32AlternativeLocations(*tree.value, c, session.RawFiles());
        if (rename)
            renameRoot(*tree.value, rename);
        root.AppendChild(tree.value.release());
    }
    // Each BeginTreeBuild is matched by one EndTreeBuild whatever the outcome, as IScanRunPhases
    // requires.
    phases.EndTreeBuild(tree.status);
    // Only a cancel stops the caller: a failed tree leaves a gap, and the next candidate is still
    // built.
    return !tree.status.cancelled();
}

// Every phase on the caller's one Progress; once the scan has been cancelled the token is
// spent, and the rest runs without it.
class SingleProgressPhases : public IScanRunPhases {
  public:
    // The second Progress reports to the same sink with a null token, so after a cancelled scan
    // the builds still show progress but are not stopped by the spent token.
    explicit SingleProgressPhases(Progress& progress)
        : m_progress(progress), m_uncancellable(progress.Sink(), nullptr)
    {
    }
    Progress& ScanProgress() override { return m_progress; }
    // Called once after the scan, before any Begin call, so rest() chooses correctly for every
    // later phase.
    void EndScan(const Status& status) override { m_scanCancelled = status.cancelled(); }
    Progress& BeginTreeBuild(size_t, size_t) override { return rest(); }
    Progress& BeginRawOnlyBuild() override { return rest(); }

  private:
    Progress& rest() { return m_scanCancelled ? m_uncancellable : m_progress; }

    Progress& m_progress;
    Progress m_uncancellable;
    bool m_scanCancelled = false;
};

} // namespace

// Walks in ranked order and returns the first hit. partitionStart must be 0 because a volume
// device starts at its own first sector.
std::optional<size_t> MatchCandidateToVolume(uint32_t fileSystemType, uint64_t volumeSectors,
                                             const CandidateList& candidates)
{
    for (size_t i = 0; i < candidates.size(); ++i) {
        const CSearchedPartitionInfo& c = *candidates[i];
        if (c.fileSystemType == fileSystemType && c.partitionStart == 0 &&
            sizesMatch(c.sectorCount, volumeSectors))
            return i;
    }
    return std::nullopt;
}

// Keeps every matching candidate for each partition, not only the first. The same candidate index
// can appear twice if two table entries have the same start, type and size. Null partition entries
// are skipped.
std::vector<size_t> MatchCandidatesToDisk(const PartitionList& partitions, const CandidateList& candidates)
{
    std::vector<size_t> out;
    for (const auto& p : partitions) {
        if (!p)
            continue;
        for (size_t i = 0; i < candidates.size(); ++i) {
            const CSearchedPartitionInfo& c = *candidates[i];
            if (c.fileSystemType == p->fileSystemType && c.partitionStart == p->startSector &&
                sizesMatch(c.sectorCount, p->sectorCount))
                out.push_back(i);
        }
    }
    return out;
}

void AddFat32AlternativeLocations(CFileNode& tree, const CSearchedPartitionInfo& candidate,
                                  const RawFileSet& rawFiles)
{
    const uint32_t spc = candidate.sectorsPerCluster;
    const uint64_t end = candidate.partitionStart + candidate.sectorCount;
    // A zero cluster size would divide by zero, and an end not past firstSector leaves no data
    // area.
    if (spc == 0 || end <= candidate.firstSector)
        return;
    const uint64_t volumeClusters = (end - candidate.firstSector) / spc;
    // Cluster numbers run from 2: below 0x10000 no start cluster has a high half to lose.
    if (volumeClusters + 1 <= 0xFFFF)
        return;

    // Where every file of the tree starts, once per file.
    std::vector<uint64_t> starts;
    // Duplicates are kept on purpose: countSorted later needs to see two tree files starting at
    // one sector.
    forEachNamedFile(tree, [&](CFileNode& file, uint64_t, uint32_t) {
        if (auto s = firstSectorOf(file, candidate.firstSector, spc))
            starts.push_back(*s);
    });
    std::sort(starts.begin(), starts.end());

    // Found files that start a cluster whose number needs the high half, by the low half of
    // that number; a file of the tree already starting there is no one's lost location.
    struct Place {
        uint16_t low;
        const RawFileRecord* record;
    };
    std::vector<Place> places;
    for (const auto& [sector, record] : rawFiles) {
        // Only sectors strictly inside the data area and on a cluster boundary can be where a FAT
        // file starts.
        if (sector <= candidate.firstSector || sector >= end || (sector - candidate.firstSector) % spc != 0)
            continue;
        const uint64_t cluster = (sector - candidate.firstSector) / spc + 2;
        // Keeps clusters that need the high half and still fit FAT32's 28-bit numbers, and leaves
        // out places a tree file already starts. Example: cluster 70002 is 0x11172 and is kept,
        // with low half 0x1172.
        if (cluster <= 0xFFFF || cluster > 0xFFFFFFFull || containsSorted(starts, sector))
            continue;
        // The cast keeps only the low 16 bits, the part a cleared entry still holds.
        places.push_back({static_cast<uint16_t>(cluster), record.get()});
    }
    if (places.empty())
        return;
    // Sector order within a key, as the set gives them.
    std::stable_sort(places.begin(), places.end(),
                     [](const Place& a, const Place& b) { return a.low < b.low; });

    struct Proposal {
        CFileNode* file;
        const RawFileRecord* record;
    };
    std::vector<Proposal> proposals;
    // This second walk runs over the same files as the first, now looking for deleted entries that
    // may have lost their high half.
    forEachNamedFile(tree, [&](CFileNode& node, uint64_t, uint32_t) {
        // Nodes whose properties are not FAT properties are ignored.
        const auto* file = dynamic_cast<const CFATFileProperties*>(node.GetProperties());
        // Only a deleted entry can have lost its high half; a live one is read by its chain.
        if (!file || !(file->GetStateFlags() & StateDeleted) || file->GetStartCluster() > 0xFFFF ||
            file->GetStartCluster() < 2)
            return;
        // Without a known type there is nothing a found file could be matched against.
        const int32_t type = typeOfExtension(file->NameView());
        if (type == 0)
            return;
        // This is where the stored start cluster, high half taken as zero, points.
        const auto own = firstSectorOf(node, candidate.firstSector, spc);
        if (!own)
            return;
        const RawFileRecord* there = rawFiles.FindByStartSector(*own);
        const bool contentFits = there && there->fileType == type;
        // The file itself is one of the starts, so a count above 1 means another tree file starts
        // at the same sector.
        const bool onAnotherFile = countSorted(starts, *own) > 1;
        // The entry already reads as it should, so no guess is made for it.
        if (contentFits && !onAnotherFile)
            return;

        const uint16_t low = static_cast<uint16_t>(file->GetStartCluster());
        // places is sorted by low, so this finds the first place with the entry's low half, and
        // the loop below walks only that run of equal keys.
        auto from = std::lower_bound(places.begin(), places.end(), low,
                                     [](const Place& p, uint16_t v) { return p.low < v; });
        const RawFileRecord* match = nullptr;
        const RawFileRecord* sized = nullptr;
        size_t matches = 0;
        size_t sizedMatches = 0;
        for (auto it = from; it != places.end() && it->low == low; ++it) {
            if (it->record->fileType != type)
                continue;
            ++matches;
            match = it->record;
            // A record of unknown length (0) never counts as a size match.
            if (it->record->length != 0 && sectorsOf(it->record->length) == sectorsOf(file->GetSize())) {
                ++sizedMatches;
                sized = it->record;
            }
        }
        // Several places fit: only a measured size that singles one out tells which.
        const RawFileRecord* chosen = matches == 1 ? match : sizedMatches == 1 ? sized : nullptr;
        if (chosen)
            proposals.push_back({&node, chosen});
    });

    // A found file two deleted entries both point at belongs to neither for sure.
    std::vector<const RawFileRecord*> claimed;
    for (const Proposal& p : proposals)
        claimed.push_back(p.record);
    // Sorting the claimed pointers lets equal_range count how many proposals name each record.
    std::sort(claimed.begin(), claimed.end());
    for (const Proposal& p : proposals) {
        auto [lo, hi] = std::equal_range(claimed.begin(), claimed.end(), p.record);
        // A record proposed by two or more entries is skipped for all of them.
        if (hi - lo != 1)
            continue;
        CFileNode* folder = p.file->GetParent();
        if (!folder)
            continue;
        // Inserted right after the original so the "#2" copy sits next to it. The walks are
        // finished by now, so the insertion cannot disturb them.
        folder->InsertChildAfter(
            p.file,
            alternativeNode(*p.file->GetProperties(), *p.record, candidate, volumeClusters).release());
    }
}

void DropRawCopiesOfNamedFiles(CFileNode& root, const RawFileSet& rawFiles, const SearchSettings& settings)
{
    // When run after AddFat32AlternativeLocations, this also gathers the start sectors of the "#2"
    // siblings.
    std::vector<uint64_t> named;
    forEachNamedFile(root, [&](CFileNode& file, uint64_t first, uint32_t spc) {
        if (auto s = firstSectorOf(file, first, spc))
            named.push_back(*s);
    });
    // With nothing named there is nothing to remove, and every raw folder stays as it is.
    if (named.empty())
        return;
    std::sort(named.begin(), named.end());
    // Sorted and deduplicated so containsSorted can be used on it.
    named.erase(std::unique(named.begin(), named.end()), named.end());

    // Every "Raw Files" folder of the result: the whole device's, and each tree's own.
    std::vector<CFileNode*> rawRoots;
    // Does not descend into a raw root, but does descend into file system roots, since they have
    // children; this finds each tree's own raw folder as well as the device's.
    std::vector<CFileNode*> stack{&root};
    while (!stack.empty()) {
        CFileNode* n = stack.back();
        stack.pop_back();
        for (CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) {
            if (isRawRoot(*c))
                rawRoots.push_back(c);
            else if (isFolderNode(*c))
                stack.push_back(c);
        }
    }

    for (CFileNode* raw : rawRoots) {
        std::vector<uint64_t> listed;
        bool dropsAny = false;
        forEachFile(*raw, [&](const CFileNode& file) {
            // Raw files are read with a first sector of 0 and one sector per cluster.
            const auto s = firstSectorOf(file, 0, 1);
            // A raw file without a readable first sector is dropped as well as one at a named
            // start.
            if (s && !containsSorted(named, *s))
                listed.push_back(*s);
            else
                dropsAny = true;
        });
        // A folder that loses nothing is left untouched, so its numbering stays as built.
        if (!dropsAny)
            continue;
        // Built again rather than pruned, so that the numbers and the folders of 300 still
        // run on without gaps.
        std::sort(listed.begin(), listed.end());
        KeepListedSectors keep(listed);
        Progress quiet;
        // The rebuild reads the whole rawFiles set, but the filter lets through only sectors
        // listed from this folder, so a tree's own raw folder never gains another folder's files.
        // It uses a local default Progress rather than the caller's.
        Outcome<TreePtr> rebuilt = RawTreeBuilder().BuildRawTree(&rawFiles, &keep, settings, quiet);
        CFileNode* parent = raw->GetParent();
        // Inserting before removing keeps the folder's place among its siblings; an empty rebuild
        // simply vanishes.
        if (rebuilt.value && rebuilt.value->GetFirstChild())
            parent->InsertChildAfter(raw, rebuilt.value.release());
        parent->RemoveChild(raw);
        // raw is detached first and then freed, and it is not touched again.
        DeleteTree(raw);
    }
}

Outcome<TreePtr> BuildRootFileNode(IStorageDev& device, const SearchSettings& settings,
                                   const TypeFilter& types, IScanRunPhases& phases,
                                   std::unique_ptr<ScanSession>& session, std::vector<size_t>* shown)
{
    // The session is stored before the run, so the caller keeps it even when the scan fails or a
    // tree is cancelled.
    session = std::make_unique<ScanSession>(device, settings);
    return BuildRootFileNode(*session, types, phases, shown);
}

Outcome<TreePtr> BuildRootFileNode(ScanSession& session, const TypeFilter& types, Progress& progress)
{
    // The adapter lives only for this call, which is all its Progress references need.
    SingleProgressPhases phases(progress);
    return BuildRootFileNode(session, types, phases);
}

Outcome<TreePtr> BuildRootFileNode(ScanSession& session, const TypeFilter& types, IScanRunPhases& phases,
                                   std::vector<size_t>* shown)
{
    const Status scanned = session.Run(phases.ScanProgress());
    // EndScan is reported before any tree build, which lets SingleProgressPhases switch to its
    // token-less Progress.
    phases.EndScan(scanned);
    // Only a failed scan returns without a root; otherwise the session's candidates go on to the
    // trees.
    if (scanned.failed())
        return {nullptr, scanned};
    return BuildResultTree(session, scanned, types, phases, shown);
}

Outcome<TreePtr> BuildRootFileNode(IStorageDev& device, const SearchSettings& settings,
                                   const TypeFilter& types, IScanRunPhases& phases)
{
    std::unique_ptr<ScanSession> session;
    return BuildRootFileNode(device, settings, types, phases, session);
}

Outcome<TreePtr> BuildResultTree(ScanSession& session, const Status& scanned, const TypeFilter& types,
                                 IScanRunPhases& phases, std::vector<size_t>* shown)
{
    IStorageDev& device = session.Device();
    // Cleared first so that a cancelled tree build leaves it empty.
    if (shown)
        shown->clear();
    TreePtr root(new CFileSystemNode);
    root->SetProperties(new CMyFileProperties(u"Root"));

    const bool isDisk = device.GetDeviceType() == DevDisk;
    // A volume whose boot sector is gone shows the volumes found in it, as a disk does.
    bool showLost = isDisk;
    std::vector<size_t> chosen;
    if (isDisk) {
        PartitionList partitions;
        // The table is read anew from the device; only volumes it still lists can be chosen.
        AnalyzePartitionTable(&device, partitions);
        chosen = MatchCandidatesToDisk(partitions, session.Candidates());
    } else {
        FileSystemProbe probe;
        // When the probe finds a file system but no candidate matches, showLost stays false and
        // only "Raw Files" is shown.
        if (ProbeFileSystem(probe, &device, 0)) {
            if (auto i = MatchCandidateToVolume(probe.type, device.GetSectorCount(), session.Candidates()))
                chosen.push_back(*i);
        } else {
            showLost = true;
        }
    }

    // Any cancelled tree discards the whole root.
    for (size_t k = 0; k < chosen.size(); ++k)
        if (!appendCandidateTree(session, chosen[k], k, chosen.size(), types, phases, *root, nullptr))
            return {nullptr, Status::Cancelled()};
    // Also lists candidates whose build failed without a tree, because appendCandidateTree returns
    // true for them.
    if (shown)
        *shown = chosen;

    // Starts as the scan's status, so a cancelled scan still comes back Cancelled with a root.
    Status status = scanned;
    if (chosen.empty()) {
        Outcome<TreePtr> raw = session.BuildRawFilesTree(phases.BeginRawOnlyBuild());
        CFileNode* rawRoot = raw.value.release();
        if (rawRoot)
            root->AppendChild(rawRoot);
        phases.EndRawOnlyBuild(raw.status);
        // A cancelled RAW build returns what it has, without "Lost" trees and without dropping raw
        // copies.
        if (raw.status.cancelled()) {
            root->Recount();
            return {std::move(root), Status::Cancelled()};
        }
        // A card whose table was wiped still shows the volumes the scan found on it.
        if (showLost) {
            // Only candidates that SuggestCandidates marked, in ranked order.
            std::vector<size_t> lost;
            for (size_t i = 0; i < session.Candidates().size(); ++i)
                if (session.Candidates()[i]->suggested)
                    lost.push_back(i);
            for (size_t k = 0; k < lost.size(); ++k) {
                const uint32_t fs = session.Candidates()[lost[k]]->fileSystemType;
                if (!appendCandidateTree(session, lost[k], k, lost.size(), types, phases, *root,
                                         lostName(fs).c_str()))
                    return {nullptr, Status::Cancelled()};
            }
            if (shown)
                *shown = lost;
            // The trees with names come first: they are what a person looks for.
            if (rawRoot && rawRoot->GetNextSibling()) {
                root->RemoveChild(rawRoot);
                root->AppendChild(rawRoot);
            }
        }
    }
    // Runs after every tree, "Lost" ones included, so no found file stays listed where a tree
    // already names it.
    DropRawCopiesOfNamedFiles(*root, session.RawFiles(), session.Settings());
    // Recounts after all structural changes, including the removals and insertions made just
    // above.
    root->Recount();
    return {std::move(root), status};
}

Outcome<TreePtr> BuildCandidateTree(ScanSession& session, size_t candidate, const TypeFilter& types,
                                    Progress& progress)
{
    if (candidate >= session.Candidates().size())
        return {nullptr, Status::Failed("there is no such candidate")};
    Outcome<TreePtr> tree = session.BuildTree(candidate, types, progress);
    // A cancel returns no tree even when one came back, matching appendCandidateTree.
    if (!tree.value || tree.status.cancelled())
        return {nullptr, tree.status.cancelled() ? Status::Cancelled() : tree.status};
    if (tree.value->GetFileSystemType() == FsFat32)
        AddFat32AlternativeLocations(*tree.value, *session.Candidates()[candidate], session.RawFiles());
    DropRawCopiesOfNamedFiles(*tree.value, session.RawFiles(), session.Settings());
    tree.value->Recount();
    return tree;
}

Outcome<TreePtr> BuildRootFileNode(IStorageDev& device, const SearchSettings& settings,
                                   const TypeFilter& types, Progress& progress)
{
    SingleProgressPhases phases(progress);
    return BuildRootFileNode(device, settings, types, phases);
}

} // namespace brv
