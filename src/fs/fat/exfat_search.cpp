/*
 * Finds exFAT volumes on a device, including ones whose boot regions are gone, and rebuilds their
 * folder trees. The scan pass (SearchBlock, then examineSector) records per sector: boot sectors
 * with their region checksum, FAT starts, up-case table starts, folder sectors holding checksummed
 * entry sets, and the folder, typed-file, bitmap and up-case entries found in them. Later lookups
 * binary-search these lists, so they must stay in ascending sector order. CollectCandidates turns
 * boot records, then votes cast by unexplained folder pointers, into scored candidates.
 * BuildDirectoryTree mounts one through ExfatVolume and adds lost folders from folder clusters the
 * tree missed, plus RAW files in unused clusters.
 */
#include "fs/fat/exfat_search.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "catalogue/ui_text.h"
#include "common/text.h"
#include "fs/fat/exfat.h"
#include "fs/fat/exfat_tree.h"
#include "fs/fat/fat_file_properties.h"
#include "fs/fat/fat_tree.h"
#include "raw/raw_file_set.h"
#include "raw/raw_tree_builder.h"
#include "raw/raw_type_table.h"
#include "scan/contract/scan_state.h"
#include "storage/disk_dev.h"

namespace brv {

namespace {

constexpr uint32_t kTextBuildingTree = 135;
constexpr uint32_t kTextLostDir = 1608;
// Each lost folder hangs under a DIRn node marked deleted, lost and synthetic. The folder that
// gathers those nodes is deleted and lost but not synthetic.
constexpr uint8_t kSyntheticFolderState = StateDeleted | StateLost | StateSynthetic;
constexpr uint8_t kLostDirState = StateDeleted | StateLost;
// Entry slots examined per sector. A set may run on past the sector end, but only slots inside it
// can open one.
constexpr size_t kEntriesPerSector = kSectorSize / kExfatEntrySize;
// noteBoot drops larger boot geometries, inference never takes a larger folder size as cluster
// size, and LoadScanState refuses larger cluster sizes.
constexpr uint32_t kMaxClusterShift = 16; // 32 MiB clusters in 512-byte sectors
// Bounds of the geometry inference: pointers tried and pairs weighed per volume.
constexpr size_t kInferPointers = 256;
// Each candidate cluster size gets at most this many (pointer, folder start) comparisons, so a
// device full of folder sectors cannot make inference quadratic without end.
constexpr uint64_t kInferPairs = 1'000'000;
// One inferred volume per round of addInferredCandidates at most.
constexpr int kMaxInferredVolumes = 8;

// First bytes a sector of a folder can open with: an entry of any primary or secondary type
// the entry sets and system entries use, live or deleted.
constexpr std::array<bool, 256> makeEntryStarts()
{
    std::array<bool, 256> t{};
    for (uint8_t b : {0x81, 0x82, 0x83, 0x03, 0x85, 0x05, 0xC0, 0x40, 0xC1, 0x41,
                      0xA0, 0x20, 0xA1, 0x21, 0xA2, 0x22, 0xE0, 0x60, 0xE1, 0x61})
        t[b] = true;
    return t;
}
// Built at compile time so examineSector tests a first byte with one lookup. Sectors whose first
// byte is not listed are never scanned for sets, so a set that starts later in such a sector is
// not seen.
constexpr std::array<bool, 256> kEntryStarts = makeEntryStarts();

// Half-open range [from, to); an empty range counts as zero.
bool allZero(const uint8_t* p, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (p[i])
            return false;
    return true;
}

// Little-endian reads; p must have the bytes behind it.
uint32_t u32(const uint8_t* p)
{
    return le32(ByteSpan(p, 4), 0);
}
uint64_t u64(const uint8_t* p)
{
    return le64(ByteSpan(p, 8), 0);
}
uint16_t u16(const uint8_t* p)
{
    return le16(ByteSpan(p, 2), 0);
}

// The set checksum over the entries as they were when live: deleting clears each type's
// in-use bit, which the checksum covers.
uint16_t setChecksum(const uint8_t* set, size_t bytes)
{
    uint16_t sum = 0;
    for (size_t i = 0; i < bytes; ++i) {
        // Bytes 2 and 3 of the file entry hold the stored checksum, so they stay out of the sum.
        if (i == 2 || i == 3)
            continue;
        uint8_t b = set[i];
        // Setting bit 7 of each entry's type makes a deleted set (0x05, 0x40, 0x41) sum like its
        // live form (0x85, 0xC0, 0xC1), so one comparison serves both.
        if (i % kExfatEntrySize == 0)
            b |= 0x80;
        // Rotate the 16-bit sum right by one bit, then add the byte.
        sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
    }
    return sum;
}

// Collects up to nameLength UTF-16 units from the name entries, which follow the file and stream
// entries. Each holds 15 units starting 2 bytes in. It then looks up the text after the last dot
// in the RAW type table. The result is -1 when there is no dot, the dot is last, or the extension
// is unknown.
int32_t typeOfName(const uint8_t* set, size_t nameEntries, size_t nameLength)
{
    std::u16string name;
    for (size_t e = 0; e < nameEntries; ++e)
        for (size_t k = 0; k < 15 && name.size() < nameLength; ++k)
            name.push_back(u16(set + (2 + e) * kExfatEntrySize + 2 + 2 * k));
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos || dot + 1 >= name.size())
        return -1;
    const RawFileTypeInfo* info = RawFileTypeTable::Get().FindByShortName(name.substr(dot + 1));
    return info ? info->typeCode : -1;
}

// Whether a sector opens like the up-case table mkfs tools write: code points 0 to 0x60 map
// to themselves, then 'a' to 'A'.
bool looksLikeUpcaseStart(const uint8_t* p)
{
    // A quick reject on the first two code points; the loop checks them again. The whole test
    // reads 196 bytes, inside one sector.
    if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0)
        return false;
    for (uint16_t i = 0; i <= 0x60; ++i)
        if (u16(p + 2 * i) != i)
            return false;
    return u16(p + 2 * 0x61) == 0x41;
}

// Smallest s with 2^s >= v. It is exact for powers of two (8 gives 3), rounds up otherwise (6
// gives 3), and gives 0 for v of 0 or 1.
uint32_t log2Exact(uint64_t v)
{
    uint32_t s = 0;
    while ((uint64_t{1} << s) < v)
        ++s;
    return s;
}

// First record whose sector is at or after the given one; the vector must be sorted by sector for
// lower_bound to hold.
template <class R> auto firstAtOrAfter(const std::vector<R>& v, uint64_t sector)
{
    return std::lower_bound(v.begin(), v.end(), sector, [](const R& r, uint64_t s) { return r.sector < s; });
}

// The caller must attach the returned node to a tree or free it with DeleteTree, as rebuild does
// with the lost folder.
CFileNode* makeFolderNode(std::u16string_view name, uint8_t state)
{
    auto* props = new CFATFileProperties(name, AttrFolder);
    props->SetStateFlags(state);
    auto* node = new CFileNode;
    node->SetProperties(props);
    return node;
}

