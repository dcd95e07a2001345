#include "storage/ldm_database.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "app/log.h"
#include "storage/careful_read.h"
#include "storage/partition_table.h"

namespace brv {

namespace {

// PRIVHEAD (one sector).
constexpr char kPrivHeadMagic[] = "PRIVHEAD";
constexpr size_t kPhVersionMajor = 0x0C;
constexpr size_t kPhVersionMinor = 0x0E;
constexpr size_t kPhDiskId = 0x30;
constexpr size_t kPhGroupId = 0xB0;
constexpr size_t kPhGroupName = 0xF0;
constexpr size_t kPhGuidField = 64;
constexpr size_t kPhGroupNameField = 32;
constexpr size_t kPhLogicalDiskStart = 0x11B;
constexpr size_t kPhLogicalDiskSize = 0x123;
constexpr size_t kPhConfigStart = 0x12B;
constexpr size_t kPhConfigSize = 0x133;

// TOCBLOCK: two bitmap entries of a name (8 bytes), flags (2), start (8) and size (8), in
// sectors relative to the configuration area. The one named "config" holds the VMDB.
constexpr char kTocMagic[] = "TOCBLOCK";
constexpr size_t kTocBitmaps[] = {0x24, 0x46};
constexpr size_t kTocBitmapName = 8;
constexpr size_t kTocBitmapStart = 0x0A;
constexpr size_t kTocBitmapSize = 0x12;

// VMDB header, at the start of the config bitmap.
constexpr char kVmdbMagic[] = "VMDB";
constexpr size_t kVmdbLastSlot = 0x04;
constexpr size_t kVmdbBlockSize = 0x08;
constexpr size_t kVmdbFirstOffset = 0x0C;
constexpr size_t kVmdbUpdateStatus = 0x10;
constexpr size_t kVmdbVersionMajor = 0x12;
constexpr size_t kVmdbVersionMinor = 0x14;
constexpr size_t kVmdbCommittedSequence = 0x75;
constexpr uint64_t kDefaultVmdbSector = 17;
constexpr uint32_t kDefaultBlockSize = 128;
constexpr uint32_t kDefaultFirstOffset = 512;
constexpr uint32_t kMaxBlockSize = 65536;

// VBLK block header; the record header follows in a record's first block.
constexpr char kVblkMagic[] = "VBLK";
constexpr size_t kVblkGroup = 0x08;
constexpr size_t kVblkRecord = 0x0C;
constexpr size_t kVblkRecordCount = 0x0E;
constexpr size_t kVblkHeader = 0x10; // continuations carry record bytes from here on
constexpr size_t kRecFlags = 0x12;
constexpr size_t kRecType = 0x13;
constexpr size_t kRecDataSize = 0x14;
constexpr size_t kRecData = 0x18;

// Record flags that announce optional fields.
constexpr uint8_t kVolumeFlagDriveHint = 0x02;
constexpr uint8_t kVolumeFlagId1 = 0x08;
constexpr uint8_t kVolumeFlagId2 = 0x20;
constexpr uint8_t kVolumeFlagSize2 = 0x80;
constexpr uint8_t kComponentFlagStripe = 0x10;
constexpr uint8_t kPartitionFlagIndex = 0x08;

// A configuration area is 2048 sectors; a PRIVHEAD that claims far more is not believed further.
constexpr uint64_t kMaxConfigSectors = 65536;

// Sectors where a PRIVHEAD may lie when the partition table does not say.
constexpr uint64_t kMbrPrivHeadSector = 6;
constexpr uint64_t kGptPrivHeadSector = 2081; // end of the usual 1 MiB metadata partition
constexpr const char* kLdmMetadataType = "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3";

bool hasMagic(ByteSpan buf, size_t off, const char* magic, size_t len)
{
    return bytesEqual(buf, off, magic, len);
}

// A GUID string of the 8-4-4-4-12 form, lower-cased; nullopt when the text is not one.
std::optional<std::string> parseGuidText(ByteSpan field)
{
    if (field.size() < 36)
        return std::nullopt;
    std::string text;
    for (size_t i = 0; i < 36; ++i) {
        const char c = static_cast<char>(field[i]);
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (field.size() > 36 && field[36] != 0)
        return std::nullopt;
    return text;
}

// Text of a NUL-padded field, cut at the first NUL.
std::string fieldText(ByteSpan field)
{
    std::string text;
    for (uint8_t b : field) {
        if (b == 0)
            break;
        text += static_cast<char>(b);
    }
    return text;
}

// Reads the variable-length fields of a record's data, never past its end. Any field that
// does not fit, or a number wider than 64 bits, fails the whole record.
class RecordReader {
  public:
    explicit RecordReader(ByteSpan data) : m_data(data) {}

    bool ok() const { return m_ok; }

    uint64_t number()
    {
        const uint8_t len = byte();
        if (!m_ok || len > 8 || !inBounds(m_data, m_pos, len))
            return fail();
        uint64_t v = 0;
        for (uint8_t i = 0; i < len; ++i)
            v = (v << 8) | m_data[m_pos + i];
        m_pos += len;
        return v;
    }
    std::string text()
    {
        const uint8_t len = byte();
        if (!m_ok || !inBounds(m_data, m_pos, len)) {
            fail();
            return {};
        }
        std::string s(reinterpret_cast<const char*>(m_data.data() + m_pos), len);
        m_pos += len;
        return s;
    }
    ByteSpan raw(size_t len)
    {
        if (!m_ok || !inBounds(m_data, m_pos, len)) {
            fail();
            return {};
        }
        const ByteSpan s = m_data.subspan(m_pos, len);
        m_pos += len;
        return s;
    }
    void skip(size_t len) { raw(len); }
    uint8_t byte()
    {
        const ByteSpan b = raw(1);
        return b.empty() ? 0 : b[0];
    }
    uint64_t be64() { return readBEOr<uint64_t>(raw(8), 0); }

  private:
    uint64_t fail()
    {
        m_ok = false;
        return 0;
    }

    ByteSpan m_data;
    size_t m_pos = 0;
    bool m_ok = true;
};

bool parseVolume(RecordReader& r, uint8_t flags, LdmVolume& v)
{
    v.id = r.number();
    v.name = r.text();
    v.typeText = r.text();
    r.text();   // seen empty and as "8000000000000000"; not needed
    r.skip(14); // state text, "ACTIVE" padded
    v.volumeType = r.byte();
    r.skip(1 + 1 + 3); // unknown, volume number, zeros
    r.skip(1);         // flags of the volume itself
    v.componentCount = r.number();
    r.skip(8 + 8); // commit id, id
    v.size = r.number();
    r.skip(4);
    v.partitionType = r.byte();
    const ByteSpan guid = r.raw(16);
    if (guid.size() == 16)
        std::copy(guid.begin(), guid.end(), v.guid.begin());
    if (flags & kVolumeFlagId1)
        r.text();
    if (flags & kVolumeFlagId2)
        r.text();
    if (flags & kVolumeFlagSize2)
        r.number();
    if (flags & kVolumeFlagDriveHint)
        v.driveHint = r.text();
    return r.ok();
}

bool parseComponent(RecordReader& r, uint8_t flags, LdmComponent& c)
{
    c.id = r.number();
    c.name = r.text();
    r.text(); // state
    c.type = r.byte();
    r.skip(4);
    c.partitionCount = r.number();
    r.skip(8 + 8); // log commit id, zeros
    c.parentId = r.number();
    r.skip(1);
    if (flags & kComponentFlagStripe) {
        c.stripeSize = r.number();
        c.columns = r.number();
    }
    return r.ok();
}

bool parsePartition(RecordReader& r, uint8_t flags, LdmPartition& p)
{
    p.id = r.number();
    p.name = r.text();
    r.skip(4 + 8); // zeros, log commit id
    p.start = r.be64();
    p.volumeOffset = r.be64();
    p.size = r.number();
    p.parentId = r.number();
    p.diskId = r.number();
    if (flags & kPartitionFlagIndex)
        p.index = r.number();
    return r.ok();
}

bool parseDisk(RecordReader& r, uint8_t type, LdmDisk& d)
{
    d.id = r.number();
    d.name = r.text();
    if (type == LdmRecordDisk) {
        const std::string id = r.text();
        const auto guid = parseGuidText(ByteSpan(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
        d.diskId = guid ? *guid : id; // an unusual id simply matches no disk
    } else {
        d.diskId = FormatRawGuid(r.raw(16));
    }
    return r.ok();
}

// Sorts one whole record into the database; false when it does not parse.
bool parseRecord(ByteSpan record, LdmDatabase& db)
{
    const uint32_t dataSize = readBEOr<uint32_t>(record, kRecDataSize);
    if (record.size() < kRecData || dataSize > record.size() - kRecData)
        return false;
    const uint8_t flags = record[kRecFlags];
    const uint8_t type = record[kRecType];
    RecordReader r(record.subspan(kRecData, dataSize));
    switch (type) {
    case LdmRecordVolume: {
        LdmVolume v;
        if (!parseVolume(r, flags, v))
            return false;
        db.volumes.push_back(std::move(v));
        return true;
    }
    case LdmRecordComponent: {
        LdmComponent c;
        if (!parseComponent(r, flags, c))
            return false;
        db.components.push_back(std::move(c));
        return true;
    }
    case LdmRecordPartition: {
        LdmPartition p;
        if (!parsePartition(r, flags, p))
            return false;
        db.partitions.push_back(std::move(p));
        return true;
    }
    case LdmRecordDisk:
    case LdmRecordDiskRaw: {
        LdmDisk d;
        if (!parseDisk(r, type, d))
            return false;
        db.disks.push_back(std::move(d));
        return true;
    }
    default:
        return true; // disk groups and kinds this reader has no use for
    }
}

struct VmdbLayout {
    size_t vmdbOffset = 0; // bytes into the configuration area
    size_t areaEnd = 0;    // end of the config bitmap, bytes into the area
};

// The VMDB's place from the first TOCBLOCK copy that names a config bitmap inside the area.
std::optional<VmdbLayout> findVmdb(ByteSpan config)
{
    const uint64_t sectors = config.size() / kSectorSize;
    std::vector<uint64_t> tocSectors = {1, 2};
    if (sectors >= 3) {
        tocSectors.push_back(sectors - 3);
        tocSectors.push_back(sectors - 2);
    }
    for (uint64_t s : tocSectors) {
        const ByteSpan toc = subspan(config, s * kSectorSize, kSectorSize);
        if (!hasMagic(toc, 0, kTocMagic, 8))
            continue;
        for (size_t entry : kTocBitmaps) {
            if (fieldText(subspan(toc, entry, kTocBitmapName)) != "config")
                continue;
            const uint64_t start = readBEOr<uint64_t>(toc, entry + kTocBitmapStart);
            const uint64_t size = readBEOr<uint64_t>(toc, entry + kTocBitmapSize);
            if (start >= sectors || size > sectors - start || size == 0)
                continue;
            return VmdbLayout{static_cast<size_t>(start * kSectorSize),
                              static_cast<size_t>((start + size) * kSectorSize)};
        }
    }
    return std::nullopt;
}

struct PendingRecord {
    size_t slot = 0; // where its first block lies, for database order
    std::vector<uint8_t> bytes;
};

// Blocks of one record spread over several blocks, collected until the walk ends.
struct Fragments {
    uint16_t count = 0;
    size_t firstSlot = 0;
    std::vector<std::pair<uint16_t, ByteSpan>> parts;
    bool broken = false;
};

// Joins a multi-block record: the first block whole, then each continuation's bytes behind
// its block header, in record-number order. Empty when a block is missing or repeated.
std::vector<uint8_t> joinFragments(Fragments& f)
{
    if (f.broken || f.parts.size() != f.count)
        return {};
    std::sort(f.parts.begin(), f.parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint8_t> bytes;
    for (uint16_t i = 0; i < f.count; ++i) {
        if (f.parts[i].first != i)
            return {};
        const ByteSpan block = f.parts[i].second;
        bytes.insert(bytes.end(), block.begin() + (i == 0 ? 0 : kVblkHeader), block.end());
    }
    return bytes;
}

} // namespace

std::string FormatRawGuid(ByteSpan bytes)
{
    if (bytes.size() < 16)
        return {};
    std::string text;
    char hex[3];
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        text += hex;
    }
    return text;
}

bool ParsePrivHead(ByteSpan sector, LdmPrivHead& out)
{
    if (sector.size() < kSectorSize || !hasMagic(sector, 0, kPrivHeadMagic, 8))
        return false;
    LdmPrivHead ph;
    ph.versionMajor = readBEOr<uint16_t>(sector, kPhVersionMajor);
    ph.versionMinor = readBEOr<uint16_t>(sector, kPhVersionMinor);
    if (ph.versionMajor != 2) {
        LogWriteA(2, "LDM: PRIVHEAD version %u.%u is not one this reader knows", ph.versionMajor,
                  ph.versionMinor);
        return false;
    }
    const auto diskId = parseGuidText(subspan(sector, kPhDiskId, kPhGuidField));
    if (!diskId) {
        LogWriteA(2, "LDM: PRIVHEAD without a readable disk id");
        return false;
    }
    ph.diskId = *diskId;
    ph.groupId = parseGuidText(subspan(sector, kPhGroupId, kPhGuidField)).value_or("");
    ph.groupName = fieldText(subspan(sector, kPhGroupName, kPhGroupNameField));
    ph.logicalDiskStart = readBEOr<uint64_t>(sector, kPhLogicalDiskStart);
    ph.logicalDiskSize = readBEOr<uint64_t>(sector, kPhLogicalDiskSize);
    ph.configStart = readBEOr<uint64_t>(sector, kPhConfigStart);
    ph.configSize = readBEOr<uint64_t>(sector, kPhConfigSize);
    if (ph.configSize == 0) {
        LogWriteA(2, "LDM: PRIVHEAD of disk %s names no configuration area", ph.diskId.c_str());
        return false;
    }
    out = std::move(ph);
    return true;
}

bool ParseLdmConfiguration(ByteSpan config, LdmDatabase& db)
{
    const LdmPrivHead privHead = std::move(db.privHead);
    db = LdmDatabase{};
    db.privHead = privHead;

    VmdbLayout layout;
    if (auto found = findVmdb(config)) {
        layout = *found;
    } else {
        // Every copy of the table of contents is gone: the VMDB is where Windows puts it.
        LogWriteA(2, "LDM: no usable TOCBLOCK on disk %s; looking for the VMDB at its usual place",
                  privHead.diskId.c_str());
        layout.vmdbOffset = kDefaultVmdbSector * kSectorSize;
        layout.areaEnd = config.size();
    }
    const ByteSpan vmdb = subspan(config, layout.vmdbOffset, kSectorSize);
    if (!hasMagic(vmdb, 0, kVmdbMagic, 4)) {
        LogWriteA(2, "LDM: no VMDB on disk %s", privHead.diskId.c_str());
        return false;
    }
    db.committedSequence = readBEOr<uint64_t>(vmdb, kVmdbCommittedSequence);
    if (readBEOr<uint16_t>(vmdb, kVmdbUpdateStatus) != 1)
        LogWriteA(2, "LDM: the database on disk %s was being changed; reading it as it is",
                  privHead.diskId.c_str());
    if (readBEOr<uint16_t>(vmdb, kVmdbVersionMajor) != 4)
        LogWriteA(2, "LDM: VMDB version %u.%u on disk %s", readBEOr<uint16_t>(vmdb, kVmdbVersionMajor),
                  readBEOr<uint16_t>(vmdb, kVmdbVersionMinor), privHead.diskId.c_str());

    uint32_t blockSize = readBEOr<uint32_t>(vmdb, kVmdbBlockSize);
    uint32_t firstOffset = readBEOr<uint32_t>(vmdb, kVmdbFirstOffset);
    const uint64_t lastSlot = readBEOr<uint32_t>(vmdb, kVmdbLastSlot);
    if (blockSize < kRecData + 8 || blockSize > kMaxBlockSize || firstOffset < kSectorSize ||
        firstOffset > layout.areaEnd - layout.vmdbOffset) {
        LogWriteA(2, "LDM: VMDB on disk %s gives blocks of %u bytes from offset %u; using %u from %u",
                  privHead.diskId.c_str(), blockSize, firstOffset, kDefaultBlockSize, kDefaultFirstOffset);
        blockSize = kDefaultBlockSize;
        firstOffset = kDefaultFirstOffset;
    }
    // The slots run up to the VMDB's last one, never past the bitmap or the area read.
    size_t end = layout.areaEnd;
    if (lastSlot != 0 && lastSlot <= (end - layout.vmdbOffset) / blockSize)
        end = layout.vmdbOffset + static_cast<size_t>(lastSlot) * blockSize;

    std::vector<PendingRecord> records;
    std::map<uint32_t, Fragments> fragments;
    const size_t totalSlots = (end - layout.vmdbOffset) / blockSize;
    size_t slot = 0;
    for (size_t off = layout.vmdbOffset + firstOffset; off + blockSize <= end; off += blockSize, ++slot) {
        const ByteSpan block = config.subspan(off, blockSize);
        if (!hasMagic(block, 0, kVblkMagic, 4))
            continue;
        const uint32_t group = readBEOr<uint32_t>(block, kVblkGroup);
        const uint16_t rec = readBEOr<uint16_t>(block, kVblkRecord);
        const uint16_t count = readBEOr<uint16_t>(block, kVblkRecordCount);
        if (count == 0)
            continue; // a free block
        if (rec >= count || count > totalSlots) {
            // A stray continuation is not counted: its record comes out incomplete and is counted then.
            LogWriteA(2, "LDM: block %zu claims to be part %u of %u; ignored", slot, rec, count);
            if (count == 1 || rec == 0)
                ++db.droppedRecords;
            continue;
        }
        if (count == 1) {
            records.push_back({slot, std::vector<uint8_t>(block.begin(), block.end())});
            continue;
        }
        Fragments& f = fragments[group];
        if (f.parts.empty()) {
            f.count = count;
            f.firstSlot = slot;
        }
        const bool repeated =
            std::any_of(f.parts.begin(), f.parts.end(), [&](const auto& p) { return p.first == rec; });
        if (count != f.count || repeated)
            f.broken = true;
        else
            f.parts.emplace_back(rec, block);
    }
    for (auto& [group, f] : fragments) {
        std::vector<uint8_t> bytes = joinFragments(f);
        if (bytes.empty()) {
            LogWriteA(2, "LDM: record %u has %zu of its %u blocks%s; dropped", group, f.parts.size(), f.count,
                      f.broken ? " (some repeated or mismatched)" : "");
            ++db.droppedRecords;
            continue;
        }
        records.push_back({f.firstSlot, std::move(bytes)});
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const PendingRecord& a, const PendingRecord& b) { return a.slot < b.slot; });
    for (const PendingRecord& r : records) {
        if (parseRecord(r.bytes, db))
            continue;
        LogWriteA(2, "LDM: record of type 0x%02X in block %zu of disk %s is damaged; dropped",
                  r.bytes.size() > kRecType ? r.bytes[kRecType] : 0, r.slot, privHead.diskId.c_str());
        ++db.droppedRecords;
    }
    return true;
}

bool FindPrivHead(IStorageDev& disk, LdmPrivHead& out)
{
    const uint64_t sectors = disk.GetSectorCount();
    std::vector<uint64_t> candidates;
    std::vector<uint8_t> buf(kSectorSize);
    // A GPT disk says where its metadata partition ends; the PRIVHEAD is its last sector.
    if (disk.ReadSectors(buf.data(), 0, 1) && buf[510] == 0x55 && buf[511] == 0xAA && buf[450] == 0xEE) {
        std::vector<uint8_t> entries(32 * kSectorSize);
        if (disk.ReadSectors(entries.data(), 2, 32)) {
            for (size_t i = 0; i < 128; ++i) {
                const ByteSpan entry = subspan(entries, i * 128, 128);
                if (FormatGuid(subspan(entry, 0, 16)) == kLdmMetadataType)
                    candidates.push_back(le64(entry, 40));
            }
        }
    }
    candidates.push_back(kMbrPrivHeadSector);
    if (sectors > 0)
        candidates.push_back(sectors - 1);
    candidates.push_back(kGptPrivHeadSector);
    for (uint64_t s : candidates) {
        if (s >= sectors || !disk.ReadSectors(buf.data(), s, 1))
            continue;
        if (ParsePrivHead(buf, out))
            return true;
    }
    return false;
}

bool ReadLdmDatabase(IStorageDev& disk, LdmDatabase& db)
{
    db = LdmDatabase{};
    if (!FindPrivHead(disk, db.privHead))
        return false;
    const LdmPrivHead& ph = db.privHead;
    const uint64_t sectors = disk.GetSectorCount();
    if (ph.configStart >= sectors) {
        LogWriteA(2, "LDM: the configuration area of disk %s starts past the disk's end (sector %" PRIu64 ")",
                  ph.diskId.c_str(), ph.configStart);
        return false;
    }
    uint64_t count = std::min(ph.configSize, sectors - ph.configStart);
    if (count > kMaxConfigSectors) {
        LogWriteA(2, "LDM: disk %s claims a configuration area of %" PRIu64 " sectors; reading %" PRIu64,
                  ph.diskId.c_str(), count, kMaxConfigSectors);
        count = kMaxConfigSectors;
    }
    std::vector<uint8_t> config(count * kSectorSize);
    // A lost sector costs the records in it, not the whole database.
    ReadSectorsCarefully(disk, config.data(), ph.configStart, count);
    return ParseLdmConfiguration(config, db);
}

} // namespace brv
