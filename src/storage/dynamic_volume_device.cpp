/*
 * Maps reads of a dynamic volume onto the pieces that hold it. Every ReadSectors first calls
 * beginRead, which checks the range and zeroes the buffer. It then reads pieces through
 * ReadMember, which bounds each read to its piece and adds the piece's absolute start on its disk.
 * Spanned, striped and RAID-5 reads walk the request in steps that never cross a piece or stripe
 * boundary; a step that fails is zeroed and the walk goes on. A mirror hands reads to its plex
 * devices and narrows a failed range down to single sectors.
 */
#include "storage/dynamic_volume_device.h"

#include <algorithm>
#include <cstring>

namespace brv {

namespace {

constexpr uint64_t kMirrorChunk = 64; // sectors tried at a time once a whole read failed

// The pointers point into the given vector, so they stay valid only while that vector is neither
// resized nor destroyed.
std::vector<const VolumeMember*> pointersTo(const std::vector<VolumeMember>& members)
{
    std::vector<const VolumeMember*> out;
    for (const VolumeMember& m : members)
        out.push_back(&m);
    return out;
}

} // namespace

const char* VolumeKindName(int kind)
{
    switch (kind) {
    case VolumeSimple:
        return "SIMPLE";
    case VolumeMirror:
        return "MIRROR";
    case VolumeSpanned:
        return "SPANNED";
    case VolumeStriped:
        return "STRIPPED";
    case VolumeRaid5:
        return "RAID5";
    default:
        return "UNKNOWN";
    }
}

bool ReadMember(const VolumeMember& member, uint8_t* out, uint64_t offset, uint64_t count)
{
    // Written as count > size - offset so that a huge count cannot wrap around. Example: a piece
    // of 100 sectors accepts offset 90, count 10 and rejects offset 90, count 11.
    if (!member.disk || offset > member.size || count > member.size - offset)
        return false;
    return member.disk->ReadSectors(out, member.absoluteStart + offset, count);
}

bool IDynamicDevice::beginRead(void* buffer, uint64_t first, uint64_t count)
{
    const uint64_t size = GetSectorCount();
    // Same wrap-free form as ReadMember. Zeroing up front means any part a subclass skips, such as
    // a spanned gap, comes back as zeros.
    if (first > size || count > size - first)
        return false;
    std::memset(buffer, 0, count * kSectorSize);
    return true;
}

CSimpleVolumeDevice::CSimpleVolumeDevice(DynamicVolumeInfo info, VolumeMember member)
    : IDynamicDevice(std::move(info)), m_member(std::move(member))
{
}

bool CSimpleVolumeDevice::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    if (!beginRead(buffer, firstSector, sectorCount))
        return false;
    if (sectorCount == 0 || ReadMember(m_member, static_cast<uint8_t*>(buffer), firstSector, sectorCount))
        return true;
    std::memset(buffer, 0, sectorCount * kSectorSize); // a failed read may leave anything behind
    return false;
}

CSpannedVolumeDevice::CSpannedVolumeDevice(DynamicVolumeInfo info, std::vector<VolumeMember> members)
    : IDynamicDevice(std::move(info)), m_members(std::move(members))
{
    // Stable, so pieces with equal offsets keep their given order; ReadSectors uses the first
    // piece that covers a sector.
    std::stable_sort(m_members.begin(), m_members.end(), [](const VolumeMember& a, const VolumeMember& b) {
        return a.volumeOffset < b.volumeOffset;
    });
}

std::vector<const VolumeMember*> CSpannedVolumeDevice::GetMembers() const
{
    return pointersTo(m_members);
}

