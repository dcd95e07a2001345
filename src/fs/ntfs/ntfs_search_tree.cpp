// The tree of an NTFS candidate found by the whole-disk search, and its RAW files.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include "catalogue/data_run_list.h"
#include "catalogue/ui_text.h"
#include "fs/ntfs/ntfs_properties.h"
#include "fs/ntfs/ntfs_search_internal.h"
#include "raw/raw_file_set.h"
#include "raw/raw_tree_builder.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"

namespace brv {

using namespace ntfs_search;

namespace {

// Clears the user data of the root and of every node below it, level by level.
void clearUserData(CFileNode* root)
{
    std::deque<CFileNode*> work{root};
    while (!work.empty()) {
        CFileNode* n = work.front();
        work.pop_front();
        n->SetUserData(nullptr);
        for (CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling())
            work.push_back(c);
    }
}

// Moves every child of `from` ahead of the children `to` already has. For example, `from` with A,
// B and `to` with X leaves `to` with A, B, X.
void moveChildren(CFileNode& from, CFileNode& to)
{
    // Children come off the head and go onto the head: reverse first so that the
    // order under `to` stays the one the assembly made.
    std::vector<CFileNode*> kids;
    for (CFileNode* c = from.GetFirstChild(); c; c = c->GetNextSibling())
        kids.push_back(c);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        from.RemoveChild(*it);
        to.PrependChild(*it);
    }
}

// Detaches and frees each subtree, leaving the parent with no children; the failure paths call
// this before the temporary node goes out of scope.
void deleteChildren(CFileNode& parent)
{
    while (CFileNode* c = parent.GetFirstChild()) {
        parent.RemoveChild(c);
        DeleteTree(c);
    }
}

// Sectors the candidate's tree uses, and everything outside the candidate: RAW files
// there belong to some other volume's tree or to the device's own RAW list.
class CandidateClusterUse : public IIsClusterUsed {
  public:
    // The end saturates, so a candidate that reaches the top of the 64-bit range does not wrap.
    CandidateClusterUse(uint64_t first, uint64_t sectors)
        : m_first(first), m_end(saturatingAdd(first, sectors))
    {
    }

    // Collects the device sectors of every non-resident, non-sparse run in the tree, then sorts
    // them and merges ranges that overlap or touch. For example, [100, +10) and [105, +20) become
    // [100, +25), and [100, +10) with [110, +5) become [100, +15).
    void AddTree(CFileNode* root, uint32_t spc)
    {
        std::deque<CFileNode*> work{root};
        while (!work.empty()) {
            CFileNode* n = work.front();
            work.pop_front();
            for (CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling())
                work.push_back(c);
            const IFileProperties* p = n->GetProperties();
            IDataRunList* runs = p ? p->GetDataRunList() : nullptr;
            if (!runs || runs->IsResident())
                continue;
            for (size_t i = 0; i < runs->GetRunCount(); ++i) {
                SectorRange r;
                if (!isSparse(runs->GetRun(i)) && RunToSectors(runs->GetRun(i), m_first, spc, r) &&
                    r.count > 0)
                    m_ranges.push_back({r.first, r.count});
            }
        }
        std::sort(m_ranges.begin(), m_ranges.end(),
                  [](const NtfsSectorRun& a, const NtfsSectorRun& b) { return a.first < b.first; });
        std::vector<NtfsSectorRun> merged;
        for (const NtfsSectorRun& r : m_ranges) {
            if (!merged.empty() && r.first <= merged.back().first + merged.back().count) {
                const uint64_t end =
                    std::max(merged.back().first + merged.back().count, saturatingAdd(r.first, r.count));
                merged.back().count = end - merged.back().first;
            } else {
                merged.push_back(r);
            }
        }
        m_ranges.swap(merged);
    }

    // Sectors outside the candidate always count as used, so RAW files there are left out. Inside,
    // a sector is used only if it falls within a merged range.
    bool IsClusterUsed(uint64_t sector) override
    {
        if (sector < m_first || sector >= m_end)
            return true;
        return overlap(m_ranges, sector, sector + 1) != 0;
    }

  private:
    uint64_t m_first;
    uint64_t m_end;
    std::vector<NtfsSectorRun> m_ranges;
};

} // namespace


