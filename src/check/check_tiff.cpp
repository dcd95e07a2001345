// TIFF and the camera RAW files built on it: every directory of the chain and the ones its
// entries point at (sub-directories, EXIF, GPS) lies inside the file, each entry's values
// too, and so does every strip or tile. Deflate-compressed strips are inflated, since only
// their data shows another file's bytes. Fujifilm RAF is a header of offsets; they are
// checked the same way.
#include <zlib.h>

#include <algorithm>
#include <set>
#include <vector>

#include "check/check_formats.h"

namespace brv::check {

namespace {

// Directory entry: tag (2), type (2), count (4), value or offset (4).
constexpr size_t kEntrySize = 12;
constexpr uint16_t kMaxEntries = 4096;
// Directories visited at most: a camera file has a handful, a multi-page TIFF some hundreds.
constexpr size_t kMaxDirectories = 1024;
constexpr uint32_t kMaxStrips = 1u << 20;

constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagStripByteCounts = 279;
constexpr uint16_t kTagTileOffsets = 324;
constexpr uint16_t kTagTileByteCounts = 325;
constexpr uint16_t kTagSubIfds = 330;
constexpr uint16_t kTagJpegOffset = 513;
constexpr uint16_t kTagJpegLength = 514;
constexpr uint16_t kTagExifIfd = 34665;
constexpr uint16_t kTagGpsIfd = 34853;
constexpr uint16_t kTagInteropIfd = 40965;
// Panasonic RW2 keeps its raw data's offset in a tag of its own; its strip tags are not reliable.
constexpr uint16_t kTagPanasonicRawOffset = 0x118;
constexpr uint16_t kPanasonicMagic = 0x0055;

constexpr uint16_t kCompressionDeflate = 8;
constexpr uint16_t kCompressionAdobeDeflate = 32946;

// Bytes of one value of each field type (1 BYTE ... 13 IFD); 0: no such type.
constexpr uint8_t kTypeSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeIfd = 13;

class TiffWalk {
  public:
    TiffWalk(ByteSpan data, bool bigEndian, bool panasonic) : m_d(data), m_big(bigEndian), m_panasonic(panasonic) {}

    CheckResult run(uint32_t firstDirectory)
    {
        m_pending.push_back(firstDirectory);
        // Each pass takes one directory never seen before; their number is bounded.
        while (!m_pending.empty()) {
            const uint32_t at = m_pending.back();
            m_pending.pop_back();
            if (at == 0 || !m_seen.insert(at).second)
                continue;
            if (m_seen.size() > kMaxDirectories)
                return notChecked("TIFF: too many directories to check");
            if (auto bad = directory(at))
                return damaged("TIFF: " + *bad);
        }
        return intact();
    }

  private:
    std::optional<std::string> directory(uint32_t at)
    {
        const auto count = u16(at);
        if (!count || !inBounds(m_d, at, 2 + size_t{*count} * kEntrySize + 4))
            return "a directory lies outside the file";
        if (*count == 0 || *count > kMaxEntries)
            return "a directory has an impossible number of entries";
        std::vector<uint32_t> stripOffsets, stripCounts, tileOffsets, tileCounts;
        uint32_t jpegOffset = 0, jpegLength = 0;
        uint16_t compression = 1;
        for (uint16_t i = 0; i < *count; ++i) {
            const size_t e = at + 2 + size_t{i} * kEntrySize;
            const uint16_t tag = *u16(e);
            const uint16_t type = *u16(e + 2);
            const uint32_t n = *u32(e + 4);
            if (type == 0 || type >= std::size(kTypeSizes))
                return "a directory entry has an unknown type";
            const uint64_t bytes = uint64_t{n} * kTypeSizes[type];
            const uint32_t valueAt = bytes <= 4 ? static_cast<uint32_t>(e + 8) : *u32(e + 8);
            if (!inBounds(m_d, valueAt, bytes))
                return "a directory entry's values lie outside the file";
            if (m_panasonic && (tag == kTagStripOffsets || tag == kTagStripByteCounts))
                continue;
            switch (tag) {
            case kTagPanasonicRawOffset:
                if (m_panasonic && values(valueAt, type, 1).front() >= m_d.size())
                    return "the raw data lies outside the file";
                break;
            case kTagCompression:
                compression = *u16(e + 8);
                break;
            case kTagStripOffsets:
            case kTagStripByteCounts:
            case kTagTileOffsets:
            case kTagTileByteCounts: {
                if (n > kMaxStrips || (type != kTypeShort && type != kTypeLong))
                    return "a directory's strips are described wrongly";
                auto& list = tag == kTagStripOffsets     ? stripOffsets
                             : tag == kTagStripByteCounts ? stripCounts
                             : tag == kTagTileOffsets     ? tileOffsets
                                                          : tileCounts;
                list = values(valueAt, type, n);
                break;
            }
            case kTagJpegOffset:
                jpegOffset = values(valueAt, type, 1).front();
                break;
            case kTagJpegLength:
                jpegLength = values(valueAt, type, 1).front();
                break;
            case kTagSubIfds:
            case kTagExifIfd:
            case kTagGpsIfd:
            case kTagInteropIfd:
                if (type == kTypeLong || type == kTypeIfd)
                    for (uint32_t v : values(valueAt, type, std::min<uint32_t>(n, kMaxDirectories)))
                        m_pending.push_back(v);
                break;
            default:
                break;
            }
        }
        if (stripOffsets.size() != stripCounts.size() || tileOffsets.size() != tileCounts.size())
            return "a directory's strips are described wrongly";
        const bool deflated = compression == kCompressionDeflate || compression == kCompressionAdobeDeflate;
        for (const auto& [offsets, counts] : {std::pair{&stripOffsets, &stripCounts}, {&tileOffsets, &tileCounts}})
            for (size_t s = 0; s < offsets->size(); ++s) {
                if (!inBounds(m_d, (*offsets)[s], (*counts)[s]))
                    return "a strip or tile lies outside the file";
                if (deflated && (*counts)[s] > 0 && !inflates(m_d.subspan((*offsets)[s], (*counts)[s])))
                    return "a strip or tile does not inflate";
            }
        if (jpegLength > 0 && !inBounds(m_d, jpegOffset, jpegLength))
            return "the embedded JPEG lies outside the file";
        m_pending.push_back(*u32(at + 2 + size_t{*count} * kEntrySize));
        return std::nullopt;
    }

