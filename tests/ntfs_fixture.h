#pragma once
// Hand-made NTFS file records for unit tests: a record is assembled attribute by
// attribute and then protected with an update sequence as it would lie on disk.
#include <cstdint>
#include <cstring>
#include <string>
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

inline std::vector<uint8_t> resident(uint32_t type, const std::vector<uint8_t>& value, std::u16string name = {},
                                     uint16_t flags = 0)
{
    const size_t nameOff = 0x18;
    const size_t valueOff = (nameOff + name.size() * 2 + 7) & ~size_t(7);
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
    a[8] = 1;
    a[9] = uint8_t(name.size());
    put16(a, 0x0A, uint16_t(nameOff));
    put16(a, 0x0C, flags);
    put64(a, 0x10, lowVcn);
    put64(a, 0x18, highVcn);
    put16(a, 0x20, uint16_t(runOff));
    put64(a, 0x28, (realSize + 4095) & ~uint64_t(4095));
    put64(a, 0x30, realSize);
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
        put16(m_rec, 0x04, 0x30);
        put16(m_rec, 0x06, uint16_t(size / 512 + 1));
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
        put32(m_rec, 0x18, uint32_t(m_off + 8));
        put16(m_rec, 0x30, usn);
        const size_t sectors = m_rec.size() / 512;
        for (size_t i = 0; i < sectors; ++i) {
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
