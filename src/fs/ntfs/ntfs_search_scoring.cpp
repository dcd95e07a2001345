// The end of the whole-disk NTFS pass: candidates weighed by their evidence and handed over.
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

// Adds points for each of the low eight flag bits that is set. Bit 2 is worth 30, bit 5 is worth
// nothing and the other six bits are worth 10 each. Bits above 7 are ignored. For example, flags
// 0b101 give 10 + 30 = 40.
uint64_t NtfsEvidencePoints(uint32_t flags)
{
    static constexpr uint64_t kPoints[8] = {10, 10, 30, 10, 10, 0, 10, 10};
    uint64_t total = 0;
    for (size_t i = 0; i < 8; ++i)
        if (flags & (1u << i))
            total += kPoints[i];
    return total;
}


// Walks the matches whose record sector lies inside the candidate. For each one, it places the
// match's cluster with the candidate's start and cluster size, and counts it when that sector is
// inside the candidate and starts a RAW file of the match's type. The walk begins at lower_bound
// and stops at the first sector outside the candidate, so m_matches must be sorted by sector.
uint64_t CNTFSSearchController::filesMatched(const CSearchedNTFSPartitionInfo& c) const
{
    // Without a RAW set or a cluster size, nothing can be matched, so the count is 0.
    if (!m_rawFiles || c.sectorsPerCluster == 0)
        return 0;
    uint64_t n = 0;
    auto it = std::lower_bound(m_matches.begin(), m_matches.end(), c.firstSector,
                               [](const FileMatchEntry& e, uint64_t v) { return e.sector < v; });
    for (; it != m_matches.end() && insideCandidate(c, it->sector); ++it) {
        const uint64_t data = placeCluster(c.firstSector, it->lcn, c.sectorsPerCluster);
        // A cluster that cannot be placed, or that lands outside the candidate, says nothing about
        // this volume.
        if (data == kNtfsNone || !insideCandidate(c, data))
            continue;
        const RawFileRecord* raw = m_rawFiles->FindByStartSector(data);
        if (raw && raw->fileType == it->type)
            ++n;
    }
    return n;
}

void CNTFSSearchController::EndSearch()
{
    endSequence(); // a sequence that ran up to the last sector
    const SearchSettings& settings = m_settings;
    const size_t n = m_candidates.size();

    // Prefers the record exactly `offset` sectors past the candidate's $MFT record; for example,
    // an $MFT record at 1000 with offset 8 looks for sector 1008. Failing that, it takes the first
    // record at or after the candidate's start if it still lies inside. Each list must be sorted
    // by sector for lower_bound.
    auto pick = [](const std::vector<SystemFileRecord>& list, const CSearchedNTFSPartitionInfo& c,
                   uint64_t offset) -> const SystemFileRecord* {
        auto bySector = [](const SystemFileRecord& r, uint64_t v) { return r.sector < v; };
        // This keeps mftRecordSector + offset from wrapping past the top of the 64-bit range.
        if (c.mftRecordSector != kNtfsNone && c.mftRecordSector <= kNtfsNone - offset) {
            auto it = std::lower_bound(list.begin(), list.end(), c.mftRecordSector + offset, bySector);
            if (it != list.end() && it->sector == c.mftRecordSector + offset)
                return &*it;
        }
        auto it = std::lower_bound(list.begin(), list.end(), c.firstSector, bySector);
        if (it != list.end() && insideCandidate(c, it->sector))
            return &*it;
        return nullptr;
    };

    size_t i = 0;
    for (auto it = m_candidates.begin(); it != m_candidates.end(); ++i) {
        CSearchedNTFSPartitionInfo& c = *it->second;
        if (const SystemFileRecord* r = pick(m_attrDefRecords, c, 8)) {
            c.attrDefRecordSector = r->sector;
            c.attrDefSectorsFound = sectorsInside(m_attrDefSectors, r->runs, c);
        } else {
            c.attrDefSectorsFound = 0;
        }
        if (const SystemFileRecord* r = pick(m_upCaseRecords, c, 20)) {
            c.upCaseRecordSector = r->sector;
            c.upCaseSectorsFound = sectorsInside(m_upCaseSectors, r->runs, c);
        } else {
            c.upCaseSectorsFound = 0;
        }
        if (const SystemFileRecord* r = pick(m_logFileRecords, c, 4)) {
            c.logFileRecordSector = r->sector;
            c.logPagesFound = sectorsInside(m_logPageSectors, r->runs, c);
        } else {
            c.logPagesFound = 0;
        }
        if (c.mftRecordSector != kNtfsNone) {
            c.groupRecordsByMft = settings.groupRecordsByMft ? 1 : 0;
            c.onlyRecordsInMft = settings.onlyRecordsInMft ? 1 : 0;
        }
        // Each sector bonus is either 0 or 10. For example, 25000 log pages give min(10 * 2, 10) =
        // 10, and 3 $AttrDef sectors give 10 * 0 = 0.
        c.score = NtfsEvidencePoints(c.evidenceFlags) +
                  std::min<uint64_t>(10 * (c.logPagesFound / 10000), 10) +
                  std::min<uint64_t>(10 * (c.attrDefSectorsFound / 5), 10) +
                  std::min<uint64_t>(10 * (c.upCaseSectorsFound / 256), 10);
        // With more than 1000 candidates, any candidate past the first 1000 visited that scores 10
        // or less is erased. i counts every candidate visited, not just those kept.
        if (n <= 1000 || i < 1000 || c.score > 10) {
            c.partitionStart = c.firstSector;
            c.filesMatched = filesMatched(c);
            ++it;
        } else {
            it = m_candidates.erase(it);
        }
    }

    // With 50 or more left, this drops candidates whose only evidence is an index block and that
    // matched no folder and no file.
    if (m_candidates.size() > 49) {
        for (auto it = m_candidates.begin(); it != m_candidates.end();) {
            const CSearchedNTFSPartitionInfo& c = *it->second;
            if (c.evidenceFlags == EvidenceIndexBlock && c.foldersMatched == 0 && c.filesMatched == 0)
                it = m_candidates.erase(it);
            else
                ++it;
        }
    }
    // This runs last because the steps above still read the evidence lists.
    releaseEvidence();
}

void CNTFSSearchController::CollectCandidates(CandidateList& out)
{
    // Moves every candidate out and empties the map, so a second call adds nothing.
    for (auto& [key, c] : m_candidates)
        out.push_back(std::move(c));
    m_candidates.clear();
}

} // namespace brv
