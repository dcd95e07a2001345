#include "storage/partition_table.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>


namespace brv {

namespace {

constexpr size_t kEntryTableOffset = 446;
constexpr size_t kEntrySize = 16;
constexpr uint8_t kTypeDynamic = 0x42;
constexpr uint8_t kTypeProtective = 0xEE;
constexpr uint64_t kGptArrayLba = 2;
constexpr size_t kGptEntries = 128;
constexpr size_t kGptEntrySize = 128;
// Header fields the array is found by.
constexpr size_t kGptEntryLbaOffset = 0x48;
constexpr size_t kGptEntryCountOffset = 0x50;
constexpr size_t kGptEntrySizeOffset = 0x54;
// Enough for any table a tool writes (128 entries is the usual); a header asking for more is
// damaged and only this much of its array is read.
constexpr size_t kGptMaxArrayBytes = 1024 * 128;

// Partition types whose entries are taken as partitions, one GUID a line.
// clang-format off
const std::vector<const char*> kAcceptedGptTypes = {
    "024DEE41-33E7-11D3-9D69-0008C781F39F",
    "C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
    "21686148-6449-6E6F-744E-656564454649",
    "E3C9E316-0B5C-4DB8-817D-F92DF00215AE",
    "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
    "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3",
    "AF9B60A0-1431-4F62-BC68-3311714A69AD",
    "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC",
    "37AFFC90-EF7D-4E96-91C3-2D7AE055B174",
    "75894C1E-3AEB-11D3-B7C1-7B03A0000000",
    "E2A1E728-32E3-11D6-A682-7B03A0000000",
    "A19D880F-05FC-4D3B-A006-743F0F84911E",
    "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F",
    "E6D6D379-F507-44C2-A23C-238F2A3DF928",
    "8DA63339-0007-60C0-C436-083AC8230908",
    "83BD6B9D-7F41-11DC-BE0B-001560B84F0F",
    "516E7CB4-6ECF-11D6-8FF8-00022D09712B",
    "516E7CB5-6ECF-11D6-8FF8-00022D09712B",
    "516E7CB6-6ECF-11D6-8FF8-00022D09712B",
    "516E7CB8-6ECF-11D6-8FF8-00022D09712B",
    "516E7CBA-6ECF-11D6-8FF8-00022D09712B",
    "48465300-0000-11AA-AA11-00306543ECAC",
    "55465300-0000-11AA-AA11-00306543ECAC",
    "6A898CC3-1DD2-11B2-99A6-080020736631",
    "52414944-0000-11AA-AA11-00306543ECAC",
    "52414944-5F4F-11AA-AA11-00306543ECAC",
    "426F6F74-0000-11AA-AA11-00306543ECAC",
    "4C616265-6C00-11AA-AA11-00306543ECAC",
    "5265636F-7665-11AA-AA11-00306543ECAC",
    "6A82CB45-1DD2-11B2-99A6-080020736631",
    "6A85CF4D-1DD2-11B2-99A6-080020736631",
    "6A87C46F-1DD2-11B2-99A6-080020736631",
    "6A8B642B-1DD2-11B2-99A6-080020736631",
    "6A8EF2E9-1DD2-11B2-99A6-080020736631",
    "6A90BA39-1DD2-11B2-99A6-080020736631",
    "6A9283A5-1DD2-11B2-99A6-080020736631",
    "6A945A3B-1DD2-11B2-99A6-080020736631",
    "6A9630D1-1DD2-11B2-99A6-080020736631",
    "6A980767-1DD2-11B2-99A6-080020736631",
    "6A96237F-1DD2-11B2-99A6-080020736631",
    "6A8D2AC7-1DD2-11B2-99A6-080020736631",
    "49F48D32-B10E-11DC-B99B-0019D1879648",
    "49F48D5A-B10E-11DC-B99B-0019D1879648",
    "49F48D82-B10E-11DC-B99B-0019D1879648",
    "49F48DAA-B10E-11DC-B99B-0019D1879648",
    "2DB519C4-B10F-11DC-B99B-0019D1879648",
    "2DB519EC-B10F-11DC-B99B-0019D1879648",
    "FE3A2A5D-4F32-41A7-B725-ACCC3285A309",
    "3CB8E202-3B7E-47DD-8A3C-7FF2A13CFCEC",
    "2E0A753D-9E48-43B0-8337-B15192CB1B5E",
};
// clang-format on

struct TableEntry {
    uint8_t bootIndicator = 0;
    uint8_t type = 0;
    uint32_t firstSector = 0;
    uint32_t sectorCount = 0;
    bool used = false;
};

TableEntry tableEntry(ByteSpan sector, int index)
{
    const ByteSpan raw =
        subspan(sector, kEntryTableOffset + kEntrySize * static_cast<size_t>(index), kEntrySize);
    TableEntry e;
    if (raw.empty())
        return e;
    e.bootIndicator = raw[0];
    e.type = raw[4];
    e.firstSector = le32(raw, 8);
    e.sectorCount = le32(raw, 12);
    e.used = std::any_of(raw.begin(), raw.end(), [](uint8_t b) { return b != 0; });
    return e;
}

bool isExtended(uint8_t type)
{
    return type == 0x05 || type == 0x0F;
}

bool isValidTableSector(ByteSpan sector)
{
    if (readLEOr<uint8_t>(sector, 510) != 0x55 || readLEOr<uint8_t>(sector, 511) != 0xAA)
        return false;
    for (int i = 0; i < 4; ++i) {
        const uint8_t boot = tableEntry(sector, i).bootIndicator;
        if (boot != 0x00 && boot != 0x80)
            return false;
    }
    return true;
}

bool readSector(IStorageDev* disk, uint64_t sector, std::vector<uint8_t>& buffer)
{
    buffer.assign(kSectorSize, 0);
    return disk->ReadSectors(buffer.data(), sector, 1);
}

// Clamps, probes and appends one partition. countValid is false when the table's own
// count cannot describe a range (zero or negative).
void makeRecord(IStorageDev* disk, uint64_t diskSectors, uint64_t start, uint64_t count, bool countValid,
                PartitionList& records, const FileSystemProber& probeAt)
{
    auto record = std::make_unique<PartitionRecord>();
    record->startSector = start;
    if (start >= diskSectors) {
        // Nothing of it lies on the disk: kept, without a device, for listings to name.
        record->sectorCount = countValid ? count : 0;
        record->sectorsPastEnd = record->sectorCount;
        records.push_back(std::move(record));
        return;
    }
    if (countValid && count > diskSectors - start)
        record->sectorsPastEnd = count - (diskSectors - start);
    if (!countValid || count == 0 || count > diskSectors - start)
        count = diskSectors - start;

    FileSystemProbe probe;
    if (probeAt && probeAt(disk, start, probe)) {
        record->fileSystemType = probe.type;
        record->volumeLabel = probe.label.substr(0, PartitionRecord::kMaxLabel);
        if (probe.sectorCount > 0 && probe.sectorCount < diskSectors - start)
            count = probe.sectorCount;
    }
    record->sectorCount = count;
    record->device = std::make_unique<CPartitionDevice>(disk, start, count);
    records.push_back(std::move(record));
}

// 512-byte units per logical sector of the disk the tables were written for.
uint64_t unitsPerLba(IStorageDev* disk)
{
    const uint32_t bytes = disk->GetLogicalSectorSize();
    return bytes >= kSectorSize && bytes % kSectorSize == 0 ? bytes / kSectorSize : 1;
}

// base and the result are in 512-byte units; the entry's fields in the disk's logical sectors.
void makeRecordFromEntry(IStorageDev* disk, uint64_t diskSectors, uint64_t base, const TableEntry& e,
                         PartitionList& records, const FileSystemProber& probeAt)
{
    const uint64_t unit = unitsPerLba(disk);
    makeRecord(disk, diskSectors, base + uint64_t{e.firstSector} * unit, uint64_t{e.sectorCount} * unit, true,
               records, probeAt);
}

bool startsRecord(const PartitionList& records, uint64_t start)
{
    return std::any_of(records.begin(), records.end(),
                       [&](const auto& r) { return r->startSector == start; });
}

// Depth-first over the chain of extended boot records, without recursion. A boot
// record sector is read at most once, so links that loop end the walk.
void followExtendedChain(IStorageDev* disk, uint64_t diskSectors, uint64_t extendedBase, uint64_t firstRecord,
                         PartitionList& records, std::unordered_set<uint64_t>& visited, const FileSystemProber& probeAt)
{
    struct Frame {
        uint64_t sector;
        std::vector<uint8_t> data;
        int next;
    };
    std::vector<Frame> stack;
    const uint64_t unit = unitsPerLba(disk);
    auto enter = [&](uint64_t sector) {
        if (!visited.insert(sector).second)
            return;
        Frame f{sector, {}, 0};
        if (!readSector(disk, sector, f.data) || !isValidTableSector(f.data))
            return;
        stack.push_back(std::move(f));
    };
    enter(firstRecord);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= 4) {
            stack.pop_back();
            continue;
        }
        const TableEntry e = tableEntry(f.data, f.next++);
        const uint64_t current = f.sector;
        if (!e.used)
            continue;
        if (startsRecord(records, uint64_t{e.firstSector} * unit + current)) {
            f.next = 4; // the rest of this boot record is not looked at
            continue;
        }
        if (e.type == kTypeDynamic)
            continue;
        if (isExtended(e.type)) {
            // Links are relative to the extended partition.
            enter(uint64_t{e.firstSector} * unit + extendedBase);
            continue;
        }
        makeRecordFromEntry(disk, diskSectors, current, e, records, probeAt); // logicals: relative to their record
    }
}

