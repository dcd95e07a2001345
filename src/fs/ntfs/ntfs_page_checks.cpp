// The page and record checks of the whole-disk NTFS search, and its geometry helpers.
#include <algorithm>
#include <cstring>

#include "fs/ntfs/ntfs_search_internal.h"

namespace brv::ntfs_search {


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

} // namespace brv::ntfs_search
