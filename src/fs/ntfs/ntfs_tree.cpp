/*
 * Finds the $MFT from an NTFS boot sector, reads every MFT record along its runs, and rebuilds the
 * folder tree from the records' parent references. LocateMft tries the boot sector's $MFT cluster
 * and then the mirror's, and collects the $MFT's data runs. ReadMftRecords feeds those runs
 * through MftReader's 64 KiB buffer and turns each base record into an NtfsRecordEntry.
 * AssembleNtfsTree walks breadth-first from the root record, then groups every unreached entry
 * under a lost-files folder. Nodes point at their entries through user data, so buildTree clears
 * those pointers before the entry list goes away.
 */
#include "fs/ntfs/ntfs_tree.h"

#include "catalogue/ui_text.h"
#include "catalogue/unreadable_metadata.h"
#include "common/text.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace brv {

namespace {

constexpr uint32_t kTextBuilding = 1702;
constexpr uint32_t kTextReadingMeta = 1703;
constexpr uint32_t kTextLostFiles = 1705;
constexpr uint32_t kBufferSectors = 128; // the MFT is read in 64 KiB pieces
// Matches kBufferSectors: a power-of-two record size of at most 128 sectors divides the buffer
// evenly, so a flush never splits a record.
constexpr uint32_t kMaxRecordSectors = 128;

// Absolute sector of cluster `lcn`, or kNtfsNone when it does not fit in 64 bits.
uint64_t clusterSector(uint64_t partitionStart, uint64_t lcn, uint32_t spc)
{
    // Dividing before multiplying keeps partitionStart + lcn * spc from wrapping past kNtfsNone;
    // for example, with spc 8 and start 2048, lcn may be at most (kNtfsNone - 2048) / 8.
    if (spc == 0 || lcn == kNtfsNone || lcn > (kNtfsNone - partitionStart) / spc)
        return kNtfsNone;
    return partitionStart + lcn * spc;
}

// Unnamed $DATA runs of one record (fixups applied by the view).
void addUnnamedDataRuns(NtfsRecordView& view, NtfsRunList& runs)
{
    // FindAttribute returns an empty location once there is no i-th $DATA attribute, which ends
    // the loop.
    for (size_t i = 0;; ++i) {
        NtfsAttrLocation d = view.FindAttribute(AttrTypeData, i);
        if (!d)
            return;
        // Only the unnamed, non-resident stream carries the $MFT's extents; named streams and
        // resident data are skipped.
        if (AttrNameLength(d.attribute) != 0 || !AttrNonResident(d.attribute))
            continue;
        DecodeRunList(RunListBytes(d.attribute), AttrLowestVcn(d.attribute), runs);
    }
}

// Cluster size implied by the $MFT's own record: every unnamed extent must be
// consistent with its VCN range. 0 on failure.
uint32_t estimateClusterSize(NtfsRecordView& view)
{
    // Runs of all unnamed extents are gathered here only to count their clusters; realSize comes
    // from the extent that starts at VCN 0.
    NtfsRunList scratch;
    uint64_t realSize = 0;
    for (size_t i = 0;; ++i) {
        NtfsAttrLocation d = view.FindAttribute(AttrTypeData, i);
        if (!d)
            break;
        ByteSpan a = d.attribute;
        // A non-positive length (read as signed) or a resident $DATA makes the record unusable for
        // the estimate.
        if (static_cast<int32_t>(AttrLength(a)) <= 0 || !AttrNonResident(a))
            return 0;
        if (AttrNameLength(a) != 0)
            continue;
        const uint64_t lo = AttrLowestVcn(a);
        const uint64_t hi = AttrHighestVcn(a);
        // For uncompressed extents, the clusters the run list covers must equal the VCN span; for
        // example, lo 0 and hi 63 need exactly 64 clusters. Compressed extents skip this check.
        if (!(AttrFlags(a) & AttrFlagCompressed) &&
            (hi < lo || CountRunClusters(RunListBytes(a)) != hi - lo + 1))
            return 0;
        DecodeRunList(RunListBytes(a), lo, scratch);
        if (lo == 0)
            realSize = AttrRealSize(a);
    }
    uint64_t clusters = 0;
    for (const NtfsRun& r : scratch)
        clusters += r.length;
    return EstimateSectorsPerCluster(realSize, clusters);
}

// Reads one record at cluster lcn and accepts it only as a valid $MFT record; out is assigned only
// on success.
bool locateFrom(uint64_t lcn, const NtfsBootInfo& boot, uint64_t partitionStart, IStorageDev* device,
                MftLocation& out)
{
    const uint32_t spc = boot.sectorsPerCluster;
    const uint32_t spr = boot.recordSize / kSectorSize;
    const uint64_t sector = clusterSector(partitionStart, lcn, spc);
    if (sector == kNtfsNone)
        return false;
    std::vector<uint8_t> buf(std::max<size_t>(8192, size_t(spr) * kSectorSize), 0);
    if (!device->ReadSectors(buf.data(), sector, spr))
        return false;
    MutByteSpan record(buf.data(), size_t(spr) * kSectorSize);
    if (!ValidateFileRecord(record) || !IsNamedSystemFile(record, u"$MFT"))
        return false;

    MftLocation loc;
    loc.sectorsPerRecord = static_cast<uint8_t>(spr);
    // With an attribute list, the runs come from the base record plus its extension records, and
    // recordSector stays unset.
    const bool hasList = FindAttributeOffset(record, AttrTypeAttributeList, 0) != kNoAttribute;
    if (hasList) {
        std::unique_ptr<ExtensionRecordList> refs =
            CollectExtensionRecords(record, partitionStart, spc, device);
        {
            NtfsRecordView view(record, sector, device, nullptr);
            addUnnamedDataRuns(view, loc.runs);
        }
        std::vector<uint64_t> pending;
        if (refs)
            for (const ExtensionRecordRef& r : *refs)
                if (r.recordNumber != 0)
                    pending.push_back(r.recordNumber);
        // Extension records may lie in extents that only earlier extension records map.
        bool changed = true;
        // Repeats until a pass resolves nothing. For example, with pending {9, 5}, where record 9
        // lies in an extent that only record 5 maps: the first pass skips 9, reads 5 and adds its
        // runs, and the second pass can now place 9. Records that fail to read or validate are
        // still dropped, so they are not retried.
        while (changed && !pending.empty()) {
            changed = false;
            for (auto it = pending.begin(); it != pending.end();) {
                const uint64_t s = RecordSectorOf(*it, loc.runs, spc, partitionStart, spr);
                if (s == kNtfsNone) {
                    ++it;
                    continue;
                }
                std::vector<uint8_t> ext;
                if (ReadFileRecordAt(device, s, ext) && ValidateFileRecord(ext)) {
                    NtfsRecordView view(ext, s, device, nullptr);
                    addUnnamedDataRuns(view, loc.runs);
                }
                it = pending.erase(it);
                changed = true;
            }
        }
        // Extension runs arrive in discovery order; RecordSectorOf callers and MftLocation expect
        // VCN order.
        SortRunsByVcn(loc.runs);
    } else {
        NtfsRecordView view(record, sector, device, nullptr);
        // Without an attribute list, the record must pass the cluster-size consistency check, and
        // the estimate is kept.
        const uint32_t est = estimateClusterSize(view);
        if (est == 0)
            return false;
        loc.estimatedSectorsPerCluster = static_cast<uint8_t>(est);
        addUnnamedDataRuns(view, loc.runs);
        loc.recordSector = sector;
    }
    // An empty run list counts as failure, so LocateMft then tries the mirror.
    if (loc.runs.empty())
        return false;
    out = std::move(loc);
    return true;
}

// Scanned entries have only a sector. Example: start 2048, spc 8, spr 2 and sector 2852 give rel
// 804, lcn 100 and rest 4. A run with lcn 96, length 10 and vcn 0 gives vcn 4, then s = 36, and 36
// / 2 gives record 18.
uint64_t entryRecordNumber(const NtfsRecordEntry& e, const MftLocation& mft, const NtfsVolumeGeometry& vol)
{
    if (e.recordNumber != kNtfsNone)
        return e.recordNumber;
    // Scanned records carry only their sector: map it back through the $MFT's runs.
    const uint32_t spc = vol.sectorsPerCluster;
    if (spc == 0 || vol.sectorsPerRecord == 0 || e.sector < vol.startSector)
        return kNtfsNone;
    const uint64_t rel = e.sector - vol.startSector;
    const uint64_t lcn = rel / spc;
    const uint64_t rest = rel % spc;
    for (const NtfsRun& r : mft.runs) {
        if (r.lcn == kNtfsNone || lcn < r.lcn || lcn - r.lcn >= r.length)
            continue;
        const uint64_t vcn = r.vcn + (lcn - r.lcn);
        // Guards vcn * spc + rest against overflow.
        if (vcn > (kNtfsNone - rest) / spc)
            return kNtfsNone;
        const uint64_t s = vcn * spc + rest;
        // A sector that is not the first sector of a record maps to no record.
        return s % vol.sectorsPerRecord == 0 ? s / vol.sectorsPerRecord : kNtfsNone;
    }
    return kNtfsNone;
}

// The node takes ownership of the properties and keeps a raw pointer to the entry, so the entry
// must outlive the node's user data.
CFileNode* makeNode(NtfsRecordEntry& e)
{
    auto* node = new CFileNode();
    node->SetUserData(&e);
    node->SetProperties(e.properties.release());
    return node;
}

// The record's streams go wherever its own node goes: beside it, in the same folder.
template <typename Place> void placeStreams(NtfsRecordEntry& e, Place&& place)
{
    // Each stream node shares its record's entry as user data; the released pointers are then
    // cleared from the vector.
    for (std::unique_ptr<CNTFSFileProperties>& s : e.streams) {
        auto* node = new CFileNode();
        node->SetUserData(&e);
        node->SetProperties(s.release());
        place(node);
    }
    e.streams.clear();
}

CNTFSFileProperties* makeFolderProperties(std::u16string name, uint8_t state)
{
    NtfsFileInfo info;
    info.name = std::move(name);
    info.attributes = AttrFolder;
    info.stateFlags = state;
    auto* p = new CNTFSFileProperties();
    p->Init(std::move(info));
    return p;
}

CFileNode* makeFolderNode(std::u16string name, uint8_t state)
{
    auto* node = new CFileNode();
    node->SetProperties(makeFolderProperties(std::move(name), state));
    return node;
}

// Multimap keys reinterpret the 64-bit value, so distinct parent numbers, kNtfsNone included, stay
// distinct keys.
int64_t signedKey(uint64_t v)
{
    return static_cast<int64_t>(v);
}

// Reads the MFT piece by piece and turns its records into entries.
class MftReader {
  public:
    // m_fill counts the sectors buffered and m_processed counts the sectors already parsed. Each
    // buffer slot keeps its device sector and whether it was read. A record's number is therefore
    // (m_processed + slot) / spr, even when a record spans two runs.
    MftReader(const MftLocation& mft, IStorageDev* device, uint32_t spr, uint32_t spc, uint64_t start,
              Progress& progress, NtfsRecordEntryList& entries, std::vector<NtfsRecordRange>* unreadable)
        : m_mft(mft), m_device(device), m_spr(spr), m_spc(spc), m_start(start), m_progress(progress),
          m_entries(entries), m_unreadable(unreadable), m_buffer(kBufferSectors * kSectorSize)
    {
    }

