// The whole-disk NTFS search saved with a scan and loaded again for a rebuild.
#include "fs/ntfs/ntfs_search_internal.h"
#include "scan/contract/scan_state.h"

namespace brv {

namespace {

constexpr size_t kRunBytes = 24;
constexpr uint32_t kKnownEvidence = EvidenceBootSector | EvidenceBackupBoot | EvidenceMftAndMirror |
                                    EvidenceMft | EvidenceMftMirr | EvidenceIndexBlock | EvidenceRestartPage |
                                    EvidenceRestartPage2;

} // namespace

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
        for (uint64_t v : {c->clusterCount, c->logPagesFound, c->attrDefSectorsFound, c->upCaseSectorsFound,
                           c->mftRecordSector, c->logFileRecordSector, c->attrDefRecordSector,
                           c->upCaseRecordSector, c->bitmapSize})
            out.U64(v);
    }
    return true;
}

bool CNTFSSearchController::LoadScanState(ScanStateReader& in, CandidateList& candidates)
{
    const uint64_t deviceSectors = in.DeviceSectors();
    std::vector<MftLocation> locations;
    const size_t mftCount = in.Count(18, kEvidenceCap);
    locations.reserve(mftCount);
    for (size_t i = 0; i < mftCount && in.ok(); ++i) {
        MftLocation m;
        m.recordSector = in.U64();
        m.sectorsPerRecord = in.U8();
        m.estimatedSectorsPerCluster = in.U8();
        in.Check(m.recordSector == kNtfsNone || m.recordSector < deviceSectors);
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
            in.Check(r.length != 0 && r.vcn == expectedVcn && r.vcn <= UINT64_MAX - r.length &&
                     (r.lcn == kNtfsNone || r.lcn <= UINT64_MAX - r.length));
            m.runs.push_back(r);
        }
        locations.push_back(std::move(m));
    }

    std::vector<NtfsSectorRun> recordRuns;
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
        in.Check(AcceptsFileSystemType(static_cast<int>(c->fileSystemType)) &&
                 c->partitionStart == c->firstSector && c->groupRecordsByMft <= 1 && c->onlyRecordsInMft <= 1);
        // As the pass sets them: whole clusters, the bitmap's size the volume's, records and
        // counts of sectors on the device, only the evidence kinds there are.
        const uint32_t spc = c->sectorsPerCluster;
        in.Check(spc != 0 && c->clusterCount <= UINT64_MAX / spc && c->sectorCount == c->clusterCount * spc &&
                 (c->bitmapSize == kNtfsNone || c->bitmapSize == c->sectorCount) &&
                 (c->evidenceFlags & ~kKnownEvidence) == 0);
        for (uint64_t sector :
             {c->mftRecordSector, c->logFileRecordSector, c->attrDefRecordSector, c->upCaseRecordSector})
            in.Check(sector == kNtfsNone || sector < deviceSectors);
        for (uint64_t found : {c->logPagesFound, c->attrDefSectorsFound, c->upCaseSectorsFound})
            in.Check(found == kNtfsNone || found <= deviceSectors);
        loaded.push_back(std::move(c));
    }
    if (!in.ok())
        return false;
    m_mftLocations = std::move(locations);
    m_recordRuns = std::move(recordRuns);
    for (auto& c : loaded)
        candidates.push_back(std::move(c));
    return true;
}

} // namespace brv