// The type filter is ignored. A candidate that is not an NTFS one fails, and progress is still
// finished.
Outcome<TreePtr> CNTFSSearchController::BuildDirectoryTree(CSearchedPartitionInfo& candidate, IStorageDev& device,
                                                           int index, const TypeFilter& types, Progress& progress)
{
    (void)types;
    auto* c = dynamic_cast<CSearchedNTFSPartitionInfo*>(&candidate);
    if (!c) {
        Outcome<TreePtr> out{nullptr, Status::Failed("not an NTFS candidate")};
        progress.Finish(out.status);
        return out;
    }
    return BuildNtfsCandidateTree(*c, device, index, progress);
}

// Finishes progress once, with whatever status candidateTree returned, on every path.
Outcome<TreePtr> CNTFSSearchController::BuildNtfsCandidateTree(CSearchedNTFSPartitionInfo& candidate,
                                                               IStorageDev& device, int index,
                                                               Progress& progress)
{
    Outcome<TreePtr> out = candidateTree(candidate, device, index, progress);
    progress.Finish(out.status);
    return out;
}

// Reads the candidate's record runs in pieces and files each valid base record under the $MFT
// whose extents hold it, or into a leftover list. It assembles each group and the leftovers into
// temporary nodes, moves their children under one root, then adds RAW files that no tree node
// covers.
Outcome<TreePtr> CNTFSSearchController::candidateTree(const CSearchedNTFSPartitionInfo& c,
                                                      IStorageDev& device, int index, Progress& progress)
{
    if (c.sectorsPerCluster == 0)
        return {nullptr, Status::Failed("the candidate has no cluster size")};
    const uint32_t spc = c.sectorsPerCluster;
    const uint64_t first = c.firstSector;
    const uint64_t end = saturatingAdd(first, c.sectorCount);
    // Records are 1 KiB unless the volume's $MFT says 4 KiB (a volume of 4096-byte sectors).
    uint32_t spr = 2;
    std::vector<uint8_t> probe;
    // The record size comes from the bytes ReadFileRecordAt returned, divided by the sector size.
    if (c.mftRecordSector != kNtfsNone && ReadFileRecordAt(&device, c.mftRecordSector, probe) &&
        probe.size() > kNtfsSmallRecord)
        spr = static_cast<uint32_t>(probe.size() / kSectorSize);
    const NtfsVolumeGeometry geometry{first, spc, spr};

    struct Group {
        const MftLocation* mft = nullptr;
        std::vector<NtfsSectorRun> sectors; // the $MFT's extents placed on the device, sorted
        NtfsRecordEntryList entries;
    };
    std::vector<Group> groups;
    // A location joins only if its VCN 0, placed with this candidate's start and cluster size, is
    // its own record sector, and every allocated run ends inside the candidate.
    for (const MftLocation& loc : m_mftLocations) {
        const uint64_t record0 = placeCluster(first, MapVcnToLcn(loc.runs, 0), spc);
        if (record0 == kNtfsNone || loc.recordSector != record0)
            continue;
        Group g;
        g.mft = &loc;
        bool inside = true;
        for (const NtfsRun& r : loc.runs) {
            if (r.lcn == kNtfsNone)
                continue;
            const uint64_t lo = placeCluster(first, r.lcn, spc);
            // Dividing instead of multiplying avoids overflow. For example, 80 sectors left before
            // the end at 8 per cluster allow a run of at most 10 clusters.
            if (lo == kNtfsNone || r.length > (end - std::min(end, lo)) / spc) {
                inside = false;
                break;
            }
            g.sectors.push_back({lo, r.length * spc});
        }
        if (!inside)
            continue;
        std::sort(g.sectors.begin(), g.sectors.end(),
                  [](const NtfsSectorRun& a, const NtfsSectorRun& b) { return a.first < b.first; });
        groups.push_back(std::move(g));
    }
    const bool grouping = c.groupRecordsByMft != 0;
    const bool onlyInMft = c.onlyRecordsInMft != 0;

    // The record runs inside the candidate, cut at its edges.
    std::vector<NtfsSectorRun> runs;
    // Example: a candidate spanning 1000 to 2000 and a run at 900 of 300 sectors give the part
    // from 1000 of 200 sectors.
    for (const NtfsSectorRun& r : m_recordRuns) {
        const uint64_t lo = std::max(first, r.first);
        const uint64_t hi = std::min(end, saturatingAdd(r.first, r.count));
        if (hi > lo)
            runs.push_back({lo, hi - lo});
    }
    uint64_t reads = 0;
    for (const NtfsSectorRun& r : runs)
        reads += (r.count + kReadPiece - 1) / kReadPiece;
    BeginStage(progress, kTextRecordProperties, reads);

    NtfsRecordEntryList outside;
    std::vector<uint8_t> buf(size_t(kReadPiece) * kSectorSize);
    for (const NtfsSectorRun& r : runs) {
        for (uint64_t done = 0; done < r.count;) {
            const uint64_t k = std::min<uint64_t>(kReadPiece, r.count - done);
            const uint64_t at = r.first + done;
            done += k;
            if (device.ReadSectors(buf.data(), at, k)) {
                // A record is tried only where at least two sectors of this piece start at j.
                for (uint64_t j = 0; j + 2 <= k; ++j) {
                    MutByteSpan rec =
                        FileRecordPart(MutByteSpan(buf.data() + j * kSectorSize, (k - j) * kSectorSize));
                    // In NTFS, the 64-bit field at 0x20 is the base-record reference. A nonzero
                    // value marks an extension record, which is skipped here.
                    if (!ValidateFileRecord(rec) || le64(rec, 0x20) != 0)
                        continue;
                    const uint64_t sector = at + j;
                    Group* owner = nullptr;
                    // The first group whose extents hold the sector owns the record.
                    if (grouping)
                        for (Group& g : groups)
                            if (overlap(g.sectors, sector, sector + 1) != 0) {
                                owner = &g;
                                break;
                            }
                    NtfsRecordEntry entry;
                    if (owner) {
                        // The number follows from the record's place in the $MFT.
                        if (MakeNtfsRecordEntry(rec, kNtfsNone, sector, &owner->mft->runs, geometry, &device,
                                                entry))
                            owner->entries.push_back(std::move(entry));
                    } else if (!onlyInMft) {
                        // Records outside any $MFT keep the number written in their own header.
                        if (MakeNtfsRecordEntry(rec, headerRecordNumber(rec), sector, nullptr, geometry,
                                                &device, entry))
                            outside.push_back(std::move(entry));
                    }
                }
            }
            // Progress advances once per piece, matching how `reads` was counted.
            progress.Advance(1);
            if (progress.Cancelled())
                return {nullptr, Status::Cancelled()};
        }
    }

    uint64_t total = outside.size();
    for (const Group& g : groups)
        total += g.entries.size();
    BeginStage(progress, kTextBuilding, total);

    std::u16string label;
    // In NTFS, record 3 is $Volume, which holds the label. The guard keeps mftRecordSector + 3 *
    // spr from wrapping.
    if (c.mftRecordSector != kNtfsNone && c.mftRecordSector <= kNtfsNone - 3 * spr) {
        std::vector<uint8_t> rec;
        if (ReadFileRecordAt(&device, c.mftRecordSector + 3 * spr, rec))
            ExtractNtfsVolumeLabel(rec, label);
    }
    TreePtr root(MakeNtfsRootNode(first, spc, index, label));

    for (Group& g : groups) {
        CFileNode temp;
        // Each group is assembled into its own temporary node. Its user data is cleared right away
        // because the entries go out of scope with this function.
        Status assembled = AssembleNtfsTree(g.entries, *g.mft, geometry, progress, temp);
        clearUserData(&temp);
        if (!assembled.ok()) {
            deleteChildren(temp);
            // On failure, the children assembled so far are freed before returning.
            return {nullptr, std::move(assembled)};
        }
        moveChildren(temp, *root);
    }
    if (!outside.empty()) {
        CFileNode temp;
        const MftLocation none;
        Status assembled = AssembleNtfsTree(outside, none, geometry, progress, temp, false);
        clearUserData(&temp);
        if (!assembled.ok()) {
            deleteChildren(temp);
            return {nullptr, std::move(assembled)};
        }
        moveChildren(temp, *root);
    }
    // The entries die with this function: no node may keep pointing at one.
    clearUserData(root.get());

    // RAW files are added only when there are some. Their tree goes first under the root, and only
    // if it has at least one child.
    if (m_rawFiles && !m_rawFiles->Empty()) {
        CandidateClusterUse used(first, c.sectorCount);
        used.AddTree(root.get(), spc);
        Outcome<TreePtr> raw = RawTreeBuilder().BuildRawTree(m_rawFiles, &used, m_settings, progress);
        if (raw.value && raw.value->GetFirstChild())
            root->PrependChild(raw.value.release());
    }

    if (progress.Cancelled())
        return {nullptr, Status::Cancelled()};
    // A root with no children means nothing of the candidate could be read.
    if (!root->GetFirstChild())
        return {nullptr, Status::Failed("no file of the candidate could be read")};
    return {std::move(root), Status::Ok()};
}

} // namespace brv