    bool Run()
    {
        // A healthy MFT is never larger than the device; damaged run lists that claim
        // more (or repeat extents) stop there.
        const uint64_t budget = m_device->GetSectorCount();
        uint64_t walked = 0;
        for (const NtfsRun& run : m_mft.runs) {
            if (walked >= budget)
                break;
            const uint64_t first = clusterSector(m_start, run.lcn, m_spc);
            // Caps the total at the device size. Example: budget 1000, walked 900, spc 8 and a run
            // of 20 clusters: 100 / 8 = 12 < 20, so only 100 sectors are taken instead of 160.
            // ReadMftRecords guarantees m_spc is non-zero.
            uint64_t count = run.length > (budget - walked) / m_spc ? budget - walked : run.length * m_spc;
            walked += count;
            uint64_t done = 0;
            while (done < count) {
                const uint64_t k = std::min<uint64_t>(kBufferSectors - m_fill, count - done);
                // A sparse or unmappable run still occupies its slots, marked unreadable, so the
                // numbering of later records stays right.
                Fill(first == kNtfsNone ? kNtfsNone : first + done, static_cast<uint32_t>(k));
                done += k;
                // Flushes only when the buffer is full. A false return means the user cancelled,
                // and the walk stops with the entries gathered so far.
                if (m_fill == kBufferSectors && !Flush())
                    return false;
            }
        }
        // Parses the partly filled last piece; a trailing incomplete record is passed with fewer
        // sectors.
        Process();
        return true;
    }