// A sector is used when it lies before the heap, past the clusters, or in a cluster the
// rebuilt tree uses.
class ExfatClusterUse : public IIsClusterUsed {
  public:
    ExfatClusterUse(const std::vector<bool>* used, uint64_t heap, uint32_t clusterSectors)
        : m_used(used), m_heap(heap), m_clusterSectors(clusterSectors)
    {
    }
    bool IsClusterUsed(uint64_t sector) override
    {
        // A cluster size of 0 would divide by zero, so such a volume counts as wholly used.
        if (sector < m_heap || m_clusterSectors == 0)
            return true;
        // Example: heap 2048 and 8 sectors per cluster put sector 2063 at index 1, cluster 3.
        // Indexes past the vector, beyond the last cluster, count as used.
        const uint64_t i = (sector - m_heap) / m_clusterSectors;
        return i >= m_used->size() || (*m_used)[static_cast<size_t>(i)];
    }

  private:
    const std::vector<bool>* m_used; // cluster - 2
    uint64_t m_heap;
    uint32_t m_clusterSectors;
};

// Removes and frees each non-folder node with properties whose type fails the filter, visiting
// every folder with an explicit stack. Folders stay even when emptied.
void dropUnwantedTypes(CFileNode* root, const TypeFilter& types)
{
    auto wanted = [&](const CFileNode* n) {
        const std::u16string_view name = n->GetProperties()->NameView();
        const size_t dot = name.rfind(u'.');
        const RawFileTypeInfo* info = dot == std::u16string_view::npos
                                          ? nullptr
                                          : RawFileTypeTable::Get().FindByShortName(name.substr(dot + 1));
        const int32_t code = info ? info->typeCode : -1;
        auto has = [code](const std::vector<int32_t>* l) {
            return std::find(l->begin(), l->end(), code) != l->end();
        };
        // A file stays when an include list, if given, has its type and an exclude list, if given,
        // lacks it. A name without a known extension has code -1, and an include list without -1
        // drops it.
        return !(types.include && !has(types.include)) && !(types.exclude && has(types.exclude));
    };
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
        CFileNode* folder = stack.back();
        stack.pop_back();
        for (CFileNode* ch = folder->GetFirstChild(); ch;) {
            // next is taken before RemoveChild so the walk goes on after ch is freed.
            CFileNode* next = ch->GetNextSibling();
            if (ch->IsFolder()) {
                stack.push_back(ch);
            } else if (ch->GetProperties() && !wanted(ch)) {
                folder->RemoveChild(ch);
                DeleteTree(ch);
            }
            ch = next;
        }
    }
}

} // namespace

// Reads the block into the reusable buffer and hands it to the span overload. When the block read
// fails, it reads and examines sector by sector, skipping sectors the device refuses. Both paths
// return 1, as does a missing device.
int CExFATSearchController::SearchBlock(uint64_t firstSector, uint64_t sectorCount, ScanStatistics* stats)
{
    (void)stats;
    if (!m_device || sectorCount == 0)
        return 1;
    // Refreshed on each block; addBootCandidates and addInferredCandidates bound their volumes by
    // this size.
    m_deviceSectors = m_device->GetSectorCount();
    const size_t bytes = static_cast<size_t>(sectorCount) * kSectorSize;
    // The buffer only grows, so later blocks of the same or smaller size reuse it.
    if (m_block.size() < bytes)
        m_block.resize(bytes);
    if (m_device->ReadSectors(m_block.data(), firstSector, sectorCount))
        return SearchBlock(ScanBlock{firstSector, sectorCount, ByteSpan(m_block.data(), bytes), {}, false},
                           stats);
    for (uint64_t i = 0; i < sectorCount; ++i) {
        uint8_t* p = m_block.data() + i * kSectorSize;
        // After a failed block read each sector stands alone: a set may not run on into a
        // neighbour that was never read.
        if (!m_device->ReadSectors(p, firstSector + i, 1))
            continue;
        // Only its own sector's bytes are available here, so a set crossing into the next sector
        // is skipped.
        examineSector(firstSector + i, p, kSectorSize);
    }
    return 1;
}

int CExFATSearchController::SearchBlock(const ScanBlock& block, ScanStatistics* stats)
{
    (void)stats;
    // A span shorter than the sector count it claims is ignored whole.
    if (!m_device || block.sectorCount == 0 || block.bytes.size() / kSectorSize < block.sectorCount)
        return 1;
    m_deviceSectors = m_device->GetSectorCount();
    const size_t bytes = static_cast<size_t>(block.sectorCount) * kSectorSize;
    for (uint64_t i = 0; i < block.sectorCount; ++i) {
        const size_t at = static_cast<size_t>(i) * kSectorSize;
        // available runs to the end of the block, so a set opening near a sector end is checked
        // against the sectors after it.
        examineSector(block.firstSector + i, block.bytes.data() + at, bytes - at);
    }
    return 1;
}

// Classifies a sector by its first bytes and appends it to the list for its kind. A first byte of
// 0 can only start the up-case table. A boot signature at offset 3 comes next, then a FAT start,
// and then any listed entry type.
void CExFATSearchController::examineSector(uint64_t s, const uint8_t* p, size_t available)
{
    const uint8_t b0 = p[0];
    // A zero first byte fits no boot, FAT or entry start; p[2] == 1 filters before the full
    // up-case test.
    if (b0 == 0) {
        if (p[2] == 1 && looksLikeUpcaseStart(p))
            m_upcaseStarts.push_back(s);
        return;
    }
    // Testing p[3] first skips the memcmp for nearly every sector.
    if (p[3] == 'E' && std::memcmp(p + 3, "EXFAT   ", 8) == 0) {
        noteBoot(s, ByteSpan(p, kSectorSize));
        return;
    }
    // FAT entries 0 and 1: the media entry, then end of chain.
    if (b0 == 0xF8 && u32(p) == 0xFFFFFFF8 && u32(p + 4) == 0xFFFFFFFF) {
        m_fatStarts.push_back(s);
        return;
    }
    if (kEntryStarts[b0])
        scanEntries(s, p, available);
}

