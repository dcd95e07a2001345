#include "fs/fat/exfat.h"

#include <algorithm>
#include <cstring>

#include "app/log.h"

namespace brv {

namespace {

constexpr uint8_t kTypeEnd = 0x00;
constexpr uint8_t kTypeBitmap = 0x81;
constexpr uint8_t kTypeUpcase = 0x82;
constexpr uint8_t kTypeLabel = 0x83;
constexpr uint8_t kTypeFile = 0x85;
constexpr uint8_t kTypeFileDeleted = 0x05;
constexpr uint8_t kTypeStream = 0xC0;
constexpr uint8_t kTypeStreamDeleted = 0x40;
constexpr uint8_t kTypeName = 0xC1;
constexpr uint8_t kTypeNameDeleted = 0x41;
constexpr uint8_t kInUse = 0x80;

constexpr size_t kNameCharsPerEntry = 15;
constexpr size_t kLabelChars = 15;
constexpr uint64_t kMaxUpcaseBytes = 131070;

// Bytes of the first sector left out of the checksum: volume flags and percent in use.
bool excludedFromChecksum(uint64_t regionOffset)
{
    return regionOffset == 0x6A || regionOffset == 0x6B || regionOffset == 0x70;
}

// The areas a boot sector describes must fit one behind the other inside the volume:
// a damaged sector that still passes its own checks would otherwise send every read
// (FAT, bitmap, folders) to the wrong place.
bool exfatGeometryFits(const ExfatBootSector& b)
{
    const uint64_t fatLength = b.fatLength;
    const uint64_t heapOffset = b.clusterHeapOffset;
    const uint64_t clusters = b.clusterCount;
    // Main and backup boot regions take the first 24 sectors.
    if (b.fatOffset < 24 || fatLength == 0 || clusters == 0)
        return false;
    // The FAT holds an entry for every cluster, plus the two reserved ones.
    if (((clusters + 2) * 4 + (uint64_t{1} << b.bytesPerSectorShift) - 1) >> b.bytesPerSectorShift > fatLength)
        return false;
    if (heapOffset < b.fatOffset + fatLength)
        return false;
    // Cluster numbers are 32-bit with the top values reserved.
    if (clusters > 0xFFFFFFF5u)
        return false;
    return heapOffset + (clusters << b.sectorsPerClusterShift) <= b.volumeLength;
}

} // namespace

bool ParseExfatBootSector(ByteSpan sector, ExfatBootSector& out)
{
    if (!bytesEqual(sector, 3, "EXFAT   ", 8))
        return false;
    if (readLEOr<uint8_t>(sector, 0x68) != 0 || readLEOr<uint8_t>(sector, 0x69) != 1)
        return false;
    ExfatBootSector b;
    b.volumeLength = le64(sector, 0x48);
    b.fatOffset = le32(sector, 0x50);
    b.fatLength = le32(sector, 0x54);
    b.clusterHeapOffset = le32(sector, 0x58);
    b.clusterCount = le32(sector, 0x5C);
    b.rootCluster = le32(sector, 0x60);
    b.bytesPerSectorShift = readLEOr<uint8_t>(sector, 0x6C);
    b.sectorsPerClusterShift = readLEOr<uint8_t>(sector, 0x6D);
    b.fatCount = readLEOr<uint8_t>(sector, 0x6E);
    if (b.fatCount != 1)
        return false;
    if (b.bytesPerSectorShift + b.sectorsPerClusterShift >= 26)
        return false;
    // Catalogue runs are located in 512-byte sectors; smaller sectors cannot be mapped.
    if (b.bytesPerSectorShift < 9)
        return false;
    if (!exfatGeometryFits(b))
        return false;
    out = b;
    return true;
}

uint32_t ExfatChecksumStep(uint32_t sum, ByteSpan bytes, uint64_t regionOffset)
{
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (excludedFromChecksum(regionOffset + i))
            continue;
        sum = ((sum << 31) | (sum >> 1)) + bytes[i];
    }
    return sum;
}