  private:
    // Tries one read for the whole span. On failure, each sector inside the device is retried
    // alone, and sectors past the device end stay invalid.
    void Fill(uint64_t first, uint32_t k)
    {
        uint8_t* dst = m_buffer.data() + size_t(m_fill) * kSectorSize;
        const uint64_t devCount = m_device->GetSectorCount();
        const bool inDevice = first != kNtfsNone && first < devCount && k <= devCount - first;
        bool ok = inDevice && m_device->ReadSectors(dst, first, k);
        for (uint32_t i = 0; i < k; ++i) {
            m_slotSector[m_fill + i] = first == kNtfsNone ? kNtfsNone : first + i;
            m_slotValid[m_fill + i] = ok;
        }
        if (!ok && first != kNtfsNone) {
            // Keep what can be read; only the failing sectors lose their records.
            for (uint32_t i = 0; i < k; ++i) {
                if (first + i < devCount)
                    m_slotValid[m_fill + i] =
                        m_device->ReadSectors(dst + size_t(i) * kSectorSize, first + i, 1);
            }
        }
        m_fill += k;
    }

    // Progress advances in pieces of kBufferSectors, the unit ReadMftRecords uses for the stage
    // total.
    bool Flush()
    {
        Process();
        m_processed += m_fill;
        m_fill = 0;
        m_progress.SetPosition(m_processed / kBufferSectors);
        return !m_progress.Cancelled();
    }

