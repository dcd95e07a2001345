/*
 * Finds FAT12/16/32 volumes on a raw device by scanning sectors, then rebuilds a catalogue tree
 * for a chosen candidate. During the scan, examineSector classes each sector as a boot sector, a
 * table start or a folder sector. Boot sectors and folder starts create or confirm candidates in
 * m_candidates, keyed by data-area sector, and table starts registered per candidate are marked
 * when their sector is met. Folder records, labels and predicted file starts are kept in sector
 * order. EndSearch attaches labels, CollectCandidates scores candidates and hands them out, and
 * BuildDirectoryTree rebuilds one from its live FAT plus the folder records.
 */
#include "fs/fat/fat_search.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "catalogue/ui_text.h"
#include "common/text.h"
#include "fs/fat/fat_entry.h"
#include "raw/raw_file_set.h"
#include "raw/raw_type_table.h"
#include "scan/contract/scan_state.h"
#include "scan/contract/search_settings.h"

namespace brv {

namespace {

constexpr uint32_t kTextReadingFatParameters = 1607;
constexpr uint32_t kTextBuildingFiles = 1604;
constexpr uint32_t kTextLostDir = 1608;
constexpr size_t kEntriesPerSector = kSectorSize / kFatEntrySize;
constexpr uint8_t kSyntheticFolderState = StateDeleted | StateLost | StateSynthetic; // 0x29
constexpr uint8_t kLostDirState = StateDeleted | StateLost;                          // 0x09

// Per FAT type: the cluster-count range, the factor for table size, and the evidence flag a boot
// sector of that type sets.
struct TypeLimits {
    uint32_t type;
    uint64_t minClusters;
    uint64_t maxClusters;
    uint64_t factor; // FAT bytes per 512 clusters: sectors = (factor * clusters + 1023) / 1024
    uint32_t evidence;
};
constexpr TypeLimits kFat12{FsFat12, 1, 4084, 3, FatEvidenceBoot12};
constexpr TypeLimits kFat16{FsFat16, 4085, 65523, 4, FatEvidenceBoot16};
constexpr TypeLimits kFat32{FsFat32, 65524, 268435443, 8, FatEvidenceBoot32};

const TypeLimits& limitsOf(uint32_t type)
{
    return type == FsFat12 ? kFat12 : type == FsFat16 ? kFat16 : kFat32;
}

bool withinLimits(const TypeLimits& t, uint64_t clusters)
{
    return clusters >= t.minClusters && clusters <= t.maxClusters;
}

// Worked sizes: FAT16 with 65523 clusters needs (4 * 65523 + 1023) / 1024 = 256 sectors per table;
// FAT12 with 4084 clusters needs (3 * 4084 + 1023) / 1024 = 12.
uint64_t fatSectorsFor(const TypeLimits& t, uint64_t clusters)
{
    return (t.factor * clusters + 1023) / 1024;
}

// The layout every candidate of the pass has, whether from a boot sector or from folders: the
// tables, then (FAT12/16) the root folder, then the data area, whose clusters fill the rest
// of the volume. A saved candidate is held to it, so no field can ask the rebuild for more
// than the volume holds (a root folder of 2^32 sectors, a table of a billion clusters).
bool candidateFitsItsVolume(const CFATSearchedPartitionInfo& c)
{
    constexpr uint32_t kKnownOptions = FatEvidenceBootAny | FatEvidenceFolder | FatFirstPresent |
                                       FatLoadFirst | FatSecondPresent | FatLoadSecond;
    // 65535 root entries of 32 bytes, rounded up to whole 4096-byte sectors: the most a
    // FAT12/16 boot sector can give.
    constexpr uint32_t kMaxRootSectors = (65535u * 32 + 4095) / 4096 * (4096 / kSectorSize);
    const TypeLimits& lim = limitsOf(c.fileSystemType);
    const bool fat32 = c.fileSystemType == FsFat32;
    // A zero cluster size would divide by zero below, and option bits this pass never sets mark a
    // record the pass did not make.
    if (c.sectorsPerCluster == 0 || (c.optionMask & ~kKnownOptions) != 0)
        return false;
    // A FAT32 root cluster past the volume's clusters is refused by the pass as well.
    if (fat32 ? c.root > c.clusterCount : c.root > kMaxRootSectors)
        return false;
    // Worked layout: a partition at 2048 with 32 reserved sectors and 1000-sector tables puts the
    // FAT32 data area at 4080; a 1000000-sector volume then holds (1002048 - 4080) / 8 = 124746
    // clusters of 8 sectors, which needs 975 table sectors, within the 1000 given.
    const uint64_t tablesEnd = c.partitionStart + c.reservedSectors + 2ull * c.sectorsPerFat;
    const uint64_t end = c.partitionStart + c.sectorCount;
    return c.firstSector == tablesEnd + (fat32 ? 0 : c.root) && c.firstSector < end &&
           c.clusterCount == (end - c.firstSector) / c.sectorsPerCluster &&
           withinLimits(lim, c.clusterCount) && c.sectorsPerFat >= fatSectorsFor(lim, c.clusterCount);
}

bool isAllZero(ByteSpan e)
{
    return std::all_of(e.begin(), e.end(), [](uint8_t b) { return b == 0; });
}

int32_t typeOfExtension(std::u16string_view ext)
{
    if (ext.empty())
        return -1;
    // The extension is looked up by short name in the RAW type table; -1 means no known type.
    const RawFileTypeInfo* info = RawFileTypeTable::Get().FindByShortName(ext);
    return info ? info->typeCode : -1;
}

// The 8.3 extension of a short entry, trailing spaces removed.
std::u16string shortExtension(ByteSpan e)
{
    std::u16string ext;
    // Bytes become characters directly, with no code page, as the RAW table's short names are
    // compared to them.
    for (size_t i = 8; i < 11; ++i)
        ext.push_back(static_cast<char16_t>(e[i]));
    while (!ext.empty() && ext.back() == u' ')
        ext.pop_back();
    return ext;
}

CFileNode* makeFolderNode(std::u16string_view name, uint8_t state, uint32_t startCluster,
                          uint32_t parentCluster)
{
    // The node gets the folder attribute, state and clusters; linking it into a tree is left to
    // the caller.
    auto* props = new CFATFileProperties(name, AttrFolder);
    props->SetStateFlags(state);
    props->SetStartCluster(startCluster);
    props->SetParentCluster(parentCluster);
    auto* node = new CFileNode;
    node->SetProperties(props);
    return node;
}

// "DIR<number>": a folder the rebuild made for a folder start whose entry is gone. Numbers
// count within one rebuild, so the same candidate rebuilt again gets the same names.
CFileNode* makeDirFolder(uint32_t number, uint32_t startCluster, uint32_t parentCluster)
{
    return makeFolderNode(asciiToU16("DIR" + std::to_string(number)), kSyntheticFolderState, startCluster,
                          parentCluster);
}

// Gives an emptied deleted folder entry the content of the lost folder it most likely named:
// deleting a FAT32 folder may clear the high half of its start cluster.
void pairLostFolders(CFileNode* root, Progress& progress)
{
    // Breadth-first over folders only. done / (done + queued) gives a rough share of the tree
    // visited, and progress advances once per new whole percent after the first five folders; 10
    // done with 30 queued is 25%.
    std::deque<CFileNode*> work{root};
    uint64_t done = 0;
    uint64_t shown = 0;
    while (!work.empty()) {
        CFileNode* folder = work.front();
        work.pop_front();
        ++done;
        if (done > 5) {
            const uint64_t share = done * 100 / (done + work.size());
            if (share > shown) {
                shown = share;
                progress.Advance(1);
            }
        }
        // Lost folders of this folder by the low half of their start cluster: a folder with
        // many children must not cost a pass over all of them per deleted entry.
        std::unordered_multimap<uint32_t, CFileNode*> lostByLow;
        // Only child folders flagged lost are indexed, keyed by the low 16 bits of their start
        // cluster.
        for (CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling()) {
            const CFATFileProperties* p = FatPropertiesOf(c);
            if (p && c->IsFolder() && (p->GetStateFlags() & StateLost))
                lostByLow.emplace(p->GetStartCluster() & 0xFFFF, c);
        }
        // The loop is skipped when this folder has no lost children; otherwise it looks at
        // deleted, empty folders that are not themselves lost.
        for (CFileNode* del = lostByLow.empty() ? nullptr : folder->GetFirstChild(); del;
             del = del->GetNextSibling()) {
            CFATFileProperties* dp = FatPropertiesOf(del);
            if (!dp || !del->IsFolder() || del->GetFirstChild())
                continue;
            if (!(dp->GetStateFlags() & StateDeleted) || (dp->GetStateFlags() & StateLost))
                continue;
            // The deleted entry's cluster is looked up as it stands, so it matches a lost folder
            // whose low half equals it: an entry showing 0x0034 pairs with a lost folder at
            // 0x00120034. A lost folder is erased once paired, so it pairs at most once.
            auto it = lostByLow.find(dp->GetStartCluster());
            if (it == lostByLow.end())
                continue;
            CFileNode* lost = it->second;
            lostByLow.erase(it);
            CFATFileProperties* lp = FatPropertiesOf(lost);
            // The deleted entry's properties take the lost folder's full start cluster, and then
            // the two nodes swap property objects: the node holding the content now carries the
            // deleted entry's name and state, and the empty node carries the lost folder's.
            dp->SetStartCluster(lp->GetStartCluster());
            del->SetProperties(lp);
            lost->SetProperties(dp);
        }
        // Children are queued after pairing, so a folder that just took over a name is still
        // visited.
        for (CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling())
            if (c->IsFolder())
                work.push_back(c);
    }
}

} // namespace

std::u16string CFATSearchedPartitionInfo::TableMarks() const
{
    std::u16string s;
    if (FirstFatFound())
        s += u"\tFAT1";
    if (SecondFatFound())
        s += u"\tFAT2";
    return s;
}

bool CClusterUseBitMap::IsClusterUsed(uint64_t sector)
{
    // Sectors before the data area, past the mapped clusters, or with no bitmap count as used, so
    // RAW results never claim them.
    if (sector < m_firstSector || m_sectorsPerCluster == 0 || !m_bitmap)
        return true;
    // Example: data area at sector 1000 with 8 sectors per cluster puts sector 1044 in cluster
    // index 5.
    const uint64_t index = (sector - m_firstSector) / m_sectorsPerCluster;
    if (index >= m_clusterCount || index >= m_bitmap->size())
        return true;
    return (*m_bitmap)[index];
}

FolderSectorTest TestFolderSector(ByteSpan sector, const SearchSettings& settings)
{
    FolderSectorTest r;
    if (sector.size() < kSectorSize)
        return r;
    // dot and dotDot are set only for a "." entry in slot 0 and a ".." entry in slot 1; those
    // entries are not counted in r.entries.
    bool dot = false, dotDot = false, rejected = false;
    bool havePrevLive = false;
    uint32_t prevLiveCluster = 0;
    for (size_t i = 0; i < kEntriesPerSector; ++i) {
        ByteSpan e = sector.subspan(i * kFatEntrySize, kFatEntrySize);
        if (!IsPlausibleEntry(e, true, settings)) {
            // The end of a folder's entries is a zero entry; anything else is no folder.
            rejected = !(isAllZero(e) && (r.entries > 0 || (dot && dotDot)));
            break;
        }
        if (IsLongNameEntry(e))
            continue;
        const uint32_t cluster = FatEntryStartCluster(e);
        if (i == 0 && IsDotEntry(e)) {
            dot = true;
            r.dotCluster = cluster;
            continue;
        }
        if (i == 1 && IsDotDotEntry(e)) {
            dotDot = true;
            r.dotDotCluster = cluster;
            continue;
        }
        if (!IsDeletedEntry(e)) {
            // Two live entries cannot share their data.
            if (havePrevLive && cluster == prevLiveCluster) {
                rejected = true;
                break;
            }
            havePrevLive = true;
            prevLiveCluster = cluster;
        }
        // highestCluster tracks the largest start cluster among counted entries, deleted ones
        // included.
        ++r.entries;
        r.highestCluster = std::max(r.highestCluster, cluster);
    }
    // A "." and ".." pair makes a folder start whatever follows; otherwise at least two counted
    // entries and no rejection make a part, and anything else stays FolderSectorNone.
    if (dot && dotDot)
        r.kind = FolderSectorStart;
    else if (r.entries >= 2 && !rejected)
        r.kind = FolderSectorPart;
    return r;
}

int CFATSearchController::SearchBlock(uint64_t firstSector, uint64_t sectorCount, ScanStatistics* stats)
{
    if (!m_device || sectorCount == 0)
        return 1;
    ScanStatistics local;
    if (!stats)
        stats = &local;
    // The block comes from the scan's cache in one read; sectors of a failed read are
    // retried one by one and skipped when they still fail.
    const size_t bytes = static_cast<size_t>(sectorCount) * kSectorSize;
    if (m_block.size() < bytes)
        m_block.resize(bytes);
    // A whole-block read goes through the span overload.
    if (m_device->ReadSectors(m_block.data(), firstSector, sectorCount))
        return SearchBlock(ScanBlock{firstSector, sectorCount, ByteSpan(m_block.data(), bytes), {}, false},
                           stats);
    // Each sector that still reads is examined on its own; sectors that fail again are skipped
    // without an error.
    for (uint64_t i = 0; i < sectorCount; ++i) {
        uint8_t* p = m_block.data() + i * kSectorSize;
        if (!m_device->ReadSectors(p, firstSector + i, 1))
            continue;
        ByteSpan data(p, kSectorSize);
        // Both overloads skip sectors whose first byte is 0, so the per-sector path classifies the
        // same sectors as the whole-block one.
        if (data[0] == 0)
            continue;
        examineSector(firstSector + i, data, stats);
    }
    return 1;
}

int CFATSearchController::SearchBlock(const ScanBlock& block, ScanStatistics* stats)
{
    // A span holding fewer bytes than the sector count claims is refused rather than read past its
    // end; every path returns 1.
    if (!m_device || block.sectorCount == 0 || block.bytes.size() / kSectorSize < block.sectorCount)
        return 1;
    ScanStatistics local;
    if (!stats)
        stats = &local;
    for (uint64_t i = 0; i < block.sectorCount; ++i) {
        ByteSpan data = block.bytes.subspan(size_t(i) * kSectorSize, kSectorSize);
        if (data[0] == 0)
            continue;
        examineSector(block.firstSector + i, data, stats);
    }
    return 1;
}

void CFATSearchController::examineSector(uint64_t s, ByteSpan data, ScanStatistics* stats)
{
    // The boot test needs 0x55 0xAA at bytes 510-511; a boot sector that yields no candidate still
    // goes on to the other tests.
    if (data[510] == 0x55 && data[511] == 0xAA && analyseBootSector(s, data)) {
        (*stats)[ScanStatistics::FatBootRecords] += 1;
        return;
    }
    // A sector taken as a boot sector or table start is never also examined as a folder.
    if (HasFatSignature(data)) {
        noteTableStart(s);
        return;
    }
    const FolderSectorTest t = TestFolderSector(data, m_settings);
    if (t.kind == FolderSectorNone)
        return;
    FolderRecord rec{s, kNoCluster, kNoCluster};
    // A folder start is recorded with its clusters only when its "." cluster fits a candidate's
    // geometry or a new candidate is made from it; otherwise it counts as a part with no clusters.
    if (t.kind == FolderSectorStart && matchFolderStart(s, t.dotCluster)) {
        (*stats)[ScanStatistics::FatFolders] += 1;
        rec.firstCluster = t.dotCluster;
        rec.parentCluster = t.dotDotCluster;
    } else {
        (*stats)[ScanStatistics::FatFolderParts] += 1;
    }
    (*stats)[ScanStatistics::FilesFound] += t.entries;
    // Sectors normally arrive ascending, so appending keeps m_folders sorted; rebuild and
    // LoadScanState depend on that order.
    if (m_folders.empty() || m_folders.back().sector < s) {
        m_folders.push_back(rec);
    } else {
        // Blocks fed out of order still leave the records sorted and unique.
        auto it = std::lower_bound(m_folders.begin(), m_folders.end(), s,
                                   [](const FolderRecord& r, uint64_t v) { return r.sector < v; });
        if (it != m_folders.end() && it->sector == s)
            *it = rec;
        else
            m_folders.insert(it, rec);
    }
    // Entries are recorded for parts as well as starts.
    recordEntries(s, data);
}

void CFATSearchController::recordEntries(uint64_t s, ByteSpan data)
{
    for (size_t i = 0; i < kEntriesPerSector; ++i) {
        ByteSpan e = data.subspan(i * kFatEntrySize, kFatEntrySize);
        // Cluster tests are off here; recording stops at the first entry that fails the rest.
        if (!IsPlausibleEntry(e, false, m_settings))
            break;
        const uint8_t attr = FatEntryAttributes(e);
        if (attr == kFatAttrLongName)
            continue;
        if (attr == kFatAttrVolumeLabel) {
            // A deleted label no longer names the volume.
            if (!IsDeletedEntry(e))
                m_labels.push_back({s, ShortNameText(e, true).substr(0, kMaxLabel)});
            continue;
        }
        // Folder entries predict no RAW file.
        if (attr & kFatAttrFolder)
            continue;
        const int32_t type = typeOfExtension(shortExtension(e));
        const uint32_t cluster = FatEntryStartCluster(e);
        // Without a data cluster an entry predicts no place for the RAW scan to confirm.
        if (type < 0 || !IsValidCluster(cluster))
            continue;
        // The cluster index (cluster - 2) is stored; CollectCandidates turns it into a sector with
        // each candidate's geometry.
        m_fileStarts.push_back({s, cluster - 2, type});
    }
}

bool CFATSearchController::analyseBootSector(uint64_t s, ByteSpan data)
{
    if (!m_settings.useFoundBootSectors)
        return false;
    const FatBootInfo boot(data);
    if (!boot.IsFat())
        return false;
    const uint64_t deviceSectors = m_device->GetSectorCount();
    bool made = false;
    // makeAt builds a candidate as if the volume started at `start`; it returns null when the
    // geometry does not fit the device or the type's cluster limits.
    auto makeAt = [&](uint64_t start, bool backup) -> std::unique_ptr<CFATSearchedPartitionInfo> {
        const TypeLimits& lim = limitsOf(boot.GetType());
        const uint64_t spc = boot.SectorsPerCluster();
        // A candidate keeps its cluster size and reserved area in 8 and 16 bits of 512-byte
        // units; a volume of larger sectors beyond that (clusters over 128 KiB) is not taken.
        if (spc == 0 || spc > UINT8_MAX || boot.ReservedSectors() > UINT16_MAX || start >= deviceSectors)
            return nullptr;
        // The volume is cut to the device: a boot sector claiming 2000000 sectors from 1000 on a
        // 1500000-sector device gives 1499000.
        const uint64_t count = std::min<uint64_t>(boot.TotalSectors(), deviceSectors - start);
        uint64_t data = start + boot.ReservedSectors() + 2ull * boot.SectorsPerFat();
        if (boot.GetType() != FsFat32)
            data += boot.RootFolderSectors();
        if (data >= start + count)
            return nullptr;
        // Example: start 2048, 32 reserved, 1000-sector tables and 1000000 sectors give data at
        // 4080 and (1002048 - 4080) / 8 = 124746 clusters with 8 sectors per cluster.
        const uint64_t clusters = (start + count - data) / spc;
        if (!withinLimits(lim, clusters) || boot.SectorsPerFat() < fatSectorsFor(lim, clusters))
            return nullptr;
        // Matches the root-cluster test in candidateFitsItsVolume, so a candidate made here passes
        // it when reloaded.
        if (boot.GetType() == FsFat32 && clusters < boot.RootCluster())
            return nullptr;
        auto c = std::make_unique<CFATSearchedPartitionInfo>();
        c->fileSystemType = boot.GetType();
        c->sectorsPerCluster = static_cast<uint8_t>(spc);
        c->firstSector = data;
        c->partitionStart = start;
        c->sectorCount = count;
        c->sectorsPerFat = boot.SectorsPerFat();
        c->clusterCount = static_cast<uint32_t>(clusters);
        c->reservedSectors = static_cast<uint16_t>(boot.ReservedSectors());
        c->root = boot.GetType() == FsFat32 ? boot.RootCluster() : boot.RootFolderSectors();
        // A primary boot sector records its type's evidence flag; a backup records
        // FatEvidenceBackup32, which only FAT32 uses.
        c->optionMask = backup ? (boot.GetType() == FsFat32 ? FatEvidenceBackup32 : 0u) : lim.evidence;
        return c;
    };
    if (auto c = makeAt(s, false)) {
        addBootCandidate(std::move(c), false);
        made = true;
    }
    // The FAT32 backup sits 6 of the volume's own sectors after the boot sector.
    const uint64_t backupDistance = 6ull * (boot.BytesPerSector() / kSectorSize);
    // Every FAT32 boot sector is also read as a possible backup, which places the volume 6 of its
    // sectors earlier: with 4096-byte sectors that is 48 units of 512 bytes.
    if (boot.GetType() == FsFat32 && s >= backupDistance) {
        if (auto c = makeAt(s - backupDistance, true)) {
            addBootCandidate(std::move(c), true);
            made = true;
        }
    }
    return made;
}

void CFATSearchController::addBootCandidate(std::unique_ptr<CFATSearchedPartitionInfo> c, bool backup)
{
    // A backup that matches an existing candidate's data area and cluster size only adds its
    // evidence flag, so primary and backup merge into one candidate.
    if (backup) {
        auto [lo, hi] = m_candidates.equal_range(c->firstSector);
        for (auto it = lo; it != hi; ++it) {
            if (it->second->sectorsPerCluster == c->sectorsPerCluster) {
                it->second->optionMask |= FatEvidenceBackup32;
                return;
            }
        }
    }
    CFATSearchedPartitionInfo* raw = c.get();
    const uint64_t firstFat = c->partitionStart + c->reservedSectors;
    m_candidates.emplace(c->firstSector, std::move(c));
    // Both tables are registered, the second sectorsPerFat after the first, so noteTableStart can
    // mark each when its signature sector is met.
    m_tableStarts.emplace(firstFat, raw);
    m_tableStarts.emplace(firstFat + raw->sectorsPerFat, raw);
}

void CFATSearchController::noteTableStart(uint64_t s)
{
    const SearchSettings& settings = m_settings;
    auto [lo, hi] = m_tableStarts.equal_range(s);
    for (auto it = lo; it != hi; ++it) {
        CFATSearchedPartitionInfo* c = it->second;
        const uint64_t firstFat = c->partitionStart + c->reservedSectors;
        if (s == firstFat) {
            c->optionMask |= FatFirstPresent;
            // Present records the evidence; Load also selects the table for the rebuild when the
            // settings allow it.
            if (settings.useFirstFAT)
                c->optionMask |= FatLoadFirst;
        }
        if (s == firstFat + c->sectorsPerFat) {
            c->optionMask |= FatSecondPresent;
            if (settings.useSecondFAT)
                c->optionMask |= FatLoadSecond;
        }
    }
    // Every registered start at or before s is dropped, so a table start lying before a sector
    // already seen here is never marked later.
    m_tableStarts.erase(m_tableStarts.begin(), m_tableStarts.upper_bound(s));
}

bool CFATSearchController::matchFolderStart(uint64_t sector, uint32_t dotCluster)
{
    // A "." entry naming cluster 0 or 1 gives no geometry.
    if (!IsValidCluster(dotCluster))
        return false;
    // Cluster sizes are tried smallest first; the first candidate whose data area and cluster size
    // both match claims the folder.
    static constexpr uint32_t kClusterSizes[] = {2, 4, 8, 16, 32};
    const uint64_t offset = uint64_t{dotCluster} - 2;
    std::vector<std::pair<uint64_t, uint32_t>> tried;
    for (uint32_t k : kClusterSizes) {
        // Sizes that would put the data area before sector 0 are skipped. Example: dotCluster 5
        // (offset 3) at sector 1000 with k = 8 puts the data area at 976.
        if (offset > sector / k)
            continue;
        const uint64_t area = sector - k * offset;
        auto [lo, hi] = m_candidates.equal_range(area);
        for (auto it = lo; it != hi; ++it) {
            if (it->second->sectorsPerCluster == k) {
                it->second->optionMask |= FatEvidenceFolder;
                it->second->foldersMatched += 1;
                return true;
            }
        }
        tried.emplace_back(area, k);
    }

    // With no candidate matched, a folder-only candidate is made for each size tried.
    const uint64_t deviceSectors = m_device ? m_device->GetSectorCount() : 0;
    bool made = false;
    for (auto [area, k] : tried) {
        if (area >= deviceSectors)
            continue;
        const TypeLimits* fit = nullptr;
        uint64_t clusters = 0, fatSectors = 0;
        // Types are tried largest first, with clusters counted from the data area to the device
        // end.
        for (const TypeLimits* t : {&kFat32, &kFat16, &kFat12}) {
            clusters = (deviceSectors - area) / k;
            if (!withinLimits(*t, clusters))
                continue;
            fatSectors = fatSectorsFor(*t, clusters);
            // When two tables of the needed size do not fit in the sectors before the data area,
            // the cluster count is cut to what tables filling half that space can map, and the
            // type is kept only if the cut count stays in its range.
            if (area / 2 < fatSectors) {
                clusters = (area / 2) * 1024 / t->factor;
                if (!withinLimits(*t, clusters))
                    continue;
            }
            fit = t;
            break;
        }
        // One reserved sector and two tables before the data area.
        if (!fit || area < 2 * fatSectors + 1)
            continue;
        // The assumed layout is one reserved sector and two tables, and for FAT12/16 a root folder
        // of up to 32 sectors, all ahead of the data area.
        uint64_t start = area - 2 * fatSectors - 1;
        uint64_t rootSectors = 0;
        if (fit->type != FsFat32) {
            rootSectors = std::min<uint64_t>(32, start);
            start -= rootSectors;
        }
        auto c = std::make_unique<CFATSearchedPartitionInfo>();
        c->fileSystemType = fit->type;
        c->sectorsPerCluster = static_cast<uint8_t>(k);
        c->firstSector = area;
        c->partitionStart = start;
        // sectorCount covers exactly the assumed layout; such candidates carry only
        // FatEvidenceFolder.
        c->sectorCount = k * clusters + rootSectors + 1 + 2 * fatSectors;
        c->sectorsPerFat = static_cast<uint32_t>(fatSectors);
        c->clusterCount = static_cast<uint32_t>(clusters);
        c->reservedSectors = 1;
        c->root = fit->type == FsFat32 ? 2 : static_cast<uint32_t>(rootSectors);
        c->optionMask = FatEvidenceFolder;
        m_candidates.emplace(area, std::move(c));
        made = true;
    }
    return made;
}

void CFATSearchController::EndSearch()
{
    // Every label is offered to every candidate; a later label that hits the same candidate
    // replaces an earlier one.
    for (const LabelRecord& l : m_labels) {
        for (auto& [first, c] : m_candidates) {
            bool hit;
            // For FAT32 a hit is any sector within the first cluster's worth of sectors from
            // firstSector; for FAT12/16 it is the first sector after the two tables.
            if (c->fileSystemType == FsFat32)
                hit = l.sector >= c->firstSector && l.sector - c->firstSector < c->sectorsPerCluster;
            else
                hit = l.sector == c->partitionStart + c->reservedSectors + 2ull * c->sectorsPerFat;
            if (hit)
                c->label = l.text;
        }
    }
}

void CFATSearchController::CollectCandidates(CandidateList& out)
{
    for (auto& [first, c] : m_candidates) {
        const bool fromBoot = c->MadeFromBootSector();
        const bool firstFat = c->FirstFatFound(), secondFat = c->SecondFatFound();
        // A candidate is kept when a folder matched it, or when it came from a boot sector and at
        // least one of its tables was seen; the rest are dropped with the map below.
        if (c->foldersMatched == 0 && (!fromBoot || (!firstFat && !secondFat)))
            continue;

        // Each half scores 50 for full evidence, 46 for partial and 15 for none: a FAT32 candidate
        // with both tables and only its primary boot sector scores 50 + 46 = 96, and a folder-only
        // candidate 15 + 15 = 30.
        const uint64_t tableScore = firstFat && secondFat ? 50 : (firstFat || secondFat) ? 46 : 15;
        uint64_t bootScore;
        if (c->fileSystemType == FsFat32) {
            const bool primary = (c->optionMask & FatEvidenceBoot32) != 0;
            const bool backup = (c->optionMask & FatEvidenceBackup32) != 0;
            bootScore = primary && backup ? 50 : (primary || backup) ? 46 : 15;
        } else {
            bootScore = (c->optionMask & (FatEvidenceBoot12 | FatEvidenceBoot16)) ? 50 : 15;
        }
        c->score = tableScore + bootScore;

        const uint64_t end = c->partitionStart + c->sectorCount;
        if (m_files) {
            // File starts are sorted by entry sector, so the search starts at the first entry in
            // this candidate's data area.
            auto it =
                std::lower_bound(m_fileStarts.begin(), m_fileStarts.end(), c->firstSector,
                                 [](const FileStartRecord& r, uint64_t v) { return r.entrySector < v; });
            for (; it != m_fileStarts.end() && it->entrySector < c->firstSector + c->sectorCount; ++it) {
                // Example: data area at 4080, clusterIndex 10 and 8 sectors per cluster predict
                // sector 4160; a RAW file starting there with the same type counts as a match.
                const uint64_t predicted = c->firstSector + uint64_t{it->clusterIndex} * c->sectorsPerCluster;
                if (predicted >= end)
                    continue;
                const RawFileRecord* f = m_files->FindByStartSector(predicted);
                if (f && f->fileType == it->fileType)
                    c->filesMatched += 1;
            }
        }
        out.push_back(std::move(c));
    }
    // Scan-only state is released here; m_folders stays, since rebuild reads it.
    m_fileStarts.clear();
    m_fileStarts.shrink_to_fit();
    m_tableStarts.clear();
    m_candidates.clear();
}

Outcome<TreePtr> CFATSearchController::BuildDirectoryTree(CSearchedPartitionInfo& candidate, IStorageDev& device,
                                                          int index, const TypeFilter& types, Progress& progress)
{
    // Anything that is not a FAT candidate with a cluster size and an accepted type fails;
    // progress is finished for every outcome.
    auto* c = dynamic_cast<CFATSearchedPartitionInfo*>(&candidate);
    Outcome<TreePtr> out =
        !c || c->sectorsPerCluster == 0 || !AcceptsFileSystemType(static_cast<int>(c->fileSystemType))
            ? Outcome<TreePtr>{nullptr, Status::Failed("not a FAT candidate")}
            : rebuild(*c, device, index, types, progress);
    progress.Finish(out.status);
    return out;
}

Outcome<TreePtr> CFATSearchController::rebuild(const CFATSearchedPartitionInfo& c, IStorageDev& device,
                                               int index, const TypeFilter& types, Progress& progress)
{
    const uint32_t spc = c.sectorsPerCluster;
    const uint64_t volumeEnd = c.partitionStart + c.sectorCount;
    const FileTypeList* include = types.include;
    const FileTypeList* exclude = types.exclude;

    // The first stage spans 100 units, 55 of which go to opening the tables.
    BeginStage(progress, kTextReadingFatParameters, 100);
    FatBuildContext ctx;
    // Only the tables whose Load flag the scan set are read.
    ctx.fat = OpenFATTables(&device, c.partitionStart + c.reservedSectors, c.fileSystemType, c.sectorsPerFat,
                            (c.optionMask & FatLoadFirst) != 0, (c.optionMask & FatLoadSecond) != 0);
    progress.Advance(55);

    // Only candidates from a boot sector know where their root folder is.
    const bool hasRoot = c.MadeFromBootSector();
    ctx.progress = &progress;
    ctx.device = &device;
    ctx.fatType = c.fileSystemType;
    ctx.volumeStart = c.partitionStart;
    ctx.sectorsPerCluster = spc;
    ctx.hasRoot = hasRoot;
    ctx.dataAreaSector = c.firstSector;
    ctx.totalSectors = c.sectorCount;
    ctx.typeOfExtension = typeOfExtension;
    ctx.settings = m_settings;
    if (c.fileSystemType == FsFat32) {
        ctx.rootCluster = c.root;
        ctx.rootFolderSector = ctx.ClusterToSector(c.root);
    } else {
        ctx.rootFolderSector = c.partitionStart + c.reservedSectors + 2ull * c.sectorsPerFat;
        ctx.rootFolderSectors = c.root;
    }
    // The device bounds the bitmap: a candidate reaching past its end cannot demand more.
    const uint64_t usedEnd = std::min<uint64_t>(volumeEnd, device.GetSectorCount());
    const uint64_t clusterCount = usedEnd > c.firstSector ? (usedEnd - c.firstSector) / spc : 0;
    // One flag for each data cluster the device holds.
    ctx.clusterUse.assign(clusterCount + 3, false);

    CFileSystemNode* root = MakeFatRootNode(ctx, index);
    // Whatever the rebuild stops at, the tree and the folders cut off it go together.
    auto cancelled = [&]() -> Outcome<TreePtr> {
        DeleteFatTree(ctx, root);
        return {nullptr, Status::Cancelled()};
    };

    FolderQueue queue; // past the live tree, folders are read through their own records
    uint32_t dirNumber = 0;
    if (hasRoot) {
        // What the live FAT still reaches is read as the tree builder reads it, live folders
        // first; the folder records then only add what it no longer reaches. Read in sector
        // order instead, a live folder lying before its parent would be taken for a lost one.
        ReadFatRootFolder(ctx, queue, true, include, exclude);
        ReadQueuedFolders(ctx, queue, true, include, exclude, false);
        queue.clear();
    }
    // ".." entries of folders in the root name cluster 0, so cluster 0 maps to the root node.
    ctx.folderByCluster[0] = root;

    // Folder records of this volume.
    auto lo = std::lower_bound(m_folders.begin(), m_folders.end(), c.firstSector,
                               [](const FolderRecord& r, uint64_t v) { return r.sector < v; });
    auto hi = std::lower_bound(lo, m_folders.end(), volumeEnd,
                               [](const FolderRecord& r, uint64_t v) { return r.sector < v; });
    BeginStage(progress, kTextBuildingFiles, static_cast<uint64_t>(hi - lo));
    for (auto it = lo; it != hi && !ctx.cancelled; ++it) {
        progress.Advance(1);
        if (ctx.CheckCancel())
            break;
        // A record is used only when its "." cluster maps back to its own sector under this
        // candidate's geometry; records made against another geometry are skipped.
        if (it->firstCluster == kNoCluster || !IsValidCluster(it->firstCluster) ||
            ctx.ClusterToSector(it->firstCluster) != it->sector)
            continue;
        CFileNode* node;
        // A folder already read from the live tree is reused rather than duplicated; otherwise a
        // numbered DIR folder is made for it.
        auto found = ctx.folderByCluster.find(it->firstCluster);
        if (found != ctx.folderByCluster.end()) {
            node = found->second;
        } else {
            node = makeDirFolder(++dirNumber, it->firstCluster, it->parentCluster);
            ctx.folderByCluster.emplace(it->firstCluster, node);
        }
        // A failed chain read stops the loop only when it was a cancel.
        if (!ReadFolderChain(ctx, it->firstCluster, node, false, queue, true, include, exclude) &&
            ctx.cancelled)
            break;
        queue.clear();
    }

    // Every parentless folder under its parent; cycles and unknown parents under "LOST DIR".
    CFileNode* lostDir = makeFolderNode(DefaultUiText(kTextLostDir), kLostDirState, kNoCluster, kNoCluster);
    root->PrependChild(lostDir);
    if (!ctx.cancelled) {
        // Sorting by cluster makes the parenting order, and so the tree, the same on every
        // rebuild.
        std::vector<std::pair<uint32_t, CFileNode*>> mapped(ctx.folderByCluster.begin(),
                                                            ctx.folderByCluster.end());
        std::sort(mapped.begin(), mapped.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [cluster, node] : mapped) {
            progress.Advance(1);
            if (ctx.CheckCancel())
                break;
            if (node == root || node->GetParent())
                continue;
            const CFATFileProperties* p = FatPropertiesOf(node);
            CFileNode* parent = lostDir;
            // A folder whose parent cluster is known goes under that folder; unknown parents and
            // links that would form a cycle leave it under LOST DIR.
            if (p && p->GetParentCluster() != kNoCluster) {
                auto target = ctx.folderByCluster.find(p->GetParentCluster());
                // A folder never goes below itself or one of its own descendants.
                if (target != ctx.folderByCluster.end() && !IsSelfOrAncestor(node, target->second))
                    parent = target->second;
            }
            parent->PrependChild(node);
        }
    }

    // Folder parts whose folder start is gone.
    for (auto it = lo; it != hi && !ctx.cancelled; ++it) {
        // Only records without a "." cluster that start on a cluster boundary are parts that can
        // be read as a cluster.
        if (it->firstCluster != kNoCluster || (it->sector - c.firstSector) % spc != 0)
            continue;
        // Example: data area at 1000 with 8 sectors per cluster turns sector 1040 into cluster 40
        // / 8 + 2 = 7.
        const uint64_t cluster64 = (it->sector - c.firstSector) / spc + 2;
        if (cluster64 > kFatMaxCluster || ctx.foldersRead.count(static_cast<uint32_t>(cluster64))) {
            progress.Advance(1);
            continue;
        }
        const uint32_t cluster = static_cast<uint32_t>(cluster64);
        if (ctx.CheckCancel())
            break;
        // The cluster is marked read before it is read, so it is never parsed twice even when the
        // read fails.
        ctx.foldersRead.insert(cluster);
        std::vector<uint8_t> buf(size_t{spc} * kSectorSize);
        // One cluster is read; a failed read adds no folder.
        if (device.ReadSectors(buf.data(), it->sector, spc)) {
            CFileNode* part = makeDirFolder(++dirNumber, kNoCluster, kNoCluster);
            lostDir->PrependChild(part);
            ParseDirectoryEntries(ctx, buf, part, queue, true, true, include, exclude);
            queue.clear();
        }
        progress.Advance(1);
        ctx.CheckCancel();
    }

    if (!ctx.cancelled)
        pairLostFolders(root, progress);
    if (ctx.CheckCancel())
        return cancelled();

    // RAW files in clusters no rebuilt file uses.
    if (m_files) {
        // RAW matching sees the candidate's whole volume, while clusterUse covers only what the
        // device holds; IsClusterUsed reports anything past the bitmap as used.
        const uint64_t rawClusters = volumeEnd > c.firstSector ? (volumeEnd - c.firstSector) / spc : 0;
        CClusterUseBitMap used(&ctx.clusterUse, c.firstSector, static_cast<uint8_t>(spc), rawClusters);
        Outcome<TreePtr> raw = RawTreeBuilder().BuildRawTree(m_files, &used, m_settings, progress);
        // A RAW tree is attached only when one was built; its status is not used.
        if (raw.value)
            root->PrependChild(raw.value.release());
    }

    if (ctx.CheckCancel())
        return cancelled();
    // The tables and the cluster map are released before the final correction pass, and the tree
    // passes to the caller.
    ctx.fat.reset();
    ctx.folderByCluster.clear();
    CorrectFatTree(root);
    return {TreePtr(root), Status::Ok()};
}

bool CFATSearchController::SaveScanState(ScanStateWriter& out,
                                         const std::vector<const CSearchedPartitionInfo*>& candidates) const
{
    // Layout: folder count, then each record's 64-bit sector and two 32-bit clusters; then the
    // candidate count, and per candidate the base fields, label and FAT fields.
    out.U64(m_folders.size());
    for (const FolderRecord& r : m_folders) {
        out.U64(r.sector);
        out.U32(r.firstCluster);
        out.U32(r.parentCluster);
    }
    out.U64(candidates.size());
    for (const CSearchedPartitionInfo* p : candidates) {
        const auto* c = dynamic_cast<const CFATSearchedPartitionInfo*>(p);
        // A candidate that is not a FAT candidate fails the save.
        if (!c)
            return false;
        WriteCandidateBase(out, *c);
        out.Text(c->label);
        out.U16(c->reservedSectors);
        out.U32(c->sectorsPerFat);
        out.U32(c->clusterCount);
        out.U32(c->root);
        out.U32(c->optionMask);
    }
    return true;
}

bool CFATSearchController::LoadScanState(ScanStateReader& in, CandidateList& candidates)
{
    const uint64_t deviceSectors = in.DeviceSectors();
    // The rebuild finds a volume's records by binary search: ascending, one per sector.
    const size_t folders = in.Count(16, deviceSectors);
    std::vector<FolderRecord> records;
    records.reserve(folders);
    for (size_t i = 0; i < folders && in.ok(); ++i) {
        FolderRecord r{};
        r.sector = in.U64();
        r.firstCluster = in.U32();
        r.parentCluster = in.U32();
        // A record out of order or beyond the device fails the check.
        in.Check(r.sector < deviceSectors && (records.empty() || records.back().sector < r.sector));
        records.push_back(r);
    }
    const size_t count = in.Count(80, deviceSectors);
    CandidateList loaded;
    for (size_t i = 0; i < count && in.ok(); ++i) {
        auto c = std::make_unique<CFATSearchedPartitionInfo>();
        ReadCandidateBase(in, *c);
        c->label = in.Text(kMaxLabel);
        c->reservedSectors = in.U16();
        c->sectorsPerFat = in.U32();
        c->clusterCount = in.U32();
        c->root = in.U32();
        c->optionMask = in.U32();
        // What the pass makes: a FAT type, a volume on the device with its tables and data
        // area inside it.
        const uint64_t end = c->partitionStart + c->sectorCount;
        // The volume must lie on the device, the data area must lie inside it, and reserved
        // sectors plus both tables must be smaller than the volume.
        in.Check(AcceptsFileSystemType(static_cast<int>(c->fileSystemType)) && end <= deviceSectors &&
                 c->firstSector > c->partitionStart && c->firstSector < end &&
                 uint64_t{c->reservedSectors} + 2ull * c->sectorsPerFat < c->sectorCount);
        in.Check(candidateFitsItsVolume(*c));
        loaded.push_back(std::move(c));
    }
    // m_folders and the caller's list change only after every field has been read and checked.
    if (!in.ok())
        return false;
    m_folders = std::move(records);
    for (auto& c : loaded)
        candidates.push_back(std::move(c));
    return true;
}

namespace {

// One field order drives both writing and reading, so saved and loaded layouts cannot drift apart.
template <typename F> void folderFields(F&& f, CFATSearchController::FolderRecord& r)
{
    f(r.sector);
    f(r.firstCluster);
    f(r.parentCluster);
}

template <typename F> void fileStartFields(F&& f, CFATSearchController::FileStartRecord& r)
{
    f(r.entrySector);
    f(r.clusterIndex);
    f(r.fileType);
}

template <typename F> void fatCandidateFields(F&& f, CFATSearchedPartitionInfo& c)
{
    f(c.reservedSectors);
    f(c.sectorsPerFat);
    f(c.clusterCount);
    f(c.root);
    f(c.optionMask);
}

} // namespace

bool CFATSearchController::SavePassState(ScanStateWriter& out) const
{
    // Each candidate gets its position in m_candidates order; table starts are saved as (sector,
    // position) pairs, since pointers cannot be written.
    std::map<const CFATSearchedPartitionInfo*, uint64_t> index;
    out.U64(m_candidates.size());
    for (const auto& [first, c] : m_candidates) {
        index.emplace(c.get(), index.size());
        WriteCandidateBase(out, *c);
        out.Text(c->label);
        fatCandidateFields(FieldWriter{out}, *c);
    }
    out.U64(m_tableStarts.size());
    for (const auto& [sector, c] : m_tableStarts) {
        const auto it = index.find(c);
        // A table start pointing at a candidate not in the map fails the save.
        if (it == index.end())
            return false;
        out.U64(sector);
        out.U64(it->second);
    }
    WriteRecords(out, m_folders, [](auto f, FolderRecord& r) { folderFields(f, r); });
    WriteRecords(out, m_fileStarts, [](auto f, FileStartRecord& r) { fileStartFields(f, r); });
    out.U64(m_labels.size());
    for (const LabelRecord& l : m_labels) {
        out.U64(l.sector);
        out.Text(l.text);
    }
    return true;
}

bool CFATSearchController::LoadPassState(ScanStateReader& in)
{
    const uint64_t deviceSectors = in.DeviceSectors();
    std::vector<std::unique_ptr<CFATSearchedPartitionInfo>> candidates;
    const size_t count = in.Count(80, deviceSectors);
    for (size_t i = 0; i < count && in.ok(); ++i) {
        auto c = std::make_unique<CFATSearchedPartitionInfo>();
        ReadCandidateBase(in, *c);
        c->label = in.Text(kMaxLabel);
        fatCandidateFields(FieldReader{in}, *c);
        in.Check(AcceptsFileSystemType(static_cast<int>(c->fileSystemType)));
        candidates.push_back(std::move(c));
    }
    std::multimap<uint64_t, CFATSearchedPartitionInfo*> tableStarts;
    // At most two table starts per candidate, as addBootCandidate registers.
    const size_t starts = in.Count(16, 2 * candidates.size());
    for (size_t i = 0; i < starts && in.ok(); ++i) {
        const uint64_t sector = in.U64();
        const uint64_t at = in.U64();
        if (!in.Check(at < candidates.size()))
            break;
        // Positions map back to the reloaded candidates in the order they were saved.
        tableStarts.emplace(sector, candidates[at].get());
    }
    std::vector<FolderRecord> folders;
    std::vector<FileStartRecord> fileStarts;
    // The rebuild finds a volume's records by binary search: ascending, one per sector.
    ReadRecords(in, folders, 16, deviceSectors, [](auto f, FolderRecord& r) { folderFields(f, r); },
                [&](const FolderRecord& r) {
                    return r.sector < deviceSectors && (folders.empty() || folders.back().sector < r.sector);
                });
    ReadRecords(in, fileStarts, 16, deviceSectors, [](auto f, FileStartRecord& r) { fileStartFields(f, r); },
                [&](const FileStartRecord& r) {
                    // File starts may share a sector, since one folder sector holds several file
                    // entries, so equal sectors are allowed here, unlike folder records.
                    return r.entrySector < deviceSectors &&
                           (fileStarts.empty() || fileStarts.back().entrySector <= r.entrySector);
                });
    std::vector<LabelRecord> labels;
    const size_t labelCount = in.Count(12, deviceSectors);
    for (size_t i = 0; i < labelCount && in.ok(); ++i) {
        LabelRecord l;
        l.sector = in.U64();
        l.text = in.Text(kMaxLabel);
        labels.push_back(std::move(l));
    }
    if (!in.ok())
        return false;
    // Member state is replaced only once everything has read cleanly.
    m_candidates.clear();
    for (auto& c : candidates) {
        const uint64_t first = c->firstSector;
        // Candidates are keyed again by data-area sector, as addBootCandidate and matchFolderStart
        // key them.
        m_candidates.emplace(first, std::move(c));
    }
    m_tableStarts = std::move(tableStarts);
    m_folders = std::move(folders);
    m_fileStarts = std::move(fileStarts);
    m_labels = std::move(labels);
    return true;
}

} // namespace brv
