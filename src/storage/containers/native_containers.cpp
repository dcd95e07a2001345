/*
 * Reads disk images without an outside library: VDI through its block map, and raw images split
 * across numbered or lettered part files. Both sit on byte sources that read a regular file or a
 * memory buffer. CByteContainerDevice::ReadSectors checks a sector request against the media,
 * passes the in-media bytes to a subclass's ReadBytes and zero-fills the rest. OpenVdi validates
 * the header and loads the whole block map before building its device. SplitRawPartNames finds the
 * sibling part names, and OpenSplitRaw sizes every part but the last like the first.
 */
#include "storage/containers/native_containers.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "common/bytes.h"
#include "platform/linux/block_device.h"

namespace brv {

// ---- byte sources

CFileByteSource::CFileByteSource(const std::string& path)
{
    bool isBlock = false;
    m_fd = openDeviceReadOnly(path, isBlock);
    // Block devices are refused, as are files whose size cannot be read. Either case leaves the
    // descriptor at -1 and the size at 0, so every later ReadAt fails.
    if (m_fd >= 0 && (isBlock || !deviceByteSize(m_fd, m_size))) {
        closeDevice(m_fd);
        m_fd = -1;
        m_size = 0;
    }
}

CFileByteSource::~CFileByteSource()
{
    closeDevice(m_fd);
}

bool CFileByteSource::ReadAt(void* buffer, size_t length, uint64_t offset)
{
    size_t got = 0;
    // A short read counts as failure.
    return m_fd >= 0 && readAt(m_fd, buffer, length, offset, got) && got == length;
}

bool CMemoryByteSource::ReadAt(void* buffer, size_t length, uint64_t offset)
{
    // Written as a subtraction so that offset + length cannot overflow. E.g. offset 10 on a
    // 16-byte source allows at most 6 bytes.
    if (offset > m_bytes.size() || length > m_bytes.size() - offset)
        return false;
    if (length > 0) // an empty source has no data pointer to copy from
        std::memcpy(buffer, m_bytes.data() + offset, length);
    return true;
}

// ---- the common sector front

bool CByteContainerDevice::ReadSectors(void* buffer, uint64_t firstSector, uint64_t sectorCount)
{
    const uint64_t count = GetSectorCount();
    // The whole request must lie within the sector count; the subtraction avoids overflowing
    // firstSector + sectorCount.
    if (firstSector >= count || sectorCount > count - firstSector)
        return false;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t offset = firstSector * kSectorSize;
    const uint64_t length = sectorCount * kSectorSize;
    // When the media size is not a whole number of sectors, the last sector runs past it. Only
    // mediaSize - offset bytes are asked of ReadBytes, and the rest of the buffer is zeroed.
    const uint64_t inside = std::min(length, m_info.mediaSize - offset);
    if (!ReadBytes(out, offset, static_cast<size_t>(inside)))
        return false;
    std::memset(out + inside, 0, static_cast<size_t>(length - inside));
    return true;
}

// ---- VDI

namespace {

// Header fields of VDI 1.1, offsets from the file's start.
constexpr size_t kVdiSignatureOffset = 0x40;
// Expected little-endian at kVdiSignatureOffset; LooksLikeVdi tests nothing else.
constexpr uint32_t kVdiSignature = 0xBEDA107F;
constexpr size_t kVdiVersion = 0x44;
constexpr size_t kVdiImageType = 0x4C;
constexpr size_t kVdiOffsetBlocks = 0x154;
constexpr size_t kVdiOffsetData = 0x158;
constexpr size_t kVdiSectorSize = 0x168;
constexpr size_t kVdiDiskSize = 0x170;
constexpr size_t kVdiBlockSize = 0x178;
constexpr size_t kVdiBlockExtra = 0x17C;
constexpr size_t kVdiBlocksInImage = 0x180;
// The header read covers bytes up to this offset, so every field above lies within it, and the
// block map must start at or after it.
constexpr size_t kVdiHeaderEnd = 0x188;

constexpr uint32_t kVdiTypeDynamic = 1;
constexpr uint32_t kVdiTypeFixed = 2;
constexpr uint32_t kVdiTypeDifferencing = 4;
// Block map entries at or above this hold no data: never written, or discarded (zeros).
constexpr uint32_t kVdiBlockFree = 0xFFFFFFFE;

// Maps guest offsets to file offsets through the block map, one block at a time. Each stored block
// is preceded by blockExtra bytes.
class CVdiDevice : public CByteContainerDevice {
  public:
    CVdiDevice(std::unique_ptr<IByteSource> file, std::vector<uint32_t> map, uint64_t dataOffset,
               uint32_t blockSize, uint32_t blockExtra, ContainerInfo info)
        : m_file(std::move(file)), m_map(std::move(map)), m_dataOffset(dataOffset), m_blockSize(blockSize),
          m_blockExtra(blockExtra)
    {
        m_info = std::move(info);
    }