ExfatVolume::ExfatVolume(IStorageDev* device) : m_device(device)
{
    m_deviceSectors = device ? device->GetSectorCount() : 0;
}

bool ExfatVolume::ReadBytes(size_t length, void* destination, uint64_t offset)
{
    auto* out = static_cast<uint8_t*>(destination);
    if (length == 0)
        return true;
    std::memset(out, 0, length);
    if (!m_device)
        return false;
    bool complete = true;

    if (offset % kSectorSize == 0) {
        const uint64_t first = offset / kSectorSize;
        const uint64_t whole = length / kSectorSize;
        const size_t rest = length % kSectorSize;
        if (whole && !m_device->ReadSectors(out, first, whole)) {
            std::memset(out, 0, whole * kSectorSize);
            complete = false;
        }
        if (rest) {
            uint8_t spare[kSectorSize] = {};
            if (m_device->ReadSectors(spare, first + whole, 1))
                std::memcpy(out + whole * kSectorSize, spare, rest);
            else
                complete = false;
        }
        return complete;
    }

    if (m_window.empty())
        m_window.resize(kWindowSectors * kSectorSize);
    while (length > 0) {
        const uint64_t sector = offset / kSectorSize;
        const uint64_t within = offset % kSectorSize;
        const uint64_t spanned = (within + length + kSectorSize - 1) / kSectorSize;
        const uint64_t wanted = std::min(spanned, kWindowSectors);
        const bool covered =
            m_windowCount > 0 && sector >= m_windowFirst && sector + wanted <= m_windowFirst + m_windowCount;
        if (!covered) {
            const uint64_t left = sector < m_deviceSectors ? m_deviceSectors - sector : 0;
            m_windowFirst = sector;
            m_windowCount = std::min(kWindowSectors, left);
            if (m_windowCount == 0)
                return complete; // past the device: the rest stays zero
            m_windowReadable = m_device->ReadSectors(m_window.data(), sector, m_windowCount);
            if (!m_windowReadable)
                std::fill(m_window.begin(), m_window.end(), 0);
        }
        const uint64_t windowOffset = offset - m_windowFirst * kSectorSize;
        const uint64_t available = m_windowCount * kSectorSize - windowOffset;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(available, length));
        std::memcpy(out, m_window.data() + windowOffset, take);
        complete = complete && m_windowReadable;
        out += take;
        offset += take;
        length -= take;
    }
    return complete;
}

bool ExfatVolume::IsHeapCluster(uint64_t cluster) const
{
    return cluster >= 2 && cluster <= static_cast<uint64_t>(m_boot.clusterCount) + 1;
}

bool ExfatVolume::NextFreeCluster(uint32_t& cluster) const
{
    uint64_t bit = static_cast<uint64_t>(cluster) - 1; // the bit of cluster + 1
    const uint64_t bits = std::min<uint64_t>(uint64_t{m_boot.clusterCount}, uint64_t{m_bitmap.size()} * 8);
    while (bit < bits) {
        const uint8_t byte = m_bitmap[static_cast<size_t>(bit / 8)];
        if (bit % 8 == 0 && byte == 0xFF) {
            bit += 8; // a full byte: eight used clusters at once
            continue;
        }
        if (!((byte >> (bit % 8)) & 1)) {
            cluster = static_cast<uint32_t>(bit + 2);
            return true;
        }
        ++bit;
    }
    return false;
}

uint64_t ExfatVolume::ClusterOffset(uint32_t cluster) const
{
    // Shifts were checked at mount (sum below 26), so this stays below 2^58.
    const uint64_t sectors = static_cast<uint64_t>(m_boot.clusterHeapOffset) +
                             (static_cast<uint64_t>(cluster - 2) << m_boot.sectorsPerClusterShift);
    return sectors << m_boot.bytesPerSectorShift;
}

bool ExfatVolume::BeyondDevice(uint32_t cluster) const
{
    return ClusterOffset(cluster) / kSectorSize >= m_deviceSectors;
}

