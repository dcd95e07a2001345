// Picture sizes from the fixed headers of PNG, GIF and BMP.
#include <cstdlib>

#include "fileinfo/info_formats.h"

namespace brv::info {

namespace {

// Stores both dimensions together, and only when each is between 1 and UINT32_MAX; otherwise any
// earlier width and height in info stay as they were.
void setSize(FileInfo& info, uint64_t width, uint64_t height)
{
    if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX)
        return;
    info.width = static_cast<uint32_t>(width);
    info.height = static_cast<uint32_t>(height);
}

} // namespace

bool readPng(IByteSource& src, FileInfo& info)
{
    // Signature, then IHDR: length, "IHDR", width, height (big-endian).
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Twenty-four bytes cover the 8-byte signature, the first chunk's length and type, and the
    // IHDR width and height.
    const std::vector<uint8_t> head = readBytes(src, 0, 24);
    if (head.empty() || !bytesEqual(head, 0, kSignature, 8))
        return false;
    // A file with the right signature but no leading IHDR still counts as PNG; it just gets no
    // size.
    if (bytesEqual(head, 12, "IHDR", 4))
        setSize(info, readBEOr<uint32_t>(head, 16), readBEOr<uint32_t>(head, 20));
    return true;
}

bool readGif(IByteSource& src, FileInfo& info)
{
    const std::vector<uint8_t> head = readBytes(src, 0, 10);
    if (head.empty() || (!bytesEqual(head, 0, "GIF87a", 6) && !bytesEqual(head, 0, "GIF89a", 6)))
        return false;
    // The GIF screen width and height are little-endian 16-bit values at offsets 6 and 8.
    setSize(info, le16(head, 6), le16(head, 8));
    return true;
}

bool readBmp(IByteSource& src, FileInfo& info)
{
    constexpr size_t kInfoHeader = 14;
    const std::vector<uint8_t> head = readBytes(src, 0, 26);
    if (head.empty() || head[0] != 'B' || head[1] != 'M')
        return false;
    // The info header follows the 14-byte file header, and its size field tells the two layouts
    // apart.
    const uint32_t headerSize = le32(head, kInfoHeader);
    if (headerSize == 12) { // OS/2 BITMAPCOREHEADER
        setSize(info, le16(head, 18), le16(head, 20));
    } else if (headerSize >= 40) {
        // A negative height means rows stored top down.
        const auto width = static_cast<int32_t>(le32(head, 18));
        const auto height = static_cast<int32_t>(le32(head, 22));
        // Only the magnitude of the height is kept, so -600 gives 600. A height of INT32_MIN is
        // skipped.
        if (width > 0 && height != INT32_MIN)
            setSize(info, static_cast<uint64_t>(width), static_cast<uint64_t>(std::llabs(height)));
    }
    // A header size the code does not handle still reports a BMP, only without a size.
    return true;
}

} // namespace brv::info