void CExFATSearchController::noteBoot(uint64_t s, ByteSpan sector)
{
    ExfatBootSector b;
    if (!ParseExfatBootSector(sector, b))
        return;
    // Volume offsets are kept in 512-byte units. A 4096-byte-sector volume (shift 12) has
    // regionShift 3, so its sector counts are multiplied by 8.
    const uint32_t regionShift = b.bytesPerSectorShift - 9u;
    const uint32_t clusterShift = regionShift + b.sectorsPerClusterShift;
    if (clusterShift > kMaxClusterShift)
        return;
    BootRecord r{};
    r.sector = s;
    r.volumeSectors = b.volumeLength << regionShift;
    // Offsets clamp to 32 bits after scaling instead of wrapping.
    r.fatOffset =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{b.fatOffset} << regionShift, 0xFFFFFFFFu));
    r.heapOffset =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{b.clusterHeapOffset} << regionShift, 0xFFFFFFFFu));
    r.clusterCount = b.clusterCount;
    r.rootCluster = b.rootCluster;
    r.regionShift = static_cast<uint8_t>(regionShift);
    r.clusterShift = static_cast<uint8_t>(clusterShift);
    // The region's checksum sector, when the whole region is on the device: a boot sector
    // copied into a file's data rarely brings its checksum along.
    const uint64_t regionSectors = uint64_t{12} << regionShift;
    if (m_device && s + regionSectors <= m_device->GetSectorCount()) {
        std::vector<uint8_t> region(static_cast<size_t>(regionSectors * kSectorSize));
        if (m_device->ReadSectors(region.data(), s, regionSectors)) {
            // Eleven of the twelve region sectors are summed, and every 4-byte word of the twelfth
            // must repeat the sum. With regionShift 3, 96 units are read and 88 summed.
            const size_t summed = region.size() / 12 * 11;
            const uint32_t sum = ExfatChecksumStep(0, ByteSpan(region.data(), summed), 0);
            bool ok = true;
            for (size_t i = summed; i + 4 <= region.size() && ok; i += 4)
                ok = u32(region.data() + i) == sum;
            // checksumOk stays 0 (r{} zeroes it) when the region runs past the device end or
            // cannot be read.
            r.checksumOk = ok ? 1 : 0;
        }
    }
    m_boots.push_back(r);
}

// Walks each 32-byte slot of the sector. It records bitmap (kind 1) and up-case (kind 2) entries,
// and file entry sets, live or deleted, whose checksums hold. From each set it keeps the folder
// pointer, or a file start of known type, for scoring and inference. The sector becomes a folder
// sector record when it held a set or flagged system entry.
void CExFATSearchController::scanEntries(uint64_t s, const uint8_t* p, size_t available)
{
    uint16_t sets = 0;
    uint8_t flags = 0;
    for (size_t i = 0; i < kEntriesPerSector; ++i) {
        const uint8_t* e = p + i * kExfatEntrySize;
        const uint8_t type = e[0];
        // Bitmap entry: flags byte 0 or 1 and reserved bytes zero. DirHasBitmap later marks a root
        // folder candidate.
        if (type == 0x81 && e[1] <= 1 && allZero(e, 2, 0x14)) {
            const uint32_t cluster = u32(e + 0x14);
            const uint64_t length = u64(e + 0x18);
            if (cluster >= 2 && length > 0) {
                m_systemEntries.push_back({s, length, cluster, 1});
                flags |= static_cast<uint8_t>(DirHasBitmap | (i == 0 ? DirStartsWithSet : 0));
            }
            continue;
        }
        if (type == 0x82 && allZero(e, 1, 4) && allZero(e, 8, 0x14)) {
            const uint32_t cluster = u32(e + 0x14);
            const uint64_t length = u64(e + 0x18);
            // Up-case length must be even and at most 131070 bytes, that is 65535 UTF-16 units.
            if (cluster >= 2 && length > 0 && length % 2 == 0 && length <= 131070) {
                m_systemEntries.push_back({s, length, cluster, 2});
                flags |= static_cast<uint8_t>(i == 0 ? DirStartsWithSet : 0);
            }
            continue;
        }
        if (type != 0x85 && type != 0x05)
            continue;
        const size_t secondaries = e[1];
        // A set is a file entry, a stream extension and 1 to 17 name entries, so 2 to 18
        // secondaries.
        if (secondaries < 2 || secondaries > 18)
            continue;
        // Example: 3 secondaries make 128 bytes. Slot 14 of a 512-byte sector then needs 448 + 128
        // = 576 bytes, which fits only when the next sector was read too.
        const size_t setBytes = (secondaries + 1) * kExfatEntrySize;
        if (i * kExfatEntrySize + setBytes > available)
            break; // runs past what was read: the rest of this sector cannot open a set either
        // inUse is 0x80 for a live set and 0 for a deleted one. The stream and name entries must
        // share it (0xC0 and 0xC1, or 0x40 and 0x41).
        const uint8_t inUse = type & 0x80;
        const uint8_t* stream = e + kExfatEntrySize;
        if (stream[0] != (0x40 | inUse))
            continue;
        const size_t nameLength = stream[3];
        // Fifteen characters per name entry: a 16-character name needs (16 + 14) / 15 = 2.
        const size_t nameEntries = (nameLength + 14) / 15;
        // The name entries must fit among the secondaries after the stream entry; more secondaries
        // than needed are allowed.
        if (nameLength == 0 || nameEntries + 1 > secondaries)
            continue;
        bool names = true;
        for (size_t k = 0; k < nameEntries && names; ++k)
            names = e[(2 + k) * kExfatEntrySize] == (0x41 | inUse);
        if (!names || setChecksum(e, setBytes) != u16(e + 2))
            continue;

        ++sets;
        if (i == 0)
            flags |= DirStartsWithSet;
        const uint16_t attributes = u16(e + 4);
        const uint32_t firstCluster = u32(stream + 0x14);
        const uint64_t dataLength = u64(stream + 0x18);
        // Folder entries keep their data length in sectors, capped at 32 bits. Files are kept only
        // with a first cluster, data and a RAW type known for their extension.
        if (attributes & 0x10) {
            if (firstCluster >= 2)
                m_folderEntries.push_back(
                    {s, firstCluster,
                     static_cast<uint32_t>(std::min<uint64_t>(dataLength / kSectorSize, 0xFFFFFFFFu))});
        } else if (firstCluster >= 2 && dataLength > 0) {
            const int32_t fileType = typeOfName(e, nameEntries, nameLength);
            if (fileType >= 0)
                m_fileEntries.push_back({s, firstCluster, fileType});
        }
        // Skips the set's secondaries. The loop's ++i then lands after the set, which may be past
        // this sector and end the loop.
        i += secondaries;
    }
    // One record per sector, appended in scan order; isDirSector finds it by exact sector.
    if (sets || flags)
        m_dirSectors.push_back({s, sets, flags});
}

bool CExFATSearchController::isDirSector(uint64_t sector) const
{
    auto it = firstAtOrAfter(m_dirSectors, sector);
    return it != m_dirSectors.end() && it->sector == sector;
}