  protected:
    bool ReadBytes(uint8_t* out, uint64_t offset, size_t length) override
    {
        while (length > 0) {
            const uint64_t block = offset / m_blockSize;
            const uint64_t within = offset % m_blockSize;
            // A read is split at block boundaries. With 1 MiB blocks, offset 1 MiB - 100 and
            // length 300 become 100 bytes from block 0 and 200 bytes from block 1.
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, m_blockSize - within));
            // A block beyond the map fails the read instead of reading as zeros.
            if (block >= m_map.size())
                return false;
            const uint32_t entry = m_map[block];
            if (entry >= kVdiBlockFree) {
                std::memset(out, 0, piece);
            } else {
                // entry < 2^32 and a block is at most 2^30 bytes: no overflow in 64 bits.
                const uint64_t at = m_dataOffset + uint64_t{entry} * (uint64_t{m_blockSize} + m_blockExtra) +
                                    m_blockExtra + within;
                // A stored block sits at dataOffset + entry × (block + extra), after its own extra
                // bytes. E.g. entry 3, a 1 MiB block, extra 0 and within 10 read from dataOffset +
                // 3 MiB + 10.
                if (!m_file->ReadAt(out, piece, at))
                    return false;
            }
            out += piece;
            offset += piece;
            length -= piece;
        }
        return true;
    }

  private:
    std::unique_ptr<IByteSource> m_file;
    std::vector<uint32_t> m_map;
    uint64_t m_dataOffset;
    uint32_t m_blockSize;
    uint32_t m_blockExtra;
};

} // namespace

bool LooksLikeVdi(const uint8_t* head, size_t size)
{
    // Only the signature is checked here; version and type are checked when the image is opened.
    return readLE<uint32_t>(ByteSpan(head, size), kVdiSignatureOffset) == kVdiSignature;
}

std::unique_ptr<IContainerDevice> OpenVdi(std::unique_ptr<IByteSource> file, std::string path,
                                          std::string& error)
{
    std::array<uint8_t, kVdiHeaderEnd> header{};
    // A null source, a short file and a wrong signature all give the same error.
    if (!file || !file->ReadAt(header.data(), header.size(), 0) ||
        !LooksLikeVdi(header.data(), header.size())) {
        error = "not a VDI image";
        return nullptr;
    }
    const ByteSpan h(header);
    const uint32_t version = readLEOr<uint32_t>(h, kVdiVersion);
    const uint32_t type = readLEOr<uint32_t>(h, kVdiImageType);
    const uint32_t mapOffset = readLEOr<uint32_t>(h, kVdiOffsetBlocks);
    const uint32_t dataOffset = readLEOr<uint32_t>(h, kVdiOffsetData);
    const uint32_t sectorSize = readLEOr<uint32_t>(h, kVdiSectorSize);
    const uint64_t diskSize = readLEOr<uint64_t>(h, kVdiDiskSize);
    const uint32_t blockSize = readLEOr<uint32_t>(h, kVdiBlockSize);
    const uint32_t blockExtra = readLEOr<uint32_t>(h, kVdiBlockExtra);
    const uint32_t blocks = readLEOr<uint32_t>(h, kVdiBlocksInImage);

    // The major version is the high 16 bits: 0x00010001 reads as 1.1 and is accepted. Any other
    // major is refused, with both halves in the message.
    if (version >> 16 != 1) {
        error = "VDI version " + std::to_string(version >> 16) + "." + std::to_string(version & 0xFFFF) +
                " is not supported";
        return nullptr;
    }
    if (type == kVdiTypeDifferencing) {
        error = "a differencing VDI image holds only changes to its parent";
        return nullptr;
    }
    if (type != kVdiTypeDynamic && type != kVdiTypeFixed) {
        error = "VDI image type " + std::to_string(type) + " is not supported";
        return nullptr;
    }
    // Blocks are whole sectors, at most 256 MiB (VirtualBox writes 1 MiB).
    if (blockSize == 0 || blockSize % kSectorSize || blockSize > (256u << 20) || blockExtra > (256u << 20)) {
        // A zero or unaligned block size would break the division and sector alignment in
        // ReadBytes. The caps also keep that function's stride product small.
        error = "VDI block size does not hold together";
        return nullptr;
    }
    // The count must cover diskSize and may exceed what it needs by at most one. E.g. a 10 MiB
    // disk with 1 MiB blocks accepts 10 or 11 blocks.
    if (blocks > diskSize / blockSize + 1 || uint64_t{blocks} * blockSize < diskSize) {
        error = "VDI block count does not cover the disk";
        return nullptr;
    }
    const uint64_t mapBytes = uint64_t{blocks} * 4;
    // Comparing mapBytes against the remaining size keeps mapOffset + mapBytes from overflowing.
    if (mapOffset < kVdiHeaderEnd || mapOffset > file->Size() || mapBytes > file->Size() - mapOffset) {
        error = "VDI block map lies outside the file";
        return nullptr;
    }
    std::vector<uint8_t> raw(static_cast<size_t>(mapBytes));
    if (!file->ReadAt(raw.data(), raw.size(), mapOffset)) {
        error = "VDI block map cannot be read";
        return nullptr;
    }
    // Entries are decoded into host order once, so ReadBytes can index them directly.
    std::vector<uint32_t> map(blocks);
    for (uint32_t i = 0; i < blocks; ++i)
        map[i] = readLEOr<uint32_t>(ByteSpan(raw), size_t{i} * 4);

    ContainerInfo info;
    info.kind = ContainerKind::Vdi;
    info.format = type == kVdiTypeFixed ? "fixed" : "dynamic";
    info.mediaSize = diskSize;
    // A stored sector size of 0 becomes 512. Reads still step in kSectorSize units, whatever this
    // value is.
    info.bytesPerSector = sectorSize ? sectorSize : 512;
    info.files = {std::move(path)};
    return std::make_unique<CVdiDevice>(std::move(file), std::move(map), dataOffset, blockSize, blockExtra,
                                        std::move(info));
}

