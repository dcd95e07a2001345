#include "fs/fat/fat_table.h"

#include <algorithm>
#include <cctype>

#include "fs/fat/fat_entry.h"

namespace brv {

namespace {

bool typeTextIs(ByteSpan s, size_t off, const char* text8)
{
    if (!inBounds(s, off, 8))
        return false;
    for (size_t i = 0; i < 8; ++i) {
        // Some cameras pad the text with NULs instead of spaces.
        if (text8[i] == ' ' && s[off + i] == 0)
            continue;
        if (std::toupper(s[off + i]) != text8[i])
            return false;
    }
    return true;
}

bool clusterSizeOk(uint8_t spc)
{
    return spc != 0 && (spc & (spc - 1)) == 0;
} // 1..128 in a byte

bool rootEntriesOk(uint16_t n)
{
    return n >= 224 && n <= 2048 && n % 16 == 0;
}

bool commonOk(ByteSpan s)
{
    return s.size() >= kSectorSize && s[0x10] == 2 && clusterSizeOk(s[0x0D]) && s[0x1FE] == 0x55 &&
           s[0x1FF] == 0xAA;
}

// Minimum number of sectors of the whole device before a read of [first, first + count) can succeed.
bool fitsDevice(IStorageDev* dev, uint64_t first, uint64_t count)
{
    const uint64_t total = dev->GetSectorCount();
    return first < total && count <= total - first;
}

} // namespace

uint32_t ClassifyFatBootSector(ByteSpan s)
{
    if (!commonOk(s))
        return FsNone;
    const uint16_t rootEntries = le16(s, 0x11);
    const uint16_t spf16 = le16(s, 0x16);
    if (typeTextIs(s, 0x36, "FAT12   ") && rootEntriesOk(rootEntries) && spf16 >= 1 && spf16 <= 200)
        return FsFat12;
    if (typeTextIs(s, 0x36, "FAT16   ") && rootEntriesOk(rootEntries) && spf16 != 0)
        return FsFat16;
    if (typeTextIs(s, 0x52, "FAT32   ") && le32(s, 0x24) != 0)
        return FsFat32;
    return FsNone;
}

FatBootInfo::FatBootInfo(ByteSpan sector)
{
    m_sector.fill(0);
    if (sector.size() < kSectorSize)
        return;
    std::copy(sector.begin(), sector.begin() + kSectorSize, m_sector.begin());
    m_type = ClassifyFatBootSector(m_sector);
    if (!IsFat())
        return;
    const ByteSpan s(m_sector);
    // Every count below is kept in 512-byte units, the device's: a volume made with larger
    // sectors (mkfs.fat -S 4096 on a 4Kn disk) has its own counts multiplied. The volume's
    // word wins over the disk's, so its image still opens from a 512-byte disk. Any other
    // value is read as 512, as before, since cameras write odd ones.
    const uint16_t bytesPerSector = le16(s, 0x0B);
    const uint32_t unit = bytesPerSector == 1024 || bytesPerSector == 2048 || bytesPerSector == 4096
                              ? bytesPerSector / kSectorSize
                              : 1;
    m_bytesPerSector = unit * kSectorSize;
    m_sectorsPerCluster = s[0x0D] * unit;
    m_reservedSectors = le16(s, 0x0E) * unit;
    m_numberOfFats = s[0x10];
    m_rootEntries = le16(s, 0x11);
    const uint16_t total16 = le16(s, 0x13);
    uint64_t total = 0;
    if (m_type == FsFat32) {
        // A FAT32 table longer than 2^28 clusters of 4 bytes needs no more than 2^21 of the
        // smallest sectors: a larger count is damage, and would overflow once multiplied.
        m_sectorsPerFat = std::min<uint32_t>(le32(s, 0x24), 1u << 24) * unit;
        m_rootCluster = le32(s, 0x2C);
        // mkfs.fat puts the count of a volume under 65536 sectors in the 16-bit field, FAT32
        // or not, and leaves the 32-bit one 0: that is the count then.
        total = le32(s, 0x20) != 0 ? le32(s, 0x20) : total16;
    } else {
        m_sectorsPerFat = le16(s, 0x16) * unit;
        // FAT12 has only the 16-bit count; FAT16 falls back to the 32-bit one when it is 0.
        total = m_type == FsFat16 && total16 == 0 ? le32(s, 0x20) : total16;
    }
    m_totalSectors = total * unit;
}

uint64_t FatBootInfo::ClusterToSector(uint64_t volumeStart, uint64_t cluster) const
{
    if (cluster < 2)
        return kNoFatSector;
    return DataAreaSector(volumeStart) + (cluster - 2) * SectorsPerCluster();
}

uint32_t FatBootInfo::RootFolderSectors() const
{
    if (m_type != FsFat12 && m_type != FsFat16)
        return 0;
    // The region fills whole sectors of the volume's own size.
    const uint32_t own = (RootEntries() * 32 + m_bytesPerSector - 1) / m_bytesPerSector;
    return own * (m_bytesPerSector / kSectorSize);
}

uint64_t FatBootInfo::RootFolderSector(uint64_t volumeStart) const
{
    if (m_type == FsFat32)
        return ClusterToSector(volumeStart, RootCluster());
    return volumeStart + ReservedSectors() + uint64_t{NumberOfFats()} * SectorsPerFat();
}

uint64_t FatBootInfo::DataAreaSector(uint64_t volumeStart) const
{
    const uint64_t afterFats = volumeStart + ReservedSectors() + uint64_t{NumberOfFats()} * SectorsPerFat();
    return m_type == FsFat32 ? afterFats : afterFats + RootFolderSectors();
}

bool HasFatSignature(ByteSpan s)
{
    if (s.size() < 8)
        return false;
    const uint32_t e0 = le32(s, 0), e1 = le32(s, 4);
    if ((e0 & 0x0FFFFFFF) == 0x0FFFFFF8 && (e1 & 0x0FFFFFF8) == 0x0FFFFFF8)
        return true;
    if (s[0] == 0xF8 && s[1] == 0xFF && s[2] == 0xFF && s[3] == 0xFF)
        return true;
    return (s[0] & 0xF0) == 0xF0 && s[1] == 0xFF && s[2] == 0xFF;
}

bool CheckFatVolume(IStorageDev* device, const FatBootInfo& boot, uint64_t volumeStart)
{
    if (!device || !boot.IsFat())
        return false;
    if (boot.TotalSectors() < uint64_t{boot.SectorsPerFat()} * boot.NumberOfFats())
        return false;
    uint8_t sector[kSectorSize];
    for (uint64_t at : {boot.FirstFatSector(volumeStart), boot.SecondFatSector(volumeStart)})
        if (device->ReadSectors(sector, at, 1) && HasFatSignature(sector))
            return true;
    return false;
}

// ---- tables ----

CFATTable::CFATTable(IStorageDev* device, uint64_t firstSector, uint32_t sectorCount, uint32_t entries)
    : m_device(device), m_firstSector(firstSector), m_sectorCount(sectorCount), m_entries(entries)
{
}

void CFATTable::Load(uint32_t minSectors, uint32_t maxSectors)
{
    if (!m_device || m_sectorCount < minSectors || m_sectorCount > maxSectors)
        return;
    // A copy past the end of the device cannot be read; don't allocate for it.
    if (!fitsDevice(m_device, m_firstSector, m_sectorCount))
        return;
    m_table.resize(size_t{m_sectorCount} * kSectorSize);
    m_loaded = m_device->ReadSectors(m_table.data(), m_firstSector, m_sectorCount);
    if (!m_loaded)
        m_table.clear();
}

bool CFATTable::Validate() const
{
    if (!m_loaded || !FirstEntriesValid())
        return false;
    if (!ChecksChains())
        return true;
    const uint32_t n = m_entries;
    const uint32_t limit = RangeLimit();
    for (uint32_t i = 2; i < n; ++i) {
        const uint32_t v = RawEntry(i);
        if ((v >= n && v < limit) || v == 1 || v == i)
            return false;
    }
    // Chain test: no two clusters may lead to the same one, and no chain may loop.
    // Each cluster is examined once: a walk ends where an earlier walk began, since
    // the part after that point has already been checked.
    std::vector<uint32_t> pred(n, 0);
    std::vector<bool> started(n, false);
    for (uint32_t i = 2; i < n; ++i) {
        if (pred[i] != 0 || started[i])
            continue;
        started[i] = true;
        uint32_t cur = i;
        for (uint32_t steps = 0;; ++steps) {
            const uint32_t v = RawEntry(cur);
            if (v < 2 || v >= limit || v >= n)
                break;
            if (pred[v] != 0 && pred[v] != cur)
                return false; // two chains join
            if (v == i || steps + 2 >= n)
                return false; // the walk came back to where it began
            if (pred[v] == cur)
                break;
            pred[v] = cur;
            if (started[v])
                break;
            cur = v;
        }
    }
    return true;
}

CFAT12Table::CFAT12Table(IStorageDev* device, uint64_t firstSector, uint32_t sectorCount)
    : CFATTable(device, firstSector, sectorCount, static_cast<uint32_t>(uint64_t{sectorCount} * 1024 / 3))
{
    Load(1, 12);
}

uint32_t CFAT12Table::RawEntry(uint32_t i) const
{
    const size_t off = size_t{i} * 3 / 2;
    auto w = readLE<uint16_t>(m_table, off);
    if (!w)
        return 0;
    return (i & 1) ? (*w >> 4) : (*w & 0x0FFF);
}

uint32_t CFAT12Table::GetEntry(uint32_t cluster) const
{
    const uint32_t v = RawEntry(cluster);
    if (v == 0xFFF)
        return kFatAllOnes;
    if (v >= 0xFF8)
        return kFatEndOfChain;
    return v;
}

bool CFAT12Table::FirstEntriesValid() const
{
    return m_table.size() >= 3 && (m_table[0] & 0xF0) == 0xF0 && m_table[1] == 0xFF && m_table[2] == 0xFF;
}

CFAT16Table::CFAT16Table(IStorageDev* device, uint64_t firstSector, uint32_t sectorCount)
    : CFATTable(device, firstSector, sectorCount, sectorCount <= 256 ? sectorCount * 256 : 0)
{
    Load(12, 256);
}

uint32_t CFAT16Table::RawEntry(uint32_t i) const
{
    if (i >= m_entries)
        return 0;
    return readLEOr<uint16_t>(m_table, size_t{i} * 2);
}

uint32_t CFAT16Table::GetEntry(uint32_t cluster) const
{
    const uint32_t v = RawEntry(cluster);
    if (v == 0xFFFF)
        return kFatAllOnes;
    if (v >= 0xFFF8)
        return kFatEndOfChain;
    return v;
}

bool CFAT16Table::FirstEntriesValid() const
{
    return m_table.size() >= 4 && m_table[0] == 0xF8 && m_table[1] == 0xFF && m_table[2] == 0xFF &&
           m_table[3] == 0xFF;
}

CFAT32Table::CFAT32Table(IStorageDev* device, uint64_t firstSector, uint32_t sectorCount)
    : CFATTable(device, firstSector, sectorCount, sectorCount <= 128000 ? sectorCount * 128 : 0)
{
    Load(256, 128000);
}

uint32_t CFAT32Table::RawEntry(uint32_t i) const
{
    if (!m_loaded || i >= m_entries)
        return 0;
    return readLEOr<uint32_t>(m_table, size_t{i} * 4);
}

uint32_t CFAT32Table::GetEntry(uint32_t cluster) const
{
    return RawEntry(cluster);
}

bool CFAT32Table::FirstEntriesValid() const
{
    if (m_table.size() < 8)
        return false;
    return (le32(m_table, 0) & 0x0FFFFFFF) == 0x0FFFFFF8 && (le32(m_table, 4) & 0x0FFFFFF8) == 0x0FFFFFF8;
}

uint32_t CTwoFATTable::GetEntry(uint32_t cluster) const
{
    if (m_first)
        return m_first->GetEntry(cluster);
    if (m_second)
        return m_second->GetEntry(cluster);
    return 0;
}

uint32_t CTwoFATTable::GetEntryCount() const
{
    if (m_first)
        return m_first->GetEntryCount();
    if (m_second)
        return m_second->GetEntryCount();
    return 0;
}

std::unique_ptr<CFATTable> CreateFATTable(IStorageDev* device, uint32_t type, uint64_t firstSector,
                                          uint32_t sectorCount)
{
    std::unique_ptr<CFATTable> t;
    switch (type) {
    case FsFat12:
        t = std::make_unique<CFAT12Table>(device, firstSector, sectorCount);
        break;
    case FsFat16:
        t = std::make_unique<CFAT16Table>(device, firstSector, sectorCount);
        break;
    case FsFat32:
        t = std::make_unique<CFAT32Table>(device, firstSector, sectorCount);
        break;
    default:
        return nullptr;
    }
    if (!t->Validate())
        return nullptr;
    return t;
}

std::unique_ptr<CTwoFATTable> OpenFATTables(IStorageDev* device, uint64_t firstFatSector, uint32_t type,
                                            uint32_t sectorsPerFat, bool useFirst, bool useSecond)
{
    std::unique_ptr<CFATTable> first, second;
    if (useFirst)
        first = CreateFATTable(device, type, firstFatSector, sectorsPerFat);
    if (useSecond && !first)
        second = CreateFATTable(device, type, firstFatSector + sectorsPerFat, sectorsPerFat);
    return std::make_unique<CTwoFATTable>(std::move(first), std::move(second));
}

// ---- volume label ----

namespace {

// The first label entry of a piece of the root folder; false when the piece has none.
bool findLabelIn(ByteSpan piece, std::u16string& label)
{
    for (size_t off = 0; off + kFatEntrySize <= piece.size(); off += kFatEntrySize) {
        ByteSpan e = piece.subspan(off, kFatEntrySize);
        if (!IsPlausibleEntry(e, false, SearchSettings{}))
            return false;
        if (IsDeletedEntry(e) || !IsVolumeLabelEntry(e) || e[0] == 0)
            continue;
        label = ShortNameText(e, true);
        return true;
    }
    return false;
}

} // namespace

bool ReadVolumeLabel(IStorageDev* device, uint64_t volumeStart, const FatBootInfo& boot,
                     std::u16string& label)
{
    if (!device || !boot.IsFat())
        return false;
    const uint32_t spc = boot.SectorsPerCluster();
    std::vector<uint8_t> piece(size_t{spc} * kSectorSize);
    if (boot.GetType() != FsFat32) {
        const uint32_t rootSectors = boot.RootFolderSectors();
        if (rootSectors == 0)
            return false;
        const uint64_t rootSector = boot.RootFolderSector(volumeStart);
        const uint32_t pieces = (rootSectors - 1) / spc + 1;
        for (uint32_t p = 0; p < pieces; ++p) {
            if (!device->ReadSectors(piece.data(), rootSector + uint64_t{p} * spc, spc))
                continue;
            if (findLabelIn(piece, label))
                return true;
        }
        return false;
    }
    // FAT32: follow the root chain through the first FAT, one block of spc sectors at a time.
    const uint32_t perBlock = spc * 128;
    std::vector<uint8_t> block(size_t{spc} * kSectorSize);
    uint64_t loadedBlock = ~0ULL;
    // A chain cannot be longer than the table has entries; a longer one loops.
    const uint64_t maxSteps = uint64_t{boot.SectorsPerFat()} * 128;
    uint32_t cluster = boot.RootCluster();
    for (uint64_t step = 0; IsValidCluster(cluster) && step < maxSteps; ++step) {
        if (device->ReadSectors(piece.data(), boot.ClusterToSector(volumeStart, cluster), spc) &&
            findLabelIn(piece, label))
            return true;
        const uint64_t b = cluster / perBlock;
        if (b != loadedBlock) {
            if (!device->ReadSectors(block.data(), boot.FirstFatSector(volumeStart) + b * spc, spc))
                return false;
            loadedBlock = b;
        }
        cluster = le32(block, size_t{cluster % perBlock} * 4);
    }
    return false;
}

} // namespace brv
