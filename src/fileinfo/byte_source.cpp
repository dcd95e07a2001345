/*
 * Implements the byte sources: bytes in memory, a window into another source, a read budget, a
 * catalogue file read through its data runs, and a local file read through POSIX calls. Every Read
 * first checks that the whole range lies inside the source. FileNodeByteSource::Open turns the
 * runs into extents in file order. Its Read then fetches the file one 64 KiB block at a time
 * through loadBlock, which keeps the last block and whether it loaded. readBytes gives any source
 * a buffer-returning form.
 */
#include "fileinfo/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "catalogue/data_run_list.h"
#include "catalogue/file_properties.h"
#include "storage/careful_read.h"

namespace brv {

namespace {

constexpr uint64_t kBlockSectors = 128; // 64 KiB
constexpr uint64_t kBlockBytes = kBlockSectors * kSectorSize;

// Written as n <= size - offset after checking offset <= size, so offset + n is never computed and
// cannot overflow.
bool fits(uint64_t offset, size_t n, uint64_t size)
{
    return offset <= size && n <= size - offset;
}

} // namespace

bool MemoryByteSource::Read(uint64_t offset, std::span<uint8_t> out)
{
    if (!fits(offset, out.size(), m_data.size()))
        return false;
    if (!out.empty())
        std::memcpy(out.data(), m_data.data() + offset, out.size());
    return true;
}

// Both ends are clipped to the inner source. With an inner source of 100 bytes, offset 80 and size
// 50 give a 20-byte window, and an offset past 100 gives an empty one.
WindowByteSource::WindowByteSource(IByteSource& inner, uint64_t offset, uint64_t size)
    : m_inner(inner), m_offset(std::min(offset, inner.Size())),
      m_size(std::min(size, inner.Size() - m_offset))
{
}

bool WindowByteSource::Read(uint64_t offset, std::span<uint8_t> out)
{
    return fits(offset, out.size(), m_size) && m_inner.Read(m_offset + offset, out);
}

bool BudgetByteSource::Read(uint64_t offset, std::span<uint8_t> out)
{
    // A read larger than the bytes left fails without spending the budget. A read that passes this
    // check spends it even if the inner read then fails.
    if (m_readsLeft == 0 || out.size() > m_bytesLeft)
        return false;
    --m_readsLeft;
    m_bytesLeft -= out.size();
    return m_inner.Read(offset, out);
}

std::unique_ptr<FileNodeByteSource> FileNodeByteSource::Open(const CFileNode* node, IStorageDev* device)
{
    const IFileProperties* props = node ? node->GetProperties() : nullptr;
    if (!props || props->IsFolder() || !device)
        return nullptr;
    // With either attribute set the runs do not hold the plain bytes, so no source is given.
    if ((props->GetAttributes() & (AttrCompressed | AttrEncrypted)) != 0)
        return nullptr;
    IDataRunList* runs = props->GetDataRunList();
    if (!runs || runs->IsResident())
        return nullptr;
    uint64_t firstSector = 0;
    uint32_t sectorsPerCluster = 0;
    // A zero cluster size would make the division by clusterBytes below divide by zero.
    if (!node->GetSourceContext(firstSector, sectorsPerCluster) || sectorsPerCluster == 0)
        return nullptr;
    const uint64_t size = props->GetSize();
    const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * kSectorSize;
    std::vector<Extent> extents;
    uint64_t at = 0;
    const uint64_t runCount = runs->GetRunCount();
    // Bounded by the runs and by the file's size: no more extents than bytes to cover.
    for (uint64_t i = 0; i < runCount && at < size; ++i) {
        const DataRun run = runs->GetRun(static_cast<size_t>(i));
        if (run.length == 0)
            continue;
        const uint64_t left = size - at;
        // Compares against left / clusterBytes instead of multiplying, so a huge run length cannot
        // overflow. With 4096-byte clusters and 10000 bytes left, a 3-cluster run (3 > 2) takes
        // 10000 bytes, while a 2-cluster run takes 8192.
        const uint64_t bytes = run.length > left / clusterBytes ? left : run.length * clusterBytes;
        Extent e;
        e.fileOffset = at;
        e.bytes = bytes;
        if (isSparse(run)) {
            e.sparse = true;
        } else {
            SectorRange range;
            if (!RunToSectors(run, firstSector, sectorsPerCluster, range))
                break; // the rest of the file is nowhere: reads there fail
            e.firstSector = range.first;
        }
        extents.push_back(e);
        at += bytes;
    }
    // The size given is where the extents end. A file whose runs stop early therefore reports a
    // smaller Size, and reads past it fail in fits.
    return std::unique_ptr<FileNodeByteSource>(new FileNodeByteSource(device, at, std::move(extents)));
}

bool FileNodeByteSource::loadBlock(uint64_t block)
{
    // A repeat of the same block returns the earlier result, including a failure, without reading
    // the device again.
    if (block == m_blockIndex)
        return m_blockOk;
    // The index is recorded and the block marked failed before reading, so an early return below
    // leaves the failure cached.
    m_blockIndex = block;
    m_blockOk = false;
    const uint64_t start = block * kBlockBytes;
    const uint64_t end = std::min(start + kBlockBytes, m_size);
    // Rounded up to whole sectors because the device reads whole sectors, and the tail past end
    // stays zero. A final block of 1000 bytes gets a 1024-byte buffer.
    m_block.assign(static_cast<size_t>((end - start + kSectorSize - 1) / kSectorSize * kSectorSize), 0);
    // Extents are in file order and start on sector boundaries except where a run ends
    // mid-cluster at the file's end; find the first that reaches this block.
    auto it = std::upper_bound(m_extents.begin(), m_extents.end(), start,
                               [](uint64_t off, const Extent& e) { return off < e.fileOffset + e.bytes; });
    uint64_t at = start;
    for (; it != m_extents.end() && at < end; ++it) {
        const Extent& e = *it;
        if (e.fileOffset > at)
            return false;
        const uint64_t inExtent = at - e.fileOffset;
        const uint64_t take = std::min(e.bytes - inExtent, end - at);
        if (!e.sparse) {
            // Extents start on a sector and blocks are whole sectors: offsets stay aligned.
            const uint64_t first = e.firstSector + inExtent / kSectorSize;
            // Rounded up to whole sectors. A short last piece still fits, because the buffer was
            // rounded up the same way.
            const uint64_t count = (take + kSectorSize - 1) / kSectorSize;
            const CarefulRead read =
                ReadSectorsCarefully(*m_device, m_block.data() + (at - start), first, count);
            if (!read.ok())
                return false;
        }
        at += take;
    }
    // Running out of extents before end leaves the block failed.
    m_blockOk = at >= end;
    return m_blockOk;
}

bool FileNodeByteSource::Read(uint64_t offset, std::span<uint8_t> out)
{
    if (!fits(offset, out.size(), m_size))
        return false;
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t pos = offset + done;
        const uint64_t block = pos / kBlockBytes;
        if (!loadBlock(block))
            return false;
        const uint64_t inBlock = pos - block * kBlockBytes;
        // A read that crosses a block boundary takes the rest of this block, and the next pass
        // loads the following block.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size() - done, kBlockBytes - inBlock));
        std::memcpy(out.data() + done, m_block.data() + inBlock, n);
        done += n;
    }
    return true;
}

std::unique_ptr<LocalFileByteSource> LocalFileByteSource::Open(const std::string& path)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component, and the fstat check below
    // turns away anything that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<LocalFileByteSource>(
        new LocalFileByteSource(fd, static_cast<uint64_t>(st.st_size)));
}

LocalFileByteSource::~LocalFileByteSource()
{
    ::close(m_fd);
}

bool LocalFileByteSource::Read(uint64_t offset, std::span<uint8_t> out)
{
    if (!fits(offset, out.size(), m_size))
        return false;
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        // Zero means end of file came before the range ended, for instance when the file got
        // shorter after Open took its size. The read then fails rather than loop.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> readBytes(IByteSource& source, uint64_t offset, size_t n)
{
    std::vector<uint8_t> buf(n);
    if (n == 0 || !source.Read(offset, buf))
        return {};
    return buf;
}

} // namespace brv
