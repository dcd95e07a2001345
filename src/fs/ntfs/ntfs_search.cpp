/*
 * Scans raw device sectors for NTFS structures and turns each find into a guess at where a volume
 * begins and how large its clusters are, kept in a multimap keyed on first sector and sectors per
 * cluster. Each block goes through examineSectors, which tests every sector as a boot sector,
 * $LogFile restart page, INDX index block or FILE record, and through scanLogPages, which looks
 * for RCRD log pages. A structure cut by a block's end is held in a join buffer until the next
 * block arrives. Most evidence pairs a structure's sector with the cluster number a run list gives
 * it, and a sequence tracker follows $MFT's first records to place whole volumes. BeginSearch
 * resets the state, and every evidence list is capped.
 */
#include "fs/ntfs/ntfs_search.h"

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

// ---- Controller ---------------------------------------------------------------------

CNTFSSearchController::CNTFSSearchController() = default;
CNTFSSearchController::~CNTFSSearchController() = default;

void CNTFSSearchController::SetDevice(IStorageDev* device)
{
    m_device = device;
    // The sector count bounds clusterCount in MakeNtfsCandidate and bootEvidence; a null device
    // gives 0, and SearchBlock then refuses to run.
    m_deviceSectors = device ? device->GetSectorCount() : 0;
}

void CNTFSSearchController::BeginSearch()
{
    // Call this before each pass. It clears candidates, $MFT locations, record runs and the
    // sequence tracker, and it drops any structure half-held across blocks. A leftover pending
    // join would otherwise be joined to the first block of the next pass.
    releaseEvidence();
    m_candidates.clear();
    m_mftLocations.clear();
    m_recordRuns.clear();
    m_seq = SequenceTracker{};
    m_recordPending = m_indexPending = m_logPending = false;
}

void CNTFSSearchController::releaseEvidence()
{
    // shrink_to_fit hands back the block buffer's and the matches' memory. Candidates,
    // m_mftLocations and m_recordRuns are left alone, so results outlive the evidence.
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    m_folders.clear();
    m_indexBlocks.clear();
    m_sequenceStarts.clear();
    m_mftMirrRecords.clear();
    m_logFileRecords.clear();
    m_attrDefRecords.clear();
    m_upCaseRecords.clear();
    m_attrDefSectors.clear();
    m_upCaseSectors.clear();
    m_logPageSectors.clear();
    m_restartPages.clear();
    m_matches.clear();
    m_matches.shrink_to_fit();
    m_folderCount = m_indexBlockCount = 0;
}

std::unique_ptr<CSearchedNTFSPartitionInfo>
CNTFSSearchController::MakeNtfsCandidate(uint64_t sector, uint64_t lcn, uint32_t spc, uint32_t flags) const
{
    // A structure at `sector` known to sit at cluster `lcn` places the volume at sector − lcn ×
    // spc. For example, sector 100,000 with lcn 12,000 and spc 8 gives first 4,000. Testing lcn >
    // sector / spc keeps lcn × spc ≤ sector without multiplying, so the subtraction cannot wrap.
    if (spc == 0 || spc > 128 || lcn == kNtfsNone || lcn > sector / spc)
        return nullptr;
    const uint64_t first = sector - lcn * spc;
    // The structure must lie at least 9 sectors after the volume's first sector.
    if (sector < 8 || first >= sector - 8)
        return nullptr;
    auto c = std::make_unique<CSearchedNTFSPartitionInfo>();
    c->firstSector = first;
    c->sectorsPerCluster = static_cast<uint8_t>(spc);
    // If first lies past the device's end, the count is zero rather than an underflowed
    // difference. sectorCount is rounded down to whole clusters.
    c->clusterCount = m_deviceSectors > first ? (m_deviceSectors - first) / spc : 0;
    c->sectorCount = c->clusterCount * spc;
    c->foldersMatched = 0;
    c->evidenceFlags = flags;
    return c;
}

bool CNTFSSearchController::MergeCandidateFlags(const CSearchedNTFSPartitionInfo& key, uint32_t setBits,
                                                uint32_t clearBits)
{
    // Every candidate with this first sector and cluster size gets clearBits removed and setBits
    // added. One left with no evidence bits is erased, which is why the loop advances the iterator
    // itself. The return value tells whether any existed before the call, so callers can insert
    // only when nothing matched.
    auto range = m_candidates.equal_range(Key{key.firstSector, key.sectorsPerCluster});
    const bool had = range.first != range.second;
    for (auto it = range.first; it != range.second;) {
        CSearchedNTFSPartitionInfo& c = *it->second;
        c.evidenceFlags = (c.evidenceFlags & ~clearBits) | setBits;
        if (c.evidenceFlags == 0)
            it = m_candidates.erase(it);
        else
            ++it;
    }
    return had;
}

void CNTFSSearchController::InsertCandidate(std::unique_ptr<CSearchedNTFSPartitionInfo> candidate)
{
    if (!candidate)
        return;
    const Key key{candidate->firstSector, candidate->sectorsPerCluster};
    // The multimap accepts duplicates, and no check is made here. Callers that want one entry per
    // key test with equal_range or MergeCandidateFlags first.
    m_candidates.emplace(key, std::move(candidate));
}

