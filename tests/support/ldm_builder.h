/*
 * Builds a whole dynamic-disk image in memory from a DiskLayout and a list of VBLK records. The
 * free functions encode record fields (length-prefixed big-endian numbers, length-prefixed text,
 * fixed-width big-endian values), and volume, component, partition, disk and diskRaw each assemble
 * one Record. DiskImage's constructor does all the work in one pass: it zero-fills sectors * 512
 * bytes, writes the MBR, both PRIVHEADs, four TOCBLOCKs and the VMDB, then splits each record into
 * 128-byte blocks placed after the VMDB. Afterwards bytes() lets a test damage the image, and
 * blockOffset and dataOffset tell it where to look.
 */
#pragma once
// Hand-built dynamic disks: an MBR with a 0x42 entry, a PRIVHEAD in sector 6 and in the last
// sector, and a configuration area at the disk's end with two TOCBLOCKs, a VMDB and the VBLK
// records given, laid out as Windows lays them (128-byte blocks, long records continued in
// further blocks). For the cases real disks do not show: damage, missing disks, odd layouts.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace brv::test::ldm {

using Bytes = std::vector<uint8_t>;

// Writes a one-byte length, then the value in as few big-endian bytes as it needs; zero still
// takes one byte, so 0 gives 01 00 and 0x1234 gives 02 12 34.
inline void putNumber(Bytes& out, uint64_t v)
{
    Bytes digits;
    do {
        digits.insert(digits.begin(), static_cast<uint8_t>(v & 0xFF));
        v >>= 8;
    } while (v != 0);
    out.push_back(static_cast<uint8_t>(digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

// A one-byte length, then the characters with no terminator; the length byte can hold only sizes
// up to 255.
inline void putText(Bytes& out, const std::string& s)
{
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// Fixed width, most significant byte first: putBE(out, 0x0102, 4) appends 00 00 01 02, and bytes
// above the width are dropped.
inline void putBE(Bytes& out, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Overwrites in place rather than appending, so out must already hold off + bytes bytes.
inline void putBEAt(Bytes& out, size_t off, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

inline void putZeros(Bytes& out, size_t n)
{
    out.insert(out.end(), n, 0);
}

// One VBLK record: its type, the flags byte of its header and its fields.
struct Record {
    uint8_t type = 0;
    uint8_t flags = 0;
    Bytes data;
};

inline Record volume(uint64_t id, const std::string& name, uint8_t volumeType, uint64_t components,
                     uint64_t size, uint8_t partitionType = 0x07, const std::string& hint = "")
{
    // The flags byte gets 0x02 only when a hint is given, and the hint text is then the record's
    // last field; without a hint the record ends with the 16 fixed bytes.
    Record r{0x51, static_cast<uint8_t>(hint.empty() ? 0 : 0x02), {}};
    putNumber(r.data, id);
    putText(r.data, name);
    putText(r.data, volumeType == 4 ? "raid5" : "gen");
    putText(r.data, "");
    // A fixed 14-byte field: the array is zero-padded after the six letters, unlike the
    // length-prefixed text around it.
    const char state[14] = "ACTIVE";
    r.data.insert(r.data.end(), state, state + 14);
    r.data.push_back(volumeType);
    r.data.push_back(1);
    // Only the low byte of id goes here, so ids 1 and 257 give the same byte.
    r.data.push_back(static_cast<uint8_t>(id));
    putZeros(r.data, 3);
    r.data.push_back(0x11);
    putNumber(r.data, components);
    putZeros(r.data, 16);
    putNumber(r.data, size);
    putZeros(r.data, 4);
    r.data.push_back(partitionType);
    for (int i = 0; i < 16; ++i)
        r.data.push_back(static_cast<uint8_t>(0xA0 + i));
    if (!hint.empty())
        putText(r.data, hint);
    return r;
}

// stripe 0: a record without the stripe fields (spanned and simple components).
inline Record component(uint64_t id, const std::string& name, uint8_t type, uint64_t partitions,
                        uint64_t parent, uint64_t stripe = 0, uint64_t columns = 0)
{
    // Flag 0x10 is set exactly when stripe is non-zero, which is also when the stripe and column
    // numbers are appended; a stripe of 0 therefore drops columns too.
    Record r{0x32, static_cast<uint8_t>(stripe ? 0x10 : 0), {}};
    putNumber(r.data, id);
    putText(r.data, name);
    putText(r.data, "ACTIVE");
    r.data.push_back(type);
    putZeros(r.data, 4);
    putNumber(r.data, partitions);
    putZeros(r.data, 16);
    putNumber(r.data, parent);
    r.data.push_back(0);
    if (stripe) {
        putNumber(r.data, stripe);
        putNumber(r.data, columns);
    }
    return r;
}

// index < 0: a record without a column index.
inline Record partition(uint64_t id, const std::string& name, uint64_t start, uint64_t volumeOffset,
                        uint64_t size, uint64_t parent, uint64_t disk, int index = -1)
{
    // Flag 0x08 is set exactly when a column index is written, that is for index >= 0.
    Record r{0x33, static_cast<uint8_t>(index >= 0 ? 0x08 : 0), {}};
    putNumber(r.data, id);
    putText(r.data, name);
    putZeros(r.data, 12);
    // Start and volume offset are fixed 8-byte big-endian values, while size, parent and disk use
    // the length-prefixed form.
    putBE(r.data, start, 8);
    putBE(r.data, volumeOffset, 8);
    putNumber(r.data, size);
    putNumber(r.data, parent);
    putNumber(r.data, disk);
    if (index >= 0)
        putNumber(r.data, static_cast<uint64_t>(index));
    return r;
}

inline Record disk(uint64_t id, const std::string& name, const std::string& guid)
{
    Record r{0x34, 0, {}};
    putNumber(r.data, id);
    putText(r.data, name);
    putText(r.data, guid);
    putText(r.data, "");
    return r;
}

// A disk record of the later kind: the disk id as 16 bytes in the GUID text's order.
inline Record diskRaw(uint64_t id, const std::string& name, const std::string& guid)
{
    // Unlike disk(), there is no GUID text and no trailing empty text: the record ends with the
    // raw bytes.
    Record r{0x44, 0, {}};
    putNumber(r.data, id);
    putText(r.data, name);
    std::string hex;
    for (char c : guid)
        if (c != '-')
            hex += c;
    // Dashes are dropped, then each pair of hex digits becomes one byte, up to 32 digits:
    // "01234567-89ab-..." gives 01 23 45 67 89 AB and so on; a lone last digit is skipped, and a
    // non-hex pair makes std::stoul throw.
    for (size_t i = 0; i + 1 < hex.size() && i < 32; i += 2)
        r.data.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return r;
}

struct DiskLayout {
    std::string diskId;
    std::string groupId = "9d2c6b1e-0000-4000-8000-00000000abcd";
    std::string groupName = "TestDg0";
    // With these defaults the configuration area starts at sector 4096 - 2048 = 2048, and the data
    // area runs from sector 63 for 2048 - 63 = 1985 sectors.
    uint64_t sectors = 4096;
    uint64_t configSectors = 2048;
    uint64_t logicalStart = 63;
    uint64_t sequence = 10;
    // Continuation blocks after every first block, as a database that grew over time has them.
    bool continuationsLast = false;
};

class DiskImage {
  public:
    static constexpr size_t kBlock = 128;
    static constexpr uint64_t kVmdbSector = 17;

    DiskImage(DiskLayout layout, const std::vector<Record>& records) : m_layout(std::move(layout))
    {
        m_bytes.assign(m_layout.sectors * 512, 0);
        const uint64_t dataSize = configStart() - m_layout.logicalStart;
        // MBR: one entry of type 0x42 over the whole disk.
        m_bytes[446 + 4] = 0x42;
        putLE32(446 + 8, static_cast<uint32_t>(m_layout.logicalStart));
        // The partition covers everything from logicalStart to the disk's end, the configuration
        // area included: 4096 - 63 = 4033 sectors by default.
        putLE32(446 + 12, static_cast<uint32_t>(m_layout.sectors - m_layout.logicalStart));
        m_bytes[510] = 0x55;
        m_bytes[511] = 0xAA;
        // Two identical copies, one in sector 6 and one in the last sector (4095 by default).
        writePrivHead(6 * 512, dataSize);
        writePrivHead((m_layout.sectors - 1) * 512, dataSize);

        const size_t config = configStart() * 512;
        // The configuration sectors minus the 17 before the VMDB and the 8 at the end: 2048 - 17 -
        // 8 = 2023 by default, so the VMDB region ends at sector 2040, where the log begins.
        const uint64_t bitmapSectors = m_layout.configSectors - kVmdbSector - 8;
        // TOCBLOCK copies in configuration sectors 1 and 2 and in the third- and second-last (2045
        // and 2046 by default), all describing the same regions.
        for (uint64_t s : {uint64_t{1}, uint64_t{2}, m_layout.configSectors - 3, m_layout.configSectors - 2})
            writeToc(config + s * 512, bitmapSectors);
        const size_t vmdb = config + kVmdbSector * 512;
        std::memcpy(&m_bytes[vmdb], "VMDB", 4);
        // The block count of the VMDB region: 2023 * 512 / 128 = 8092 by default.
        putBEAt(m_bytes, vmdb + 0x04, bitmapSectors * 512 / kBlock, 4);
        putBEAt(m_bytes, vmdb + 0x08, kBlock, 4);
        putBEAt(m_bytes, vmdb + 0x0C, 512, 4);
        putBEAt(m_bytes, vmdb + 0x10, 1, 2);
        putBEAt(m_bytes, vmdb + 0x12, 4, 2);
        putBEAt(m_bytes, vmdb + 0x14, 10, 2);
        // Copied with no terminator into the zero-filled image; a group name must fit the 0x35 -
        // 0x16 = 31 bytes before the group id.
        std::memcpy(&m_bytes[vmdb + 0x16], m_layout.groupName.data(), m_layout.groupName.size());
        std::memcpy(&m_bytes[vmdb + 0x35], m_layout.groupId.data(), m_layout.groupId.size());
        putBEAt(m_bytes, vmdb + 0x75, m_layout.sequence, 8);

        // Blocks of every record; continuations follow their first block unless asked otherwise.
        std::vector<std::vector<Bytes>> blocks;
        // Record i gets group number 100 + i, shared by all its blocks, so continuations can be
        // matched to their first block.
        for (size_t i = 0; i < records.size(); ++i)
            blocks.push_back(splitRecord(records[i], static_cast<uint32_t>(100 + i)));
        // Slots 0 to 3 are the VMDB's own 512-byte sector, so records start at slot 4.
        size_t slot = 4;
        m_blocks.resize(records.size());
        // Stamps the slot number into the block at 0x04 only now, because it depends on the
        // placing order, then copies the block into the image and remembers its offset for
        // blockOffset.
        auto place = [&](size_t record, size_t part) {
            const size_t off = vmdb + slot * kBlock;
            Bytes& b = blocks[record][part];
            putBEAt(b, 0x04, slot, 4);
            std::memcpy(&m_bytes[off], b.data(), kBlock);
            m_blocks[record].resize(blocks[record].size());
            m_blocks[record][part] = off;
            ++slot;
        };
        // Example with A in two blocks and B in one: the default order gives A0=4, A1=5, B0=6;
        // with continuationsLast it gives A0=4, B0=5, then A1=6.
        for (size_t r = 0; r < blocks.size(); ++r)
            for (size_t p = 0; p < (m_layout.continuationsLast ? 1 : blocks[r].size()); ++p)
                place(r, p);
        if (m_layout.continuationsLast)
            for (size_t r = 0; r < blocks.size(); ++r)
                for (size_t p = 1; p < blocks[r].size(); ++p)
                    place(r, p);
    }

    Bytes& bytes() { return m_bytes; }
    uint64_t configStart() const { return m_layout.sectors - m_layout.configSectors; }
    uint64_t logicalStart() const { return m_layout.logicalStart; }
    // Byte offset of one block of one record in the image.
    size_t blockOffset(size_t record, size_t part) const { return m_blocks.at(record).at(part); }
    size_t blockCount(size_t record) const { return m_blocks.at(record).size(); }
    // Byte offset of a data sector of a partition that starts `start` sectors into the data area.
    size_t dataOffset(uint64_t start, uint64_t sector = 0) const
    {
        // Example with logicalStart 63: start 100 and sector 2 give (63 + 100 + 2) * 512 = 84480.
        return static_cast<size_t>((m_layout.logicalStart + start + sector) * 512);
    }

  private:
    static std::vector<Bytes> splitRecord(const Record& r, uint32_t group)
    {
        // The record header is 24 bytes: the first 16 are left for each block's own header, then
        // flags at 0x12, type at 0x13 and the data size as 4 big-endian bytes at 0x14, followed by
        // the data.
        Bytes whole(0x18, 0);
        whole[0x12] = r.flags;
        whole[0x13] = r.type;
        putBEAt(whole, 0x14, r.data.size(), 4);
        whole.insert(whole.end(), r.data.begin(), r.data.end());
        const size_t payload = kBlock - 16;
        // Each block after the first carries 112 more bytes: 150 bytes of data make whole 174
        // bytes, giving 1 + (174 - 128 + 111) / 112 = 2 blocks.
        const size_t count = whole.size() <= kBlock ? 1 : 1 + (whole.size() - kBlock + payload - 1) / payload;
        std::vector<Bytes> out;
        // Copying starts at 16, so whole[16..128) fills the first block's payload, and the header
        // bytes at 0x12 to 0x17 land at the same offsets in that block.
        size_t pos = 16;
        for (size_t i = 0; i < count; ++i) {
            Bytes b(kBlock, 0);
            std::memcpy(b.data(), "VBLK", 4);
            putBEAt(b, 0x08, group, 4);
            putBEAt(b, 0x0C, i, 2);
            putBEAt(b, 0x0E, count, 2);
            // The last block takes only what is left and stays zero after it.
            const size_t n = std::min(payload, whole.size() > pos ? whole.size() - pos : 0);
            std::memcpy(b.data() + 16, whole.data() + pos, n);
            pos += n;
            out.push_back(std::move(b));
        }
        return out;
    }

    // The MBR fields are little-endian, unlike the big-endian LDM structures.
    void putLE32(size_t off, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            m_bytes[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }

    void writePrivHead(size_t off, uint64_t dataSize)
    {
        std::memcpy(&m_bytes[off], "PRIVHEAD", 8);
        putBEAt(m_bytes, off + 0x0C, 2, 2);
        putBEAt(m_bytes, off + 0x0E, 11, 2);
        std::memcpy(&m_bytes[off + 0x30], m_layout.diskId.data(), m_layout.diskId.size());
        std::memcpy(&m_bytes[off + 0xB0], m_layout.groupId.data(), m_layout.groupId.size());
        std::memcpy(&m_bytes[off + 0xF0], m_layout.groupName.data(), m_layout.groupName.size());
        putBEAt(m_bytes, off + 0x11B, m_layout.logicalStart, 8);
        putBEAt(m_bytes, off + 0x123, dataSize, 8);
        putBEAt(m_bytes, off + 0x12B, configStart(), 8);
        putBEAt(m_bytes, off + 0x133, m_layout.configSectors, 8);
    }

    // Describes two regions: "config" from the VMDB sector for bitmapSectors sectors, and "log" of
    // 4 sectors at configSectors - 8 (sectors 2040 to 2043 by default).
    void writeToc(size_t off, uint64_t bitmapSectors)
    {
        std::memcpy(&m_bytes[off], "TOCBLOCK", 8);
        std::memcpy(&m_bytes[off + 0x24], "config", 6);
        putBEAt(m_bytes, off + 0x2E, kVmdbSector, 8);
        putBEAt(m_bytes, off + 0x36, bitmapSectors, 8);
        std::memcpy(&m_bytes[off + 0x46], "log", 3);
        putBEAt(m_bytes, off + 0x50, m_layout.configSectors - 8, 8);
        putBEAt(m_bytes, off + 0x58, 4, 8);
    }

    DiskLayout m_layout;
    Bytes m_bytes;
    // For each record, the image byte offset of each of its blocks, indexed by part.
    std::vector<std::vector<size_t>> m_blocks;
};

} // namespace brv::test::ldm