// Counts evidence for a candidate. It counts folder entries inside the volume whose first cluster
// lands on a recorded folder sector. When RAW files exist, it also counts file entries whose first
// cluster starts a RAW file of the same type. Example: heap 2048, 8 sectors per cluster and first
// cluster 5 target sector 2072.
void CExFATSearchController::scoreCandidate(CExFATSearchedPartitionInfo& c) const
{
    const uint64_t heap = c.firstSector;
    const uint64_t k = c.clusterSectors;
    const uint64_t end = c.partitionStart + c.sectorCount;
    // Folders: entries in the heap whose first cluster holds entry sets.
    c.foldersMatched = 0;
    for (auto it = firstAtOrAfter(m_folderEntries, heap); it != m_folderEntries.end() && it->sector < end;
         ++it) {
        const uint64_t target = heap + (uint64_t{it->firstCluster} - 2) * k;
        // firstCluster - 2 is unsigned, so clusters 0 and 1 wrap far past clusterCount and fail
        // this test too.
        if (it->firstCluster - 2ull < c.clusterCount && target < end && isDirSector(target))
            c.foldersMatched += 1;
    }
    c.filesMatched = 0;
    if (m_files) {
        for (auto it = firstAtOrAfter(m_fileEntries, heap); it != m_fileEntries.end() && it->sector < end;
             ++it) {
            if (it->firstCluster - 2ull >= c.clusterCount)
                continue;
            const RawFileRecord* f = m_files->FindByStartSector(heap + (uint64_t{it->firstCluster} - 2) * k);
            if (f && f->fileType == it->fileType)
                c.filesMatched += 1;
        }
    }
}

// Tries every boot record both as a main boot sector and as a backup 12 region sectors after the
// start. Records agreeing on start and geometry merge into one hypothesis. It becomes a candidate
// when it is a main + backup pair, or when its lone record is not better explained elsewhere. It
// also needs a checksum that held, a FAT start where the boot puts it, or its bitmap entry in its
// root.
void CExFATSearchController::addBootCandidates(CandidateList& out, std::vector<bool>& explained)
{
    const uint64_t deviceSectors = m_deviceSectors;
    // Every boot sector is a main one (the volume starts there) or a backup one (12 volume
    // sectors in); hypotheses with the same start and geometry add up.
    struct Hypothesis {
        const BootRecord* boot;
        uint64_t start;
        bool main = false, backup = false, checksum = false;
        std::vector<size_t> records;
    };
    std::vector<Hypothesis> hyps;
    auto same = [](const BootRecord& a, const BootRecord& b) {
        return a.volumeSectors == b.volumeSectors && a.fatOffset == b.fatOffset &&
               a.heapOffset == b.heapOffset && a.clusterCount == b.clusterCount &&
               a.rootCluster == b.rootCluster && a.regionShift == b.regionShift &&
               a.clusterShift == b.clusterShift;
    };
    for (size_t i = 0; i < m_boots.size(); ++i) {
        const BootRecord& r = m_boots[i];
        // Example: 512-byte sectors put the backup 12 units in; 4096-byte sectors (regionShift 3)
        // put it 96 units in.
        const uint64_t backupDistance = uint64_t{12} << r.regionShift;
        for (int asBackup = 0; asBackup < 2; ++asBackup) {
            if (asBackup && r.sector < backupDistance)
                continue;
            const uint64_t start = asBackup ? r.sector - backupDistance : r.sector;
            if (start >= deviceSectors)
                continue;
            auto h = std::find_if(hyps.begin(), hyps.end(),
                                  [&](const Hypothesis& x) { return x.start == start && same(*x.boot, r); });
            if (h == hyps.end()) {
                // h is set again after push_back because growing hyps may move its elements. The
                // stored BootRecord pointer stays valid since m_boots is not changed here.
                hyps.push_back(Hypothesis{&r, start, false, false, false, {}});
                h = hyps.end() - 1;
            }
            (asBackup ? h->backup : h->main) = true;
            h->checksum = h->checksum || r.checksumOk;
            h->records.push_back(i);
        }
    }
    // A record that is one half of a main + backup pair is no volume of its own; a lone record
    // counts as the hypothesis whose root folder holds the bitmap entry, else as a main one.
    std::vector<bool> paired(m_boots.size(), false);
    for (const Hypothesis& h : hyps)
        if (h.main && h.backup)
            for (size_t i : h.records)
                paired[i] = true;
    // Looks only at the first system entry at or after the root cluster's first sector, and needs
    // it to be a bitmap entry within that cluster.
    auto rootHoldsBitmap = [&](const Hypothesis& h) {
        const uint64_t k = uint64_t{1} << h.boot->clusterShift;
        const uint64_t root = h.start + h.boot->heapOffset + (uint64_t{h.boot->rootCluster} - 2) * k;
        auto it = firstAtOrAfter(m_systemEntries, root);
        return it != m_systemEntries.end() && it->sector < root + k && it->kind == 1;
    };
    for (const Hypothesis& h : hyps) {
        // A lone record already in a pair is skipped. Otherwise, a backup-only reading, or a main
        // reading when another reading of the same record finds its bitmap, stays only if this
        // reading's own root holds the bitmap.
        if (!(h.main && h.backup)) {
            const size_t rec = h.records.front();
            if (paired[rec])
                continue;
            const bool other = std::any_of(hyps.begin(), hyps.end(), [&](const Hypothesis& x) {
                return &x != &h && std::find(x.records.begin(), x.records.end(), rec) != x.records.end() &&
                       rootHoldsBitmap(x);
            });
            if (!rootHoldsBitmap(h) && (h.backup || other))
                continue;
        }
        const BootRecord& b = *h.boot;
        auto c = std::make_unique<CExFATSearchedPartitionInfo>();
        c->fromBoot = true;
        c->partitionStart = h.start;
        // start is below deviceSectors here, so the subtraction cannot wrap; the volume is cut at
        // the device end.
        c->sectorCount = std::min<uint64_t>(b.volumeSectors, deviceSectors - h.start);
        c->clusterSectors = uint32_t{1} << b.clusterShift;
        // Only sizes up to 128 fit the byte; larger clusters store 0 and keep their size in
        // clusterSectors.
        c->sectorsPerCluster = c->clusterSectors <= 128 ? static_cast<uint8_t>(c->clusterSectors) : 0;
        c->firstSector = h.start + b.heapOffset;
        c->clusterCount = b.clusterCount;
        c->rootCluster = b.rootCluster;
        c->fatSector = h.start + b.fatOffset;
        // m_fatStarts must be sorted for binary_search; the scan appends in sector order.
        c->fatFound = std::binary_search(m_fatStarts.begin(), m_fatStarts.end(), c->fatSector);
        if (!h.checksum && !c->fatFound && !rootHoldsBitmap(h))
            continue;
        scoreCandidate(*c);
        const uint64_t bootScore = h.main && h.backup ? 50 : 46;
        // Example: a main + backup pair with a good checksum and its FAT found scores 50 - 0 + 50
        // = 100. A lone main record, kept only by its root bitmap, scores 46 - 10 + 15 = 51.
        c->score = bootScore - (h.checksum ? 0 : 10) + (c->fatFound ? 50 : 15);
        const uint64_t end = c->partitionStart + c->sectorCount;
        // Every folder entry inside the volume counts as explained, so inference looks only at
        // pointers outside boot-found volumes.
        for (size_t i = 0; i < m_folderEntries.size(); ++i)
            if (m_folderEntries[i].sector >= c->partitionStart && m_folderEntries[i].sector < end)
                explained[i] = true;
        out.push_back(std::move(c));
    }
}