void CNTFSSearchController::AddOrConfirmIndexCandidate(std::unique_ptr<CSearchedNTFSPartitionInfo> candidate)
{
    if (!candidate)
        return;
    auto range = m_candidates.equal_range(Key{candidate->firstSector, candidate->sectorsPerCluster});
    // A placement not seen before goes in as made, with foldersMatched 0. One already known only
    // gains the index-block bit, and each copy counts one more matching folder.
    if (range.first == range.second) {
        InsertCandidate(std::move(candidate));
        return;
    }
    for (auto it = range.first; it != range.second; ++it) {
        it->second->evidenceFlags |= EvidenceIndexBlock;
        it->second->foldersMatched += 1;
    }
}

void CNTFSSearchController::makeAndMerge(uint64_t sector, uint64_t lcn, uint32_t spc, uint32_t flags,
                                         bool insert)
{
    // With insert false this only confirms candidates that already exist and never creates one.
    auto c = MakeNtfsCandidate(sector, lcn, spc, flags);
    if (!c)
        return;
    if (!MergeCandidateFlags(*c, flags, 0) && insert)
        InsertCandidate(std::move(c));
}

void CNTFSSearchController::addSectorRun(std::vector<NtfsSectorRun>& runs, uint64_t first, uint64_t count)
{
    // Only the last run is compared, so the list stays right only while sectors arrive in
    // ascending order. A sector that continues the last run extends it: last {100,1} plus 101
    // gives {100,2}. A start inside the last run is dropped, and a new run is added only below
    // kEvidenceCap.
    if (!runs.empty() && runs.back().first + runs.back().count == first) {
        runs.back().count += count;
        return;
    }
    if (!runs.empty() && runs.back().first + runs.back().count > first)
        return; // already listed
    if (runs.size() < kEvidenceCap)
        runs.push_back({first, count});
}

void CNTFSSearchController::addRecordSector(uint64_t s, uint64_t sectors)
{
    // This follows the same rule as addSectorRun for the sectors of records to be read again,
    // under kRecordEvidenceCap.
    if (!m_recordRuns.empty()) {
        NtfsSectorRun& last = m_recordRuns.back();
        if (last.first + last.count == s) {
            last.count += sectors;
            return;
        }
        if (last.first + last.count > s)
            return;
    }
    if (m_recordRuns.size() < kRecordEvidenceCap)
        m_recordRuns.push_back({s, sectors});
}

// ---- The pass -------------------------------------------------------------------------

int CNTFSSearchController::SearchBlock(uint64_t firstSector, uint64_t sectorCount, ScanStatistics* stats)
{
    if (!m_device || sectorCount == 0)
        return 1;
    // The buffer keeps kLeadIn bytes ahead of the block and grows only when it cannot hold
    // sectorCount sectors; otherwise it is reused as is.
    if (sectorCount > (m_buffer.size() > kLeadIn ? (m_buffer.size() - kLeadIn) / kSectorSize : 0))
        m_buffer.assign(size_t(sectorCount) * kSectorSize + kLeadIn, 0);
    // Only direct callers come here; the scan hands its own copy of the block.
    uint8_t* block = m_buffer.data() + kLeadIn;
    // A failed read must not leave the previous block's bytes to be taken for this one.
    if (!m_device->ReadSectors(block, firstSector, sectorCount))
        std::memset(block, 0, size_t(sectorCount) * kSectorSize);
    return SearchBlock(
        ScanBlock{firstSector, sectorCount, ByteSpan(block, size_t(sectorCount) * kSectorSize), {}, false},
        stats);
}

int CNTFSSearchController::SearchBlock(const ScanBlock& view, ScanStatistics* stats)
{
    // The view's bytes must cover sectorCount whole sectors. Every path returns 1.
    if (!m_device || view.sectorCount == 0 || view.bytes.size() / kSectorSize < view.sectorCount)
        return 1;
    const uint8_t* block = view.bytes.data();
    const uint64_t firstSector = view.firstSector;
    const uint64_t sectorCount = view.sectorCount;

    uint64_t boots = 0;
    uint64_t records = 0;
    // Sector tests run before the log page scan, and both see the same bytes. boots and records
    // count only this block's finds.
    examineSectors(block, firstSector, sectorCount, boots, records);
    scanLogPages(block, firstSector, sectorCount);

    if (stats) {
        ScanStatistics& st = *stats;
        st[ScanStatistics::NtfsBootRecords] += boots;
        st[ScanStatistics::NtfsFileRecords] += records;
        st[ScanStatistics::FilesFound] += records;
        st[ScanStatistics::Block12] += boots;
        st[ScanStatistics::Block13] = records;
        st[ScanStatistics::Block15] += records;
    }
    return 1;
}