// ---- split raw

namespace {

// Bound on the parts of one image (split's two letters give 676, three digits 999).
constexpr size_t kMaxSplitParts = 100000;
// Names tried past a missing part before the set is taken to have ended.
constexpr int kMissingPartLookahead = 3;

// False for an empty string, so an empty suffix counts as neither digits nor letters.
bool allOf(const std::string& s, int (*pred)(int))
{
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)); });
}

// The suffix after the given one, keeping its width: 001 -> 002, az -> ba. "" past the last.
std::string nextSuffix(std::string s)
{
    // Counts like an odometer within a fixed width, e.g. 099 -> 100. Any suffix that is not all
    // digits is counted as letters.
    const bool digits = allOf(s, [](int c) { return c >= '0' && c <= '9' ? 1 : 0; });
    const char low = digits ? '0' : 'a';
    const char high = digits ? '9' : 'z';
    for (size_t i = s.size(); i-- > 0;) {
        if (s[i] != high) {
            ++s[i];
            return s;
        }
        s[i] = low;
    }
    return "";
}

bool fileExists(const std::string& path)
{
    // Only regular files count; a directory or device with that name is treated as absent.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Every part but the last is taken to be as long as the first, and the last holds the rest of the
// media size.
class CSplitRawDevice : public CByteContainerDevice {
  public:
    CSplitRawDevice(std::vector<std::unique_ptr<IByteSource>> parts, uint64_t partSize, ContainerInfo info)
        : m_parts(std::move(parts)), m_partSize(partSize)
    {
        m_info = std::move(info);
    }

  protected:
    bool ReadBytes(uint8_t* out, uint64_t offset, size_t length) override
    {
        while (length > 0) {
            // The index is clamped to the last part, which can be longer than the others. E.g.
            // three 100-byte parts sized 100, 100, 150: offset 320 goes to part 2 at within 120.
            const uint64_t index = std::min<uint64_t>(offset / m_partSize, m_parts.size() - 1);
            const uint64_t within = offset - index * m_partSize;
            IByteSource* part = m_parts[index].get();
            const bool last = index + 1 == m_parts.size();
            const uint64_t span = last ? m_info.mediaSize - index * m_partSize : m_partSize;
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, span - within));
            // A missing part, or one cut shorter than its place in the set, cannot give these bytes.
            if (!part || within > part->Size() || piece > part->Size() - within ||
                !part->ReadAt(out, piece, within))
                return false;
            out += piece;
            offset += piece;
            length -= piece;
        }
        return true;
    }

  private:
    std::vector<std::unique_ptr<IByteSource>> m_parts;
    uint64_t m_partSize;
};

} // namespace

