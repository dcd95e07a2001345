/*
 * Picks a format reader from a file's first bytes and runs it over the source wrapped in a read
 * budget. The same detection serves byte buffers, catalogue files, local files and a per-node
 * cache. A reader that fails, or that fills in nothing, gives no info.
 */
#include "fileinfo/file_info_reader.h"

#include "fileinfo/info_formats.h"

namespace brv {

namespace {

using Reader = bool (*)(IByteSource&, FileInfo&);

// The reader for a file's first bytes, cheapest test first.
Reader readerFor(ByteSpan head)
{
    // Fewer than 4 bytes match no format, and that includes a failed head read, which comes back
    // empty.
    if (head.size() < 4)
        return nullptr;
    if (head[0] == 0xFF && head[1] == 0xD8)
        return info::readJpeg;
    if ((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))
        return info::readTiff;
    if (head[0] == 0x89 && head[1] == 'P')
        return info::readPng;
    if (bytesEqual(head, 0, "GIF8", 4))
        return info::readGif;
    if (bytesEqual(head, 0, "RIFF", 4))
        return info::readRiff;
    if (bytesEqual(head, 0, "%PDF", 4))
        return info::readPdf;
    if (bytesEqual(head, 0, "FUJIFILM", 8))
        return info::readRaf;
    if (head[0] == 'B' && head[1] == 'M')
        return info::readBmp;
    // Either an ID3 tag or an MPEG frame sync: 0xFF followed by a byte whose top three bits are
    // set.
    if (bytesEqual(head, 0, "ID3", 3) || (head[0] == 0xFF && (head[1] & 0xE0) == 0xE0))
        return info::readMp3;
    if (head.size() >= 8)
        return info::readIsoMedia; // tells by the first box's type
    return nullptr;
}

} // namespace

std::optional<FileInfo> ReadFileInfo(IByteSource& source)
{
    // The head read below is counted against the same budget that the chosen reader then uses.
    BudgetByteSource budget(source, kInfoReadBytes, kInfoReads);
    const std::vector<uint8_t> head =
        readBytes(budget, 0, static_cast<size_t>(std::min<uint64_t>(16, source.Size())));
    const Reader reader = readerFor(head);
    if (!reader)
        return std::nullopt;
    FileInfo info;
    if (!reader(budget, info) || info.Empty())
        return std::nullopt;
    return info;
}

std::optional<FileInfo> ReadFileInfoBytes(ByteSpan data)
{
    MemoryByteSource source(data);
    return ReadFileInfo(source);
}

std::optional<FileInfo> ReadFileInfo(const CFileNode* node, IStorageDev* device)
{
    auto source = FileNodeByteSource::Open(node, device);
    if (!source)
        return std::nullopt;
    return ReadFileInfo(*source);
}

std::optional<FileInfo> ReadLocalFileInfo(const std::string& path)
{
    auto source = LocalFileByteSource::Open(path);
    if (!source)
        return std::nullopt;
    return ReadFileInfo(*source);
}

std::optional<FileInfo> DeviceFileInfoSource::InfoOf(const CFileNode& node) const
{
    // Nodes are looked up by address. A failed read is stored as nullopt too, so it is not tried
    // again.
    if (auto it = m_known.find(&node); it != m_known.end())
        return it->second;
    std::optional<FileInfo> info = ReadFileInfo(&node, m_device);
    m_known.emplace(&node, info);
    return info;
}

} // namespace brv