// Each round takes the folder entries no candidate explains yet and guesses one volume from them.
// The cluster size comes from the smallest power-of-two folder size and the heap start from votes.
// A fitting bitmap entry gives the cluster count and root, and a recorded table start before the
// heap gives the FAT. Rounds stop when nothing is left to explain, the vote is too weak, or a new
// candidate explains no entry.
void CExFATSearchController::addInferredCandidates(CandidateList& out, std::vector<bool>& explained)
{
    const uint64_t deviceSectors = m_deviceSectors;
    for (int round = 0; round < kMaxInferredVolumes; ++round) {
        std::vector<size_t> open;
        for (size_t i = 0; i < m_folderEntries.size(); ++i)
            if (!explained[i])
                open.push_back(i);
        // Root folders hold the bitmap and up-case entries even without subfolders.
        std::vector<const SystemEntryRecord*> upcases;
        for (const SystemEntryRecord& r : m_systemEntries) {
            // Up-case entries inside a candidate already made belong to it; only the others may
            // vote for a new heap.
            const bool known = std::any_of(out.begin(), out.end(), [&](const auto& c) {
                return r.sector >= c->partitionStart && r.sector - c->partitionStart < c->sectorCount;
            });
            if (r.kind == 2 && !known)
                upcases.push_back(&r);
        }
        // Later rounds need open pointers; the first round can run on up-case entries alone.
        if (open.empty() && (round > 0 || upcases.empty()))
            return;

        // A new folder takes one cluster: the smallest folder size is the cluster size.
        uint64_t k = 0;
        // Example: open folders of 8, 16 and 64 sectors give k = 8. When none has a power-of-two
        // size up to 2^16, the sizes 1 to 256 are all tried.
        for (size_t i : open) {
            const uint64_t size = m_folderEntries[i].sizeSectors;
            if (size && (size & (size - 1)) == 0 && size <= (uint64_t{1} << kMaxClusterShift) &&
                (!k || size < k))
                k = size;
        }
        // Heap starts voted for by (pointer, folder sector) pairs; an up-case entry and a
        // sector opening like the table weigh more.
        std::unordered_map<uint64_t, uint64_t> votes;
        std::vector<uint64_t> dirStarts;
        // Only sectors whose first slot opens a set can start a folder cluster.
        for (const DirSectorRecord& d : m_dirSectors)
            if (d.flags & DirStartsWithSet)
                dirStarts.push_back(d.sector);
        std::vector<uint64_t> sizes;
        if (k)
            sizes.push_back(k);
        else
            for (uint32_t sh = 0; sh <= 8; ++sh)
                sizes.push_back(uint64_t{1} << sh);
        uint64_t bestHeap = 0, bestVotes = 0, bestK = 0;
        for (uint64_t kk : sizes) {
            votes.clear();
            uint64_t pairs = 0;
            for (size_t n = 0; n < open.size() && n < kInferPointers && pairs < kInferPairs; ++n) {
                const FolderEntryRecord& p = m_folderEntries[open[n]];
                // A pointer to cluster c in sector p votes for heap t - (c - 2) * kk for each
                // folder start t, if that heap lies at or before p. Example: kk 8, c 5 and t 2072
                // vote for heap 2048.
                const uint64_t off = (uint64_t{p.firstCluster} - 2) * kk;
                for (uint64_t t : dirStarts) {
                    // The count is shared across pointers, so this break also stops the outer
                    // loop.
                    if (++pairs > kInferPairs)
                        break;
                    if (t < off || t - off > p.sector)
                        continue;
                    votes[t - off] += 1;
                }
            }
            for (const SystemEntryRecord* u : upcases)
                for (uint64_t t : m_upcaseStarts) {
                    const uint64_t off = (uint64_t{u->firstCluster} - 2) * kk;
                    if (t >= off && t - off <= u->sector)
                        votes[t - off] += 4;
                }
            for (const auto& [heap, v] : votes)
                if (v > bestVotes || (v == bestVotes && heap < bestHeap)) {
                    bestVotes = v;
                    bestHeap = heap;
                    bestK = kk;
                }
        }
        // One pointer alone matches any folder sector: two agreeing ones, or the up-case table.
        if (bestVotes < 2 || bestHeap >= deviceSectors)
            return;
        const uint64_t heap = bestHeap;
        k = bestK;
        auto c = std::make_unique<CExFATSearchedPartitionInfo>();
        c->clusterSectors = static_cast<uint32_t>(k);
        c->sectorsPerCluster = k <= 128 ? static_cast<uint8_t>(k) : 0;
        c->firstSector = heap;
        // Until a bitmap says otherwise, clusters run to the device end: 1,000,000 sectors from
        // heap 2048 at 8 per cluster give 124,744.
        uint64_t clusters = (deviceSectors - heap) / k;
        // The root: the folder holding a bitmap entry, whose length gives the cluster count.
        for (auto it = firstAtOrAfter(m_systemEntries, heap); it != m_systemEntries.end(); ++it) {
            // A bitmap longer than the room left cannot be this volume's. The first one that fits
            // sets the root cluster and caps the count at 8 clusters per bitmap byte.
            if (it->kind != 1 || it->length > clusters / 8 + 1)
                continue;
            c->rootCluster = static_cast<uint32_t>((it->sector - heap) / k + 2);
            clusters = std::min<uint64_t>(clusters, it->length * 8);
            break;
        }
        // Keeps the highest cluster number, count + 1, below the bad-cluster mark 0xFFFFFFF7.
        clusters = std::min<uint64_t>(clusters, 0xFFFFFFF5u);
        c->clusterCount = static_cast<uint32_t>(clusters);
        // The FAT: the last table start before the heap with room for every cluster.
        const uint64_t fatSectors = ((clusters + 2) * 4 + kSectorSize - 1) / kSectorSize;
        // lower_bound finds the first table start at or after the heap, so stepping back reaches
        // the nearest one before it. The walk keeps going back until one leaves room for the
        // table.
        for (auto it = std::lower_bound(m_fatStarts.begin(), m_fatStarts.end(), heap);
             it != m_fatStarts.begin();) {
            --it;
            if (heap - *it >= fatSectors) {
                c->fatSector = *it;
                c->fatFound = true;
                break;
            }
        }
        // Where the volume began is gone with its boot region: it starts at what is left first.
        c->partitionStart = c->fatFound ? c->fatSector : heap;
        c->sectorCount = heap - c->partitionStart + clusters * k;
        scoreCandidate(*c);
        // Four or more votes, such as one up-case match, count as at least one matched folder.
        c->foldersMatched = std::max(c->foldersMatched, bestVotes >= 4 ? uint64_t{1} : uint64_t{0});
        // Inferred volumes score 30 without a FAT and 61 with one.
        c->score = 15 + (c->fatFound ? 46 : 15);
        const uint64_t end = c->partitionStart + c->sectorCount;
        bool any = false;
        // Only open pointers inside the new volume are explained. If none is, the next round would
        // see the same pointers and vote the same heap again, so the rounds end.
        for (size_t i : open)
            if (m_folderEntries[i].sector >= heap && m_folderEntries[i].sector < end)
                explained[i] = any = true;
        out.push_back(std::move(c));
        if (!any)
            return;
    }
}