void analyzeMbr(IStorageDev* disk, uint64_t diskSectors, PartitionList& records, const FileSystemProber& probeAt)
{
    std::vector<uint8_t> mbr;
    if (!readSector(disk, 0, mbr) || !isValidTableSector(mbr))
        return;
    std::unordered_set<uint64_t> visited;
    const uint64_t unit = unitsPerLba(disk);
    for (int i = 0; i < 4; ++i) {
        const TableEntry e = tableEntry(mbr, i);
        if (!e.used || e.type == kTypeDynamic)
            continue;
        // A superfloppy's boot sector may hold bytes that read as an entry for the volume it
        // starts itself: the whole-disk test has listed that volume already.
        if (e.firstSector == 0 && startsRecord(records, 0))
            continue;
        if (isExtended(e.type))
            followExtendedChain(disk, diskSectors, e.firstSector * unit, e.firstSector * unit, records,
                                visited, probeAt);
        else
            makeRecordFromEntry(disk, diskSectors, 0, e, records, probeAt);
    }
}

// The header at LBA 1 says where the entries are and how many; a disk whose header is
// unreadable or damaged is read as the usual layout (128 entries of 128 bytes from LBA 2).
void analyzeGpt(IStorageDev* disk, uint64_t diskSectors, PartitionList& records, const FileSystemProber& probeAt)
{
    const uint64_t unit = unitsPerLba(disk);
    uint64_t arrayLba = kGptArrayLba;
    size_t entries = kGptEntries;
    size_t entrySize = kGptEntrySize;
    std::vector<uint8_t> header;
    if (readSector(disk, unit, header) && bytesEqual(header, 0, "EFI PART", 8)) {
        const uint64_t lba = le64(header, kGptEntryLbaOffset);
        const uint32_t count = le32(header, kGptEntryCountOffset);
        const uint32_t size = le32(header, kGptEntrySizeOffset);
        // Entries are at least 128 bytes and a multiple of 8; the array lies past the header.
        if (lba >= 2 && lba < diskSectors / unit && count > 0 && size >= kGptEntrySize && size % 8 == 0 &&
            size <= kGptMaxArrayBytes) {
            arrayLba = lba;
            entries = std::min<size_t>(count, kGptMaxArrayBytes / size);
            entrySize = size;
        }
    }
    const uint64_t arraySectors = (entries * entrySize + kSectorSize - 1) / kSectorSize;
    std::vector<uint8_t> array(arraySectors * kSectorSize);
    if (!disk->ReadSectors(array.data(), arrayLba * unit, arraySectors))
        return;
    for (size_t i = 0; i < entries; ++i) {
        const ByteSpan entry = subspan(array, i * entrySize, kGptEntrySize);
        if (!IsAcceptedGptType(FormatGuid(subspan(entry, 0, 16))))
            continue;
        const uint64_t first = le64(entry, 32);
        const uint64_t last = le64(entry, 40);
        // An LBA that cannot be a 512-byte unit number lies past any disk.
        const uint64_t limit = UINT64_MAX / unit;
        const bool valid = last >= first && last - first < UINT64_MAX && last < limit;
        if (first >= limit) {
            makeRecord(disk, diskSectors, UINT64_MAX, 0, false, records, probeAt);
            continue;
        }
        makeRecord(disk, diskSectors, first * unit, valid ? (last - first + 1) * unit : 0, valid, records,
                   probeAt);
    }
}

