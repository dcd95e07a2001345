#include "fs/ntfs/ntfs_search.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "catalogue/data_run_list.h"
#include "catalogue/ui_text.h"
#include "fs/ntfs/ntfs_properties.h"
#include "raw/raw_file_set.h"
#include "raw/raw_tree_builder.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"

namespace brv {

namespace {

constexpr uint32_t kTextRecordProperties = 1610;
constexpr uint32_t kTextBuilding = 1702;
constexpr size_t kViewSectors = 16;
constexpr size_t kIndexBlockSize = 4096;
constexpr size_t kLogPageSectors = 8;
constexpr size_t kLogPageSize = kLogPageSectors * kSectorSize;
constexpr uint32_t kReadPiece = 128; // sectors per read when records are read again
constexpr size_t kLeadIn = 8192;     // bytes in front of the block in the read buffer

// ---- Templates ----------------------------------------------------------------------

struct AttrDefRow {
    const char16_t* label;
    uint32_t type;
    uint32_t flags;
    int64_t minimum;
    int64_t maximum;
};

constexpr AttrDefRow kAttrDefRows[] = {
    {u"$STANDARD_INFORMATION", 0x10, 0x40, 48, 72},
    {u"$ATTRIBUTE_LIST", 0x20, 0x80, 0, -1},
    {u"$FILE_NAME", 0x30, 0x42, 68, 578},
    {u"$OBJECT_ID", 0x40, 0x40, 0, 256},
    {u"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, -1},
    {u"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {u"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
    {u"$DATA", 0x80, 0, 0, -1},
    {u"$INDEX_ROOT", 0x90, 0x40, 0, -1},
    {u"$INDEX_ALLOCATION", 0xA0, 0x80, 0, -1},
    {u"$BITMAP", 0xB0, 0x80, 0, -1},
    {u"$REPARSE_POINT", 0xC0, 0x80, 0, 16384},
    {u"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
    {u"$EA", 0xE0, 0, 0, 65536},
    {u"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 65536},
};

void putLE(uint8_t* p, uint64_t v, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> buildAttrDef()
{
    std::vector<uint8_t> t(2560, 0); // 16 entries of 160 bytes, the last all zero
    size_t off = 0;
    for (const AttrDefRow& row : kAttrDefRows) {
        uint8_t* e = t.data() + off;
        for (size_t i = 0; row.label[i] != 0 && i < 64; ++i)
            putLE(e + 2 * i, row.label[i], 2);
        putLE(e + 0x80, row.type, 4);
        putLE(e + 0x8C, row.flags, 4);
        putLE(e + 0x90, static_cast<uint64_t>(row.minimum), 8);
        putLE(e + 0x98, static_cast<uint64_t>(row.maximum), 8);
        off += 160;
    }
    return t;
}

struct UpCasePair {
    uint16_t character;
    uint16_t upper;
};
constexpr UpCasePair kUpCasePairs[] = {
#include "fs/ntfs/ntfs_upcase_data.inc"
};

std::vector<uint8_t> buildUpCase()
{
    std::vector<uint8_t> t(65536 * 2);
    for (uint32_t c = 0; c < 65536; ++c)
        putLE(t.data() + 2 * c, c, 2);
    for (const UpCasePair& p : kUpCasePairs)
        putLE(t.data() + 2 * p.character, p.upper, 2);
    return t;
}

// ---- Small helpers ------------------------------------------------------------------

uint64_t saturatingAdd(uint64_t a, uint64_t b)
{
    return a > kNtfsNone - b ? kNtfsNone : a + b;
}

// first + lcn * spc, or kNtfsNone when it does not fit.
uint64_t placeCluster(uint64_t first, uint64_t lcn, uint32_t spc)
{
    if (spc == 0 || lcn == kNtfsNone || lcn > (kNtfsNone - first) / spc)
        return kNtfsNone;
    return first + lcn * spc;
}

bool insideCandidate(const CSearchedNTFSPartitionInfo& c, uint64_t sector)
{
    return sector >= c.firstSector && sector - c.firstSector < c.sectorCount;
}

// Record number in the header: only headers whose update sequence array starts at 0x30
// or later have room for it, and the alignment word before it must be clear.
uint64_t headerRecordNumber(ByteSpan r)
{
    if (le16(r, 0x04) >= 0x30 && le16(r, 0x2A) == 0)
        return le32(r, 0x2C);
    return kNtfsNone;
}

bool isRestartPage(ByteSpan v)
{
    if (v.size() < kLogPageSize || !bytesEqual(v, 0, "RSTR", 4))
        return false;
    static const uint8_t kNtfs[8] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
    if (!bytesEqual(v, 144, kNtfs, 8))
        return false;
    const uint16_t usn = le16(v, 30);
    for (size_t i = 0; i < kLogPageSectors; ++i)
        if (le16(v, i * kSectorSize + kSectorSize - 2) != usn)
            return false;
    return true;
}

bool isLogRecordPage(ByteSpan p)
{
    if (p.size() < kLogPageSize || !bytesEqual(p, 0, "RCRD", 4) || le16(p, 4) != 40 || le16(p, 6) != 9)
        return false;
    const uint16_t usn = le16(p, 40);
    for (size_t i = 0; i < kLogPageSectors; ++i)
        if (le16(p, i * kSectorSize + kSectorSize - 2) != usn)
            return false;
    return true;
}

// A first half that may continue in the next block: the header must make sense for a
// 1024-byte record (the array then names three sectors, more than the half holds).
bool isRecordFirstHalf(ByteSpan sector)
{
    std::array<uint8_t, kNtfsSmallRecord> probe{};
    std::memcpy(probe.data(), sector.data(), std::min<size_t>(sector.size(), kSectorSize));
    return CheckFileRecordHeader(probe);
}

// Directory index block checks. The block is a private copy: fixups are applied to it.
// Returns the first entry's parent reference (sequence included), or nothing.
bool checkIndexBlock(MutByteSpan b, uint64_t& owner)
{
    if (b.size() < kIndexBlockSize || !bytesEqual(b, 0, "INDX", 4))
        return false;
    const uint16_t usaOff = le16(b, 4);
    const uint16_t usaCount = le16(b, 6);
    const uint32_t entriesOff = le32(b, 0x18);
    const uint32_t used = le32(b, 0x1C);
    const uint32_t alloc = le32(b, 0x20);
    if (alloc > kIndexBlockSize || alloc < used)
        return false;
    if (usaCount > 16 || usaCount == 0 ||
        uint64_t(usaCount) != (uint64_t(alloc) + entriesOff) / kSectorSize + 1 ||
        kIndexBlockSize / kSectorSize < size_t(usaCount) - 1)
        return false;
    if (usaOff < 40 || usaOff > 256 || !inBounds(b, usaOff, size_t(usaCount) * 2))
        return false;
    const uint16_t usn = le16(b, usaOff);
    for (size_t i = 0; i + 1 < usaCount; ++i)
        if (le16(b, i * kSectorSize + kSectorSize - 2) != usn)
            return false;
    for (size_t i = 0; i + 1 < usaCount; ++i) {
        const uint16_t orig = le16(b, usaOff + 2 + 2 * i);
        b[i * kSectorSize + kSectorSize - 2] = static_cast<uint8_t>(orig);
        b[i * kSectorSize + kSectorSize - 1] = static_cast<uint8_t>(orig >> 8);
    }

    const size_t start = 0x18 + size_t(entriesOff);
    const size_t end = std::min<size_t>(0x18 + size_t(used), kIndexBlockSize);
    size_t pos = start;
    bool haveFirst = false;
    uint64_t first = 0;
    while (pos + 0x10 <= end) {
        const uint16_t len = le16(b, pos + 0x08);
        const uint16_t flags = le16(b, pos + 0x0C);
        if (flags & 0x02)
            break;
        if (len == 0)
            break;
        if (!inBounds(b, pos + 0x10, 0x38))
            return false;
        const uint64_t parent = le64(b, pos + 0x10);
        if (!haveFirst) {
            haveFirst = true;
            first = parent;
        }
        if (flags != 0x01) {
            if (le64(b, pos + 0x10 + 0x28) < le64(b, pos + 0x10 + 0x30) || parent != first)
                return false;
        }
        pos += len;
    }
    if (!haveFirst)
        return false;
    owner = first;
    return true;
}

// Unnamed $DATA of a system file: runs, real size and cluster size estimate.
bool readSystemFileData(NtfsRecordView& view, NtfsRunList& runs, uint32_t& spc)
{
    uint64_t realSize = 0;
    for (size_t i = 0; i < 64; ++i) {
        NtfsAttrLocation d = view.FindAttribute(AttrTypeData, i);
        if (!d)
            break;
        ByteSpan a = d.attribute;
        if (AttrNameLength(a) != 0 || !AttrNonResident(a))
            continue;
        if (!ValidateRunList(RunListBytes(a)))
            return false;
        DecodeRunList(RunListBytes(a), AttrLowestVcn(a), runs);
        if (AttrLowestVcn(a) == 0)
            realSize = AttrRealSize(a);
    }
    uint64_t clusters = 0;
    for (const NtfsRun& r : runs)
        clusters = saturatingAdd(clusters, r.length);
    spc = EstimateSectorsPerCluster(realSize, clusters);
    return !runs.empty() && spc != 0;
}

// Sectors of `sectors` (sorted, disjoint) that lie in [lo, hi).
uint64_t overlap(const std::vector<NtfsSectorRun>& sectors, uint64_t lo, uint64_t hi)
{
    auto it = std::upper_bound(sectors.begin(), sectors.end(), lo,
                               [](uint64_t v, const NtfsSectorRun& r) { return v < r.first + r.count; });
    uint64_t total = 0;
    for (; it != sectors.end() && it->first < hi; ++it) {
        const uint64_t a = std::max(lo, it->first);
        const uint64_t b = std::min(hi, it->first + it->count);
        if (b > a)
            total += b - a;
    }
    return total;
}

// Sectors of the template run list inside a system file's data placed with the
// candidate's geometry.
uint64_t sectorsInside(const std::vector<NtfsSectorRun>& sectors, const NtfsRunList& runs,
                       const CSearchedNTFSPartitionInfo& c)
{
    uint64_t total = 0;
    for (const NtfsRun& r : runs) {
        const uint64_t lo = placeCluster(c.firstSector, r.lcn, c.sectorsPerCluster);
        if (lo == kNtfsNone || r.length > (kNtfsNone - lo) / c.sectorsPerCluster)
            continue;
        total += overlap(sectors, lo, lo + r.length * c.sectorsPerCluster);
    }
    return total;
}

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
    CandidateClusterUse(uint64_t first, uint64_t sectors)
        : m_first(first), m_end(saturatingAdd(first, sectors))
    {
    }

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

// ---- Templates ----------------------------------------------------------------------

std::span<const uint8_t> NtfsAttrDefTemplate()
{
    static const std::vector<uint8_t> t = buildAttrDef();
    return t;
}

std::span<const uint8_t> NtfsUpCaseTemplate()
{
    static const std::vector<uint8_t> t = buildUpCase();
    return t;
}

bool IsAttrDefTemplateSector(ByteSpan sector)
{
    if (sector.size() < kSectorSize)
        return false;
    const auto t = NtfsAttrDefTemplate();
    for (size_t k = 0; k < t.size() / kSectorSize; ++k)
        if (std::memcmp(sector.data(), t.data() + k * kSectorSize, kSectorSize) == 0)
            return true;
    return false;
}

bool IsUpCaseTemplateSector(ByteSpan sector)
{
    if (sector.size() < kSectorSize)
        return false;
    const auto t = NtfsUpCaseTemplate();
    // Sector k holds the mappings of characters k * 256 onwards, so its second byte is
    // usually k; where the first character of a sector has an upper case elsewhere
    // (0x2D00 maps to 0x10A0) it is not, so the sectors are indexed by that byte.
    static const std::array<std::vector<uint8_t>, 256> bySecondByte = [&] {
        std::array<std::vector<uint8_t>, 256> index;
        for (size_t k = 0; k < 256; ++k)
            index[t[k * kSectorSize + 1]].push_back(static_cast<uint8_t>(k));
        return index;
    }();
    for (uint8_t k : bySecondByte[sector[1]])
        if (std::memcmp(sector.data(), t.data() + size_t(k) * kSectorSize, kSectorSize) == 0)
            return true;
    return false;
}

uint64_t NtfsEvidencePoints(uint32_t flags)
{
    static constexpr uint64_t kPoints[8] = {10, 10, 30, 10, 10, 0, 10, 10};
    uint64_t total = 0;
    for (size_t i = 0; i < 8; ++i)
        if (flags & (1u << i))
            total += kPoints[i];
    return total;
}

// ---- Controller ---------------------------------------------------------------------

CNTFSSearchController::CNTFSSearchController() = default;
CNTFSSearchController::~CNTFSSearchController() = default;

void CNTFSSearchController::SetDevice(IStorageDev* device)
{
    m_device = device;
    m_deviceSectors = device ? device->GetSectorCount() : 0;
}

void CNTFSSearchController::BeginSearch()
{
    m_buffer.assign(size_t(std::max<uint32_t>(m_blockSize, 1)) * kSectorSize + kLeadIn, 0);
    releaseEvidence();
    m_candidates.clear();
    m_mftLocations.clear();
    m_recordRuns.clear();
    m_seq = SequenceTracker{};
    m_recordPending = m_indexPending = m_logPending = false;
}

void CNTFSSearchController::releaseEvidence()
{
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
    if (spc == 0 || spc > 128 || lcn == kNtfsNone || lcn > sector / spc)
        return nullptr;
    const uint64_t first = sector - lcn * spc;
    // The structure must lie at least 9 sectors after the volume's first sector.
    if (sector < 8 || first >= sector - 8)
        return nullptr;
    auto c = std::make_unique<CSearchedNTFSPartitionInfo>();
    c->firstSector = first;
    c->sectorsPerCluster = static_cast<uint8_t>(spc);
    c->clusterCount = m_deviceSectors > first ? (m_deviceSectors - first) / spc : 0;
    c->sectorCount = c->clusterCount * spc;
    c->foldersMatched = 0;
    c->evidenceFlags = flags;
    return c;
}

bool CNTFSSearchController::MergeCandidateFlags(const CSearchedNTFSPartitionInfo& key, uint32_t setBits,
                                                uint32_t clearBits)
{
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
    m_candidates.emplace(key, std::move(candidate));
}

void CNTFSSearchController::AddOrConfirmIndexCandidate(std::unique_ptr<CSearchedNTFSPartitionInfo> candidate)
{
    if (!candidate)
        return;
    auto range = m_candidates.equal_range(Key{candidate->firstSector, candidate->sectorsPerCluster});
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
    auto c = MakeNtfsCandidate(sector, lcn, spc, flags);
    if (!c)
        return;
    if (!MergeCandidateFlags(*c, flags, 0) && insert)
        InsertCandidate(std::move(c));
}

void CNTFSSearchController::addSectorRun(std::vector<NtfsSectorRun>& runs, uint64_t first, uint64_t count)
{
    if (!runs.empty() && runs.back().first + runs.back().count == first) {
        runs.back().count += count;
        return;
    }
    if (!runs.empty() && runs.back().first + runs.back().count > first)
        return; // already listed
    if (runs.size() < kEvidenceCap)
        runs.push_back({first, count});
}

void CNTFSSearchController::addRecordSector(uint64_t s)
{
    if (!m_recordRuns.empty()) {
        NtfsSectorRun& last = m_recordRuns.back();
        if (last.first + last.count == s) {
            last.count += 2;
            return;
        }
        if (last.first + last.count > s)
            return;
    }
    if (m_recordRuns.size() < kRecordEvidenceCap)
        m_recordRuns.push_back({s, 2});
}

// ---- The pass -------------------------------------------------------------------------

int CNTFSSearchController::SearchBlock(uint64_t firstSector, uint64_t sectorCount, ScanStatistics* stats)
{
    if (!m_device || sectorCount == 0)
        return 1;
    if (sectorCount > (m_buffer.size() > kLeadIn ? (m_buffer.size() - kLeadIn) / kSectorSize : 0))
        m_buffer.assign(size_t(sectorCount) * kSectorSize + kLeadIn, 0);
    uint8_t* block = m_buffer.data() + kLeadIn;
    // A failed read must not leave the previous block's bytes to be taken for this one.
    if (!m_device->ReadSectors(block, firstSector, sectorCount))
        std::memset(block, 0, size_t(sectorCount) * kSectorSize);

    uint64_t boots = 0;
    uint64_t records = 0;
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
        const size_t viewSectors = size_t(std::min<uint64_t>(kViewSectors, count - i));
        ByteSpan view(block + i * kSectorSize, viewSectors * kSectorSize);
        ByteSpan sector = view.first(kSectorSize);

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
        const uint64_t need = kLogPageSectors - m_logPendingCount;
        if (firstSector == m_logPendingSector + m_logPendingCount && count >= need) {
            std::memcpy(m_logJoin.data() + m_logPendingCount * kSectorSize, block, need * kSectorSize);
            if (isLogRecordPage(m_logJoin)) {
                addSectorRun(m_logPageSectors, m_logPendingSector, kLogPageSectors);
                i = need;
            }
        }
    }
    while (i < count) {
        const uint8_t* p = block + i * kSectorSize;
        if (std::memcmp(p, "RCRD", 4) == 0) {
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
        ++i;
    }
}

void CNTFSSearchController::bootEvidence(ByteSpan sector, uint64_t s)
{
    const NtfsBootInfo info = ParseNtfsBootSector(sector);
    const uint64_t t = info.totalSectors & 0xFFFFFFFFULL;
    const uint32_t spc = info.sectorsPerCluster;
    if (spc == 0)
        return;

    auto makeBoot = [&](uint64_t x, uint32_t flags) -> std::unique_ptr<CSearchedNTFSPartitionInfo> {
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
                CSearchedNTFSPartitionInfo stray;
                stray.firstSector = s - 2 * t;
                stray.sectorsPerCluster = static_cast<uint8_t>(spc);
                MergeCandidateFlags(stray, 0, EvidenceBackupBoot);
            }
            return;
        }
        InsertCandidate(std::move(backup));
    }
    InsertCandidate(makeBoot(s, EvidenceBootSector));
}

void CNTFSSearchController::restartPageEvidence(uint64_t r)
{
    const bool second = !m_restartPages.empty() && m_restartPages.back() + kLogPageSectors == r;
    for (const SystemFileRecord& log : m_logFileRecords) {
        const uint64_t l = MapVcnToLcn(log.runs, 0);
        const uint32_t e = log.sectorsPerCluster;
        if (l == kNtfsNone || e == 0)
            continue;
        if (second) {
            makeAndMerge(r - kLogPageSectors, l, e, EvidenceRestartPage2, false);
            if (auto k = MakeNtfsCandidate(r, l, e, 0))
                MergeCandidateFlags(*k, 0, EvidenceRestartPage);
        } else {
            makeAndMerge(r, l, e, EvidenceRestartPage, true);
            if (r > kLogPageSectors)
                makeAndMerge(r - kLogPageSectors, l, e, EvidenceRestartPage2, true);
        }
    }
    if (m_restartPages.size() < kEvidenceCap)
        m_restartPages.push_back(r);
}

void CNTFSSearchController::logFileRecordArrived(const SystemFileRecord& rec)
{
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
    std::array<uint8_t, kIndexBlockSize> copy;
    if (m_indexPending) {
        const uint64_t held = m_indexPendingCount;
        if (s >= m_indexPendingSector && s < m_indexPendingSector + held)
            return;
        const bool join = s == m_indexPendingSector + held;
        m_indexPending = false;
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
    if (m_indexBlockCount < kEvidenceCap) {
        m_indexBlocks.emplace(owner, rec);
        ++m_indexBlockCount;
    }
}

bool CNTFSSearchController::fileRecordEvidence(ByteSpan view, uint64_t s)
{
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
    if (!valid && m_seq.active && s > m_seq.start && s - m_seq.start <= 15 && (s - m_seq.start) % 2 == 1)
        return; // the second half of a record of the sequence

    const int64_t sys = valid ? GetSystemFileNumber(record) : -1;
    const bool ends = !valid || !m_seq.active || s - m_seq.start > 16 || sys == -1 ||
                      uint64_t(sys) != (s - m_seq.start) / 2;
    if (ends) {
        endSequence();
        if (!(valid && sys == 0 && IsNamedSystemFile(record, u"$MFT")))
            return;
        m_seq.active = true;
        m_seq.start = s;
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
        if (!ok || est == 0 || scratch.empty() || MapVcnToLcn(scratch, 0) == kNtfsNone) {
            endSequence();
            return;
        }
        SortRunsByVcn(scratch);
        loc.recordSector = s;
        loc.runs = std::move(scratch);
        loc.estimatedSectorsPerCluster = static_cast<uint8_t>(est);
        m_mftLocations.push_back(std::move(loc));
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
    m_seq = SequenceTracker{};
}

void CNTFSSearchController::folderEvidence(MutByteSpan record, uint64_t s)
{
    if (le64(record, 0x20) != 0)
        return; // extension record
    // The folder is read again for the tree even when it gives no evidence.
    addRecordSector(s);
    IndexedFolderRecord folder;
    folder.sector = s;
    folder.lsn = le64(record, 0x08);
    uint64_t number = kNtfsNone;
    {
        NtfsRecordView view(record, s, nullptr, nullptr);
        NtfsAttrLocation a = view.FindAttribute(AttrTypeIndexAllocation, 0);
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

    for (auto [it, end] = m_indexBlocks.equal_range(number); it != end; ++it) {
        const uint64_t lcn = MapVcnToLcn(folder.runs, it->second.vcn);
        if (lcn != kNtfsNone)
            AddOrConfirmIndexCandidate(
                MakeNtfsCandidate(it->second.sector, lcn, folder.sectorsPerCluster, EvidenceIndexBlock));
    }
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
    addRecordSector(s);

    if (m_matches.size() >= kRecordEvidenceCap)
        return;
    NtfsRecordView view(record, s, nullptr, nullptr);
    NtfsFileName name;
    if (!ReadFileNameAttribute(view.FindAttribute(AttrTypeFileName, 0).attribute, name))
        return;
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
    m_matches.push_back({type->typeCode, lcn, s});
}

// ---- End of the pass ------------------------------------------------------------------

uint64_t CNTFSSearchController::filesMatched(const CSearchedNTFSPartitionInfo& c) const
{
    if (!m_rawFiles || c.sectorsPerCluster == 0)
        return 0;
    uint64_t n = 0;
    auto it = std::lower_bound(m_matches.begin(), m_matches.end(), c.firstSector,
                               [](const FileMatchEntry& e, uint64_t v) { return e.sector < v; });
    for (; it != m_matches.end() && insideCandidate(c, it->sector); ++it) {
        const uint64_t data = placeCluster(c.firstSector, it->lcn, c.sectorsPerCluster);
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

    auto pick = [](const std::vector<SystemFileRecord>& list, const CSearchedNTFSPartitionInfo& c,
                   uint64_t offset) -> const SystemFileRecord* {
        auto bySector = [](const SystemFileRecord& r, uint64_t v) { return r.sector < v; };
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
        c.score = NtfsEvidencePoints(c.evidenceFlags) +
                  std::min<uint64_t>(10 * (c.logPagesFound / 10000), 10) +
                  std::min<uint64_t>(10 * (c.attrDefSectorsFound / 5), 10) +
                  std::min<uint64_t>(10 * (c.upCaseSectorsFound / 256), 10);
        if (n <= 1000 || i < 1000 || c.score > 10) {
            c.partitionStart = c.firstSector;
            c.filesMatched = filesMatched(c);
            ++it;
        } else {
            it = m_candidates.erase(it);
        }
    }

    if (m_candidates.size() > 49) {
        for (auto it = m_candidates.begin(); it != m_candidates.end();) {
            const CSearchedNTFSPartitionInfo& c = *it->second;
            if (c.evidenceFlags == EvidenceIndexBlock && c.foldersMatched == 0 && c.filesMatched == 0)
                it = m_candidates.erase(it);
            else
                ++it;
        }
    }
    releaseEvidence();
}

void CNTFSSearchController::CollectCandidates(CandidateList& out)
{
    for (auto& [key, c] : m_candidates)
        out.push_back(std::move(c));
    m_candidates.clear();
}

// ---- Tree of a candidate ----------------------------------------------------------------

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

Outcome<TreePtr> CNTFSSearchController::BuildNtfsCandidateTree(CSearchedNTFSPartitionInfo& candidate,
                                                               IStorageDev& device, int index,
                                                               Progress& progress)
{
    Outcome<TreePtr> out = candidateTree(candidate, device, index, progress);
    progress.Finish(out.status);
    return out;
}

Outcome<TreePtr> CNTFSSearchController::candidateTree(const CSearchedNTFSPartitionInfo& c,
                                                      IStorageDev& device, int index, Progress& progress)
{
    if (c.sectorsPerCluster == 0)
        return {nullptr, Status::Failed("the candidate has no cluster size")};
    const uint32_t spc = c.sectorsPerCluster;
    const uint64_t first = c.firstSector;
    const uint64_t end = saturatingAdd(first, c.sectorCount);
    const NtfsVolumeGeometry geometry{first, spc, 2};

    struct Group {
        const MftLocation* mft = nullptr;
        std::vector<NtfsSectorRun> sectors; // the $MFT's extents placed on the device, sorted
        NtfsRecordEntryList entries;
    };
    std::vector<Group> groups;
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
                for (uint64_t j = 0; j + 2 <= k; ++j) {
                    MutByteSpan rec(buf.data() + j * kSectorSize, kNtfsSmallRecord);
                    if (!ValidateFileRecord(rec) || le64(rec, 0x20) != 0)
                        continue;
                    const uint64_t sector = at + j;
                    Group* owner = nullptr;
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
                        if (MakeNtfsRecordEntry(rec, headerRecordNumber(rec), sector, nullptr, geometry,
                                                &device, entry))
                            outside.push_back(std::move(entry));
                    }
                }
            }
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
    if (c.mftRecordSector != kNtfsNone && c.mftRecordSector <= kNtfsNone - 6) {
        std::vector<uint8_t> rec(kNtfsSmallRecord, 0);
        if (device.ReadSectors(rec.data(), c.mftRecordSector + 6, kNtfsSmallRecord / kSectorSize))
            ExtractNtfsVolumeLabel(rec, label);
    }
    TreePtr root(MakeNtfsRootNode(first, spc, index, label));

    for (Group& g : groups) {
        CFileNode temp;
        Status assembled = AssembleNtfsTree(g.entries, *g.mft, geometry, progress, temp);
        clearUserData(&temp);
        if (!assembled.ok()) {
            deleteChildren(temp);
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

    if (m_rawFiles && !m_rawFiles->Empty()) {
        CandidateClusterUse used(first, c.sectorCount);
        used.AddTree(root.get(), spc);
        Outcome<TreePtr> raw = RawTreeBuilder().BuildRawTree(m_rawFiles, &used, m_settings, progress);
        if (raw.value && raw.value->GetFirstChild())
            root->PrependChild(raw.value.release());
    }

    if (progress.Cancelled())
        return {nullptr, Status::Cancelled()};
    if (!root->GetFirstChild())
        return {nullptr, Status::Failed("no file of the candidate could be read")};
    return {std::move(root), Status::Ok()};
}

} // namespace brv