void CNTFSSearchController::examineSectors(const uint8_t* block, uint64_t firstSector, uint64_t count,
                                           uint64_t& boots, uint64_t& records)
{
    const bool useBoot = m_settings.useFoundBootSectors;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t s = firstSector + i;
        // Each sector's view reaches up to kViewSectors ahead, so a record or index block starting
        // there is seen whole. Near the block's end the view shrinks, and the parts are carried
        // over to the next block.
        const size_t viewSectors = size_t(std::min<uint64_t>(kViewSectors, count - i));
        ByteSpan view(block + i * kSectorSize, viewSectors * kSectorSize);
        ByteSpan sector = view.first(kSectorSize);

        // The boot, restart-page and index-block tests exclude one another. The file-record and
        // template tests below run for every sector. Boot sectors are used and counted only when
        // the settings allow it.
        if (IsNtfsBootSector(sector)) {
            if (useBoot) {
                bootEvidence(sector, s);
                ++boots;
            }
        } else if (isRestartPage(view)) {
            restartPageEvidence(s);
        } else {
            indexBlockEvidence(view, s);
        }
        if (fileRecordEvidence(view, s))
            ++records;
        if (IsAttrDefTemplateSector(sector))
            addSectorRun(m_attrDefSectors, s, 1);
        if (IsUpCaseTemplateSector(sector))
            addSectorRun(m_upCaseSectors, s, 1);
    }
}

void CNTFSSearchController::scanLogPages(const uint8_t* block, uint64_t firstSector, uint64_t count)
{
    uint64_t i = 0;
    if (m_logPending) {
        m_logPending = false;
        // A page cut at the previous block's end is finished only when this block starts right
        // after the held sectors and supplies the rest. Otherwise the held part is dropped.
        const uint64_t need = kLogPageSectors - m_logPendingCount;
        if (firstSector == m_logPendingSector + m_logPendingCount && count >= need) {
            std::memcpy(m_logJoin.data() + m_logPendingCount * kSectorSize, block, need * kSectorSize);
            if (isLogRecordPage(m_logJoin)) {
                addSectorRun(m_logPageSectors, m_logPendingSector, kLogPageSectors);
                // The completed page's remaining sectors in this block are skipped.
                i = need;
            }
        }
    }
    while (i < count) {
        const uint8_t* p = block + i * kSectorSize;
        if (std::memcmp(p, "RCRD", 4) == 0) {
            // A page that does not fit before the block's end is copied into m_logJoin and the
            // scan stops; the next call completes it.
            if (count - i < kLogPageSectors) {
                m_logPending = true;
                m_logPendingSector = firstSector + i;
                m_logPendingCount = count - i;
                std::memcpy(m_logJoin.data(), p, (count - i) * kSectorSize);
                break;
            }
            if (isLogRecordPage(ByteSpan(p, kLogPageSize))) {
                addSectorRun(m_logPageSectors, firstSector + i, kLogPageSectors);
                i += kLogPageSectors;
                continue;
            }
        }
        // An RCRD sector that fails the page test moves the scan on by one sector, not by a whole
        // page.
        ++i;
    }
}

void CNTFSSearchController::bootEvidence(ByteSpan sector, uint64_t s)
{
    const NtfsBootInfo info = ParseNtfsBootSector(sector);
    // Only the low 32 bits of the total count are used. A backup boot sector lies t sectors after
    // its volume's start, so the sector is read both ways. As the backup, the volume starts at s −
    // t; as the primary, it starts at s. For example, t = 2,000,000 and s = 2,000,063 give starts
    // 63 and 2,000,063.
    const uint64_t t = info.totalSectors & 0xFFFFFFFFULL;
    const uint32_t spc = info.sectorsPerCluster;
    // A candidate keeps its cluster size in 8 bits of 512-byte units (clusters up to 128 KiB).
    if (spc == 0 || spc > UINT8_MAX)
        return;

    auto makeBoot = [&](uint64_t x, uint32_t flags) -> std::unique_ptr<CSearchedNTFSPartitionInfo> {
        // Starts off the device and volumes of 7 sectors or fewer are rejected. size is cut at the
        // device's end, so clusterCount never reaches past it.
        if (x >= m_deviceSectors)
            return nullptr;
        const uint64_t size = std::min(t, m_deviceSectors - x);
        if (size <= 7)
            return nullptr;
        auto c = std::make_unique<CSearchedNTFSPartitionInfo>();
        c->firstSector = x;
        c->sectorsPerCluster = static_cast<uint8_t>(spc);
        c->clusterCount = size / spc;
        c->sectorCount = c->clusterCount * spc;
        c->volumeSerial = info.serialNumber;
        c->evidenceFlags = flags;
        return c;
    };

    std::unique_ptr<CSearchedNTFSPartitionInfo> backup =
        s >= t ? makeBoot(s - t, EvidenceBackupBoot) : nullptr;
    // A candidate already at the backup position is only marked as having a backup boot, and
    // nothing new is inserted. It counts as that volume's primary when size and serial agree or
    // when it came from a boot sector.
    if (backup) {
        auto range = m_candidates.equal_range(Key{backup->firstSector, spc});
        if (range.first != range.second) {
            bool primaryFound = false;
            for (auto it = range.first; it != range.second; ++it) {
                CSearchedNTFSPartitionInfo& c = *it->second;
                c.evidenceFlags |= EvidenceBackupBoot;
                if ((c.sectorCount == backup->sectorCount && c.volumeSerial == backup->volumeSerial) ||
                    (c.evidenceFlags & EvidenceBootSector))
                    primaryFound = true;
            }
            // This is the backup copy of a volume whose primary was seen: the backup
            // hypothesis that primary made is a stray.
            if (primaryFound && s - t >= t) {
                // For example, t = 1,000 and s = 3,000 put that primary at 2,000, and its own
                // backup guess at 1,000. Clearing the bit there erases that guess unless other
                // evidence keeps it.
                CSearchedNTFSPartitionInfo stray;
                stray.firstSector = s - 2 * t;
                stray.sectorsPerCluster = static_cast<uint8_t>(spc);
                MergeCandidateFlags(stray, 0, EvidenceBackupBoot);
            }
            return;
        }
        // No candidate at the backup position means both readings are inserted: s − t as backup
        // and s as primary.
        InsertCandidate(std::move(backup));
    }
    InsertCandidate(makeBoot(s, EvidenceBootSector));
}