    // A record with any unreadable sector is reported as unreadable rather than parsed.
    void Process()
    {
        for (uint32_t g = 0; g < m_fill; g += m_spr) {
            const uint32_t cnt = std::min(m_spr, m_fill - g);
            bool readable = true;
            for (uint32_t i = g; i < g + cnt; ++i)
                readable = readable && m_slotValid[i];
            if (!readable) {
                noteUnreadable((m_processed + g) / m_spr);
                continue;
            }
            MutByteSpan record(m_buffer.data() + size_t(g) * kSectorSize, size_t(cnt) * kSectorSize);
            ProcessRecord(record, (m_processed + g) / m_spr, m_slotSector[g]);
        }
    }

    // Consecutive records that could not be read make one range.
    void noteUnreadable(uint64_t number)
    {
        if (!m_unreadable)
            return;
        // Merges runs of numbers: 40, 41 and 42 become {40, 42}, while a following 44 starts a new
        // range.
        if (!m_unreadable->empty() && m_unreadable->back().last + 1 == number)
            m_unreadable->back().last = number;
        else
            m_unreadable->push_back({number, number});
    }

    // Records that MakeNtfsRecordEntry rejects leave no entry and are not reported as unreadable.
    void ProcessRecord(MutByteSpan record, uint64_t number, uint64_t sector)
    {
        NtfsRecordEntry entry;
        const NtfsVolumeGeometry volume{m_start, m_spc, m_spr};
        if (MakeNtfsRecordEntry(record, number, sector, &m_mft.runs, volume, m_device, entry))
            m_entries.push_back(std::move(entry));
    }