std::vector<std::string> SplitRawPartNames(const std::string& first)
{
    const size_t dot = first.rfind('.');
    // A name without a dot in its last path component cannot be a part.
    if (dot == std::string::npos || first.find('/', dot) != std::string::npos)
        return {};
    const std::string base = first.substr(0, dot + 1);
    std::string suffix = first.substr(dot + 1);
    const bool digits = allOf(suffix, [](int c) { return c >= '0' && c <= '9' ? 1 : 0; });
    const bool letters = allOf(suffix, [](int c) { return c >= 'a' && c <= 'z' ? 1 : 0; });
    // First parts only: .000/.001 (any width of at least two), .aa (.aaa, ...).
    const bool firstDigits = digits && suffix.size() >= 2 &&
                             suffix.find_first_not_of('0') >= suffix.size() - 1 && suffix.back() <= '1';
    // firstDigits accepts zeros ending in 0 or 1 (00, 01, 000, 001). firstLetters accepts only
    // a's, so .ab is not a start.
    const bool firstLetters =
        letters && suffix.size() >= 2 && suffix.find_first_not_of('a') == std::string::npos;
    if (!firstDigits && !firstLetters)
        return {};

    // names gets an empty string wherever a part is missing but a later one exists. pending holds
    // at most kMissingPartLookahead + 1 names.
    std::vector<std::string> names{first};
    std::vector<std::string> pending; // missing names, kept only if a later part turns up
    std::string prefix = base;
    // Ends at kMaxSplitParts names, at a suffix past its last value, or after too many missing
    // names in a row.
    while (names.size() + pending.size() < kMaxSplitParts) {
        std::string next = nextSuffix(suffix);
        // GNU split without -a widens its letters as it runs out: ...yz, zaaa, ... zyzz, zzaaaa.
        if (letters && !next.empty() && next[0] == 'z' &&
            next.find_first_not_of('a', 1) == std::string::npos && !fileExists(prefix + next)) {
            // When the next name would be z followed by a's (after yz comes za) and no such file
            // exists, a file named z plus one more a (zaaa) switches to the wider scheme. The z
            // joins the prefix, and counting resumes at aaa.
            const std::string wider = "z" + std::string(suffix.size() + 1, 'a');
            if (fileExists(prefix + wider)) {
                prefix += "z";
                next = wider.substr(1);
            }
        }
        // Digits past all nines, or letters past all z's without a wider file, end the set.
        if (next.empty())
            break;
        suffix = next;
        const std::string name = prefix + suffix;
        // A found part first turns each pending miss into an empty slot, so each index still
        // matches the part's position.
        if (fileExists(name)) {
            for (size_t i = 0; i < pending.size(); ++i)
                names.emplace_back();
            pending.clear();
            names.push_back(name);
            continue;
        }
        pending.push_back(name);
        // More than three misses in a row end the search. Those trailing misses are dropped, since
        // no part follows them.
        if (pending.size() > kMissingPartLookahead)
            break;
    }
    // A lone first part is not a split set.
    if (names.size() < 2)
        return {};
    return names;
}

std::unique_ptr<IContainerDevice> OpenSplitRaw(std::vector<std::unique_ptr<IByteSource>> parts,
                                               std::vector<std::string> names, std::string& error)
{
    // The first part's size fixes every part but the last, and the last part's size fixes the
    // tail, so both must be present. Middle parts may be null and fail only when read.
    if (parts.size() < 2 || !parts.front() || !parts.back() || parts.front()->Size() == 0) {
        error = "the first and last parts of a split image must be there and not empty";
        return nullptr;
    }
    const uint64_t partSize = parts.front()->Size();
    const uint64_t lastSize = parts.back()->Size();
    const uint64_t before = parts.size() - 1;
    // Checks that (parts - 1) × partSize + lastSize fits in 64 bits before computing it.
    if (before > UINT64_MAX / partSize || lastSize > UINT64_MAX - before * partSize) {
        error = "split image is too large";
        return nullptr;
    }
    ContainerInfo info;
    info.kind = ContainerKind::SplitRaw;
    info.format = std::to_string(parts.size()) + " parts";
    info.mediaSize = before * partSize + lastSize;
    info.files = std::move(names);
    return std::make_unique<CSplitRawDevice>(std::move(parts), partSize, std::move(info));
}

} // namespace brv
