// OLE compound files (Word, Excel and PowerPoint before 2007, MSI, Outlook items...): the
// header, the sectors of the allocation table, and the sector chains of the directory, the
// small-stream tables and every stream lie inside the file, end where they should and share
// no sector. What the streams hold has no checksum, so their contents are not vouched for.
#include <vector>

#include "check/check_formats.h"

namespace brv::check {

namespace {

constexpr uint8_t kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr size_t kHeaderSize = 512;
constexpr size_t kSectorShift = 0x1E;
constexpr size_t kMiniSectorShift = 0x20;
constexpr size_t kFatSectors = 0x2C;
constexpr size_t kFirstDirectorySector = 0x30;
constexpr size_t kMiniStreamCutoff = 0x38;
constexpr size_t kFirstMiniFatSector = 0x3C;
constexpr size_t kFirstDifatSector = 0x44;
constexpr size_t kDifatSectors = 0x48;
constexpr size_t kHeaderDifat = 0x4C;
constexpr uint32_t kHeaderDifatEntries = 109;

constexpr uint32_t kMaxRegular = 0xFFFFFFFA;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;

// Directory entry fields.
constexpr size_t kEntrySize = 128;
constexpr size_t kEntryNameLength = 0x40;
constexpr size_t kEntryType = 0x42;
constexpr size_t kEntryStart = 0x74;
constexpr size_t kEntrySize32 = 0x78;
constexpr uint8_t kTypeEmpty = 0, kTypeStorage = 1, kTypeStream = 2, kTypeRoot = 5;

class OleCheck {
  public:
    explicit OleCheck(ByteSpan data) : m_d(data) {}

    CheckResult run()
    {
        if (!bytesEqual(m_d, 0, kSignature, sizeof kSignature) || !inBounds(m_d, 0, kHeaderSize))
            return damaged("OLE: no compound file header");
        const uint16_t shift = le16(m_d, kSectorShift);
        const uint16_t miniShift = le16(m_d, kMiniSectorShift);
        if ((shift != 9 && shift != 12) || miniShift != 6)
            return damaged("OLE: the header's sector sizes are impossible");
        m_sector = size_t{1} << shift;
        m_sectors = m_d.size() < m_sector ? 0 : (m_d.size() - m_sector) / m_sector;
        if (auto bad = readFat())
            return damaged("OLE: " + *bad);
        m_owner.assign(m_fat.size(), false);
        std::vector<uint32_t> directory;
        if (auto bad = chain(le32(m_d, kFirstDirectorySector), "the directory", directory))
            return damaged("OLE: " + *bad);
        if (directory.empty())
            return damaged("OLE: it has no directory");
        std::vector<uint32_t> miniFat;
        if (le32(m_d, kFirstMiniFatSector) != kEndOfChain)
            if (auto bad = chain(le32(m_d, kFirstMiniFatSector), "the small-stream table", miniFat))
                return damaged("OLE: " + *bad);
        if (auto bad = entries(directory, miniFat))
            return damaged("OLE: " + *bad);
        return intact();
    }

  private:
    uint64_t offsetOf(uint32_t sector) const { return (uint64_t{sector} + 1) * m_sector; }
    bool inFile(uint32_t sector) const { return sector < m_sectors; }

    // The allocation table, from the header's list of its sectors and the chain of more lists.
    std::optional<std::string> readFat()
    {
        const uint32_t count = le32(m_d, kFatSectors);
        if (count > m_sectors + 1)
            return "the allocation table is larger than the file";
        std::vector<uint32_t> fatSectors;
        for (uint32_t i = 0; i < std::min(count, kHeaderDifatEntries); ++i)
            fatSectors.push_back(le32(m_d, kHeaderDifat + size_t{i} * 4));
        uint32_t difat = le32(m_d, kFirstDifatSector);
        const uint32_t perDifat = static_cast<uint32_t>(m_sector / 4 - 1);
        // Each pass reads one list sector; there are at most as many as the header says.
        for (uint32_t n = 0; fatSectors.size() < count && n < le32(m_d, kDifatSectors); ++n) {
            if (!inFile(difat))
                return "the list of allocation table sectors leads outside the file";
            const size_t at = static_cast<size_t>(offsetOf(difat));
            for (uint32_t i = 0; i < perDifat && fatSectors.size() < count; ++i)
                fatSectors.push_back(le32(m_d, at + size_t{i} * 4));
            difat = le32(m_d, at + size_t{perDifat} * 4);
        }
        if (fatSectors.size() < count)
            return "the list of allocation table sectors is short";
        for (uint32_t s : fatSectors) {
            if (!inFile(s))
                return "an allocation table sector lies outside the file";
            const size_t at = static_cast<size_t>(offsetOf(s));
            for (size_t i = 0; i < m_sector / 4; ++i)
                m_fat.push_back(le32(m_d, at + i * 4));
        }
        return std::nullopt;
    }

