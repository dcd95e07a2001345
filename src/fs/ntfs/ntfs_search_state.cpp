// The whole-disk NTFS search saved with a scan and loaded again for a rebuild.
#include <algorithm>
#include <map>
#include <set>

#include "fs/ntfs/ntfs_search_internal.h"
#include "scan/contract/scan_state.h"

namespace brv {

namespace {

// A saved run is three 64-bit fields (lcn, vcn, length), so each run takes 24 bytes.
constexpr size_t kRunBytes = 24;
// Every evidence bit a loaded candidate may carry; any other bit makes LoadScanState fail.
constexpr uint32_t kKnownEvidence = EvidenceBootSector | EvidenceBackupBoot | EvidenceMftAndMirror |
                                    EvidenceMft | EvidenceMftMirr | EvidenceIndexBlock | EvidenceRestartPage |
                                    EvidenceRestartPage2;

} // namespace

// Writes the $MFT locations with their runs, then the record runs, then each candidate's base and
// NTFS fields. LoadScanState reads the same order. The method returns false at the first candidate
// that is not an NTFS one, leaving what was already written in `out`.
bool CNTFSSearchController::SaveScanState(ScanStateWriter& out,
                                          const std::vector<const CSearchedPartitionInfo*>& candidates) const
{
    out.U64(m_mftLocations.size());
    for (const MftLocation& m : m_mftLocations) {
        out.U64(m.recordSector);
        out.U8(m.sectorsPerRecord);
        out.U8(m.estimatedSectorsPerCluster);
        out.U64(m.runs.size());
        for (const NtfsRun& r : m.runs) {
            out.U64(r.lcn);
            out.U64(r.vcn);
            out.U64(r.length);
        }
    }
    out.U64(m_recordRuns.size());
    for (const NtfsSectorRun& r : m_recordRuns) {
        out.U64(r.first);
        out.U64(r.count);
    }
    out.U64(candidates.size());
    for (const CSearchedPartitionInfo* p : candidates) {
        const auto* c = dynamic_cast<const CSearchedNTFSPartitionInfo*>(p);
        if (!c)
            return false;
        WriteCandidateBase(out, *c);
        out.U64(c->volumeSerial);
        out.U32(c->reserved);
        out.U32(c->evidenceFlags);
        out.U32(c->groupRecordsByMft);
        out.U32(c->onlyRecordsInMft);
        // Nine 64-bit fields, in the order LoadScanState reads them back.
        for (uint64_t v : {c->clusterCount, c->logPagesFound, c->attrDefSectorsFound, c->upCaseSectorsFound,
                           c->mftRecordSector, c->logFileRecordSector, c->attrDefRecordSector,
                           c->upCaseRecordSector, c->bitmapSize})
            out.U64(v);
    }
    return true;
}

// Reads what SaveScanState wrote, checking each value as it goes. Everything is built in locals.
// The controller's lists and the caller's list change only if the reader is still ok at the end,
// so a failed load leaves both as they were.
bool CNTFSSearchController::LoadScanState(ScanStateReader& in, CandidateList& candidates)
{
    const uint64_t deviceSectors = in.DeviceSectors();
    std::vector<MftLocation> locations;
    // 18 bytes is the least one location can take: 8 for its sector, 1 + 1 for the two sizes and 8
    // for its run count.
    const size_t mftCount = in.Count(18, kEvidenceCap);
    locations.reserve(mftCount);
    for (size_t i = 0; i < mftCount && in.ok(); ++i) {
        MftLocation m;
        m.recordSector = in.U64();
        m.sectorsPerRecord = in.U8();
        m.estimatedSectorsPerCluster = in.U8();
        in.Check(m.recordSector == kNtfsNone || m.recordSector < deviceSectors);
        // A record spans 1 to 128 sectors.
        in.Check(m.sectorsPerRecord >= 1 && m.sectorsPerRecord <= 128);
        const size_t runs = in.Count(kRunBytes);
        m.runs.reserve(runs);
        for (size_t k = 0; k < runs && in.ok(); ++k) {
            NtfsRun r;
            r.lcn = in.U64();
            r.vcn = in.U64();
            r.length = in.U64();
            // Runs follow each other in VCN order, none empty, none wrapping.
            const uint64_t expectedVcn = m.runs.empty() ? r.vcn : m.runs.back().vcn + m.runs.back().length;
            // Both the VCN and the LCN plus the length must fit in 64 bits. An unallocated run,
            // with lcn kNtfsNone, is exempt from the LCN check.
            in.Check(r.length != 0 && r.vcn == expectedVcn && r.vcn <= UINT64_MAX - r.length &&
                     (r.lcn == kNtfsNone || r.lcn <= UINT64_MAX - r.length));
            m.runs.push_back(r);
        }
        locations.push_back(std::move(m));
    }

    std::vector<NtfsSectorRun> recordRuns;
    // Each sector run is two 64-bit fields, 16 bytes.
    const size_t runCount = in.Count(16, kRecordEvidenceCap);
    recordRuns.reserve(runCount);
    for (size_t i = 0; i < runCount && in.ok(); ++i) {
        NtfsSectorRun r;
        r.first = in.U64();
        r.count = in.U64();
        // Sorted, disjoint and on the device, as the pass records them.
        in.Check(r.count != 0 && r.first < deviceSectors && r.count <= deviceSectors - r.first &&
                 (recordRuns.empty() || recordRuns.back().first + recordRuns.back().count <= r.first));
        recordRuns.push_back(r);
    }

    const size_t count = in.Count(150, kEvidenceCap);
    CandidateList loaded;
    for (size_t i = 0; i < count && in.ok(); ++i) {
        auto c = std::make_unique<CSearchedNTFSPartitionInfo>();
        ReadCandidateBase(in, *c);
        c->volumeSerial = in.U64();
        c->reserved = in.U32();
        c->evidenceFlags = in.U32();
        c->groupRecordsByMft = in.U32();
        c->onlyRecordsInMft = in.U32();
        for (uint64_t* v : {&c->clusterCount, &c->logPagesFound, &c->attrDefSectorsFound, &c->upCaseSectorsFound,
                            &c->mftRecordSector, &c->logFileRecordSector, &c->attrDefRecordSector,
                            &c->upCaseRecordSector, &c->bitmapSize})
            *v = in.U64();
        // A pass-made candidate always has partitionStart equal to firstSector, and the two
        // grouping settings are stored as 0 or 1.
        in.Check(AcceptsFileSystemType(static_cast<int>(c->fileSystemType)) &&
                 c->partitionStart == c->firstSector && c->groupRecordsByMft <= 1 && c->onlyRecordsInMft <= 1);
        // As the pass sets them: whole clusters, the bitmap's size the volume's, records and
        // counts of sectors on the device, only the evidence kinds there are.
        const uint32_t spc = c->sectorsPerCluster;
        // clusterCount is bounded before the multiply so the product cannot wrap. For example,
        // 1000 clusters of 8 sectors need sectorCount 8000.
        in.Check(spc != 0 && c->clusterCount <= UINT64_MAX / spc && c->sectorCount == c->clusterCount * spc &&
                 (c->bitmapSize == kNtfsNone || c->bitmapSize == c->sectorCount) &&
                 (c->evidenceFlags & ~kKnownEvidence) == 0);
        for (uint64_t sector :
             {c->mftRecordSector, c->logFileRecordSector, c->attrDefRecordSector, c->upCaseRecordSector})
            in.Check(sector == kNtfsNone || sector < deviceSectors);
        // A found count may be kNtfsNone, which is why the check allows it.
        for (uint64_t found : {c->logPagesFound, c->attrDefSectorsFound, c->upCaseSectorsFound})
            in.Check(found == kNtfsNone || found <= deviceSectors);
        loaded.push_back(std::move(c));
    }
    if (!in.ok())
        return false;
    // The reader is ok here, so the loaded state replaces the pass's own.
    m_mftLocations = std::move(locations);
    m_recordRuns = std::move(recordRuns);
    // Loaded candidates are appended to the caller's list, not swapped in.
    for (auto& c : loaded)
        candidates.push_back(std::move(c));
    return true;
}

namespace {

// Visits the NTFS fields in one fixed order. SavePassState hands it a FieldWriter and
// LoadPassState a FieldReader, so the save and load layouts cannot drift apart. The order is also
// the one SaveScanState writes field by field.
template <typename F> void ntfsCandidateFields(F&& f, CSearchedNTFSPartitionInfo& c)
{
    f(c.volumeSerial);
    f(c.reserved);
    f(c.evidenceFlags);
    f(c.groupRecordsByMft);
    f(c.onlyRecordsInMft);
    f(c.clusterCount);
    f(c.logPagesFound);
    f(c.attrDefSectorsFound);
    f(c.upCaseSectorsFound);
    f(c.mftRecordSector);
    f(c.logFileRecordSector);
    f(c.attrDefRecordSector);
    f(c.upCaseRecordSector);
    f(c.bitmapSize);
}

template <typename F> void sectorRunFields(F&& f, NtfsSectorRun& r)
{
    f(r.first);
    f(r.count);
}

template <typename F> void runFields(F&& f, NtfsRun& r)
{
    f(r.lcn);
    f(r.vcn);
    f(r.length);
}

// Writes a run list through WriteRecords, visiting each run's lcn, vcn and length.
void writeRuns(ScanStateWriter& out, const NtfsRunList& runs)
{
    WriteRecords(out, runs, [](auto f, NtfsRun& r) { runFields(f, r); });
}

// Accepts every run without checks, and caps the count only at UINT64_MAX. This differs from
// LoadScanState, which checks VCN order and overflow itself.
bool readRuns(ScanStateReader& in, NtfsRunList& runs)
{
    return ReadRecords(in, runs, kRunBytes, UINT64_MAX, [](auto f, NtfsRun& r) { runFields(f, r); },
                       [](const NtfsRun&) { return true; });
}

// All three joins share this layout: pending flag, sector, count, then the join buffer's bytes.
template <typename T> void writeJoin(ScanStateWriter& out, bool pending, uint64_t sector, uint64_t count,
                                     const T& join)
{
    out.Bool(pending);
    out.U64(sector);
    out.U64(count);
    out.Bytes(join);
}

// Reads as many bytes as the join holds. The buffer is copied over only if the read succeeded, but
// the flag, sector and count are overwritten either way.
template <typename T> void readJoin(ScanStateReader& in, bool& pending, uint64_t& sector, uint64_t& count, T& join)
{
    pending = in.Bool();
    sector = in.U64();
    count = in.U64();
    std::vector<uint8_t> bytes;
    in.Bytes(bytes, join.size());
    if (in.ok())
        std::copy(bytes.begin(), bytes.end(), join.begin());
}

} // namespace

// Saves a pass that is still running, in this order: keyed candidates, folder records, index
// blocks, $MFT locations, sequence starts, four system-file lists, four sector-run lists, restart
// pages, matches, two counters, the sequence tracker, and three joins. LoadPassState reads back in
// exactly this order.
bool CNTFSSearchController::SavePassState(ScanStateWriter& out) const
{
    out.U64(m_candidates.size());
    for (const auto& [key, c] : m_candidates) {
        out.U64(key.first);
        out.U32(key.second);
        WriteCandidateBase(out, *c);
        ntfsCandidateFields(FieldWriter{out}, *c);
    }
    // Each system record is saved as its sector, its runs, its LSN and its cluster size.
    auto writeSystem = [&](const std::vector<SystemFileRecord>& list) {
        out.U64(list.size());
        for (const SystemFileRecord& r : list) {
            out.U64(r.sector);
            writeRuns(out, r.runs);
            out.U64(r.lsn);
            out.U32(r.sectorsPerCluster);
        }
    };
    out.U64(m_folders.size());
    for (const auto& [number, r] : m_folders) {
        out.U64(number);
        out.U64(r.sector);
        writeRuns(out, r.runs);
        out.U64(r.lsn);
        out.U32(r.sectorsPerCluster);
    }
    out.U64(m_indexBlocks.size());
    for (const auto& [owner, r] : m_indexBlocks) {
        out.U64(owner);
        out.U64(r.sector);
        out.U64(r.vcn);
        out.U64(r.lsn);
    }
    out.U64(m_mftLocations.size());
    for (const MftLocation& m : m_mftLocations) {
        out.U64(m.recordSector);
        out.U8(m.sectorsPerRecord);
        out.U8(m.estimatedSectorsPerCluster);
        writeRuns(out, m.runs);
    }
    out.U64(m_sequenceStarts.size());
    for (uint64_t s : m_sequenceStarts)
        out.U64(s);
    writeSystem(m_mftMirrRecords);
    writeSystem(m_logFileRecords);
    writeSystem(m_attrDefRecords);
    writeSystem(m_upCaseRecords);
    // The order is $AttrDef, $UpCase, log pages, record runs; LoadPassState fills runs[0] to
    // runs[3] the same way.
    for (const auto* runs : {&m_attrDefSectors, &m_upCaseSectors, &m_logPageSectors, &m_recordRuns})
        WriteRecords(out, *runs, [](auto f, NtfsSectorRun& r) { sectorRunFields(f, r); });
    WriteRecords(out, m_restartPages, [](auto f, uint64_t& s) { f(s); });
    WriteRecords(out, m_matches, [](auto f, FileMatchEntry& m) {
        f(m.type);
        f(m.lcn);
        f(m.sector);
    });
    out.U64(m_folderCount);
    out.U64(m_indexBlockCount);
    FieldWriter put{out};
    put(m_seq.active);
    put(m_seq.start);
    put(m_seq.haveMft);
    // The list indices are saved as 64-bit values, so the layout does not depend on the width of
    // size_t.
    put(uint64_t{m_seq.mft});
    put(m_seq.haveMirr);
    put(uint64_t{m_seq.mirr});
    put(m_seq.bitmapClusters);
    // The record join keeps no count, so 0 is written in that position to keep the layout the
    // same.
    writeJoin(out, m_recordPending, m_recordPendingSector, 0, m_recordJoin);
    writeJoin(out, m_indexPending, m_indexPendingSector, m_indexPendingCount, m_indexJoin);
    writeJoin(out, m_logPending, m_logPendingSector, m_logPendingCount, m_logJoin);
    return true;
}

// Reads the SavePassState layout into locals and moves them into the members only when the reader
// ends ok. The three joins are the exception: they are read straight into members, so on failure
// their pending flags are cleared and no partly read join is resumed.
bool CNTFSSearchController::LoadPassState(ScanStateReader& in)
{
    const uint64_t deviceSectors = in.DeviceSectors();
    CandidateSet candidates;
    const size_t count = in.Count(150, kEvidenceCap);
    for (size_t i = 0; i < count && in.ok(); ++i) {
        Key key;
        key.first = in.U64();
        key.second = in.U32();
        auto c = std::make_unique<CSearchedNTFSPartitionInfo>();
        ReadCandidateBase(in, *c);
        ntfsCandidateFields(FieldReader{in}, *c);
        // Only file-system types the controller accepts are allowed through.
        in.Check(AcceptsFileSystemType(static_cast<int>(c->fileSystemType)));
        candidates.emplace(key, std::move(c));
    }
    auto readSystem = [&](std::vector<SystemFileRecord>& list) {
        const size_t n = in.Count(28, kEvidenceCap);
        for (size_t i = 0; i < n && in.ok(); ++i) {
            SystemFileRecord r;
            r.sector = in.U64();
            readRuns(in, r.runs);
            r.lsn = in.U64();
            r.sectorsPerCluster = in.U32();
            in.Check(r.sector < deviceSectors);
            list.push_back(std::move(r));
        }
    };
    std::map<uint64_t, IndexedFolderRecord> folders;
    const size_t folderCount = in.Count(36, kEvidenceCap);
    for (size_t i = 0; i < folderCount && in.ok(); ++i) {
        const uint64_t number = in.U64();
        IndexedFolderRecord r;
        r.sector = in.U64();
        readRuns(in, r.runs);
        r.lsn = in.U64();
        r.sectorsPerCluster = in.U32();
        in.Check(r.sector < deviceSectors);
        // A repeated record number keeps the last record read for it.
        folders.insert_or_assign(number, std::move(r));
    }
    // A multimap, because one owner can have many index blocks.
    std::multimap<uint64_t, IndexBlockRecord> indexBlocks;
    const size_t blockCount = in.Count(32, kEvidenceCap);
    for (size_t i = 0; i < blockCount && in.ok(); ++i) {
        const uint64_t owner = in.U64();
        IndexBlockRecord r;
        r.sector = in.U64();
        r.vcn = in.U64();
        r.lsn = in.U64();
        in.Check(r.sector < deviceSectors);
        indexBlocks.emplace(owner, r);
    }
    std::vector<MftLocation> locations;
    const size_t mftCount = in.Count(18, kEvidenceCap);
    for (size_t i = 0; i < mftCount && in.ok(); ++i) {
        MftLocation m;
        m.recordSector = in.U64();
        m.sectorsPerRecord = in.U8();
        m.estimatedSectorsPerCluster = in.U8();
        readRuns(in, m.runs);
        in.Check(m.recordSector == kNtfsNone || m.recordSector < deviceSectors);
        locations.push_back(std::move(m));
    }
    std::set<uint64_t> sequenceStarts;
    // The count is capped at the device's sector count. The set drops repeated starts.
    const size_t starts = in.Count(8, deviceSectors);
    for (size_t i = 0; i < starts && in.ok(); ++i)
        sequenceStarts.insert(in.U64());
    std::vector<SystemFileRecord> mirr, log, attrDef, upCase;
    readSystem(mirr);
    readSystem(log);
    readSystem(attrDef);
    readSystem(upCase);
    // Sorted and disjoint, as the pass records them: overlap counts walk them in order.
    std::vector<NtfsSectorRun> runs[4];
    // The lists are filled in the order they were saved: $AttrDef, $UpCase, log pages, record
    // runs.
    for (auto& list : runs)
        ReadRecords(in, list, 16, kRecordEvidenceCap, [](auto f, NtfsSectorRun& r) { sectorRunFields(f, r); },
                    [&](const NtfsSectorRun& r) {
                        // `list` is the vector being filled, so back() is the previous accepted
                        // run, which makes the sorted, disjoint check possible.
                        return r.count != 0 && r.first < deviceSectors && r.count <= deviceSectors - r.first &&
                               (list.empty() || list.back().first + list.back().count <= r.first);
                    });
    std::vector<uint64_t> restartPages;
    ReadRecords(in, restartPages, 8, kEvidenceCap, [](auto f, uint64_t& s) { f(s); },
                [&](uint64_t s) { return s < deviceSectors; });
    std::vector<FileMatchEntry> matches;
    ReadRecords(
        in, matches, 20, kRecordEvidenceCap,
        [](auto f, FileMatchEntry& m) {
            f(m.type);
            f(m.lcn);
            f(m.sector);
        },
        [](const FileMatchEntry&) { return true; });
    const uint64_t savedFolderCount = in.U64();
    const uint64_t savedIndexBlockCount = in.U64();
    SequenceTracker seq;
    FieldReader get{in};
    uint64_t mft = 0, mirrAt = 0;
    get(seq.active);
    get(seq.start);
    get(seq.haveMft);
    get(mft);
    get(seq.haveMirr);
    get(mirrAt);
    get(seq.bitmapClusters);
    // A saved index must point into the list it was loaded with. For example, haveMft with mft 3
    // needs at least four locations.
    in.Check((!seq.haveMft || mft < locations.size()) && (!seq.haveMirr || mirrAt < mirr.size()));
    seq.mft = static_cast<size_t>(mft);
    seq.mirr = static_cast<size_t>(mirrAt);
    uint64_t unused = 0;
    // The record join's count is read only to keep the layout and is then discarded.
    readJoin(in, m_recordPending, m_recordPendingSector, unused, m_recordJoin);
    readJoin(in, m_indexPending, m_indexPendingSector, m_indexPendingCount, m_indexJoin);
    readJoin(in, m_logPending, m_logPendingSector, m_logPendingCount, m_logJoin);
    // A pending count of whole sectors must fit in its join buffer.
    in.Check(m_indexPendingCount * kSectorSize <= m_indexJoin.size() &&
             m_logPendingCount * kSectorSize <= m_logJoin.size());
    if (!in.ok()) {
        m_recordPending = m_indexPending = m_logPending = false;
        return false;
    }
    // Every check passed, so the loaded state now replaces the pass's state in one step.
    m_candidates = std::move(candidates);
    m_folders = std::move(folders);
    m_indexBlocks = std::move(indexBlocks);
    m_mftLocations = std::move(locations);
    m_sequenceStarts = std::move(sequenceStarts);
    m_mftMirrRecords = std::move(mirr);
    m_logFileRecords = std::move(log);
    m_attrDefRecords = std::move(attrDef);
    m_upCaseRecords = std::move(upCase);
    m_attrDefSectors = std::move(runs[0]);
    m_upCaseSectors = std::move(runs[1]);
    m_logPageSectors = std::move(runs[2]);
    m_recordRuns = std::move(runs[3]);
    m_restartPages = std::move(restartPages);
    m_matches = std::move(matches);
    m_folderCount = static_cast<size_t>(savedFolderCount);
    m_indexBlockCount = static_cast<size_t>(savedIndexBlockCount);
    m_seq = seq;
    return true;
}

} // namespace brv