void CNTFSSearchController::restartPageEvidence(uint64_t r)
{
    // A restart page directly after the previous one is taken as the log's second restart page.
    // For each $LogFile record seen, the cluster of VCN 0 pairs with the page to place a volume.
    const bool second = !m_restartPages.empty() && m_restartPages.back() + kLogPageSectors == r;
    for (const SystemFileRecord& log : m_logFileRecords) {
        const uint64_t l = MapVcnToLcn(log.runs, 0);
        const uint32_t e = log.sectorsPerCluster;
        if (l == kNtfsNone || e == 0)
            continue;
        if (second) {
            makeAndMerge(r - kLogPageSectors, l, e, EvidenceRestartPage2, false);
            // Flags 0 make this a key only. Clearing the first-page bit erases the guess that r
            // began the log, unless other evidence keeps that candidate.
            if (auto k = MakeNtfsCandidate(r, l, e, 0))
                MergeCandidateFlags(*k, 0, EvidenceRestartPage);
        } else {
            // A lone page may be either copy, so both placements are inserted: from r as the first
            // page and from r − kLogPageSectors as the second.
            makeAndMerge(r, l, e, EvidenceRestartPage, true);
            if (r > kLogPageSectors)
                makeAndMerge(r - kLogPageSectors, l, e, EvidenceRestartPage2, true);
        }
    }
    // Pages are remembered so that $LogFile records found later can be paired with them in
    // logFileRecordArrived.
    if (m_restartPages.size() < kEvidenceCap)
        m_restartPages.push_back(r);
}

void CNTFSSearchController::logFileRecordArrived(const SystemFileRecord& rec)
{
    // This replays the remembered restart pages against a $LogFile record that arrived after them.
    // A page followed directly by another yields one candidate at p with both page bits. A page
    // without a direct successor yields the same two placements as in restartPageEvidence.
    const uint64_t l = MapVcnToLcn(rec.runs, 0);
    const uint32_t e = rec.sectorsPerCluster;
    if (l == kNtfsNone || e == 0)
        return;
    for (size_t i = 0; i < m_restartPages.size(); ++i) {
        const uint64_t p = m_restartPages[i];
        if (i + 1 < m_restartPages.size() && m_restartPages[i + 1] == p + kLogPageSectors) {
            makeAndMerge(p, l, e, EvidenceRestartPage | EvidenceRestartPage2, true);
        } else {
            makeAndMerge(p, l, e, EvidenceRestartPage, true);
            if (p != kLogPageSectors && p >= kLogPageSectors)
                makeAndMerge(p - kLogPageSectors, l, e, EvidenceRestartPage2, true);
        }
    }
}

void CNTFSSearchController::indexBlockEvidence(ByteSpan view, uint64_t s)
{
    // The block is copied because examineIndexBlock takes writable bytes and the scan's view is
    // read-only.
    std::array<uint8_t, kIndexBlockSize> copy;
    if (m_indexPending) {
        const uint64_t held = m_indexPendingCount;
        // Sectors inside the held part belong to the pending block and are not tested again. The
        // sector right after the held part completes the block if its view has the missing bytes.
        // Any other sector drops the held part and is tested afresh.
        if (s >= m_indexPendingSector && s < m_indexPendingSector + held)
            return;
        const bool join = s == m_indexPendingSector + held;
        m_indexPending = false;
        // This is the block size less the held sectors; for example, 3 held sectors leave the
        // block size less 1,536 bytes.
        const size_t missing = kIndexBlockSize - size_t(held) * kSectorSize;
        if (join && view.size() >= missing) {
            std::memcpy(copy.data(), m_indexJoin.data(), size_t(held) * kSectorSize);
            std::memcpy(copy.data() + held * kSectorSize, view.data(), missing);
            examineIndexBlock(copy, m_indexPendingSector);
            return;
        }
    }
    if (!bytesEqual(view, 0, "INDX", 4))
        return;
    // A block cut by the view's end is held in m_indexJoin together with its sector count.
    if (view.size() < kIndexBlockSize) {
        m_indexPending = true;
        m_indexPendingSector = s;
        m_indexPendingCount = view.size() / kSectorSize;
        std::memcpy(m_indexJoin.data(), view.data(), view.size());
        return;
    }
    std::memcpy(copy.data(), view.data(), kIndexBlockSize);
    examineIndexBlock(copy, s);
}