bool CSpannedVolumeDevice::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    if (!beginRead(buffer, firstSector, sectorCount))
        return false;
    auto* out = static_cast<uint8_t*>(buffer);
    bool complete = true;
    uint64_t pos = firstSector;
    uint64_t left = sectorCount;
    while (left > 0) {
        // The piece that holds pos; a gap between pieces reads as lost up to the next piece.
        const VolumeMember* piece = nullptr;
        uint64_t nextStart = UINT64_MAX;
        for (const VolumeMember& m : m_members) {
            if (m.volumeOffset <= pos && pos - m.volumeOffset < m.size) {
                piece = &m;
                break;
            }
            if (m.volumeOffset > pos)
                nextStart = std::min(nextStart, m.volumeOffset);
        }
        uint64_t n;
        if (piece) {
            n = std::min(left, piece->size - (pos - piece->volumeOffset));
            if (!ReadMember(*piece, out, pos - piece->volumeOffset, n)) {
                std::memset(out, 0, n * kSectorSize);
                complete = false;
            }
        } else {
            // With no later piece, nextStart stays UINT64_MAX and the rest is a gap, already zero.
            // Example: pieces at 0..99 and 200..299, pos 150, left 100: n = 50, and the next pass
            // reads 50 sectors from the second piece.
            n = std::min(left, nextStart - pos);
            complete = false;
        }
        pos += n;
        out += n * kSectorSize;
        left -= n;
    }
    return complete;
}

// A stripe size of 0 becomes 1, so the divisions in ReadSectors never divide by zero; the RAID-5
// constructor does the same.
CStripedVolumeDevice::CStripedVolumeDevice(DynamicVolumeInfo info, std::vector<VolumeMember> members,
                                           uint64_t stripeSize)
    : IDynamicDevice(std::move(info)), m_members(std::move(members)),
      m_stripe(std::max<uint64_t>(stripeSize, 1))
{
}

std::vector<const VolumeMember*> CStripedVolumeDevice::GetMembers() const
{
    return pointersTo(m_members);
}

bool CStripedVolumeDevice::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    if (!beginRead(buffer, firstSector, sectorCount))
        return false;
    // Without members no sector can be mapped, and stripe % n would divide by zero; only an empty
    // read succeeds.
    if (m_members.empty())
        return sectorCount == 0;
    const uint64_t n = m_members.size();
    auto* out = static_cast<uint8_t*>(buffer);
    bool complete = true;
    uint64_t pos = firstSector;
    uint64_t left = sectorCount;
    while (left > 0) {
        // Example: stripe 128, three members, pos 500: stripe 3, row 1, column 0, 116 sectors in,
        // so it reads from member offset 1 * 128 + 116 = 244, at most 12 sectors before the stripe
        // ends.
        const uint64_t stripe = pos / m_stripe;
        const uint64_t row = stripe / n;
        const uint64_t column = stripe % n;
        const uint64_t inStripe = pos % m_stripe;
        const uint64_t piece = std::min(m_stripe - inStripe, left);
        if (!ReadMember(m_members[column], out, row * m_stripe + inStripe, piece)) {
            std::memset(out, 0, piece * kSectorSize);
            complete = false;
        }
        pos += piece;
        out += piece * kSectorSize;
        left -= piece;
    }
    return complete;
}

CMirrorVolumeDevice::CMirrorVolumeDevice(DynamicVolumeInfo info,
                                         std::vector<std::unique_ptr<IDynamicDevice>> plexes)
    : IDynamicDevice(std::move(info)), m_plexes(std::move(plexes))
{
}

std::vector<const VolumeMember*> CMirrorVolumeDevice::GetMembers() const
{
    std::vector<const VolumeMember*> out;
    for (const auto& plex : m_plexes) {
        const auto members = plex->GetMembers();
        out.insert(out.end(), members.begin(), members.end());
    }
    return out;
}

bool CMirrorVolumeDevice::readFromAnyPlex(uint8_t* out, uint64_t first, uint64_t count)
{
    for (const auto& plex : m_plexes) {
        // A plex that fails may have written part of the buffer; the next plex rewrites the whole
        // range, and the final memset clears what the last one left.
        if (plex->ReadSectors(out, first, count))
            return true;
    }
    std::memset(out, 0, count * kSectorSize);
    return false;
}