uint32_t ExfatVolume::GetFatEntry(uint32_t cluster)
{
    if (!m_fatKnown)
        return 0;
    uint8_t raw[4];
    const uint64_t offset = (static_cast<uint64_t>(m_boot.fatOffset) << m_boot.bytesPerSectorShift) +
                            4 * static_cast<uint64_t>(cluster);
    ReadBytes(sizeof raw, raw, offset);
    return le32(ByteSpan(raw, sizeof raw), 0);
}

bool ExfatVolume::NextCluster(uint32_t& cluster, bool contiguous)
{
    const uint64_t next = contiguous ? static_cast<uint64_t>(cluster) + 1 : GetFatEntry(cluster);
    if (next == kExfatEndOfChain || next == kExfatBadCluster)
        return false;
    // Values outside the heap (a cleared or damaged entry) cannot continue a chain.
    if (!IsHeapCluster(next))
        return false;
    cluster = static_cast<uint32_t>(next);
    return true;
}

bool ExfatVolume::verifyChecksum(uint64_t regionOffset)
{
    // Sectors 0 to 10 of the region are summed, sector 11 repeats the sum in every u32.
    uint32_t sum = 0;
    const uint64_t summed = 11 * m_sectorSize;
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(summed, 64 * 1024)));
    for (uint64_t done = 0; done < summed;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), summed - done));
        ReadBytes(n, chunk.data(), regionOffset + done);
        sum = ExfatChecksumStep(sum, ByteSpan(chunk.data(), n), done);
        done += n;
    }
    std::vector<uint8_t> check(static_cast<size_t>(m_sectorSize));
    ReadBytes(check.size(), check.data(), regionOffset + summed);
    const ByteSpan cs(check);
    for (size_t i = 0; i + 4 <= cs.size(); i += 4) {
        if (le32(cs, i) != sum)
            return false;
    }
    return true;
}

bool ExfatVolume::Mount()
{
    if (!m_device || m_root)
        return false;
    // A bitmap too short for the cluster count first counts against the region: a main
    // region whose cluster count was damaged (checksum and all) gives way to the backup.
    // When both agree on it, only the bitmap is wrong: the kernel and fsck.exfat refuse such
    // a volume, but its folders read as well as ever, and the full-disk search finds them
    // anyway, so the volume is mounted with the bitmap as far as it goes (it only guides
    // deleted files into free clusters).
    for (bool shortBitmap : {false, true}) {
        m_shortBitmapAllowed = shortBitmap;
        const bool mainMounted = mountRegion(0, 0);
        bool backupMounted = false;
        // The backup region starts at sector 12 in the volume's own sector size, which a
        // damaged main sector cannot be trusted to give: each size is tried, and the backup
        // must declare the size it was found with.
        for (uint8_t shift = 9; shift <= 12 && !mainMounted && !backupMounted; ++shift)
            backupMounted = mountRegion(uint64_t{12} << shift, shift);
        m_shortBitmapAllowed = false;
        if (backupMounted) {
            m_usedBackup = true;
            LogWriteA(
                2,
                "exFAT: the main boot region is damaged; mounted from the backup boot region at sector 12");
        }
        if (mainMounted || backupMounted)
            return true;
    }
    return false;
}

void ExfatVolume::resetMount()
{
    m_root = nullptr;
    m_bitmap.clear();
    m_upcase.clear();
    m_upcaseLoaded = false;
    m_label.clear();
    m_foldersRead.clear();
    m_unreadableFolders.clear();
    m_boot = ExfatBootSector{};
    m_sectorSize = m_clusterSize = m_walkLimit = 0;
}