    const MftLocation& m_mft;
    IStorageDev* m_device;
    uint32_t m_spr;
    uint32_t m_spc;
    uint64_t m_start;
    Progress& m_progress;
    NtfsRecordEntryList& m_entries;
    std::vector<NtfsRecordRange>* m_unreadable;
    std::vector<uint8_t> m_buffer;
    std::array<uint64_t, kBufferSectors> m_slotSector{};
    std::array<bool, kBufferSectors> m_slotValid{};
    uint32_t m_fill = 0;
    uint64_t m_processed = 0;
};

// The step bound keeps the upward walk finite even if parent links ever form a cycle.
bool isAncestorOf(const CFileNode* candidate, const CFileNode* node, size_t bound)
{
    for (const CFileNode* p = node->GetParent(); p && bound > 0; p = p->GetParent(), --bound)
        if (p == candidate)
            return true;
    return false;
}

// Breadth-first, so deep trees do not recurse.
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

void deleteChildren(CFileNode& parent)
{
    while (CFileNode* c = parent.GetFirstChild()) {
        parent.RemoveChild(c);
        DeleteTree(c);
    }
}

} // namespace

bool MakeNtfsRecordEntry(MutByteSpan record, uint64_t recordNumber, uint64_t sector,
                         const NtfsRunList* mftRuns, const NtfsVolumeGeometry& volume, IStorageDev* device,
                         NtfsRecordEntry& entry)
{
    // NTFS metafiles are left out of the tree.
    if (record.size() >= kNtfsSmallRecord && IsNtfsMetafile(record))
        return false;
    // A non-zero base-record reference at offset 0x20 marks an extension record, which only
    // contributes through its base record.
    if (!ValidateFileRecord(record) || le64(record, 0x20) != 0)
        return false;

    entry.isDirectory = (le16(record, 0x16) & RecordDirectory) != 0;
    entry.sector = sector;
    entry.recordNumber = recordNumber;

    std::unique_ptr<ExtensionRecordList> exts;
    if (mftRuns)
        exts = CollectExtensionRecords(record, volume.startSector, volume.sectorsPerCluster, device);
    if (exts) {
        // Each extension gets its sector through the $MFT runs; unmapped ones, and any that point
        // back at this record's own sector, are dropped.
        for (auto it = exts->begin(); it != exts->end();) {
            it->sector = RecordSectorOf(it->recordNumber, *mftRuns, volume.sectorsPerCluster,
                                        volume.startSector, volume.sectorsPerRecord);
            if (it->sector == kNtfsNone || it->sector == sector)
                it = exts->erase(it);
            else
                ++it;
        }
        // An empty list is passed to the view as none at all.
        if (exts->empty())
            exts.reset();
    }

    NtfsRecordView view(record, sector, device, exts.get());
    NtfsFileName first;
    NtfsFileName second;
    const bool hasFirst = ReadFileNameAttribute(view.FindAttribute(AttrTypeFileName, 0).attribute, first);
    const bool hasSecond = ReadFileNameAttribute(view.FindAttribute(AttrTypeFileName, 1).attribute, second);
    // The second $FILE_NAME's parent is preferred, then the first's, when at least
    // kNtfsRootRecord; otherwise the parent reported by BuildNtfsFileProperties is used at the
    // end.
    if (hasSecond && second.parent >= kNtfsRootRecord)
        entry.parent = second.parent;
    else if (hasFirst && first.parent >= kNtfsRootRecord)
        entry.parent = first.parent;

    uint64_t parentRef = kNtfsNone;
    CNTFSFileProperties* props = BuildNtfsFileProperties(sector, view, parentRef);
    if (props) {
        CompleteSizeFromRuns(*props, volume.sectorsPerCluster);
        entry.streams = BuildNtfsStreamProperties(*props, view);
        for (std::unique_ptr<CNTFSFileProperties>& s : entry.streams) {
            CompleteSizeFromRuns(*s, volume.sectorsPerCluster);
            // Each node re-opens the record on its own when saved.
            if (exts)
                s->SetExtensionList(std::make_unique<ExtensionRecordList>(*exts));
        }
        props->SetExtensionList(std::move(exts));
        entry.properties.reset(props);
        if (entry.parent == kNtfsNone)
            entry.parent = parentRef;
    }
    // Returns true even when no properties could be built; such entries are consumed by the walk
    // without making a node.
    return true;
}

