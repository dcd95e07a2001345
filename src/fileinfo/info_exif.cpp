// TIFF IFDs, as TIFF files, camera RAW files and the EXIF block of a JPEG hold them.
#include <algorithm>
#include <array>
#include <vector>

#include "fileinfo/info_formats.h"

namespace brv::info {

namespace {

// Tags, as the TIFF and EXIF tables name them.
constexpr uint16_t kTagImageWidth = 0x0100;
// The picture height; readIfd pairs it only with an ImageWidth from the same IFD.
constexpr uint16_t kTagImageLength = 0x0101;
constexpr uint16_t kTagMake = 0x010F;
constexpr uint16_t kTagModel = 0x0110;
constexpr uint16_t kTagDateTime = 0x0132;
// Offsets of further IFDs, inline when there is one and in a list elsewhere when there are more;
// readIfd queues at most kMaxSubIfds of them.
constexpr uint16_t kTagSubIFDs = 0x014A;
// A single offset to the EXIF IFD, which readIfd queues behind any offsets already pending.
constexpr uint16_t kTagExifIFD = 0x8769;
constexpr uint16_t kTagDateTimeOriginal = 0x9003;
constexpr uint16_t kTagDateTimeDigitized = 0x9004;
// Pixel sizes from the EXIF IFD, weighed against ImageWidth and ImageLength by area in readIfd.
constexpr uint16_t kTagPixelXDimension = 0xA002;
constexpr uint16_t kTagPixelYDimension = 0xA003;

// Field types and their sizes.
constexpr uint16_t kTypeAscii = 2;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeIfd = 13;
// Byte size of one value of a TIFF field type; an unknown type gives 0, which valueBytes treats as
// having no value.
constexpr size_t typeSize(uint16_t type)
{
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
        return 1;
    case 3:
    case 8:
        return 2;
    case 4:
    case 9:
    case 11:
    case 13:
        return 4;
    case 5:
    case 10:
    case 12:
        return 8;
    default:
        return 0;
    }
}

// Each entry is tag (2 bytes), type (2), count (4) and a 4-byte value or offset, which is how
// readIfd slices it at +0, +2, +4 and +8.
constexpr size_t kEntrySize = 12;
// A real IFD holds a few dozen entries; more is damage, and reading stops there.
constexpr uint16_t kMaxEntries = 1024;
// IFDs followed in one file, counting every chain and sub-IFD.
constexpr size_t kMaxIfds = 32;
// Longest text field read; a longer Make string is cut to 256 bytes before cleanText.
constexpr size_t kMaxText = 256;
// Offsets taken from one SubIFDs list; a count of 20 still reads only 8 offsets (32 bytes).
constexpr size_t kMaxSubIfds = 8;

// Walks a file's IFDs breadth-first from the first offset, keeping the seen offsets, the best
// picture area and the first value of each date across every IFD it reads. One reader serves one
// walk.
class TiffReader {
  public:
    // bigEndian comes from the "II" or "MM" mark that readTiff checks.
    TiffReader(IByteSource& src, bool bigEndian) : m_src(src), m_be(bigEndian) {}

    void walk(uint32_t firstIfd, FileInfo& info);

  private:
    // One directory entry; inlineValue keeps the last four bytes raw, in file order, and they are
    // decoded later as either the value or an offset, depending on type and count.
    struct Entry {
        uint16_t tag = 0;
        uint16_t type = 0;
        uint32_t count = 0;
        std::array<uint8_t, 4> inlineValue{};
    };
    // Reads in the byte order the header named.
    uint16_t u16(ByteSpan b, size_t off) const { return m_be ? readBEOr<uint16_t>(b, off) : le16(b, off); }
    uint32_t u32(ByteSpan b, size_t off) const { return m_be ? readBEOr<uint32_t>(b, off) : le32(b, off); }