// Boot-found volumes come first so inference knows which folder entries they explain. File entries
// serve only scoring and are freed afterwards.
void CExFATSearchController::CollectCandidates(CandidateList& out)
{
    std::vector<bool> explained(m_folderEntries.size(), false);
    CandidateList mine;
    addBootCandidates(mine, explained);
    addInferredCandidates(mine, explained);
    for (auto& c : mine)
        out.push_back(std::move(c));
    m_fileEntries.clear();
    m_fileEntries.shrink_to_fit();
}

Outcome<TreePtr> CExFATSearchController::BuildDirectoryTree(CSearchedPartitionInfo& candidate,
                                                            IStorageDev& device, int index,
                                                            const TypeFilter& types, Progress& progress)
{
    auto* c = dynamic_cast<CExFATSearchedPartitionInfo*>(&candidate);
    Outcome<TreePtr> out = !c || c->clusterSectors == 0 || c->clusterCount == 0
                               ? Outcome<TreePtr>{nullptr, Status::Failed("not an exFAT candidate")}
                               : rebuild(*c, device, index, types, progress);
    // Progress is finished with the outcome's status on both paths, refusal included.
    progress.Finish(out.status);
    return out;
}

// Mounts the candidate through a device window from its start and reads the tree from the root. It
// then roots lost folders found in folder sectors the tree did not reach. Last, it filters file
// types and adds RAW files in clusters nothing rebuilt uses.
Outcome<TreePtr> CExFATSearchController::rebuild(const CExFATSearchedPartitionInfo& c, IStorageDev& device,
                                                 int index, const TypeFilter& types, Progress& progress)
{
    const uint64_t deviceSectors = device.GetSectorCount();
    if (c.partitionStart >= deviceSectors || c.firstSector < c.partitionStart)
        return {nullptr, Status::Failed("the candidate starts past the end of the device")};
    CPartitionDevice part(&device, c.partitionStart,
                          std::min(c.sectorCount, deviceSectors - c.partitionStart));
    ExfatVolume volume(&part);
    std::vector<uint32_t> folderClusters;
    volume.LogFolderClusters(&folderClusters);
    // A boot-found candidate tries its own boot region first. Otherwise, or when that fails, it
    // mounts from the candidate's geometry in 512-byte sectors.
    bool mounted = c.fromBoot && volume.Mount();
    if (!mounted) {
        ExfatBootSector g;
        g.bytesPerSectorShift = 9;
        g.sectorsPerClusterShift = static_cast<uint8_t>(log2Exact(c.clusterSectors));
        g.clusterHeapOffset =
            static_cast<uint32_t>(std::min<uint64_t>(c.firstSector - c.partitionStart, 0xFFFFFFFFu));
        // Without a found FAT the offset stays 0, and fatKnown false makes every chain end at its
        // first cluster.
        g.fatOffset = c.fatFound ? static_cast<uint32_t>(c.fatSector - c.partitionStart) : 0;
        g.clusterCount = c.clusterCount;
        g.rootCluster = c.rootCluster;
        g.volumeLength = c.sectorCount;
        g.fatCount = 1;
        if (!volume.MountGeometry(g, c.fatFound))
            return {nullptr, Status::Failed("the candidate's geometry does not fit the device")};
    }
    BeginStage(progress, kTextBuildingTree, 1);
    // A false return counts as cancellation.
    if (!ReadExfatFolders(volume, volume.Root(), progress))
        return {nullptr, Status::Cancelled()};

    const uint64_t clusterSectors = volume.ClusterSize() / kSectorSize;
    // Device sector of the heap, from cluster 2's byte offset inside the window.
    const uint64_t heap = c.partitionStart + volume.ClusterOffset(2) / kSectorSize;
    const uint64_t clusterCount = volume.Boot().clusterCount;
    const uint64_t end = c.partitionStart + part.GetSectorCount();

    TreePtr root(new CFileSystemNode);
    auto* rootProps = new CFATFileProperties(asciiToU16(std::to_string(index + 1) + " exFAT"), AttrFolder);
    rootProps->SetStartCluster(0);
    rootProps->SetParentCluster(kNoParentCluster);
    root->SetProperties(rootProps);
    root->SetSourceContext(heap, static_cast<uint32_t>(clusterSectors));
    root->SetFileSystemType(FsExfat);
    if (!volume.Label().empty())
        root->SetLabel(std::u16string_view(volume.Label()));
    CopyExfatNodes(volume, volume.Root(), root.get());

    // Folder clusters the tree did not reach: each one no other of them points at is the top
    // of a lost folder (a quick format leaves the old subfolders with no root above them).
    std::vector<uint32_t> dirClusters;
    // Maps each recorded folder sector in the heap to its cluster. Sorted sectors give sorted
    // clusters, so duplicates are adjacent and one compare drops them.
    for (auto it = firstAtOrAfter(m_dirSectors, heap); it != m_dirSectors.end() && it->sector < end; ++it) {
        const uint64_t cluster = (it->sector - heap) / clusterSectors + 2;
        // Later sectors lie only further on, so the first one past the clusters ends the walk.
        if (cluster - 2 >= clusterCount)
            break;
        if (dirClusters.empty() || dirClusters.back() != cluster)
            dirClusters.push_back(static_cast<uint32_t>(cluster));
    }
    std::unordered_set<uint32_t> read(folderClusters.begin(), folderClusters.end());
    size_t logged = folderClusters.size();
    // Clusters ReadFolder logged are already in the tree. erase_if keeps the order, which the
    // binary_search below needs.
    std::erase_if(dirClusters, [&](uint32_t x) { return read.count(x) != 0; });
    std::unordered_set<uint32_t> pointed;
    for (auto it = firstAtOrAfter(m_folderEntries, heap); it != m_folderEntries.end() && it->sector < end;
         ++it) {
        const uint64_t holder = (it->sector - heap) / clusterSectors + 2;
        // An entry in an unreached folder cluster that points at another such cluster marks the
        // target as someone's subfolder; an entry pointing at its own cluster does not count.
        if (holder != it->firstCluster && std::binary_search(dirClusters.begin(), dirClusters.end(), holder))
            pointed.insert(it->firstCluster);
    }
    std::vector<uint32_t> tops;
    for (uint32_t x : dirClusters)
        if (!pointed.count(x))
            tops.push_back(x);
    // Pointed-at clusters a lost folder did not reach after all (cycles) come last.
    for (uint32_t x : dirClusters)
        if (pointed.count(x))
            tops.push_back(x);

    CFileNode* lostDir = makeFolderNode(DefaultUiText(kTextLostDir), kLostDirState);
    BeginStage(progress, kTextBuildingTree, tops.size() + 1);
    uint32_t dirNumber = 0;
    bool cancelled = false;
    for (uint32_t top : tops) {
        progress.Advance(1);
        if (progress.Cancelled()) {
            cancelled = true;
            break;
        }
        // Clusters logged while reading earlier lost folders are added first, so a top already
        // reached as a subfolder is not read twice.
        for (; logged < folderClusters.size(); ++logged)
            read.insert(folderClusters[logged]);
        if (read.count(top))
            continue;
        // The top is read as a one-cluster deleted folder; its subfolders follow through
        // ReadExfatFolders.
        ExfatNode* node = volume.NewLostFolder(top, 1);
        uint32_t subfolders = 0;
        volume.ReadFolder(node, subfolders);
        if (!ReadExfatFolders(volume, node, progress)) {
            cancelled = true;
            break;
        }
        // A lost folder with no entries gets no DIRn node.
        if (!node->firstChild)
            continue;
        // Only kept folders take a number, so the names run DIR1, DIR2, and on in top order.
        CFileNode* dir =
            makeFolderNode(asciiToU16("DIR" + std::to_string(++dirNumber)), kSyntheticFolderState);
        if (auto* p = FatPropertiesOf(dir))
            p->SetStartCluster(top);
        CopyExfatNodes(volume, node, dir);
        lostDir->AppendChild(dir);
    }
    // On cancel the partial lost-folder tree is freed and no tree is returned.
    if (cancelled) {
        DeleteTree(lostDir);
        return {nullptr, Status::Cancelled()};
    }
    if (lostDir->GetFirstChild())
        root->PrependChild(lostDir);
    else
        DeleteTree(lostDir);

    // Files of types not asked for go, as on FAT; their clusters are left to the RAW files.
    if (types.include || types.exclude)
        dropUnwantedTypes(root.get(), types);

    // RAW files in clusters no rebuilt file or folder uses.
    if (m_files) {
        // One flag per cluster in the device window, capped at the cluster count. For example,
        // window end 1,000,000, heap 2048 and 8 sectors per cluster give 124,744.
        std::vector<bool> used(
            static_cast<size_t>(std::min<uint64_t>(
                clusterCount, (end - std::min(end, heap) + clusterSectors - 1) / clusterSectors)),
            false);
        auto mark = [&](uint64_t unit) {
            if (unit < used.size())
                used[static_cast<size_t>(unit)] = true;
        };
        // Cluster numbers below 2 wrap in the subtraction and fall past the vector, so mark
        // ignores them.
        for (uint32_t x : folderClusters)
            mark(uint64_t{x} - 2);
        std::vector<CFileNode*> stack{root.get()};
        while (!stack.empty()) {
            CFileNode* n = stack.back();
            stack.pop_back();
            for (CFileNode* ch = n->GetFirstChild(); ch; ch = ch->GetNextSibling()) {
                // Each file's data runs are marked in the same cluster - 2 units as used.
                if (const CFATFileProperties* p = FatPropertiesOf(ch); p && p->GetFatRuns()) {
                    const CFATDataRunList* runs = p->GetFatRuns();
                    for (size_t r = 0; r < runs->GetRunCount(); ++r) {
                        const DataRun& run = runs->GetRun(r);
                        for (uint64_t u = run.start; u < run.start + run.length && u < used.size(); ++u)
                            mark(u);
                    }
                }
                if (ch->GetFirstChild())
                    stack.push_back(ch);
            }
        }
        // Tells the RAW builder which sectors the rebuilt tree and the space before the heap
        // cover.
        ExfatClusterUse use(&used, heap, static_cast<uint32_t>(clusterSectors));
        Outcome<TreePtr> raw = RawTreeBuilder().BuildRawTree(m_files, &use, m_settings, progress);
        if (progress.Cancelled())
            return {nullptr, Status::Cancelled()};
        if (raw.value)
            root->PrependChild(raw.value.release());
    }
    return {std::move(root), Status::Ok()};
}