bool LocateMft(ByteSpan boot, uint64_t partitionStart, IStorageDev* device, MftLocation& out)
{
    if (!device || boot.size() < kSectorSize)
        return false;
    const NtfsBootInfo info = ParseNtfsBootSector(boot);
    const uint32_t spr = info.recordSize / kSectorSize;
    // Records of whole power-of-two sector counts up to 64 KiB: the MFT reader's 128-sector
    // pieces then always hold whole records.
    if (info.sectorsPerCluster == 0 || info.recordSize % kSectorSize != 0 || spr == 0 ||
        spr > kMaxRecordSectors || (spr & (spr - 1)) != 0)
        return false;
    // The mirror is tried only when the primary $MFT record cannot be used.
    return locateFrom(info.mftLcn, info, partitionStart, device, out) ||
           locateFrom(info.mftMirrLcn, info, partitionStart, device, out);
}

Status ReadMftRecords(const MftLocation& mft, IStorageDev* device, uint32_t sectorsPerRecord,
                      uint32_t sectorsPerCluster, uint64_t partitionStart, Progress& progress,
                      NtfsRecordEntryList& entries, std::vector<NtfsRecordRange>* unreadable)
{
    if (!device || sectorsPerCluster == 0 || sectorsPerRecord == 0 || sectorsPerRecord > kMaxRecordSectors ||
        (sectorsPerRecord & (sectorsPerRecord - 1)) != 0)
        return Status::Ok();
    uint64_t clusters = 0;
    for (const NtfsRun& r : mft.runs)
        clusters += r.length;
    // Total in 128-sector pieces: for example, spc 8 and 4096 clusters give 32768 sectors, which
    // is 256 pieces.
    BeginStage(progress, kTextReadingMeta, sectorsPerCluster * clusters / kBufferSectors);
    MftReader reader(mft, device, sectorsPerRecord, sectorsPerCluster, partitionStart, progress, entries,
                     unreadable);
    return reader.Run() ? Status::Ok() : Status::Cancelled();
}