void CNTFSSearchController::examineIndexBlock(MutByteSpan block, uint64_t s)
{
    uint64_t ownerRef = 0;
    if (!checkIndexBlock(block, ownerRef))
        return;
    // Blocks owned by the root folder are ignored. The block's VCN, mapped through the run list of
    // its owner folder's $INDEX_ALLOCATION, gives the cluster that pairs with sector s.
    const uint64_t owner = ownerRef & kNtfsRefMask;
    if (owner == kNtfsRootRecord)
        return;
    IndexBlockRecord rec;
    rec.sector = s;
    rec.vcn = le64(block, 0x10);
    rec.lsn = le64(block, 0x08);
    auto folder = m_folders.find(owner);
    if (folder != m_folders.end()) {
        const uint64_t lcn = MapVcnToLcn(folder->second.runs, rec.vcn);
        if (lcn != kNtfsNone)
            AddOrConfirmIndexCandidate(
                MakeNtfsCandidate(s, lcn, folder->second.sectorsPerCluster, EvidenceIndexBlock));
    }
    // Blocks are kept by owner so that a folder record found later can be matched against them in
    // folderEvidence.
    if (m_indexBlockCount < kEvidenceCap) {
        m_indexBlocks.emplace(owner, rec);
        ++m_indexBlockCount;
    }
}

bool CNTFSSearchController::fileRecordEvidence(ByteSpan view, uint64_t s)
{
    // A volume of 4096-byte sectors has 4 KiB records: the header's own size says so. Such a
    // record lies in one sector of the volume, so it never straddles two of the scan's blocks.
    const uint32_t allocated = view.size() >= 0x20 && bytesEqual(view, 0, "FILE", 4) ? le32(view, 0x1C) : 0;
    if ((allocated == 2048 || allocated == kNtfsLargestRecord) && view.size() >= allocated) {
        m_recordPending = false;
        std::memcpy(m_recordCopy.data(), view.data(), allocated);
        return examineRecord(MutByteSpan(m_recordCopy.data(), allocated), s);
    }
    // A 1024-byte record spans two 512-byte sectors. A first half at a view's end is held and
    // joined only with sector pendingSector + 1, which is the next block's first sector. The
    // return value counts valid records for the statistics.
    std::array<uint8_t, kNtfsSmallRecord> rec;
    if (m_recordPending) {
        m_recordPending = false;
        if (s == m_recordPendingSector + 1) {
            std::memcpy(rec.data(), m_recordJoin.data(), kSectorSize);
            std::memcpy(rec.data() + kSectorSize, view.data(), kSectorSize);
            return examineRecord(rec, m_recordPendingSector);
        }
    }
    if (view.size() < kNtfsSmallRecord && isRecordFirstHalf(view)) {
        m_recordPending = true;
        m_recordPendingSector = s;
        std::memcpy(m_recordJoin.data(), view.data(), kSectorSize);
        return false;
    }
    if (view.size() < kNtfsSmallRecord || !bytesEqual(view, 0, "FILE", 4)) {
        // Not a record: only the $MFT sequence tracker wants to know.
        trackSequence(MutByteSpan(), false, s);
        return false;
    }
    std::memcpy(rec.data(), view.data(), kNtfsSmallRecord);
    return examineRecord(rec, s);
}

bool CNTFSSearchController::examineRecord(MutByteSpan record, uint64_t s)
{
    // The record is a private copy. Its classification, in order, is: a directory with
    // non-resident $INDEX_ALLOCATION gives folder evidence; records 2, 4 and 10 with the matching
    // names go to the system file lists; anything else goes to ordinaryRecord. Every valid record
    // returns true, even when a list is full.
    const bool valid = ValidateFileRecord(record);
    trackSequence(record, valid, s);
    if (!valid)
        return false;

    const int64_t sys = GetSystemFileNumber(record);
    bool folderWithIndex = false;
    if (le16(record, 0x16) & RecordDirectory) {
        NtfsRecordView view(record, s, nullptr, nullptr);
        NtfsAttrLocation a = view.FindAttribute(AttrTypeIndexAllocation, 0);
        folderWithIndex = a && AttrNonResident(a.attribute);
    }

    std::vector<SystemFileRecord>* list = nullptr;
    if (!folderWithIndex && sys == 2 && IsNamedSystemFile(record, u"$LogFile"))
        list = &m_logFileRecords;
    else if (!folderWithIndex && sys == 4 && IsNamedSystemFile(record, u"$AttrDef"))
        list = &m_attrDefRecords;
    else if (!folderWithIndex && sys == 10 && IsNamedSystemFile(record, u"$UpCase"))
        list = &m_upCaseRecords;

    if (folderWithIndex) {
        folderEvidence(record, s);
    } else if (list) {
        if (list->size() >= kEvidenceCap)
            return true;
        SystemFileRecord rec;
        rec.sector = s;
        rec.lsn = le64(record, 0x08);
        bool ok = false;
        {
            NtfsRecordView view(record, s, nullptr, nullptr);
            ok = readSystemFileData(view, rec.runs, rec.sectorsPerCluster);
        }
        if (ok) {
            list->push_back(std::move(rec));
            // A $LogFile record arriving later still pairs with the restart pages seen before it.
            if (list == &m_logFileRecords)
                logFileRecordArrived(list->back());
        }
    } else {
        ordinaryRecord(record, s);
    }
    return true;
}