bool CMirrorVolumeDevice::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    if (!beginRead(buffer, firstSector, sectorCount))
        return false;
    auto* out = static_cast<uint8_t*>(buffer);
    if (sectorCount == 0 || readFromAnyPlex(out, firstSector, sectorCount))
        return true;
    // No plex gives the whole range: narrow down, so that each sector comes from a plex that
    // still has it.
    bool complete = true;
    // Only a 64-sector chunk that no plex gives whole is retried sector by sector. That way a
    // sector lost on one plex and another lost on the other both come through. complete ends false
    // only when some single sector comes from no plex.
    for (uint64_t done = 0; done < sectorCount;) {
        const uint64_t n = std::min(kMirrorChunk, sectorCount - done);
        uint8_t* chunk = out + done * kSectorSize;
        if (!readFromAnyPlex(chunk, firstSector + done, n)) {
            for (uint64_t i = 0; i < n; ++i)
                complete &= readFromAnyPlex(chunk + i * kSectorSize, firstSector + done + i, 1);
        }
        done += n;
    }
    return complete;
}

CRaid5VolumeDevice::CRaid5VolumeDevice(DynamicVolumeInfo info, std::vector<VolumeMember> members,
                                       uint64_t stripeSize)
    : IDynamicDevice(std::move(info)), m_members(std::move(members)),
      m_stripe(std::max<uint64_t>(stripeSize, 1))
{
}

std::vector<const VolumeMember*> CRaid5VolumeDevice::GetMembers() const
{
    return pointersTo(m_members);
}

// Parity is the XOR of a row's data stripes, so XOR-ing every other column, parity included, into
// a zeroed out restores the lost one. m_scratch stays on the object and grows to the largest piece
// rebuilt.
bool CRaid5VolumeDevice::rebuild(size_t lostColumn, uint8_t* out, uint64_t memberOffset, uint64_t count)
{
    const size_t bytes = count * kSectorSize;
    m_scratch.resize(bytes);
    std::memset(out, 0, bytes);
    for (size_t c = 0; c < m_members.size(); ++c) {
        if (c == lostColumn)
            continue;
        if (!ReadMember(m_members[c], m_scratch.data(), memberOffset, count)) {
            std::memset(out, 0, bytes);
            return false;
        }
        for (size_t i = 0; i < bytes; ++i)
            out[i] ^= m_scratch[i];
    }
    return true;
}

bool CRaid5VolumeDevice::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    if (!beginRead(buffer, firstSector, sectorCount))
        return false;
    const uint64_t n = m_members.size();
    // With fewer than two members a row has no data column, and n - 1 would be 0 in the divisions
    // below.
    if (n < 2)
        return sectorCount == 0;
    const uint64_t dataPerRow = (n - 1) * m_stripe;
    auto* out = static_cast<uint8_t*>(buffer);
    bool complete = true;
    uint64_t pos = firstSector;
    uint64_t left = sectorCount;
    while (left > 0) {
        // Example: three members, stripe 128, pos 300: row 1, parity in column 3 - 1 - 1 = 1, data
        // stripe 0 of the row, so column (1 + 1 + 0) % 3 = 2, 44 sectors in, member offset 128 +
        // 44 = 172.
        const uint64_t row = pos / dataPerRow;
        const uint64_t parity = n - 1 - row % n;
        const uint64_t dataIndex = (pos / m_stripe) % (n - 1);
        const size_t column = static_cast<size_t>((parity + 1 + dataIndex) % n);
        const uint64_t inStripe = pos % m_stripe;
        const uint64_t piece = std::min(m_stripe - inStripe, left);
        const uint64_t memberOffset = row * m_stripe + inStripe;
        // When the data member fails, the same place is rebuilt from the others. The piece counts
        // as lost, left as zeros, only when the rebuild fails too.
        if (!ReadMember(m_members[column], out, memberOffset, piece) &&
            !rebuild(column, out, memberOffset, piece))
            complete = false;
        pos += piece;
        out += piece * kSectorSize;
        left -= piece;
    }
    return complete;
}

} // namespace brv