    // The value bytes of an entry: inline when they fit in four, else where its offset points.
    std::vector<uint8_t> valueBytes(const Entry& e, size_t maxBytes) const
    {
        const size_t unit = typeSize(e.type);
        if (unit == 0)
            return {};
        // Computed in 64 bits because count times unit can pass 32 bits: a count of 0x20000000 of
        // an 8-byte type is 2^32 bytes.
        const uint64_t total = uint64_t{unit} * e.count;
        // Four bytes or fewer sit in the entry itself: an ASCII count of 3 takes the first three
        // inline bytes.
        if (total <= 4)
            return {e.inlineValue.begin(), e.inlineValue.begin() + static_cast<ptrdiff_t>(total)};
        // The read is capped at maxBytes, so an ASCII count of a million reads only kMaxText
        // bytes.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(total, maxBytes));
        // The offset counts from the start of the source, which is the TIFF header; readJpeg hands
        // over the EXIF block from its TIFF header on so the offsets line up.
        return readBytes(m_src, u32(e.inlineValue, 0), n);
    }
    // Only the first value is read from the inline bytes, as a short, long or IFD; any other type,
    // such as a fraction, gives nullopt.
    std::optional<uint32_t> number(const Entry& e) const
    {
        if (e.count < 1)
            return std::nullopt;
        if (e.type == kTypeShort)
            return u16(e.inlineValue, 0);
        if (e.type == kTypeLong || e.type == kTypeIfd)
            return u32(e.inlineValue, 0);
        return std::nullopt;
    }
    // Any other type gives an empty string, which leaves Make and Model empty so that a later IFD
    // can still fill them.
    std::string text(const Entry& e) const
    {
        if (e.type != kTypeAscii && e.type != 7)
            return {};
        const std::vector<uint8_t> v = valueBytes(e, kMaxText);
        return cleanText(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    }
    void readIfd(uint32_t offset, FileInfo& info, std::vector<uint32_t>& pending);

    IByteSource& m_src;
    bool m_be;
    std::vector<uint32_t> m_seen;
    // The largest picture any IFD describes: IFD0 of a RAW file is often a small preview.
    uint64_t m_bestArea = 0;
    std::optional<CalendarTime> m_original, m_digitized, m_changed;
};

void TiffReader::readIfd(uint32_t offset, FileInfo& info, std::vector<uint32_t>& pending)
{
    // An empty read ends this IFD without queueing anything.
    const std::vector<uint8_t> head = readBytes(m_src, offset, 2);
    if (head.empty())
        return;
    const uint16_t declared = u16(head, 0);
    // declared is kept beside the capped count so that the next-IFD link below is read only when
    // the table was not cut short.
    const uint16_t count = std::min(declared, kMaxEntries);
    // The entries plus the 4-byte next-IFD offset after them, so 10 entries read 124 bytes; the
    // offset is widened so that adding 2 cannot wrap.
    const std::vector<uint8_t> table = readBytes(m_src, uint64_t{offset} + 2, size_t{count} * kEntrySize + 4);
    if (table.empty())
        return;
    // Sizes are held per IFD, so a width from one IFD is never paired with a height from another.
    std::optional<uint32_t> width, height, pixelX, pixelY;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * kEntrySize;
        Entry e;
        e.tag = u16(table, at);
        e.type = u16(table, at + 2);
        e.count = u32(table, at + 4);
        std::copy_n(table.begin() + static_cast<ptrdiff_t>(at + 8), 4, e.inlineValue.begin());
        switch (e.tag) {
        case kTagImageWidth:
            width = number(e);
            break;
        case kTagImageLength:
            height = number(e);
            break;
        case kTagPixelXDimension:
            pixelX = number(e);
            break;
        case kTagPixelYDimension:
            pixelY = number(e);
            break;
        // The first non-empty value wins, and IFD0 is read before any IFD it points to.
        case kTagMake:
            if (info.cameraMake.empty())
                info.cameraMake = text(e);
            break;
        case kTagModel:
            if (info.cameraModel.empty())
                info.cameraModel = text(e);
            break;
        // Each date is kept apart, and walk chooses among them once every IFD has been read.
        case kTagDateTimeOriginal:
            if (!m_original)
                m_original = parseExifTime(text(e));
            break;
        case kTagDateTimeDigitized:
            if (!m_digitized)
                m_digitized = parseExifTime(text(e));
            break;
        case kTagDateTime:
            if (!m_changed)
                m_changed = parseExifTime(text(e));
            break;
        case kTagExifIFD:
            if (const auto v = number(e))
                pending.push_back(*v);
            break;
        case kTagSubIFDs: {
            // One offset inline, or a list of them.
            if ((e.type != kTypeLong && e.type != kTypeIfd) || e.count == 0)
                break;
            // Only the first n offsets of a longer list are read.
            const uint32_t n = std::min<uint32_t>(e.count, kMaxSubIfds);
            const std::vector<uint8_t> list =
                e.count == 1 ? std::vector<uint8_t>(e.inlineValue.begin(), e.inlineValue.end())
                             : readBytes(m_src, u32(e.inlineValue, 0), size_t{n} * 4);
            // Only whole 4-byte offsets are taken, so a short read yields fewer of them.
            for (size_t k = 0; k + 4 <= list.size(); k += 4)
                pending.push_back(u32(list, k));
            break;
        }
        default:
            break;
        }
    }
    // Keeps the largest picture over the whole walk: a 160x120 preview (area 19200) gives way to a
    // 6000x4000 picture, and a later thumbnail does not replace it. An equal area keeps the
    // earlier size.
    auto consider = [this, &info](std::optional<uint32_t> w, std::optional<uint32_t> h) {
        if (!w || !h || *w == 0 || *h == 0)
            return;
        // The product needs 64 bits, since each side may be up to 2^32-1.
        const uint64_t area = uint64_t{*w} * *h;
        if (area > m_bestArea) {
            m_bestArea = area;
            info.width = *w;
            info.height = *h;
        }
    };
    consider(width, height);
    consider(pixelX, pixelY);
    // The next IFD of the chain (IFD1 is the thumbnail, still worth its tags).
    if (declared <= kMaxEntries) {
        const uint32_t next = u32(table, size_t{count} * kEntrySize);
        if (next != 0)
            pending.push_back(next);
    }
}

void TiffReader::walk(uint32_t firstIfd, FileInfo& info)
{
    // A FIFO queue: IFD0 first, then the offsets it named, in the order found.
    std::vector<uint32_t> pending{firstIfd};
    // Every offset is followed once: loops of IFDs end there, and kMaxIfds bounds the rest.
    while (!pending.empty() && m_seen.size() < kMaxIfds) {
        const uint32_t offset = pending.front();
        pending.erase(pending.begin());
        // Offsets under 8 point into the header, including 0; offsets queued twice are read once.
        if (offset < 8 || std::find(m_seen.begin(), m_seen.end(), offset) != m_seen.end())
            continue;
        // The offset is recorded before it is read, so an IFD that links to itself is not read
        // again.
        m_seen.push_back(offset);
        readIfd(offset, info, pending);
    }
    // A date already in info is kept; otherwise the original date is preferred, then the digitized
    // one, then DateTime.
    if (!info.taken)
        info.taken = m_original ? m_original : m_digitized ? m_digitized : m_changed;
}

// Reads exactly n decimal digits at `at` into out, so "0042" gives 42; it is false when the text
// is too short or a character is not a digit.
bool digitsAt(std::string_view s, size_t at, size_t n, unsigned& out)
{
    if (at + n > s.size())
        return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

} // namespace

// For example, "  ab c \0xyz" gives "ab c".
std::string cleanText(std::string_view text)
{
    // find returns npos when there is no NUL, and the min then keeps the whole text.
    text = text.substr(0, std::min(text.find('\0'), text.size()));
    std::string out;
    for (char c : text)
        if (c >= 0x20 && c < 0x7F)
            out += c;
    // Empty or all-space text gives an empty string.
    const size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::optional<CalendarTime> parseExifTime(std::string_view s)
{
    unsigned y, mo, d, h, mi, se;
    // The first digitsAt does its own bounds check; after that the size of at least 19 makes each
    // index below valid. The separator at 7 must equal the one at 4, and either a space or 'T' may
    // split the date from the time.
    if (!digitsAt(s, 0, 4, y) || s.size() < 19 || (s[4] != ':' && s[4] != '-') || s[7] != s[4] ||
        !digitsAt(s, 5, 2, mo) || !digitsAt(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') ||
        !digitsAt(s, 11, 2, h) || s[13] != ':' || !digitsAt(s, 14, 2, mi) || s[16] != ':' ||
        !digitsAt(s, 17, 2, se))
        return std::nullopt;
    CalendarTime t{static_cast<uint16_t>(y), static_cast<uint8_t>(mo), static_cast<uint8_t>(d),
                   static_cast<uint8_t>(h),  static_cast<uint8_t>(mi), static_cast<uint8_t>(se)};
    // Valid() on the built time decides; a failed parse and a rejected value both give nullopt.
    if (!t.Valid())
        return std::nullopt;
    return t;
}

// Returns true once the byte order and magic match, even when no IFD could be read.
bool readTiff(IByteSource& src, FileInfo& info)
{
    // Byte-order mark, magic number and first IFD offset.
    const std::vector<uint8_t> head = readBytes(src, 0, 8);
    if (head.empty())
        return false;
    bool be;
    if (head[0] == 'I' && head[1] == 'I')
        be = false;
    else if (head[0] == 'M' && head[1] == 'M')
        be = true;
    else
        return false;
    const uint16_t magic = be ? readBEOr<uint16_t>(head, 2) : le16(head, 2);
    // 42 for TIFF; Olympus ORF ("RO", "RS") and Panasonic RW2 (0x55) change it.
    if (magic != 42 && magic != 0x4F52 && magic != 0x5352 && magic != 0x55)
        return false;
    TiffReader reader(src, be);
    reader.walk(be ? readBEOr<uint32_t>(head, 4) : le32(head, 4), info);
    return true;
}

namespace {

// JPEG markers.
constexpr uint8_t kMarkerSoi = 0xD8;
constexpr uint8_t kMarkerSos = 0xDA;
constexpr uint8_t kMarkerEoi = 0xD9;
constexpr uint8_t kMarkerApp1 = 0xE1;
// Segments examined before giving up on finding a frame.
constexpr size_t kMaxSegments = 512;

// The start-of-frame markers; the three excluded codes share the range but are not frame headers.
bool isStartOfFrame(uint8_t m)
{
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

} // namespace

bool readJpeg(IByteSource& src, FileInfo& info)
{
    const std::vector<uint8_t> soi = readBytes(src, 0, 2);
    if (soi.size() != 2 || soi[0] != 0xFF || soi[1] != kMarkerSoi)
        return false;
    // Just past the start-of-image marker.
    uint64_t pos = 2;
    bool exifSeen = false;
    for (size_t n = 0; n < kMaxSegments; ++n) {
        // Marker bytes and then a big-endian length that counts itself but not the marker.
        const std::vector<uint8_t> head = readBytes(src, pos, 4);
        if (head.empty() || head[0] != 0xFF)
            break;
        const uint8_t marker = head[1];
        // An extra 0xFF before a marker: stepping one byte lets the next read see 0xFF and the
        // marker.
        if (marker == 0xFF) { // fill byte
            ++pos;
            continue;
        }
        // Entropy-coded data follows the start of scan, and no further headers are read.
        if (marker == kMarkerSos || marker == kMarkerEoi)
            break;
        // These markers carry no length field, so only their two bytes are skipped.
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            pos += 2;
            continue;
        }
        const uint16_t length = readBEOr<uint16_t>(head, 2);
        // A length below 2 cannot even cover itself.
        if (length < 2)
            break;
        if (isStartOfFrame(marker)) {
            // The frame header gives precision, then height and width, all big-endian.
            const std::vector<uint8_t> frame = readBytes(src, pos + 4, 5);
            if (!frame.empty()) {
                const uint16_t height = readBEOr<uint16_t>(frame, 1);
                const uint16_t width = readBEOr<uint16_t>(frame, 3);
                if (width > 0 && height > 0) {
                    info.width = width;
                    info.height = height;
                }
            }
            // Reading stops at the first frame, whether or not its size was usable.
            break; // EXIF comes before the frame
        }
        // Only the first EXIF block is read; a length of at least 8 leaves room for the six-byte
        // identifier.
        if (marker == kMarkerApp1 && !exifSeen && length >= 8) {
            const std::vector<uint8_t> segment = readBytes(src, pos + 4, length - 2u);
            static constexpr uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
            if (bytesEqual(segment, 0, kExif, sizeof kExif)) {
                exifSeen = true;
                // The TIFF data starts after "Exif\0\0", so its offsets count from there.
                MemoryByteSource exif(ByteSpan(segment).subspan(6));
                FileInfo fromExif;
                readTiff(exif, fromExif);
                // The frame's own size counts, not what the EXIF block claims.
                fromExif.width.reset();
                fromExif.height.reset();
                // These overwrite info even when readTiff found nothing, which leaves the date and
                // camera empty.
                info.taken = fromExif.taken;
                info.cameraMake = fromExif.cameraMake;
                info.cameraModel = fromExif.cameraModel;
            }
        }
        // Two marker bytes plus the length: a 16-byte segment at 2 leads to the next marker at 20.
        pos += 2u + length;
    }
    // True because the start-of-image marker matched, even if no frame was found.
    return true;
}

bool readRaf(IByteSource& src, FileInfo& info)
{
    // Fujifilm RAF: a header naming where its full-size JPEG preview (with the EXIF) lies.
    constexpr size_t kJpegOffset = 84;
    // 92 bytes reach through the big-endian offset and length at 84 to 91.
    const std::vector<uint8_t> head = readBytes(src, 0, 92);
    static constexpr char kMagic[] = "FUJIFILMCCD-RAW ";
    if (head.empty() || !bytesEqual(head, 0, kMagic, 16))
        return false;
    const uint32_t offset = readBEOr<uint32_t>(head, kJpegOffset);
    const uint32_t length = readBEOr<uint32_t>(head, kJpegOffset + 4);
    // readJpeg sees the window as a whole file, from its own start-of-image marker on.
    WindowByteSource jpeg(src, offset, length);
    readJpeg(jpeg, info);
    return true;
}

} // namespace brv::info