// Saves the folder sector and folder entry records plus the candidates. Boot, FAT, up-case, file
// and system entry records are not part of this state. A candidate of another type makes the save
// return false.
bool CExFATSearchController::SaveScanState(ScanStateWriter& out,
                                           const std::vector<const CSearchedPartitionInfo*>& candidates) const
{
    // Each folder sector record is written as 8 + 2 + 1 = 11 bytes and each folder entry as 8 + 4
    // + 4 = 16, the sizes LoadScanState passes to Count.
    out.U64(m_dirSectors.size());
    for (const DirSectorRecord& r : m_dirSectors) {
        out.U64(r.sector);
        out.U16(r.sets);
        out.U8(r.flags);
    }
    out.U64(m_folderEntries.size());
    for (const FolderEntryRecord& r : m_folderEntries) {
        out.U64(r.sector);
        out.U32(r.firstCluster);
        out.U32(r.sizeSectors);
    }
    out.U64(candidates.size());
    for (const CSearchedPartitionInfo* p : candidates) {
        const auto* c = dynamic_cast<const CExFATSearchedPartitionInfo*>(p);
        if (!c)
            return false;
        WriteCandidateBase(out, *c);
        out.U32(c->clusterSectors);
        out.U32(c->clusterCount);
        out.U32(c->rootCluster);
        out.U64(c->fatSector);
        out.Bool(c->fromBoot);
        out.Bool(c->fatFound);
    }
    return true;
}