bool ExfatVolume::mountRegion(uint64_t regionOffset, uint8_t requiredShift)
{
    resetMount();
    uint8_t sector[kSectorSize];
    ReadBytes(sizeof sector, sector, regionOffset);
    ExfatBootSector boot;
    if (!ParseExfatBootSector(ByteSpan(sector, sizeof sector), boot))
        return false;
    if (requiredShift != 0 && boot.bytesPerSectorShift != requiredShift)
        return false;
    m_boot = boot;
    m_sectorSize = uint64_t{1} << m_boot.bytesPerSectorShift;
    m_clusterSize = m_sectorSize << m_boot.sectorsPerClusterShift;

    // The twelve sectors of the region must be on the device to be checked at all.
    if (regionOffset + 12 * m_sectorSize > m_deviceSectors * kSectorSize)
        return false;
    if (!verifyChecksum(regionOffset))
        return false;
    if (!IsHeapCluster(m_boot.rootCluster))
        return false;

    // A chain cannot be longer than the clusters of the volume, nor than the FAT
    // entries that lie on the device (entries past its end read as zero and end it).
    const uint64_t fatBytes = static_cast<uint64_t>(m_boot.fatOffset) << m_boot.bytesPerSectorShift;
    const uint64_t deviceBytes = m_deviceSectors * kSectorSize;
    const uint64_t fatEntriesOnDevice = deviceBytes > fatBytes ? (deviceBytes - fatBytes) / 4 : 0;
    m_walkLimit = std::min<uint64_t>(m_boot.clusterCount, std::max<uint64_t>(fatEntriesOnDevice, 1));

    m_root = newNode();
    m_root->flags = 0x10;
    setRootCluster(m_boot.rootCluster);

    uint32_t subfolders = 0;
    if (!ReadFolder(m_root, subfolders)) {
        resetMount();
        return false;
    }
    return true;
}

void ExfatVolume::setRootCluster(uint32_t cluster)
{
    // The root has no entry to give its length: it is as long as its chain.
    m_root->firstCluster = cluster;
    uint64_t clusters = 1;
    while (clusters < m_walkLimit && NextCluster(cluster, false))
        ++clusters;
    m_root->size = clusters * m_clusterSize;
}

bool ExfatVolume::MountGeometry(const ExfatBootSector& geometry, bool fatKnown)
{
    if (!m_device || m_root)
        return false;
    resetMount();
    if (geometry.bytesPerSectorShift < 9 || geometry.bytesPerSectorShift + geometry.sectorsPerClusterShift >= 26 ||
        geometry.clusterCount == 0 || geometry.clusterCount > 0xFFFFFFF5u)
        return false;
    m_boot = geometry;
    m_fatKnown = fatKnown;
    m_sectorSize = uint64_t{1} << m_boot.bytesPerSectorShift;
    m_clusterSize = m_sectorSize << m_boot.sectorsPerClusterShift;
    const uint64_t heapSector = ClusterOffset(2) / kSectorSize;
    if (heapSector >= m_deviceSectors)
        return false;
    const uint64_t clustersOnDevice = ((m_deviceSectors - heapSector) * kSectorSize + m_clusterSize - 1) / m_clusterSize;
    m_walkLimit = std::max<uint64_t>(1, std::min<uint64_t>(m_boot.clusterCount, clustersOnDevice));
    m_bitmap.assign(static_cast<size_t>((std::min<uint64_t>(m_boot.clusterCount, clustersOnDevice) + 7) / 8), 0);
    m_root = newNode();
    m_root->flags = 0x10;
    if (!IsHeapCluster(m_boot.rootCluster))
        return true;
    setRootCluster(m_boot.rootCluster);
    // A root that fails to read (a damaged bitmap entry) leaves an empty root; the search
    // still finds its subfolders as lost ones.
    uint32_t subfolders = 0;
    ReadFolder(m_root, subfolders);
    return true;
}

ExfatNode* ExfatVolume::NewLostFolder(uint32_t firstCluster, uint64_t clusters)
{
    ExfatNode* n = newNode();
    n->firstCluster = firstCluster;
    n->flags = 0x10 | ExfatNoFatChain | ExfatDeleted;
    n->size = std::max<uint64_t>(clusters, 1) * m_clusterSize;
    return n;
}

ExfatNode* ExfatVolume::newNode()
{
    m_nodes.push_back(std::make_unique<ExfatNode>());
    return m_nodes.back().get();
}