    std::vector<uint32_t> values(uint32_t at, uint16_t type, uint32_t n) const
    {
        std::vector<uint32_t> v(n == 0 ? 1 : n, 0);
        for (uint32_t i = 0; i < n; ++i)
            v[i] = type == kTypeShort ? u16(at + size_t{i} * 2).value_or(0) : u32(at + size_t{i} * 4).value_or(0);
        if (n == 0)
            v.clear();
        return v;
    }

    // A strip compressed with zlib inflates to its end without an error.
    static bool inflates(ByteSpan strip)
    {
        z_stream zs{};
        if (inflateInit(&zs) != Z_OK)
            return true; // no memory says nothing about the file
        std::vector<uint8_t> sink(64 * 1024);
        zs.next_in = const_cast<Bytef*>(strip.data());
        zs.avail_in = static_cast<uInt>(strip.size());
        int rc = Z_OK;
        // Each turn consumes input or fills the sink; the strip's length bounds both.
        while (rc == Z_OK) {
            zs.next_out = sink.data();
            zs.avail_out = static_cast<uInt>(sink.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            if (rc == Z_BUF_ERROR && zs.avail_in == 0)
                break;
        }
        inflateEnd(&zs);
        return rc == Z_STREAM_END;
    }

    std::optional<uint16_t> u16(size_t off) const { return m_big ? readBE<uint16_t>(m_d, off) : readLE<uint16_t>(m_d, off); }
    std::optional<uint32_t> u32(size_t off) const { return m_big ? readBE<uint32_t>(m_d, off) : readLE<uint32_t>(m_d, off); }

    ByteSpan m_d;
    bool m_big;
    bool m_panasonic;
    std::vector<uint32_t> m_pending;
    std::set<uint32_t> m_seen;
};

// Magic numbers after the byte order: TIFF, Olympus ORF ("RO", "RS"), Panasonic RW2.
constexpr uint16_t kMagics[] = {42, 0x4F52, 0x5352, 0x0055};
constexpr uint16_t kBigTiffMagic = 43;

} // namespace

CheckResult checkTiff(ByteSpan data)
{
    const bool little = bytesEqual(data, 0, "II", 2);
    if (!little && !bytesEqual(data, 0, "MM", 2))
        return damaged("TIFF: no TIFF header");
    const auto magic = little ? readLE<uint16_t>(data, 2) : readBE<uint16_t>(data, 2);
    const auto first = little ? readLE<uint32_t>(data, 4) : readBE<uint32_t>(data, 4);
    if (magic == kBigTiffMagic)
        return notChecked("TIFF: BigTIFF files are not checked");
    if (!magic || !first || std::find(std::begin(kMagics), std::end(kMagics), *magic) == std::end(kMagics))
        return damaged("TIFF: no TIFF header");
    if (*first == 0)
        return damaged("TIFF: it has no directory");
    return TiffWalk(data, !little, *magic == kPanasonicMagic).run(*first);
}

namespace {

constexpr size_t kRafHeaderSize = 108;
// Big-endian pairs of offset and length: the JPEG preview, the CFA header, the CFA data.
constexpr size_t kRafJpeg = 84;
constexpr size_t kRafCfaHeader = 92;
constexpr size_t kRafCfa = 100;

} // namespace

CheckResult checkRaf(ByteSpan data)
{
    if (!bytesEqual(data, 0, "FUJIFILMCCD-RAW ", 16) || !inBounds(data, 0, kRafHeaderSize))
        return damaged("RAF: no Fujifilm RAW header");
    for (size_t field : {kRafJpeg, kRafCfaHeader, kRafCfa}) {
        const uint32_t offset = readBE<uint32_t>(data, field).value_or(0);
        const uint32_t length = readBE<uint32_t>(data, field + 4).value_or(0);
        if (length > 0 && !inBounds(data, offset, length))
            return damaged("RAF: a part its header names lies outside the file");
    }
    const uint32_t jpeg = readBE<uint32_t>(data, kRafJpeg).value_or(0);
    if (readBE<uint16_t>(data, jpeg) != 0xFFD8)
        return damaged("RAF: the preview is not where its header says");
    return intact();
}

} // namespace brv::check