    // Follows a chain from first to its end; every sector lies inside the file and belongs
    // to no other chain.
    std::optional<std::string> chain(uint32_t first, const std::string& what, std::vector<uint32_t>& out)
    {
        uint32_t s = first;
        // A chain visits each sector once (m_owner), so it ends within the table's size.
        while (s != kEndOfChain) {
            if (s > kMaxRegular || s >= m_fat.size())
                return what + "'s sector chain is broken";
            if (!inFile(s))
                return what + "'s sector chain leads outside the file";
            if (m_owner[s])
                return what + "'s sector chain runs into another";
            m_owner[s] = true;
            out.push_back(s);
            s = m_fat[s];
        }
        return std::nullopt;
    }

    std::optional<std::string> entries(const std::vector<uint32_t>& directory, const std::vector<uint32_t>& miniFatSectors)
    {
        const uint32_t cutoff = le32(m_d, kMiniStreamCutoff);
        std::vector<uint32_t> miniFat;
        for (uint32_t s : miniFatSectors)
            for (size_t i = 0; i < m_sector / 4; ++i)
                miniFat.push_back(le32(m_d, static_cast<size_t>(offsetOf(s)) + i * 4));
        std::vector<bool> miniOwner(miniFat.size(), false);
        uint64_t miniStreamSize = 0;
        const size_t perSector = m_sector / kEntrySize;
        for (size_t k = 0; k < directory.size() * perSector; ++k) {
            const size_t at = static_cast<size_t>(offsetOf(directory[k / perSector])) + (k % perSector) * kEntrySize;
            const uint8_t type = m_d[at + kEntryType];
            const uint16_t nameLength = le16(m_d, at + kEntryNameLength);
            if (k == 0 && type != kTypeRoot)
                return std::string("the directory's first entry is not the root");
            if (type == kTypeEmpty || type == kTypeStorage)
                continue;
            if ((type != kTypeStream && type != kTypeRoot) || nameLength > 64 || nameLength % 2 != 0)
                return "directory entry " + std::to_string(k) + " is broken";
            const uint32_t start = le32(m_d, at + kEntryStart);
            // Version 3 files keep only the low half of the size; the high half may hold junk.
            const uint64_t size = m_sector == 512 ? le32(m_d, at + kEntrySize32) : le64(m_d, at + kEntrySize32);
            if (type == kTypeRoot)
                miniStreamSize = size;
            if (size == 0)
                continue;
            const std::string name = type == kTypeRoot ? "the small-stream store" : "stream " + std::to_string(k);
            if (type == kTypeRoot || size >= cutoff) {
                std::vector<uint32_t> sectors;
                if (auto bad = chain(start, name, sectors))
                    return bad;
                if (uint64_t{sectors.size()} * m_sector < size)
                    return name + " is shorter than its size";
                continue;
            }
            // A small stream: its chain runs in the small-stream table, inside the store.
            uint64_t have = 0;
            for (uint32_t s = start; s != kEndOfChain; s = miniFat[s]) {
                if (s >= miniFat.size() || (uint64_t{s} + 1) * 64 > miniStreamSize)
                    return name + "'s chain leads outside the small-stream store";
                if (miniOwner[s])
                    return name + "'s chain runs into another";
                miniOwner[s] = true;
                have += 64;
            }
            if (have < size)
                return name + " is shorter than its size";
        }
        return std::nullopt;
    }

    ByteSpan m_d;
    size_t m_sector = 512;
    uint64_t m_sectors = 0;
    std::vector<uint32_t> m_fat;
    std::vector<bool> m_owner;
};

} // namespace

CheckResult checkOle(ByteSpan data)
{
    return OleCheck(data).run();
}

} // namespace brv::check