void ExfatVolume::AppendChild(ExfatNode* parent, ExfatNode* child)
{
    child->parent = parent;
    child->nextSibling = nullptr;
    child->prevSibling = parent->lastChild;
    if (parent->lastChild)
        parent->lastChild->nextSibling = child;
    else
        parent->firstChild = child;
    parent->lastChild = child;
}

void ExfatVolume::Unlink(ExfatNode* node)
{
    ExfatNode* parent = node->parent;
    if (!parent)
        return;
    if (node->prevSibling)
        node->prevSibling->nextSibling = node->nextSibling;
    else
        parent->firstChild = node->nextSibling;
    if (node->nextSibling)
        node->nextSibling->prevSibling = node->prevSibling;
    else
        parent->lastChild = node->prevSibling;
    node->parent = node->nextSibling = node->prevSibling = nullptr;
}

bool ExfatVolume::loadBitmap(ByteSpan entry)
{
    const uint32_t first = le32(entry, 0x14);
    const uint64_t length = le64(entry, 0x18);
    const uint64_t needed = (static_cast<uint64_t>(m_boot.clusterCount) + 5) / 8;
    if (!IsHeapCluster(first) || (length < needed && !m_shortBitmapAllowed))
        return false;
    if (length < needed)
        LogWriteA(2,
                  "exFAT: the allocation bitmap holds %llu bytes, too few for %llu clusters; read as far as "
                  "it goes",
                  static_cast<unsigned long long>(length),
                  static_cast<unsigned long long>(m_boot.clusterCount));
    // Keep only the bits that describe clusters, and only what the device can hold.
    const uint64_t offset = ClusterOffset(first);
    const uint64_t deviceBytes = m_deviceSectors * kSectorSize;
    const uint64_t onDevice = deviceBytes > offset ? deviceBytes - offset : 0;
    const uint64_t keep = std::min({length, (static_cast<uint64_t>(m_boot.clusterCount) + 7) / 8, onDevice});
    m_bitmap.assign(static_cast<size_t>(keep), 0);
    ReadBytes(m_bitmap.size(), m_bitmap.data(), offset);
    return true;
}

bool ExfatVolume::loadUpcase(ByteSpan entry)
{
    const uint32_t first = le32(entry, 0x14);
    const uint64_t length = le64(entry, 0x18);
    if (length == 0 || length % 2 != 0 || length > kMaxUpcaseBytes || !IsHeapCluster(first))
        return false;
    if (!m_upcaseLoaded) {
        m_upcase.assign(static_cast<size_t>(length), 0);
        ReadBytes(m_upcase.size(), m_upcase.data(), ClusterOffset(first));
        m_upcaseLoaded = true;
    }
    return true;
}

bool ExfatVolume::mayReadFolder(const ExfatNode* folder)
{
    // Folder entries that point back at a folder already read would make the tree
    // endless. A live folder may still read clusters a deleted folder read first
    // (the deleted one's clusters were reused), but each cluster is read at most
    // once as live and once as deleted.
    uint8_t& state = m_foldersRead[folder->firstCluster];
    const uint8_t mine = folder->isDeleted() ? 1 : 2;
    if (state >= mine || (mine == 1 && state != 0))
        return false;
    state = mine;
    return true;
}