Status AssembleNtfsTree(NtfsRecordEntryList& entries, const MftLocation& mft,
                        const NtfsVolumeGeometry& volume, Progress& progress, CFileNode& tempParent,
                        bool walkFromRoot)
{
    if (progress.Cancelled())
        return Status::Cancelled();

    // Entries are grouped by parent number, so each folder's children are one equal_range lookup.
    std::multimap<int64_t, NtfsRecordEntry*> byParent;
    for (NtfsRecordEntry& e : entries)
        byParent.emplace(signedKey(e.parent), &e);

    // Walk from the root directory; every entry is taken out of the map once, so a loop
    // of parent references cannot repeat the walk.
    std::deque<CFileNode*> queue;
    CFileNode* folder = &tempParent;
    uint64_t key = kNtfsRootRecord;
    for (; walkFromRoot;) {
        auto range = byParent.equal_range(signedKey(key));
        for (auto it = range.first; it != range.second;) {
            NtfsRecordEntry* e = it->second;
            if (e->properties) {
                CFileNode* node = makeNode(*e);
                folder->PrependChild(node);
                placeStreams(*e, [folder](CFileNode* n) { folder->PrependChild(n); });
                if (e->isDirectory)
                    queue.push_back(node);
                progress.Advance(1);
            }
            // Erased even when no node was made, so a parent loop cannot bring an entry back.
            it = byParent.erase(it);
            if (progress.Cancelled())
                return Status::Cancelled();
        }
        // Next folder with a known record number; one without cannot be anybody's parent.
        key = kNtfsNone;
        // Folders whose record number cannot be found are skipped, since no entry can name them as
        // parent.
        while (key == kNtfsNone && !queue.empty()) {
            folder = queue.front();
            queue.pop_front();
            key = entryRecordNumber(*static_cast<NtfsRecordEntry*>(folder->GetUserData()), mft, volume);
            if (folder->IsFolder() && progress.Cancelled())
                return Status::Cancelled();
        }
        if (key == kNtfsNone)
            break;
    }

    // Lost files: entries never reached from the root.
    if (progress.Cancelled())
        return Status::Cancelled();
    std::multimap<int64_t, CFileNode*> lost;
    for (auto& [parentKey, e] : byParent) {
        if (!e->properties)
            continue;
        lost.emplace(parentKey, makeNode(*e));
        const int64_t k = parentKey;
        placeStreams(*e, [&lost, k](CFileNode* n) { lost.emplace(k, n); });
    }
    byParent.clear();

    // Lost folders take back their lost children; a folder never goes below itself.
    const size_t bound = lost.size() + 1;
    for (auto& [parentKey, f] : lost) {
        (void)parentKey;
        if (!f->IsFolder())
            continue;
        const uint64_t number =
            entryRecordNumber(*static_cast<NtfsRecordEntry*>(f->GetUserData()), mft, volume);
        if (number == kNtfsNone || number <= 24)
            continue;
        auto range = lost.equal_range(signedKey(number));
        for (auto it = range.first; it != range.second; ++it) {
            CFileNode* n = it->second;
            // Only a node that is still unattached is adopted, and never the folder itself or one
            // of its ancestors, so no cycle can form.
            if (n->GetParent() == nullptr && n != f && !isAncestorOf(n, f, bound))
                f->PrependChild(n);
        }
        progress.Advance(1);
        if (progress.Cancelled())
            return Status::Cancelled();
    }
    // Keeps only the roots of the lost forests.
    for (auto it = lost.begin(); it != lost.end();)
        it = it->second->GetParent() ? lost.erase(it) : std::next(it);

    // The map is sorted by parent key, so files with the same missing parent are adjacent.
    // Example: keys 7 (file a), 7 (folder F), 7 (file b) and 9 (file c) give #Dir1 {a, b}, F
    // directly under the lost folder, and #Dir2 {c}.
    if (!lost.empty()) {
        CFileNode* lostFolder = makeFolderNode(DefaultUiText(kTextLostFiles), StateLost);
        CFileNode* group = nullptr;
        int groupNumber = 0;
        bool havePrev = false;
        int64_t prevKey = 0;
        auto newGroup = [&]() {
            group = makeFolderNode(asciiToU16("#Dir" + std::to_string(++groupNumber)), StateSynthetic);
        };
        for (auto& [parentKey, n] : lost) {
            if (n->IsFolder()) {
                lostFolder->PrependChild(n);
                continue;
            }
            // Files are grouped by their missing parent; folders in between do not
            // change which group a file belongs to.
            if (!havePrev || parentKey != prevKey) {
                if (group)
                    lostFolder->PrependChild(group);
                newGroup();
            }
            group->PrependChild(n);
            havePrev = true;
            prevKey = parentKey;
        }
        if (group)
            lostFolder->PrependChild(group);
        tempParent.PrependChild(lostFolder);
    }
    return Status::Ok();
}

// The root is named from the one-based index, so index 0 gives "1 NTFS"; labels longer than 64
// units are not set.
CFileSystemNode* MakeNtfsRootNode(uint64_t partitionStart, uint32_t sectorsPerCluster, int index,
                                  const std::u16string& label)
{
    auto* root = new CFileSystemNode();
    root->SetProperties(makeFolderProperties(asciiToU16(std::to_string(index + 1) + " NTFS"), 0));
    root->SetSourceContext(partitionStart, sectorsPerCluster);
    root->SetFileSystemType(FsNtfs);
    if (!label.empty() && label.size() <= 64)
        root->SetLabel(std::u16string_view(label));
    return root;
}

