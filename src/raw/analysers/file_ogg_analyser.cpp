// Ogg audio and video (Vorbis, Opus, Theora): a chain of pages, each with a CRC-32 over
// itself. The file ends with the page that closes the last of its logical streams; the
// first packet of the first stream names the codec, and so the extension.
#include <algorithm>
#include <array>
#include <vector>

#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawOGG = 88;
constexpr int32_t RawOPUS = 89;
constexpr int32_t RawOGV = 90;

constexpr size_t kPageHeader = 27;
// Streams multiplexed in one file: audio, video, subtitles, a skeleton; never dozens.
constexpr size_t kMaxStreams = 64;

const std::array<uint32_t, 256>& crcTable()
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// The codec's type by the first packet of a stream, or 0 when it is none of ours.
int32_t codecType(ByteSpan packet)
{
    if (bytesEqual(packet, 0, "\x01vorbis", 7))
        return RawOGG;
    if (bytesEqual(packet, 0, "OpusHead", 8))
        return RawOPUS;
    if (bytesEqual(packet, 0, "\x80theora", 7))
        return RawOGV;
    return 0;
}

// A page header at the start of d: capture pattern, version 0, no unknown flags.
bool isPageHeader(ByteSpan d)
{
    return inBounds(d, 0, kPageHeader) && bytesEqual(d, 0, "OggS", 4) && d[4] == 0 && (d[5] & ~7u) == 0;
}

class FileOGGAnalyser final : public IRawFileAnalyser {
  public:
    FileOGGAnalyser() : IRawFileAnalyser(RawOGG) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FileOGGAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    // A file starts with the first page of a stream: beginning flag, sequence number 0.
    if (!isPageHeader(d) || (d[5] & 2) == 0 || le32(d, 18) != 0)
        return false;
    const size_t segments = d[26];
    const size_t packet = kPageHeader + segments;
    const int32_t type = codecType(subspan(d, packet, 16));
    if (segments == 0 || !type)
        return false;
    file->SetFileType(type);
    return true;
}

bool FileOGGAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    const auto& table = crcTable();
    std::vector<uint8_t> page;
    struct Stream {
        uint32_t serial;
        uint32_t nextSequence;
        bool ended;
    };
    std::vector<Stream> streams;
    uint64_t pos = 0;
    bool video = false;
    // Each page is at least 27 bytes: the walk ends at max.
    while (pos < max) {
        uint8_t head[kPageHeader + 255];
        if (!r.Read(pos, head, kPageHeader) || !isPageHeader(ByteSpan(head, kPageHeader)))
            break;
        const size_t segments = head[26];
        if (!r.Read(pos + kPageHeader, head + kPageHeader, segments))
            break;
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i)
            body += head[kPageHeader + i];
        const size_t size = kPageHeader + segments + body;
        page.resize(size);
        std::copy_n(head, kPageHeader + segments, page.begin());
        if (!r.Read(pos + kPageHeader + segments, page.data() + kPageHeader + segments, body))
            break;
        const uint32_t stored = le32(ByteSpan(page), 22);
        page[22] = page[23] = page[24] = page[25] = 0;
        uint32_t crc = 0;
        for (uint8_t b : page)
            crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
        if (crc != stored)
            break;
        const ByteSpan p(page);
        const uint32_t serial = le32(p, 14), sequence = le32(p, 18);
        Stream* s = nullptr;
        for (auto& st : streams)
            if (st.serial == serial)
                s = &st;
        if (page[5] & 2) {
            // A new stream begins only while none has ended, with its first page.
            if (s || sequence != 0 || streams.size() == kMaxStreams)
                break;
            for (const auto& st : streams)
                if (st.ended)
                    return false;
            video = video || codecType(p.subspan(kPageHeader + segments)) == RawOGV;
            streams.push_back({serial, 0, false});
            s = &streams.back();
        }
        // A page of an unknown stream, out of order or after its stream's end is not ours.
        if (!s || s->ended || sequence != s->nextSequence)
            break;
        ++s->nextSequence;
        pos += size;
        if (page[5] & 4) {
            s->ended = true;
            bool all = true;
            for (const auto& st : streams)
                all = all && st.ended;
            if (all) {
                if (pos > max)
                    return false;
                if (video)
                    file->SetFileType(RawOGV);
                file->SetLength(pos);
                return true;
            }
        }
    }
    // Cut before every stream ended: no end of its own to measure.
    return false;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawOGG, 199, u"Ogg Vorbis audio file(.ogg)", u"OGG", RawTypeGroup::Multimedia, 22},
    {RawOPUS, 200, u"Ogg Opus audio file(.opus)", u"OPUS", RawTypeGroup::Multimedia, 23},
    {RawOGV, 201, u"Ogg Theora video file(.ogv)", u"OGV", RawTypeGroup::Multimedia, 24},
};
const int32_t kCodes[] = {RawOGG, RawOPUS, RawOGV};
} // namespace

extern const FormatDescriptor kFormat_ogg = {
    .analyser = "FileOGGAnalyser",
    .analyserType = RawOGG,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .madeFor = kCodes,
    .leadBytes = LeadByteSet::Of({'O'}),
    .make = MakeAnalyserOf<FileOGGAnalyser>,
};

} // namespace brv
