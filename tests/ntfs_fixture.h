/*
 * Builds byte-exact NTFS file records and a small hand-made volume image in memory for tests. The
 * attribute helpers each return one complete attribute, 8-byte aligned: resident, nonResident, and
 * the wrappers standardInfo, fileName and attributeList. RecordBuilder lays those attributes one
 * after another behind a 0x38-byte record header. Its finish() then writes the end marker and
 * applies the update sequence, so it must be called after the last add. makeTinyVolume places
 * finished records at the sectors given by tinyRecordSector and copies records 0-3 into the
 * mirror. It also writes known data patterns that tests compare against aData and splitData.
 */
#pragma once
// Hand-made NTFS file records for unit tests: a record is assembled attribute by
// attribute and then protected with an update sequence as it would lie on disk.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ntfs_fixture {

inline void put16(std::vector<uint8_t>& b, size_t off, uint16_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = uint8_t(v >> (8 * i));
}
inline void put64(std::vector<uint8_t>& b, size_t off, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b[off + i] = uint8_t(v >> (8 * i));
}

inline std::vector<uint8_t> resident(uint32_t type, const std::vector<uint8_t>& value,
                                     std::u16string name = {}, uint16_t flags = 0)
{
    const size_t nameOff = 0x18;
    // The value starts at the name's end rounded up to 8: a 3-character name ends at 0x18+6=30, so
    // the value goes at 32; an empty name leaves it at 0x18.
    const size_t valueOff = (nameOff + name.size() * 2 + 7) & ~size_t(7);
    // The attribute length also rounds up to 8, e.g. a 48-byte value at 0x18 gives 72 bytes.
    const size_t len = (valueOff + value.size() + 7) & ~size_t(7);
    std::vector<uint8_t> a(len, 0);
    put32(a, 0, type);
    put32(a, 4, uint32_t(len));
    a[9] = uint8_t(name.size());
    put16(a, 0x0A, uint16_t(nameOff));
    put16(a, 0x0C, flags);
    put32(a, 0x10, uint32_t(value.size()));
    put16(a, 0x14, uint16_t(valueOff));
    for (size_t i = 0; i < name.size(); ++i)
        put16(a, nameOff + 2 * i, name[i]);
    std::memcpy(a.data() + valueOff, value.data(), value.size());
    return a;
}

inline std::vector<uint8_t> nonResident(uint32_t type, const std::vector<uint8_t>& runs, uint64_t lowVcn,
                                        uint64_t highVcn, uint64_t realSize, uint16_t flags = 0,
                                        std::u16string name = {})
{
    const size_t nameOff = 0x40;
    const size_t runOff = (nameOff + name.size() * 2 + 7) & ~size_t(7);
    const size_t len = (runOff + runs.size() + 7) & ~size_t(7);
    std::vector<uint8_t> a(len, 0);
    put32(a, 0, type);
    put32(a, 4, uint32_t(len));
    // The non-resident flag; readers take the run list offset and sizes from the 0x20-0x38 fields
    // instead of the resident value fields.
    a[8] = 1;
    a[9] = uint8_t(name.size());
    put16(a, 0x0A, uint16_t(nameOff));
    put16(a, 0x0C, flags);
    put64(a, 0x10, lowVcn);
    put64(a, 0x18, highVcn);
    put16(a, 0x20, uint16_t(runOff));
    // Allocated size rounds up to whole 4096-byte units: 2000 becomes 4096, while 24*1024 is
    // already aligned.
    put64(a, 0x28, (realSize + 4095) & ~uint64_t(4095));
    put64(a, 0x30, realSize);
    // Initialized size equals the data size, so no tail of the data reads as zero.
    put64(a, 0x38, realSize);
    for (size_t i = 0; i < name.size(); ++i)
        put16(a, nameOff + 2 * i, name[i]);
    std::memcpy(a.data() + runOff, runs.data(), runs.size());
    return a;
}

inline std::vector<uint8_t> standardInfo(uint64_t ctime, uint64_t mtime, uint64_t atime, uint32_t bits)
{
    std::vector<uint8_t> v(48, 0);
    put64(v, 0x00, ctime);
    put64(v, 0x08, mtime);
    put64(v, 0x18, atime);
    put32(v, 0x20, bits);
    return resident(0x10, v);
}

inline std::vector<uint8_t> fileName(uint64_t parent, const std::u16string& name, uint8_t nameSpace = 1,
                                     bool directory = false, uint64_t size = 0, uint64_t ctime = 0)
{
    // 0x42 bytes of fixed fields followed by the name as UTF-16LE.
    std::vector<uint8_t> v(0x42 + name.size() * 2, 0);
    put64(v, 0x00, parent | (uint64_t(1) << 48)); // a sequence number that must be dropped
    put64(v, 0x08, ctime);
    put64(v, 0x30, size);
    put32(v, 0x38, directory ? 0x10000000 : 0);
    v[0x40] = uint8_t(name.size());
    v[0x41] = nameSpace;
    for (size_t i = 0; i < name.size(); ++i)
        put16(v, 0x42 + 2 * i, name[i]);
    return resident(0x30, v);
}