// Reads everything into locals and replaces the members and appends candidates only when the
// reader stayed ok. A bad state leaves the controller and the list as they were.
bool CExFATSearchController::LoadScanState(ScanStateReader& in, CandidateList& candidates)
{
    const uint64_t deviceSectors = in.DeviceSectors();
    // The rebuild looks records up by binary search: folder sectors one per sector, entries
    // in sector order, all on the device.
    const size_t dirCount = in.Count(11, deviceSectors);
    std::vector<DirSectorRecord> dirs;
    dirs.reserve(dirCount);
    for (size_t i = 0; i < dirCount && in.ok(); ++i) {
        DirSectorRecord r{};
        r.sector = in.U64();
        r.sets = in.U16();
        r.flags = in.U8();
        // Folder sectors must rise strictly, one record per sector; folder entries may share a
        // sector.
        in.Check(r.sector < deviceSectors && (dirs.empty() || dirs.back().sector < r.sector));
        dirs.push_back(r);
    }
    const size_t entryCount = in.Count(16);
    std::vector<FolderEntryRecord> entries;
    entries.reserve(entryCount);
    for (size_t i = 0; i < entryCount && in.ok(); ++i) {
        FolderEntryRecord r{};
        r.sector = in.U64();
        r.firstCluster = in.U32();
        r.sizeSectors = in.U32();
        in.Check(r.sector < deviceSectors && (entries.empty() || entries.back().sector <= r.sector));
        entries.push_back(r);
    }
    const size_t count = in.Count(84, deviceSectors); // 62 bytes of base, 22 of its own
    CandidateList loaded;
    for (size_t i = 0; i < count && in.ok(); ++i) {
        auto c = std::make_unique<CExFATSearchedPartitionInfo>();
        ReadCandidateBase(in, *c, false);
        c->clusterSectors = in.U32();
        c->clusterCount = in.U32();
        c->rootCluster = in.U32();
        c->fatSector = in.U64();
        c->fromBoot = in.Bool();
        c->fatFound = in.Bool();
        // What the pass makes: an exFAT volume starting on the device, its cluster size a power
        // of two (0 where none was found; the rebuild refuses those), its table inside it.
        const uint32_t k = c->clusterSectors;
        in.Check(c->fileSystemType == FsExfat && (k & (k - 1)) == 0 && k <= (uint32_t{1} << kMaxClusterShift) &&
                 c->sectorsPerCluster == (k <= 128 ? k : 0) && c->firstSector >= c->partitionStart &&
                 (c->rootCluster == 0 || c->rootCluster >= 2) &&
                 (!c->fatFound ||
                  (c->fatSector >= c->partitionStart && c->fatSector - c->partitionStart <= UINT32_MAX)));
        loaded.push_back(std::move(c));
    }
    if (!in.ok())
        return false;
    m_dirSectors = std::move(dirs);
    m_folderEntries = std::move(entries);
    for (auto& c : loaded)
        candidates.push_back(std::move(c));
    return true;
}

namespace {

using ExfatSearch = CExFATSearchController;

// These visitors fix the field order each record is written and read in. SavePassState and
// LoadPassState both use them, so the two sides stay in step.
template <typename F> void bootFields(F&& f, ExfatSearch::BootRecord& r)
{
    f(r.sector);
    f(r.volumeSectors);
    f(r.fatOffset);
    f(r.heapOffset);
    f(r.clusterCount);
    f(r.rootCluster);
    f(r.regionShift);
    f(r.clusterShift);
    f(r.checksumOk);
}

template <typename F> void dirSectorFields(F&& f, ExfatSearch::DirSectorRecord& r)
{
    f(r.sector);
    f(r.sets);
    f(r.flags);
}

template <typename F> void folderEntryFields(F&& f, ExfatSearch::FolderEntryRecord& r)
{
    f(r.sector);
    f(r.firstCluster);
    f(r.sizeSectors);
}

template <typename F> void fileEntryFields(F&& f, ExfatSearch::FileEntryRecord& r)
{
    f(r.sector);
    f(r.firstCluster);
    f(r.fileType);
}

template <typename F> void systemEntryFields(F&& f, ExfatSearch::SystemEntryRecord& r)
{
    f(r.sector);
    f(r.length);
    f(r.firstCluster);
    f(r.kind);
}

template <typename F> void sectorField(F&& f, uint64_t& s) { f(s); }

// Ascending sector order, each on the device: what the pass makes and the lookups expect.
template <typename T> auto ascending(const std::vector<T>& list, uint64_t deviceSectors)
{
    // Captures the list by reference, so each call compares with the last record then in it. Equal
    // sectors pass.
    return [&list, deviceSectors](const T& r) {
        uint64_t s, before = 0;
        if constexpr (std::is_same_v<T, uint64_t>) {
            s = r;
            if (!list.empty())
                before = list.back();
        } else {
            s = r.sector;
            if (!list.empty())
                before = list.back().sector;
        }
        return s < deviceSectors && (list.empty() || before <= s);
    };
}

} // namespace

// Writes every record list of the scan pass, in the order LoadPassState reads them back.
bool CExFATSearchController::SavePassState(ScanStateWriter& out) const
{
    WriteRecords(out, m_boots, [](auto f, BootRecord& r) { bootFields(f, r); });
    WriteRecords(out, m_fatStarts, [](auto f, uint64_t& r) { sectorField(f, r); });
    WriteRecords(out, m_upcaseStarts, [](auto f, uint64_t& r) { sectorField(f, r); });
    WriteRecords(out, m_dirSectors, [](auto f, DirSectorRecord& r) { dirSectorFields(f, r); });
    WriteRecords(out, m_folderEntries, [](auto f, FolderEntryRecord& r) { folderEntryFields(f, r); });
    WriteRecords(out, m_fileEntries, [](auto f, FileEntryRecord& r) { fileEntryFields(f, r); });
    WriteRecords(out, m_systemEntries, [](auto f, SystemEntryRecord& r) { systemEntryFields(f, r); });
    return true;
}

// Loads every list into locals first. The members, and the device size, change only when all of
// them read without error.
bool CExFATSearchController::LoadPassState(ScanStateReader& in)
{
    const uint64_t n = in.DeviceSectors();
    std::vector<BootRecord> boots;
    std::vector<uint64_t> fatStarts, upcaseStarts;
    std::vector<DirSectorRecord> dirSectors;
    std::vector<FolderEntryRecord> folderEntries;
    std::vector<FileEntryRecord> fileEntries;
    std::vector<SystemEntryRecord> systemEntries;
    ReadRecords(in, boots, 35, n, [](auto f, BootRecord& r) { bootFields(f, r); }, ascending(boots, n));
    ReadRecords(in, fatStarts, 8, n, [](auto f, uint64_t& r) { sectorField(f, r); }, ascending(fatStarts, n));
    ReadRecords(in, upcaseStarts, 8, n, [](auto f, uint64_t& r) { sectorField(f, r); },
                ascending(upcaseStarts, n));
    ReadRecords(in, dirSectors, 11, n, [](auto f, DirSectorRecord& r) { dirSectorFields(f, r); },
                ascending(dirSectors, n));
    ReadRecords(in, folderEntries, 16, n, [](auto f, FolderEntryRecord& r) { folderEntryFields(f, r); },
                ascending(folderEntries, n));
    ReadRecords(in, fileEntries, 16, n, [](auto f, FileEntryRecord& r) { fileEntryFields(f, r); },
                ascending(fileEntries, n));
    ReadRecords(in, systemEntries, 21, n, [](auto f, SystemEntryRecord& r) { systemEntryFields(f, r); },
                ascending(systemEntries, n));
    if (!in.ok())
        return false;
    // The size comes from the saved state, so candidate collection can run without a new
    // SearchBlock.
    m_deviceSectors = n;
    m_boots = std::move(boots);
    m_fatStarts = std::move(fatStarts);
    m_upcaseStarts = std::move(upcaseStarts);
    m_dirSectors = std::move(dirSectors);
    m_folderEntries = std::move(folderEntries);
    m_fileEntries = std::move(fileEntries);
    m_systemEntries = std::move(systemEntries);
    return true;
}

} // namespace brv