namespace {

Outcome<TreePtr> buildTree(IStorageDev* device, uint64_t startSector, Progress& progress)
{
    if (!device)
        return {nullptr, Status::Failed("no device")};
    std::array<uint8_t, kSectorSize> boot{};
    if (!device->ReadSectors(boot.data(), startSector, 1) || !IsNtfsBootSector(boot))
        return {nullptr, Status::Failed("no NTFS boot sector at sector " + std::to_string(startSector))};
    const NtfsBootInfo info = ParseNtfsBootSector(boot);

    MftLocation mft;
    if (!LocateMft(boot, startSector, device, mft))
        return {nullptr, Status::Failed("no readable $MFT")};
    const uint32_t spr = info.recordSize / kSectorSize;

    std::u16string label;
    // The label is read from the record three records after record 0, which is possible only when
    // record 0's sector is known and the addition cannot overflow. For example, with spr 2 it lies
    // 6 sectors on.
    if (mft.recordSector != kNtfsNone && mft.recordSector <= kNtfsNone - 3ull * spr) {
        std::vector<uint8_t> rec;
        if (ReadFileRecordAt(device, mft.recordSector + 3ull * spr, rec))
            ExtractNtfsVolumeLabel(rec, label);
    }

    NtfsRecordEntryList entries;
    std::vector<NtfsRecordRange> unreadable;
    Status read =
        ReadMftRecords(mft, device, spr, info.sectorsPerCluster, startSector, progress, entries, &unreadable);
    if (!read.ok())
        return {nullptr, std::move(read)};
    BeginStage(progress, kTextBuilding, entries.size());

    CFileNode temp;
    const NtfsVolumeGeometry volume{startSector, info.sectorsPerCluster, spr};
    Status assembled = AssembleNtfsTree(entries, mft, volume, progress, temp);
    if (!assembled.ok()) {
        // A cancelled or failed assembly leaves nodes under the stack-held temp, which must be
        // freed here.
        deleteChildren(temp);
        return {nullptr, std::move(assembled)};
    }

    TreePtr root(MakeNtfsRootNode(startSector, info.sectorsPerCluster, 0, label));
    // Children are moved from temp to the real root one at a time.
    while (CFileNode* c = temp.GetFirstChild()) {
        temp.RemoveChild(c);
        root->PrependChild(c);
    }
    // Entries go away with this function; nodes must not keep pointers to them.
    clearUserData(root.get());
    // A freshly formatted volume has only its system files, which the tree leaves out: it
    // opens empty, as an empty FAT volume does. Only a $MFT without a single record is none.
    const bool anyRecord = !entries.empty();
    // Safe only after clearUserData, since the nodes pointed into this list.
    entries.clear();

    for (const NtfsRecordRange& r : unreadable)
        AddUnreadableMetadata(root.get(), r.first == r.last ? "MFT record " + std::to_string(r.first)
                                                            : "MFT records " + std::to_string(r.first) + "-" +
                                                                  std::to_string(r.last));
    // The cancel check comes after the move so that root, now owning every node, frees them on
    // return.
    if (progress.Cancelled())
        return {nullptr, Status::Cancelled()};
    // With records lost, even an empty tree is a volume: what is missing must be said.
    if (!anyRecord && unreadable.empty())
        return {nullptr, Status::Failed("the volume's $MFT holds no record")};
    return {std::move(root), Status::Ok()};
}

} // namespace

Outcome<TreePtr> BuildNtfsTree(IStorageDev* device, uint64_t startSector, Progress& progress)
{
    // Finish runs on every outcome, success or failure.
    Outcome<TreePtr> out = buildTree(device, startSector, progress);
    progress.Finish(out.status);
    return out;
}

} // namespace brv
