/*
 * Measures JPEG images that open with an APP0, APP1 or quantisation-table marker. MeasureFile
 * picks a walk kind from the identifier at offset 6 and steps through marker segments up to the
 * start of scan. It then searches the entropy-coded data for the end-of-image marker, within a
 * bound taken from the frame's width and height. The checks on precision and component count grow
 * stricter from JFIF to Exif to plain files.
 */
#include "raw/analysers/analyser_support.h"
#include <algorithm>
#include <cstring>

#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FileJPGAnalyser final : public IRawFileAnalyser {
  public:
    FileJPGAnalyser() : IRawFileAnalyser(RawJPG) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FileJPGAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (d.size() < 10 || d[0] != 0xFF || d[1] != 0xD8 || d[2] != 0xFF)
        return false;
    const uint8_t m = d[3];
    if (m != 0xE0 && m != 0xE1 && m != 0xDB)
        return false;
    // Bytes 4 and 5 hold the segment length, so an APP identifier starts at 6. A file that opens
    // with a quantisation table needs no identifier.
    if (m != 0xDB && !bytesEqualNoCase(d, 6, "JFIF", 4) && !bytesEqualNoCase(d, 6, "Exif", 4))
        return false;
    file->SetFileType(RawJPG);
    return true;
}

namespace {

enum class JpegWalk { Jfif, Exif, Plain };

} // namespace

bool FileJPGAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    ByteSpan head = r.GetAt(0);
    if (head.empty())
        return false;
    JpegWalk walk = JpegWalk::Plain;
    if (bytesEqualNoCase(head, 6, "JFIF", 4)) {
        walk = JpegWalk::Jfif;
        // A JFIF identifier written in any other case is rejected.
        if (!bytesEqual(head, 6, "JFIF", 4))
            return false;
    } else if (bytesEqualNoCase(head, 6, "Exif", 4)) {
        walk = JpegWalk::Exif;
    }

    uint64_t pos = 2;
    auto b = r.Byte(pos);
    if (!b || *b != 0xFF)
        return false;
    auto marker = r.Byte(pos + 1);
    if (!marker)
        return false;
    bool frameSeen = false;
    uint32_t width = 0, height = 0;
    // Each step moves pos forward by at least two bytes; the walk ends at the first
    // unreadable position or at the start of scan.
    for (;;) {
        uint64_t segment = 0;
        bool last = false;
        // Baseline, extended and progressive frames share one header layout; a progressive
        // picture's later scans sit in the entropy-coded part and end at the same EOI.
        if (*marker == 0xC0 || *marker == 0xC1 || *marker == 0xC2) {
            auto len = r.BE16(pos + 2);
            auto precision = r.Byte(pos + 4);
            auto h = r.BE16(pos + 5);
            auto w = r.BE16(pos + 7);
            auto components = r.Byte(pos + 9);
            if (!len || !precision || !h || !w || !components)
                return false;
            if (walk != JpegWalk::Jfif && *precision != 8)
                return false;
            if (walk == JpegWalk::Plain && *components != 3)
                return false;
            segment = *len;
            height = *h;
            width = *w;
            frameSeen = true;
        } else if (*marker == 0xDA) {
            // A scan that comes before any frame header is rejected.
            if (!frameSeen)
                return false;
            auto len = r.BE16(pos + 2);
            auto components = r.Byte(pos + 4);
            if (!len || !components)
                return false;
            if (walk == JpegWalk::Plain && *components != 3)
                return false;
            segment = *len;
            last = true;
        } else if (*marker == 0xFF) {
            segment = 0;
        } else {
            auto len = r.BE16(pos + 2);
            if (!len)
                return false;
            segment = *len;
        }
        // The length field counts itself but not the two marker bytes, so a length of 17 moves pos
        // by 19.
        pos += 2 + segment;
        // The byte after each segment must be readable, or the measure fails.
        if (r.GetAt(pos).empty())
            return false;
        if (last)
            break;
        marker = r.Byte(pos + 1);
        if (!marker)
            return false;
    }

    // Entropy-coded data: look for the end-of-image marker within width x height x 3
    // bytes (a 32-bit product, as the limit has always been computed).
    const uint64_t limit = static_cast<uint32_t>(width * height * 3u);
    // For 1920 x 1080 the limit is 6,220,800 bytes. A zero width or height gives 0, so the length
    // ends two bytes past the scan header.
    uint64_t i = 0;
    while (i < limit) {
        ByteSpan s = r.GetAt(pos + i);
        if (s.empty())
            break;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(s.size(), limit - i));
        // memchr only scans the readable chunk, capped so that i never passes limit.
        const void* hit = std::memchr(s.data(), 0xFF, n);
        if (!hit) {
            i += n;
            continue;
        }
        const size_t k = static_cast<size_t>(static_cast<const uint8_t*>(hit) - s.data());
        i += k;
        std::optional<uint8_t> next;
        // An FF at the chunk's last byte has its follower read separately.
        if (k + 1 < s.size())
            next = s[k + 1];
        else
            next = r.Byte(pos + i + 1);
        if (!next)
            break;
        // i then points at the FF of FF D9, and the + 2 below takes in the marker.
        if (*next == 0xD9)
            break;
        ++i;
    }
    // Unreadable data or a spent limit also end here, giving pos + i + 2 with i at most the limit.
    file->SetLength(pos + i + 2);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawJPG, 137, u"JPEG Graphics file(.jpg.jpeg)", u"JPG", RawTypeGroup::Graphics, 12},
};
} // namespace

extern const FormatDescriptor kFormat_jpg = {
    .analyser = "FileJPGAnalyser",
    .analyserType = RawJPG,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({0xFF}),
    .make = MakeAnalyserOf<FileJPGAnalyser>,
};

} // namespace brv