void wholeDiskTest(IStorageDev* disk, uint64_t diskSectors, PartitionList& records, const FileSystemProber& probeAt)
{
    FileSystemProbe probe;
    if (diskSectors == 0 || !probeAt || !probeAt(disk, 0, probe))
        return;
    auto record = std::make_unique<PartitionRecord>();
    record->startSector = 0;
    record->sectorCount =
        probe.sectorCount == 0 || probe.sectorCount > diskSectors ? diskSectors : probe.sectorCount;
    record->fileSystemType = probe.type;
    record->volumeLabel = probe.label.substr(0, PartitionRecord::kMaxLabel);
    record->device = std::make_unique<CPartitionDevice>(disk, 0, record->sectorCount);
    records.push_back(std::move(record));
}

// False for a dynamic disk, which its own reader lists.
bool analyzeDisk(IStorageDev* disk, PartitionList& records, const FileSystemProber& probeAt)
{
    const uint64_t diskSectors = disk->GetSectorCount();
    std::vector<uint8_t> mbr;
    if (readSector(disk, 0, mbr)) {
        for (int i = 0; i < 4; ++i) {
            if (tableEntry(mbr, i).type == kTypeDynamic)
                return false;
        }
        if (mbr[510] == 0x55 && mbr[511] == 0xAA && mbr[450] == kTypeProtective) {
            analyzeGpt(disk, diskSectors, records, probeAt);
            return true;
        }
    }
    wholeDiskTest(disk, diskSectors, records, probeAt);
    analyzeMbr(disk, diskSectors, records, probeAt);
    return true;
}

} // namespace

std::string FormatGuid(ByteSpan guid)
{
    if (guid.size() < 16)
        return {};
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(guid, 0),
                  le16(guid, 4), le16(guid, 6), guid[8], guid[9], guid[10], guid[11], guid[12], guid[13],
                  guid[14], guid[15]);
    return text;
}

const std::vector<const char*>& AcceptedGptTypeGuids()
{
    return kAcceptedGptTypes;
}

bool IsAcceptedGptType(const std::string& guidText)
{
    return std::any_of(kAcceptedGptTypes.begin(), kAcceptedGptTypes.end(),
                       [&](const char* g) { return guidText == g; });
}

size_t AnalyzePartitionTable(IStorageDev* disk, PartitionList& records, const FileSystemProber& probeAt,
                             bool keepPastEnd)
{
    if (!disk)
        return records.size();
    const size_t before = records.size();
    if (!analyzeDisk(disk, records, probeAt))
        return 0;
    if (!keepPastEnd)
        records.erase(std::remove_if(records.begin() + static_cast<std::ptrdiff_t>(before), records.end(),
                                     [](const auto& r) { return !r->device; }),
                      records.end());
    return records.size();
}

} // namespace brv