// $ATTRIBUTE_LIST value naming (type, record number) pairs.
inline std::vector<uint8_t> attributeList(const std::vector<std::pair<uint32_t, uint64_t>>& items)
{
    std::vector<uint8_t> v;
    for (auto [type, rec] : items) {
        // Each list entry is 0x20 bytes with its own length at offset 4 and the record reference
        // at 0x10; the name length, starting VCN and attribute id stay zero.
        std::vector<uint8_t> e(0x20, 0);
        put32(e, 0, type);
        put16(e, 4, 0x20);
        put64(e, 0x10, rec);
        v.insert(v.end(), e.begin(), e.end());
    }
    return resident(0x20, v);
}

class RecordBuilder {
  public:
    explicit RecordBuilder(uint16_t flags = 1, uint64_t baseRef = 0, size_t size = 1024) : m_rec(size, 0)
    {
        std::memcpy(m_rec.data(), "FILE", 4);
        // The update sequence array starts at 0x30; its count is sectors plus one, e.g. 1024/512+1
        // = 3 (the USN plus one saved word per sector).
        put16(m_rec, 0x04, 0x30);
        put16(m_rec, 0x06, uint16_t(size / 512 + 1));
        // The first attribute goes at 0x38, just past the 3-entry array ending at 0x36; larger
        // record sizes would need more room here.
        put16(m_rec, 0x14, 0x38);
        put16(m_rec, 0x16, flags);
        put32(m_rec, 0x1C, uint32_t(size));
        put64(m_rec, 0x20, baseRef);
        m_off = 0x38;
    }
    // Offset at which the attribute was placed.
    size_t add(const std::vector<uint8_t>& attr)
    {
        const size_t at = m_off;
        std::memcpy(m_rec.data() + m_off, attr.data(), attr.size());
        m_off += attr.size();
        return at;
    }
    // Writes the end marker and protects every sector tail with `usn`.
    std::vector<uint8_t> finish(uint16_t usn = 0x0102)
    {
        put32(m_rec, m_off, 0xFFFFFFFF);
        // Used size counts the 4-byte end marker plus padding to the next 8-byte boundary.
        put32(m_rec, 0x18, uint32_t(m_off + 8));
        put16(m_rec, 0x30, usn);
        const size_t sectors = m_rec.size() / 512;
        for (size_t i = 0; i < sectors; ++i) {
            // The last two bytes of each 512-byte sector are saved into the array and replaced by
            // usn; a reader must find usn in every tail and restore the saved words before
            // parsing.
            const size_t tail = i * 512 + 510;
            m_rec[0x32 + 2 * i] = m_rec[tail];
            m_rec[0x33 + 2 * i] = m_rec[tail + 1];
            put16(m_rec, tail, usn);
        }
        return m_rec;
    }

  private:
    std::vector<uint8_t> m_rec;
    size_t m_off;
};

} // namespace ntfs_fixture