bool ExfatVolume::ReadFolder(ExfatNode* folder, uint32_t& subfolders)
{
    subfolders = 0;
    if (folder->flags & ExfatFolderRead)
        return true;
    folder->flags |= ExfatFolderRead;
    if (!IsHeapCluster(folder->firstCluster) || m_clusterSize < kExfatEntrySize || !mayReadFolder(folder))
        return true;

    const bool folderDeleted = folder->isDeleted();
    const bool contiguous = folder->isContiguous();
    std::vector<uint8_t> buffer(static_cast<size_t>(m_clusterSize));

    // The entry set in progress.
    bool inSet = false;
    unsigned remaining = 0;
    ExfatNode* building = nullptr;
    auto dropSet = [&] {
        inSet = false;
        remaining = 0;
        building = nullptr; // stays in the arena, never linked
    };
    bool failed = false;
    bool pastEnd = false;

    uint32_t cluster = folder->firstCluster;
    uint64_t offset = 0;
    for (uint64_t steps = 0; !failed && offset < folder->size && steps < m_walkLimit; ++steps) {
        if (BeyondDevice(cluster))
            break;
        if (m_folderClusterLog)
            m_folderClusterLog->push_back(cluster);
        if (!ReadBytes(buffer.size(), buffer.data(), ClusterOffset(cluster)) &&
            (m_unreadableFolders.empty() || m_unreadableFolders.back().folder != folder))
            m_unreadableFolders.push_back({folder, cluster});
        const ByteSpan data(buffer);
        for (size_t at = 0; at + kExfatEntrySize <= data.size(); at += kExfatEntrySize) {
            const ByteSpan entry = data.subspan(at, kExfatEntrySize);
            uint8_t type = entry[0];
            // Everything in a deleted folder is as deleted as the folder itself, and nothing
            // past the end marker is in use, whatever its type byte says.
            if (folderDeleted || pastEnd)
                type &= static_cast<uint8_t>(~kInUse);

            switch (type) {
            case kTypeFile:
            case kTypeFileDeleted: {
                // A new file entry ends any set left unfinished before it.
                dropSet();
                const uint8_t secondaries = entry[1];
                if (secondaries < 2)
                    break;
                inSet = true;
                remaining = secondaries;
                const uint16_t attributes = le16(entry, 0x04);
                const bool deleted = type == kTypeFileDeleted;
                building = newNode();
                building->flags = attributes | (deleted ? uint32_t{ExfatDeleted} : 0u);
                for (int w = 0; w < 6; ++w)
                    building->times[w] = le16(entry, 0x08 + 2 * static_cast<size_t>(w));
                building->entryFolder = folder;
                building->entryOffset = offset + at;
                break;
            }
            case kTypeStream:
            case kTypeStreamDeleted:
                if (remaining < 2) {
                    dropSet();
                    break;
                }
                if (building) {
                    if (entry[1] & 0x02)
                        building->flags |= ExfatNoFatChain;
                    building->firstCluster = le32(entry, 0x14);
                    building->size = le64(entry, 0x18);
                    if (building->isFolder() && building->size % m_clusterSize != 0) {
                        dropSet();
                        break;
                    }
                }
                --remaining;
                break;
            case kTypeName:
            case kTypeNameDeleted:
                if (!inSet)
                    break;
                if (building) {
                    for (size_t k = 0; k < kNameCharsPerEntry && building->name.size() < kExfatMaxName; ++k) {
                        const char16_t ch = le16(entry, 2 + 2 * k);
                        if (ch == 0)
                            break;
                        building->name.push_back(ch);
                    }
                }
                if (--remaining == 0) {
                    if (building) {
                        AppendChild(folder, building);
                        if (building->isFolder())
                            ++subfolders;
                    }
                    dropSet();
                }
                break;
            case kTypeBitmap:
                failed = !loadBitmap(entry);
                break;
            case kTypeUpcase:
                failed = !loadUpcase(entry);
                break;
            case kTypeLabel: {
                const uint8_t count = entry[1];
                if (count > kLabelChars) {
                    failed = true;
                    break;
                }
                m_label.clear();
                for (size_t k = 0; k < count; ++k) {
                    const char16_t ch = le16(entry, 2 + 2 * k);
                    if (ch == 0)
                        break;
                    m_label.push_back(ch);
                }
                break;
            }
            case kTypeEnd:
                // Deleted entries may follow the end marker: keep reading.
                dropSet();
                pastEnd = true;
                break;
            default:
                if (type & kInUse)
                    dropSet();
                break;
            }
            if (failed)
                break;
        }
        offset += m_clusterSize;
        if (offset >= folder->size || !NextCluster(cluster, contiguous))
            break;
    }

    if (failed) {
        while (folder->firstChild)
            Unlink(folder->firstChild);
        subfolders = 0;
        return false;
    }
    return true;
}

} // namespace brv