void CNTFSSearchController::trackSequence(MutByteSpan record, bool valid, uint64_t s)
{
    // The sectors inside a record of the sequence (its second half, or the rest of a 4 KiB one).
    if (!valid && m_seq.active && s > m_seq.start && s - m_seq.start < 8 * m_seq.stride &&
        (s - m_seq.start) % m_seq.stride != 0)
        return;

    const int64_t sys = valid ? GetSystemFileNumber(record) : -1;
    // Any mismatch ends the sequence; endSequence turns it into a candidate, and then only an $MFT
    // record starts a new one.
    const bool ends = !valid || !m_seq.active || s - m_seq.start > 8 * m_seq.stride || sys == -1 ||
                      (s - m_seq.start) % m_seq.stride != 0 ||
                      uint64_t(sys) != (s - m_seq.start) / m_seq.stride;
    if (ends) {
        endSequence();
        if (!(valid && sys == 0 && IsNamedSystemFile(record, u"$MFT")))
            return;
        m_seq.active = true;
        m_seq.start = s;
        // A 1024-byte record gives stride 2 and a 4 KiB record gives 8. The floor of 2 covers a
        // record shorter than two sectors.
        m_seq.stride = std::max<uint64_t>(record.size() / kSectorSize, 2);
    }

    if (sys == 0 && IsNamedSystemFile(record, u"$MFT")) {
        if (m_mftLocations.size() >= kEvidenceCap)
            return;
        MftLocation loc;
        NtfsRunList scratch;
        uint32_t est = 0;
        // With an attribute list the record holds only some extents while the real size
        // covers all of them: the cluster size cannot be estimated from it.
        bool ok = FindAttributeOffset(record, AttrTypeAttributeList, 0) == kNoAttribute;
        if (ok) {
            NtfsRecordView view(record, s, nullptr, nullptr);
            // As for an intact volume: every unnamed extent must agree with its VCN range.
            uint64_t realSize = 0;
            // At most 64 $DATA attributes are read, and named ones are skipped. Uncompressed
            // extents must hold exactly hi − lo + 1 clusters; for example, VCN 0 to 15 needs 16.
            // realSize comes from the extent at VCN 0.
            for (size_t i = 0; ok && i < 64; ++i) {
                NtfsAttrLocation d = view.FindAttribute(AttrTypeData, i);
                if (!d)
                    break;
                ByteSpan a = d.attribute;
                if (static_cast<int32_t>(AttrLength(a)) <= 0 || !AttrNonResident(a)) {
                    ok = false;
                    break;
                }
                if (AttrNameLength(a) != 0)
                    continue;
                const uint64_t lo = AttrLowestVcn(a);
                const uint64_t hi = AttrHighestVcn(a);
                if (!(AttrFlags(a) & AttrFlagCompressed) &&
                    (hi < lo || CountRunClusters(RunListBytes(a)) != hi - lo + 1)) {
                    ok = false;
                    break;
                }
                DecodeRunList(RunListBytes(a), lo, scratch);
                if (lo == 0)
                    realSize = AttrRealSize(a);
            }
            uint64_t clusters = 0;
            for (const NtfsRun& r : scratch)
                clusters = saturatingAdd(clusters, r.length);
            est = ok ? EstimateSectorsPerCluster(realSize, clusters) : 0;
        }
        // A failed $MFT check ends the sequence right away, so no candidate comes from it.
        if (!ok || est == 0 || scratch.empty() || MapVcnToLcn(scratch, 0) == kNtfsNone) {
            endSequence();
            return;
        }
        // Extents can come in any attribute order; sorting puts the runs in VCN order.
        SortRunsByVcn(scratch);
        loc.recordSector = s;
        loc.sectorsPerRecord = static_cast<uint8_t>(m_seq.stride);
        loc.runs = std::move(scratch);
        loc.estimatedSectorsPerCluster = static_cast<uint8_t>(est);
        m_mftLocations.push_back(std::move(loc));
        // endSequence reads this location through m_seq.mft. m_sequenceStarts records where $MFT
        // sequences began, so a later mirror sequence can be recognised as a copy.
        m_seq.haveMft = true;
        m_seq.mft = m_mftLocations.size() - 1;
        m_sequenceStarts.insert(s);
    } else if (sys == 1 && IsNamedSystemFile(record, u"$MFTMirr")) {
        if (m_mftMirrRecords.size() >= kEvidenceCap)
            return;
        SystemFileRecord rec;
        rec.sector = s;
        rec.lsn = le64(record, 0x08);
        bool ok = false;
        {
            NtfsRecordView view(record, s, nullptr, nullptr);
            // The $MFTMirr record's runs give the mirror's start cluster, and endSequence uses it
            // to tell an original from a mirror copy.
            ok = readSystemFileData(view, rec.runs, rec.sectorsPerCluster);
        }
        if (!ok) {
            endSequence();
            return;
        }
        m_mftMirrRecords.push_back(std::move(rec));
        m_seq.haveMirr = true;
        m_seq.mirr = m_mftMirrRecords.size() - 1;
    } else if (sys == 6 && m_settings.useBitmapSize && IsNamedSystemFile(record, u"$Bitmap")) {
        NtfsRecordView view(record, s, nullptr, nullptr);
        for (size_t i = 0; i < 64; ++i) {
            NtfsAttrLocation d = view.FindAttribute(AttrTypeData, i);
            if (!d)
                break;
            ByteSpan a = d.attribute;
            if (AttrNameLength(a) != 0)
                continue;
            // $Bitmap holds one bit per cluster, so bytes × 8 is the cluster count; for example,
            // 262,144 bytes give 2,097,152 clusters. The bound on bytes keeps the product from
            // overflowing. Only a resident value or the VCN-0 extent carries the size, and the
            // loop stops at the first of those.
            const uint64_t bytes =
                AttrNonResident(a) ? (AttrLowestVcn(a) == 0 ? AttrRealSize(a) : 0) : AttrValueLength(a);
            if (bytes != 0 && bytes <= kNtfsNone / 8)
                m_seq.bitmapClusters = bytes * 8;
            if (!AttrNonResident(a) || AttrLowestVcn(a) == 0)
                break;
        }
    }
}

