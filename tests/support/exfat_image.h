#pragma once
// A small exFAT volume built in memory, entry by entry, for tests that need exact
// control over entry sets, chains and boot fields.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fat/exfat.h"

namespace brv::test {

using ExfatEntry = std::array<uint8_t, 32>;

inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// 2024-05-17 10:20:30 in FAT layout.
constexpr uint16_t kTestDate = static_cast<uint16_t>(((2024 - 1980) << 9) | (5 << 5) | 17);
constexpr uint16_t kTestTime = static_cast<uint16_t>((10 << 11) | (20 << 5) | 15);

inline ExfatEntry fileEntry(uint8_t type, uint8_t secondaries, uint16_t attributes)
{
    ExfatEntry e{};
    e[0] = type;
    e[1] = secondaries;
    put16(&e[4], attributes);
    for (int w = 0; w < 3; ++w) {
        put16(&e[8 + 4 * w], kTestTime);
        put16(&e[10 + 4 * w], kTestDate);
    }
    return e;
}

inline ExfatEntry streamEntry(uint8_t type, bool contiguous, uint32_t firstCluster, uint64_t size)
{
    ExfatEntry e{};
    e[0] = type;
    e[1] = static_cast<uint8_t>(0x01 | (contiguous ? 0x02 : 0));
    put64(&e[8], size);
    put32(&e[0x14], firstCluster);
    put64(&e[0x18], size);
    return e;
}

inline std::vector<ExfatEntry> nameEntries(uint8_t type, const std::u16string& name)
{
    std::vector<ExfatEntry> out;
    for (size_t at = 0; at < name.size() || out.empty(); at += 15) {
        ExfatEntry e{};
        e[0] = type;
        for (size_t k = 0; k < 15 && at + k < name.size(); ++k)
            put16(&e[2 + 2 * k], name[at + k]);
        out.push_back(e);
    }
    return out;
}

// A whole entry set; secondaries overrides the count the set declares.
inline std::vector<ExfatEntry> fileSet(const std::u16string& name, uint16_t attributes, uint32_t firstCluster,
                                       uint64_t size, bool deleted, bool contiguous = true,
                                       int secondaries = -1)
{
    const uint8_t clear = deleted ? 0x7F : 0xFF;
    auto names = nameEntries(0xC1 & clear, name);
    std::vector<ExfatEntry> out;
    const int count = secondaries >= 0 ? secondaries : static_cast<int>(names.size() + 1);
    out.push_back(fileEntry(0x85 & clear, static_cast<uint8_t>(count), attributes));
    out.push_back(streamEntry(0xC0 & clear, contiguous, firstCluster, size));
    out.insert(out.end(), names.begin(), names.end());
    return out;
}

inline void append(std::vector<ExfatEntry>& to, const std::vector<ExfatEntry>& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// Layout: boot region in sectors 0-11 (the backup region 12-23 stays blank unless
// written), FAT at sector 24, cluster heap after it.
// Cluster 2 holds the bitmap, 3 the up-case table, 4 the root folder.
class ExfatImage {
  public:
    static constexpr uint32_t kFatOffset = 24;
    static constexpr uint32_t kRootCluster = 4;

    explicit ExfatImage(uint32_t clusterCount = 64, uint8_t sectorsPerClusterShift = 3)
        : m_clusterCount(clusterCount), m_spcShift(sectorsPerClusterShift)
    {
        const uint32_t fatSectors = ((clusterCount + 2) * 4 + 511) / 512;
        m_heapOffset = kFatOffset + fatSectors;
        m_heapOffset = (m_heapOffset + 7) / 8 * 8;
        bytes.assign((m_heapOffset + (static_cast<uint64_t>(clusterCount) << m_spcShift)) * 512, 0);
        uint8_t* b = bytes.data();
        b[0] = 0xEB;
        b[1] = 0x76;
        b[2] = 0x90;
        std::memcpy(b + 3, "EXFAT   ", 8);
        put64(b + 0x48, bytes.size() / 512);
        put32(b + 0x50, kFatOffset);
        put32(b + 0x54, fatSectors);
        put32(b + 0x58, m_heapOffset);
        put32(b + 0x5C, clusterCount);
        put32(b + 0x60, kRootCluster);
        put32(b + 0x64, 0x12345678);
        b[0x68] = 0;
        b[0x69] = 1;
        b[0x6C] = 9;
        b[0x6D] = m_spcShift;
        b[0x6E] = 1;
        b[0x6F] = 0x80;
        b[0x1FE] = 0x55;
        b[0x1FF] = 0xAA;
        setFat(0, 0xFFFFFFF8);
        setFat(1, 0xFFFFFFFF);
        setFat(2, 0xFFFFFFFF);
        setFat(3, 0xFFFFFFFF);
        setFat(kRootCluster, 0xFFFFFFFF);
        for (uint32_t i = 0; i < 64; ++i)
            put16(cluster(3) + 2 * i, static_cast<uint16_t>(i >= 'a' && i <= 'z' ? i - 32 : i));
        rootEntries = systemEntries();
    }

    uint32_t clusterBytes() const { return 512u << m_spcShift; }
    uint32_t heapOffset() const { return m_heapOffset; }
    uint8_t* cluster(uint32_t c)
    {
        return bytes.data() + (m_heapOffset + (uint64_t(c - 2) << m_spcShift)) * 512;
    }
    void setFat(uint32_t c, uint32_t v) { put32(bytes.data() + kFatOffset * 512 + 4 * c, v); }
    // Links the clusters into one chain ending in an end-of-chain mark.
    void chain(const std::vector<uint32_t>& clusters)
    {
        for (size_t i = 0; i < clusters.size(); ++i)
            setFat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFFFFFFF);
    }

    // Label, bitmap and up-case entries as mkfs writes them.
    std::vector<ExfatEntry> systemEntries(const std::u16string& label = u"TESTVOL") const
    {
        ExfatEntry l{}, bm{}, up{};
        l[0] = 0x83;
        l[1] = static_cast<uint8_t>(label.size());
        for (size_t k = 0; k < label.size() && k < 15; ++k)
            put16(&l[2 + 2 * k], label[k]);
        bm[0] = 0x81;
        put32(&bm[0x14], 2);
        put64(&bm[0x18], (m_clusterCount + 7) / 8);
        up[0] = 0x82;
        put32(&up[0x14], 3);
        put64(&up[0x18], 128);
        return {l, bm, up};
    }

    // Writes entries in order over the given clusters of a folder.
    void writeFolder(const std::vector<uint32_t>& clusters, const std::vector<ExfatEntry>& entries)
    {
        const size_t perCluster = clusterBytes() / 32;
        for (size_t i = 0; i < entries.size(); ++i) {
            const size_t ci = i / perCluster;
            if (ci >= clusters.size())
                break;
            std::memcpy(cluster(clusters[ci]) + (i % perCluster) * 32, entries[i].data(), 32);
        }
    }

    // Writes the root entries and the boot checksum; call after the last change.
    std::vector<uint8_t>& seal()
    {
        std::memset(cluster(kRootCluster), 0, clusterBytes());
        writeFolder({kRootCluster}, rootEntries);
        sealChecksum();
        return bytes;
    }
    // The checksum of the boot region starting at sector `region` (0 main, 12 backup).
    void sealChecksum(size_t region = 0)
    {
        uint8_t* r = bytes.data() + region * 512;
        const uint32_t sum = ExfatChecksumStep(0, ByteSpan(r, 11 * 512), 0);
        for (int i = 0; i < 128; ++i)
            put32(r + 11 * 512 + 4 * i, sum);
    }
    // Copies the sealed main boot region to the backup one, as mkfs does.
    void writeBackup() { std::memcpy(bytes.data() + 12 * 512, bytes.data(), 12 * 512); }

    std::vector<ExfatEntry> rootEntries;
    std::vector<uint8_t> bytes;

  private:
    uint32_t m_clusterCount;
    uint8_t m_spcShift;
    uint32_t m_heapOffset = 0;
};

} // namespace brv::test
