// ISO base media files (MP4, MOV, 3GP, HEIF, CR3): the boxes that hold a recording's length,
// a picture's size and a CR3's EXIF blocks.
#include <algorithm>
#include <string_view>

#include "fileinfo/info_formats.h"

namespace brv::info {

namespace {

// Boxes looked at on one level: real files have a few dozen.
constexpr size_t kMaxBoxes = 1024;
// Seconds from 1904-01-01 (the boxes' epoch) to 1970-01-01.
constexpr int64_t kMacEpochToUnix = 2082844800;
constexpr uint8_t kCanonUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                    0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

struct Box {
    std::string_view type;
    uint64_t data = 0; // first byte after the header
    uint64_t end = 0;
};

// Calls visit(box) for each box in [begin, end); stops when visit returns false.
template <class Visit> void walkBoxes(IByteSource& src, uint64_t begin, uint64_t end, Visit visit)
{
    uint64_t pos = begin;
    for (size_t n = 0; n < kMaxBoxes && pos + 8 <= end; ++n) {
        const std::vector<uint8_t> h = readBytes(src, pos, std::min<uint64_t>(16, end - pos));
        if (h.size() < 8)
            return;
        uint64_t size = readBEOr<uint32_t>(h, 0);
        uint64_t header = 8;
        if (size == 1) {
            if (h.size() < 16)
                return;
            size = readBEOr<uint64_t>(h, 8);
            header = 16;
        } else if (size == 0) {
            size = end - pos; // to the end of its container
        }
        if (size < header || size > end - pos)
            return;
        char type[4];
        std::copy_n(h.begin() + 4, 4, type);
        if (!visit(Box{std::string_view(type, 4), pos + header, pos + size}))
            return;
        pos += size;
    }
}

void readMovieHeader(IByteSource& src, const Box& box, FileInfo& info)
{
    const std::vector<uint8_t> b = readBytes(src, box.data, std::min<uint64_t>(32, box.end - box.data));
    if (b.size() < 20)
        return;
    uint64_t created = 0, timescale = 0, duration = 0;
    bool unknownLength = false;
    if (b[0] == 1 && b.size() >= 32) {
        created = readBEOr<uint64_t>(b, 4);
        timescale = readBEOr<uint32_t>(b, 20);
        duration = readBEOr<uint64_t>(b, 24);
        unknownLength = duration == UINT64_MAX;
    } else if (b[0] == 0) {
        created = readBEOr<uint32_t>(b, 4);
        timescale = readBEOr<uint32_t>(b, 12);
        duration = readBEOr<uint32_t>(b, 16);
        unknownLength = duration == UINT32_MAX;
    } else {
        return;
    }
    if (timescale > 0 && !unknownLength)
        info.durationSeconds = static_cast<double>(duration) / static_cast<double>(timescale);
    // Zero is what writers put when they do not know; anything before 1970 is as unlikely.
    if (created > static_cast<uint64_t>(kMacEpochToUnix) && created < (uint64_t{1} << 40))
        info.taken = CalendarFromUnixSeconds(static_cast<int64_t>(created) - kMacEpochToUnix);
}

void readTrackHeader(IByteSource& src, const Box& box, FileInfo& info)
{
    const std::vector<uint8_t> b = readBytes(src, box.data, std::min<uint64_t>(96, box.end - box.data));
    if (b.empty())
        return;
    // 16.16 fixed-point width and height after the matrix.
    const size_t at = b[0] == 1 ? 88 : 76;
    const uint32_t width = readBEOr<uint32_t>(b, at) >> 16;
    const uint32_t height = readBEOr<uint32_t>(b, at + 4) >> 16;
    // Sound tracks have none; the first track with a size is the picture.
    if (width > 0 && height > 0 && !info.width) {
        info.width = width;
        info.height = height;
    }
}

void readMovie(IByteSource& src, const Box& moov, FileInfo& info)
{
    walkBoxes(src, moov.data, moov.end, [&](const Box& box) {
        if (box.type == "mvhd") {
            readMovieHeader(src, box, info);
        } else if (box.type == "trak") {
            walkBoxes(src, box.data, box.end, [&](const Box& inner) {
                if (inner.type == "tkhd")
                    readTrackHeader(src, inner, info);
                return inner.type != "tkhd";
            });
        } else if (box.type == "uuid") {
            // Canon CR3 keeps its TIFF IFD0 (CMT1) and EXIF IFD (CMT2) as TIFF files here.
            const std::vector<uint8_t> id = readBytes(src, box.data, 16);
            if (id.empty() || !bytesEqual(id, 0, kCanonUuid, 16))
                return true;
            walkBoxes(src, box.data + 16, box.end, [&](const Box& inner) {
                if (inner.type == "CMT1" || inner.type == "CMT2") {
                    WindowByteSource tiff(src, inner.data, inner.end - inner.data);
                    FileInfo part;
                    readTiff(tiff, part);
                    if (info.cameraMake.empty())
                        info.cameraMake = part.cameraMake;
                    if (info.cameraModel.empty())
                        info.cameraModel = part.cameraModel;
                    if (part.taken && inner.type == "CMT2")
                        info.taken = part.taken;
                    else if (part.taken && !info.taken)
                        info.taken = part.taken;
                }
                return true;
            });
        }
        return true;
    });
}

// HEIF and AVIF: the picture's size is an "ispe" property in meta/iprp/ipco; the largest
// is the picture itself (the others are tiles and thumbnails).
void readHeifMeta(IByteSource& src, const Box& meta, FileInfo& info)
{
    uint64_t bestArea = 0;
    walkBoxes(src, meta.data + 4, meta.end, [&](const Box& iprp) {
        if (iprp.type != "iprp")
            return true;
        walkBoxes(src, iprp.data, iprp.end, [&](const Box& ipco) {
            if (ipco.type != "ipco")
                return true;
            walkBoxes(src, ipco.data, ipco.end, [&](const Box& prop) {
                if (prop.type != "ispe")
                    return true;
                const std::vector<uint8_t> b = readBytes(src, prop.data, 12);
                if (b.empty())
                    return true;
                const uint32_t w = readBEOr<uint32_t>(b, 4);
                const uint32_t h = readBEOr<uint32_t>(b, 8);
                if (w > 0 && h > 0 && uint64_t{w} * h > bestArea) {
                    bestArea = uint64_t{w} * h;
                    info.width = w;
                    info.height = h;
                }
                return true;
            });
            return false;
        });
        return false;
    });
}

bool isTopLevelType(std::string_view t)
{
    return t == "ftyp" || t == "moov" || t == "mdat" || t == "free" || t == "skip" || t == "wide" ||
           t == "pnot";
}

} // namespace

bool readIsoMedia(IByteSource& src, FileInfo& info)
{
    const std::vector<uint8_t> head = readBytes(src, 0, 12);
    if (head.size() < 8 ||
        !isTopLevelType(std::string_view(reinterpret_cast<const char*>(head.data()) + 4, 4)))
        return false;
    // A Canon CR3 is a still picture kept in a movie's boxes: its movie length means nothing.
    const bool still = bytesEqual(head, 4, "ftypcrx ", 8);
    walkBoxes(src, 0, src.Size(), [&](const Box& box) {
        if (box.type == "moov")
            readMovie(src, box, info);
        else if (box.type == "meta")
            readHeifMeta(src, box, info);
        return true;
    });
    if (still)
        info.durationSeconds.reset();
    return true;
}

} // namespace brv::info