void CNTFSSearchController::settle(CSearchedNTFSPartitionInfo& c, uint64_t sequenceStart, uint32_t spc) const
{
    // Only an unset $MFT sector is filled in. A candidate backed by a boot sector keeps the size
    // that sector gave. Any other candidate takes $Bitmap's cluster count, provided the sector
    // count cannot overflow.
    if (c.mftRecordSector == kNtfsNone)
        c.mftRecordSector = sequenceStart;
    const uint64_t clusters = m_seq.bitmapClusters;
    if (!(c.evidenceFlags & EvidenceBootSector) && clusters != kNtfsNone && clusters <= kNtfsNone / spc) {
        c.clusterCount = clusters;
        c.sectorCount = clusters * spc;
        c.bitmapSize = clusters * spc;
    }
}

void CNTFSSearchController::mergeOrInsertMft(uint64_t m, uint64_t lcn, uint32_t spc, uint64_t sequenceStart)
{
    // The $MFT record at sector m, whose data starts at cluster lcn, places the volume. A new
    // placement is settled and inserted; existing ones gain the $MFT bit and are settled.
    auto c = MakeNtfsCandidate(m, lcn, spc, EvidenceMft);
    if (!c)
        return;
    auto range = m_candidates.equal_range(Key{c->firstSector, c->sectorsPerCluster});
    if (range.first == range.second) {
        settle(*c, sequenceStart, spc);
        InsertCandidate(std::move(c));
        return;
    }
    for (auto it = range.first; it != range.second; ++it) {
        it->second->evidenceFlags |= EvidenceMft;
        settle(*it->second, sequenceStart, spc);
    }
}

void CNTFSSearchController::endSequence()
{
    // Only a sequence that holds an $MFT record commits anything. Without $MFTMirr it gives an
    // $MFT candidate. With one, p reads m as the mirror's place. If the spot placeCluster gives
    // for $MFT's first cluster in that volume began an earlier sequence, the candidates there are
    // upgraded. Otherwise existing candidates at p gain the mirror bit, and failing that the
    // records count as the real $MFT.
    if (m_seq.active && m_seq.haveMft) {
        const MftLocation& mft = m_mftLocations[m_seq.mft];
        const uint64_t m = mft.recordSector;
        const uint32_t e = mft.estimatedSectorsPerCluster;
        const uint64_t l = MapVcnToLcn(mft.runs, 0);
        if (!m_seq.haveMirr) {
            mergeOrInsertMft(m, l, e, m_seq.start);
        } else {
            const SystemFileRecord& mirr = m_mftMirrRecords[m_seq.mirr];
            auto p = MakeNtfsCandidate(m, MapVcnToLcn(mirr.runs, 0), e, EvidenceMftMirr);
            const uint64_t realMft = p ? placeCluster(p->firstSector, l, e) : kNtfsNone;
            if (p && realMft != kNtfsNone && m_sequenceStarts.count(realMft)) {
                // The records seen are the copy in $MFTMirr of an $MFT found earlier.
                auto range = m_candidates.equal_range(Key{p->firstSector, p->sectorsPerCluster});
                for (auto it = range.first; it != range.second; ++it)
                    it->second->evidenceFlags =
                        (it->second->evidenceFlags & ~EvidenceMft) | EvidenceMftAndMirror;
            } else if (p && MergeCandidateFlags(*p, EvidenceMftMirr, 0)) {
                auto range = m_candidates.equal_range(Key{p->firstSector, p->sectorsPerCluster});
                for (auto it = range.first; it != range.second; ++it)
                    settle(*it->second, m_seq.start, e);
            } else {
                mergeOrInsertMft(m, l, e, m_seq.start);
            }
        }
    }
    // The tracker is reset on every call, whether or not anything was committed.
    m_seq = SequenceTracker{};
}

