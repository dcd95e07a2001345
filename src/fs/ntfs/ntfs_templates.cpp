// The $AttrDef and $UpCase contents every mkntfs/Windows volume starts with: sectors equal
// to them are evidence of an NTFS volume even when its records are gone.
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "fs/ntfs/ntfs_search.h"

namespace brv {

namespace {


struct AttrDefRow {
    const char16_t* label;
    uint32_t type;
    uint32_t flags;
    int64_t minimum;
    int64_t maximum;
};

constexpr AttrDefRow kAttrDefRows[] = {
    {u"$STANDARD_INFORMATION", 0x10, 0x40, 48, 72},
    {u"$ATTRIBUTE_LIST", 0x20, 0x80, 0, -1},
    {u"$FILE_NAME", 0x30, 0x42, 68, 578},
    {u"$OBJECT_ID", 0x40, 0x40, 0, 256},
    {u"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, -1},
    {u"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {u"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
    {u"$DATA", 0x80, 0, 0, -1},
    {u"$INDEX_ROOT", 0x90, 0x40, 0, -1},
    {u"$INDEX_ALLOCATION", 0xA0, 0x80, 0, -1},
    {u"$BITMAP", 0xB0, 0x80, 0, -1},
    {u"$REPARSE_POINT", 0xC0, 0x80, 0, 16384},
    {u"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
    {u"$EA", 0xE0, 0, 0, 65536},
    {u"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 65536},
};

void putLE(uint8_t* p, uint64_t v, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> buildAttrDef()
{
    std::vector<uint8_t> t(2560, 0); // 16 entries of 160 bytes, the last all zero
    size_t off = 0;
    for (const AttrDefRow& row : kAttrDefRows) {
        uint8_t* e = t.data() + off;
        for (size_t i = 0; row.label[i] != 0 && i < 64; ++i)
            putLE(e + 2 * i, row.label[i], 2);
        putLE(e + 0x80, row.type, 4);
        putLE(e + 0x8C, row.flags, 4);
        putLE(e + 0x90, static_cast<uint64_t>(row.minimum), 8);
        putLE(e + 0x98, static_cast<uint64_t>(row.maximum), 8);
        off += 160;
    }
    return t;
}

struct UpCasePair {
    uint16_t character;
    uint16_t upper;
};
constexpr UpCasePair kUpCasePairs[] = {
#include "fs/ntfs/ntfs_upcase_data.inc"
};

std::vector<uint8_t> buildUpCase()
{
    std::vector<uint8_t> t(65536 * 2);
    for (uint32_t c = 0; c < 65536; ++c)
        putLE(t.data() + 2 * c, c, 2);
    for (const UpCasePair& p : kUpCasePairs)
        putLE(t.data() + 2 * p.character, p.upper, 2);
    return t;
}

} // namespace


std::span<const uint8_t> NtfsAttrDefTemplate()
{
    static const std::vector<uint8_t> t = buildAttrDef();
    return t;
}

std::span<const uint8_t> NtfsUpCaseTemplate()
{
    static const std::vector<uint8_t> t = buildUpCase();
    return t;
}

namespace {

uint64_t firstWord(const uint8_t* p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The first two bytes of every sector of a template, as a set of 65,536 bits (8 KiB, stays
// in the first-level cache). Every sector of the disk is tested against both templates: one
// bit rules out nearly all of them before anything of a template is read.
class SectorHeads {
  public:
    explicit SectorHeads(std::span<const uint8_t> t)
    {
        for (size_t k = 0; k + kSectorSize <= t.size(); k += kSectorSize) {
            const unsigned h = head(t.data() + k);
            m_bits[h / 64] |= uint64_t(1) << (h % 64);
        }
    }
    bool MayStart(const uint8_t* sector) const
    {
        const unsigned h = head(sector);
        return (m_bits[h / 64] >> (h % 64)) & 1;
    }

  private:
    static unsigned head(const uint8_t* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
    std::array<uint64_t, 65536 / 64> m_bits{};
};

} // namespace

bool IsAttrDefTemplateSector(ByteSpan sector)
{
    if (sector.size() < kSectorSize)
        return false;
    static const SectorHeads heads(NtfsAttrDefTemplate());
    if (!heads.MayStart(sector.data()))
        return false;
    const auto t = NtfsAttrDefTemplate();
    for (size_t k = 0; k < t.size() / kSectorSize; ++k)
        if (std::memcmp(sector.data(), t.data() + k * kSectorSize, kSectorSize) == 0)
            return true;
    return false;
}

bool IsUpCaseTemplateSector(ByteSpan sector)
{
    if (sector.size() < kSectorSize)
        return false;
    static const SectorHeads heads(NtfsUpCaseTemplate());
    if (!heads.MayStart(sector.data()))
        return false;
    const auto t = NtfsUpCaseTemplate();
    // Sector k holds the mappings of characters k * 256 onwards, so its second byte is
    // usually k; where the first character of a sector has an upper case elsewhere
    // (0x2D00 maps to 0x10A0) it is not, so the sectors are indexed by that byte.
    static const std::array<std::vector<uint8_t>, 256> bySecondByte = [&] {
        std::array<std::vector<uint8_t>, 256> index;
        for (size_t k = 0; k < 256; ++k)
            index[t[k * kSectorSize + 1]].push_back(static_cast<uint8_t>(k));
        return index;
    }();
    // Every sector of the disk comes here: one word rules out almost all of them before a
    // whole-sector comparison.
    const uint64_t w = firstWord(sector.data());
    for (uint8_t k : bySecondByte[sector[1]])
        if (w == firstWord(t.data() + size_t(k) * kSectorSize) &&
            std::memcmp(sector.data(), t.data() + size_t(k) * kSectorSize, kSectorSize) == 0)
            return true;
    return false;
}

} // namespace brv
