#pragma once
// Shared by the template targets: a whole, valid image made by the real mkfs tools (see
// scripts/fuzz-seeds.sh) is loaded once, and each input is a list of patches that overwrite
// bytes inside the regions a parser reads (boot sector, tables, folders, records). Random bytes
// alone never get past a boot sector check; patches of a good image reach the tree builders on
// every run.
//
// Input: byte 0 is the target's mode; then patches, each
//   region (1 byte, modulo the region count), offset (3 bytes LE, modulo the region's length),
//   count (1 byte), and that many bytes (fewer when the input ends).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "storage/storage_dev.h"

namespace brv::fuzz {

struct Region {
    size_t offset = 0;
    size_t length = 0;
};

// A template image: the bytes in front of its longest run of zero sectors (the part patched and
// copied per run), the bytes behind that run (a backup boot sector, say; never patched) and the
// size of the whole volume.
struct TemplateImage {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> tail;
    uint64_t tailOffset = 0;
    uint64_t sectors = 0;
};

// Loads NAME from $BREVINDEL_FUZZ_TEMPLATES or the folder the build made the seeds in. A missing
// template ends the run: fuzzing without it would only test the boot sector checks again.
inline TemplateImage loadTemplate(const char* name)
{
    const char* dir = std::getenv("BREVINDEL_FUZZ_TEMPLATES");
    const std::string path = std::string(dir ? dir : BREVINDEL_FUZZ_TEMPLATE_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    TemplateImage t;
    t.bytes.resize(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(t.bytes.data()), static_cast<std::streamsize>(t.bytes.size()));
    if (!in || t.bytes.size() < 4096) {
        std::fprintf(stderr, "fuzz template missing or short: %s (run scripts/fuzz-seeds.sh)\n", path.c_str());
        std::abort();
    }
    t.sectors = t.bytes.size() / kSectorSize;
    t.bytes.resize(t.sectors * kSectorSize);
    static const uint8_t kZero[kSectorSize] = {};
    auto zero = [&](size_t s) { return std::memcmp(t.bytes.data() + s * kSectorSize, kZero, kSectorSize) == 0; };
    size_t bestStart = t.sectors, bestLength = 0;
    for (size_t s = 1; s < t.sectors;) {
        size_t e = s;
        while (e < t.sectors && zero(e))
            ++e;
        if (e - s > bestLength) {
            bestStart = s;
            bestLength = e - s;
        }
        s = e + 1;
    }
    if (bestLength > 0) {
        t.tailOffset = (bestStart + bestLength) * kSectorSize;
        t.tail.assign(t.bytes.begin() + t.tailOffset, t.bytes.end());
        t.bytes.resize(bestStart * kSectorSize);
    } else {
        t.tailOffset = t.bytes.size();
    }
    return t;
}

// The template's bytes with a zero tail up to the full volume size, so that a small copy per run
// stands for a large volume.
class CTemplateDevice : public IStorageDev {
public:
    // `bytes` is the patched copy of t.bytes; it must outlive the device.
    CTemplateDevice(const std::vector<uint8_t>& bytes, const TemplateImage& t)
        : m_bytes(bytes), m_tail(t.tail), m_tailOffset(t.tailOffset), m_sectors(t.sectors)
    {
    }

    bool ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount) override
    {
        if (firstSector >= m_sectors || sectorCount > m_sectors - firstSector)
            return false;
        auto* out = static_cast<uint8_t*>(buffer);
        const uint64_t begin = firstSector * kSectorSize;
        const uint64_t total = sectorCount * kSectorSize;
        const uint64_t have = begin < m_bytes.size() ? std::min<uint64_t>(total, m_bytes.size() - begin) : 0;
        if (have)
            std::memcpy(out, m_bytes.data() + begin, have);
        std::memset(out + have, 0, total - have);
        const uint64_t from = std::max(begin, m_tailOffset); // the tail, when the read reaches it
        const uint64_t to = std::min(begin + total, m_tailOffset + m_tail.size());
        if (from < to)
            std::memcpy(out + (from - begin), m_tail.data() + (from - m_tailOffset), to - from);
        return true;
    }
    uint64_t GetSectorCount() override { return m_sectors; }
    int GetDeviceType() override { return DevDisk; }

private:
    const std::vector<uint8_t>& m_bytes;
    const std::vector<uint8_t>& m_tail;
    uint64_t m_tailOffset;
    uint64_t m_sectors;
};

// Keeps only regions that lie inside the bytes (cut to fit); a region past them is useless to
// patch since the copy does not reach it.
inline std::vector<Region> clipRegions(const std::vector<Region>& regions, size_t size)
{
    std::vector<Region> out;
    for (Region r : regions) {
        if (r.offset >= size || r.length == 0)
            continue;
        r.length = std::min(r.length, size - r.offset);
        out.push_back(r);
    }
    return out;
}

// The per-run copy of a template's bytes; its buffer is kept from run to run, since a fresh
// allocation of a megabyte costs more than the parse under the sanitizers.
inline std::vector<uint8_t>& freshCopy(const TemplateImage& t)
{
    static std::vector<uint8_t> copy;
    copy.assign(t.bytes.begin(), t.bytes.end());
    return copy;
}

inline void applyPatches(std::vector<uint8_t>& image, const std::vector<Region>& regions, const uint8_t* data,
                         size_t size)
{
    if (regions.empty())
        return;
    size_t i = 0;
    while (i + 5 <= size) {
        const Region& r = regions[data[i] % regions.size()];
        const size_t at = (data[i + 1] | data[i + 2] << 8 | size_t{data[i + 3]} << 16) % r.length;
        const size_t count = std::min<size_t>({data[i + 4], size - (i + 5), r.length - at});
        std::memcpy(image.data() + r.offset + at, data + i + 5, count);
        i += 5 + count;
    }
}

inline uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24);
}

} // namespace brv::fuzz