void CNTFSSearchController::folderEvidence(MutByteSpan record, uint64_t s)
{
    // The field at 0x20 is the base record reference; only base records are used.
    if (le64(record, 0x20) != 0)
        return; // extension record
    // The folder is read again for the tree even when it gives no evidence.
    addRecordSector(s, std::max<uint64_t>(record.size() / kSectorSize, 2));
    IndexedFolderRecord folder;
    folder.sector = s;
    folder.lsn = le64(record, 0x08);
    uint64_t number = kNtfsNone;
    {
        NtfsRecordView view(record, s, nullptr, nullptr);
        NtfsAttrLocation a = view.FindAttribute(AttrTypeIndexAllocation, 0);
        // The folder's run list and its cluster size, estimated from the initialised size, map an
        // index block's VCN to its cluster later on.
        if (!a || !AttrNonResident(a.attribute) || !ValidateRunList(RunListBytes(a.attribute)))
            return;
        DecodeRunList(RunListBytes(a.attribute), AttrLowestVcn(a.attribute), folder.runs);
        uint64_t clusters = 0;
        for (const NtfsRun& r : folder.runs)
            clusters = saturatingAdd(clusters, r.length);
        folder.sectorsPerCluster = EstimateSectorsPerCluster(AttrInitialisedSize(a.attribute), clusters);
        if (folder.runs.empty() || folder.sectorsPerCluster == 0)
            return;

        // The folder's own number: the parent reference of its first child in $INDEX_ROOT.
        NtfsAttrLocation root = view.FindAttribute(0x90, 0);
        ByteSpan value = root ? ResidentValue(root.attribute) : ByteSpan();
        // 0x10 starts the index header, and the first entry lies at 0x10 plus its offset. Entry
        // flag 0x02 marks the closing entry, which has no key. The key starts at entry + 0x10 with
        // the parent reference, which is this folder's number.
        if (value.size() >= 0x20) {
            const size_t entry = 0x10 + size_t(le32(value, 0x10));
            if (inBounds(value, entry, 0x18) && !(le16(value, entry + 0x0C) & 0x02))
                number = le64(value, entry + 0x10) & kNtfsRefMask;
        }
    }
    if (number == kNtfsNone)
        number = headerRecordNumber(record);
    if (number == kNtfsNone || number == kNtfsRootRecord)
        return;

    // Index blocks seen before this folder are matched now; later ones match in examineIndexBlock
    // through m_folders.
    for (auto [it, end] = m_indexBlocks.equal_range(number); it != end; ++it) {
        const uint64_t lcn = MapVcnToLcn(folder.runs, it->second.vcn);
        if (lcn != kNtfsNone)
            AddOrConfirmIndexCandidate(
                MakeNtfsCandidate(it->second.sector, lcn, folder.sectorsPerCluster, EvidenceIndexBlock));
    }
    // A folder number seen again replaces the stored record without using up the cap; only new
    // numbers count against kEvidenceCap.
    if (m_folders.count(number) || m_folderCount < kEvidenceCap) {
        if (!m_folders.count(number))
            ++m_folderCount;
        m_folders.insert_or_assign(number, std::move(folder));
    }
}

void CNTFSSearchController::ordinaryRecord(MutByteSpan record, uint64_t s)
{
    if (le64(record, 0x20) != 0)
        return;
    const int64_t sys = GetSystemFileNumber(record);
    if (sys == 0 && m_mftLocations.size() >= kEvidenceCap && IsNamedSystemFile(record, u"$MFT"))
        return;
    if (sys == 1 && m_mftMirrRecords.size() >= kEvidenceCap && IsNamedSystemFile(record, u"$MFTMirr"))
        return;
    if (m_logFileRecords.size() >= kEvidenceCap)
        return;
    // The sector is listed for reading again even when no match follows.
    addRecordSector(s, std::max<uint64_t>(record.size() / kSectorSize, 2));

    if (m_matches.size() >= kRecordEvidenceCap)
        return;
    NtfsRecordView view(record, s, nullptr, nullptr);
    NtfsFileName name;
    if (!ReadFileNameAttribute(view.FindAttribute(AttrTypeFileName, 0).attribute, name))
        return;
    // The extension after the last dot selects a type; for example, "report.pdf" looks up "pdf". A
    // name without a dot, or ending in one, gives nothing.
    const size_t dot = name.name.rfind(u'.');
    if (dot == std::u16string::npos || dot + 1 >= name.name.size())
        return;
    const RawFileTypeInfo* type =
        RawFileTypeTable::Get().FindByShortName(std::u16string_view(name.name).substr(dot + 1));
    if (!type)
        return;
    NtfsRunList runs;
    for (size_t i = 0; i < 64; ++i) {
        NtfsAttrLocation d = view.FindAttribute(AttrTypeData, i);
        if (!d)
            break;
        ByteSpan a = d.attribute;
        // A resident $DATA attribute, or any extent whose cluster count disagrees with its VCN
        // range, drops the record.
        if (!AttrNonResident(a))
            return;
        const uint64_t lo = AttrLowestVcn(a);
        const uint64_t hi = AttrHighestVcn(a);
        if (!(AttrFlags(a) & AttrFlagCompressed) &&
            (hi < lo || CountRunClusters(RunListBytes(a)) != hi - lo + 1))
            return;
        DecodeRunList(RunListBytes(a), lo, runs);
    }
    const uint64_t lcn = MapVcnToLcn(runs, 0);
    if (runs.empty() || lcn == kNtfsNone)
        return;
    // The match stores the type, the cluster holding the file's first byte, and the record's
    // sector.
    m_matches.push_back({type->typeCode, lcn, s});
}

} // namespace brv