namespace ntfs_fixture {

// A 96-sector NTFS volume made by hand: one sector per cluster, 1024-byte records,
// the $MFT in two extents (records 0-7 at cluster 2, records 8-23 at cluster 60),
// a mirror of records 0-3 at cluster 48, file data at clusters 40-45. With
// mftAttributeList the $MFT's second extent is described by extension record 6.
//   8 dir/ (parent 5)        9 dir/a.txt (2000 bytes at cluster 40)
//  10 dir/r.txt (resident)   11 dir/old.txt (deleted)
//  12 orphan.txt (parent 77, never found)
//  13 split.bin, whose $DATA (1024 bytes at cluster 44) lies in extension record 14
struct TinyVolume {
    std::vector<uint8_t> image;
    std::vector<uint8_t> aData;
    std::vector<uint8_t> splitData;
};

inline uint64_t tinyRecordSector(uint64_t n)
{
    // Each record spans two sectors: records 0-7 start at sector 2 (record 7 at 16), and records
    // from 8 start at sector 60 (record 23 at 90).
    return n < 8 ? 2 + 2 * n : 60 + 2 * (n - 8);
}

inline TinyVolume makeTinyVolume(bool mftAttributeList)
{
    TinyVolume v;
    v.image.assign(96 * 512, 0);
    auto& img = v.image;
    std::memcpy(img.data() + 3, "NTFS    ", 8);
    put16(img, 0x0B, 512);
    img[0x0D] = 1;
    img[0x15] = 0xF8;
    // Total sectors 95, $MFT at cluster 2 and its mirror at cluster 48; 0x40 holds 0xF6, which as
    // signed -10 gives 2^10 = 1024-byte records.
    put64(img, 0x28, 95);
    put64(img, 0x30, 2);
    put64(img, 0x38, 48);
    img[0x40] = 0xF6;
    put64(img, 0x48, 0x1234ABCD);
    img[0x1FE] = 0x55;
    img[0x1FF] = 0xAA;

    auto place = [&](uint64_t n, const std::vector<uint8_t>& rec) {
        std::memcpy(img.data() + tinyRecordSector(n) * 512, rec.data(), rec.size());
        // Records 0-3 also go to the mirror at sector 48+2n, matching the primary copies byte for
        // byte.
        if (n < 4)
            std::memcpy(img.data() + (48 + 2 * n) * 512, rec.data(), rec.size());
    };
    auto u16bytes = [](const std::u16string& s) {
        std::vector<uint8_t> b;
        for (char16_t c : s) {
            b.push_back(uint8_t(c));
            b.push_back(uint8_t(c >> 8));
        }
        return b;
    };

    {
        RecordBuilder rb(1);
        rb.add(standardInfo(1, 1, 1, 0x06));
        if (mftAttributeList)
            rb.add(attributeList({{0x10, 0}, {0x30, 0}, {0x80, 0}, {0x80, 6}}));
        rb.add(fileName(5, u"$MFT"));
        if (mftAttributeList)
            rb.add(nonResident(0x80, {0x11, 0x10, 0x02, 0x00}, 0, 15, 24 * 1024));
        else
            rb.add(nonResident(0x80, {0x11, 0x10, 0x02, 0x11, 0x20, 0x3A, 0x00}, 0, 47, 24 * 1024));
        place(0, rb.finish());
    }
    {
        RecordBuilder rb(1);
        rb.add(standardInfo(1, 1, 1, 0x06));
        rb.add(fileName(5, u"$Volume"));
        rb.add(resident(0x60, u16bytes(u"TINY")));
        place(3, rb.finish());
    }
    {
        RecordBuilder rb(3);
        rb.add(standardInfo(1, 1, 1, 0x06));
        rb.add(fileName(5, u".", 3, true));
        place(5, rb.finish());
    }
    {
        RecordBuilder rb(3);
        rb.add(standardInfo(10, 20, 30, 0));
        rb.add(fileName(5, u"dir", 1, true));
        place(8, rb.finish());
    }
    {
        RecordBuilder rb(1);
        rb.add(standardInfo(10, 20, 30, 0x20));
        rb.add(fileName(8, u"a.txt"));
        // 4 clusters at cluster 0x28 = 40; 2000 bytes fill VCN 0-3.
        rb.add(nonResident(0x80, {0x11, 0x04, 0x28, 0x00}, 0, 3, 2000));
        place(9, rb.finish());
    }
    {
        RecordBuilder rb(1);
        rb.add(fileName(8, u"r.txt"));
        rb.add(resident(0x80, {'r', 'e', 's', 'i', 'd', 'e', 'n', 't', '!'}));
        place(10, rb.finish());
    }
    {
        // Flags 0 leave the record not in use, so old.txt reads as deleted; 1 is an in-use file
        // and 3 an in-use directory.
        RecordBuilder rb(0);
        rb.add(fileName(8, u"old.txt"));
        rb.add(resident(0x80, {'o', 'l', 'd'}));
        place(11, rb.finish());
    }
    {
        RecordBuilder rb(1);
        rb.add(fileName(77, u"orphan.txt"));
        rb.add(resident(0x80, {'?'}));
        place(12, rb.finish());
    }
    {
        RecordBuilder rb(1);
        rb.add(attributeList({{0x30, 13}, {0x80, 14}}));
        rb.add(fileName(5, u"split.bin"));
        place(13, rb.finish());
        // Base reference 13 with sequence number 1 in the top 16 bits.
        RecordBuilder ext(1, 13 | (uint64_t(1) << 48));
        // 2 clusters at 0x2C = 44, VCN 0-1 for 1024 bytes.
        ext.add(nonResident(0x80, {0x11, 0x02, 0x2C, 0x00}, 0, 1, 1024));
        place(14, ext.finish());
    }
    if (mftAttributeList) {
        RecordBuilder ext(1, uint64_t(1) << 48); // extension of record 0, sequence 1
        // Header 0x21 means a 2-byte offset: 32 clusters at 0x003C = 60, as VCN 16-47 of the $MFT.
        ext.add(nonResident(0x80, {0x21, 0x20, 0x3C, 0x00, 0x00}, 16, 47, 24 * 1024));
        place(6, ext.finish());
    }
    for (size_t i = 0; i < 2000; ++i)
        v.aData.push_back(uint8_t(i * 7 + 3));
    std::memcpy(img.data() + 40 * 512, v.aData.data(), v.aData.size());
    for (size_t i = 0; i < 1024; ++i)
        v.splitData.push_back(uint8_t(255 - i % 251));
    std::memcpy(img.data() + 44 * 512, v.splitData.data(), v.splitData.size());
    return v;
}

} // namespace ntfs_fixture
