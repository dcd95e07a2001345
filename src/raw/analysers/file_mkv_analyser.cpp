// Matroska and WebM files: an EBML header naming the document type, then one Segment. A
// Segment of known size ends the file; one written to a pipe has the unknown size, and its
// top-level elements (and those of clusters of unknown size) are walked to where they stop.
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawMKV = 91;
constexpr int32_t RawWEBM = 92;

constexpr uint32_t kEbml = 0x1A45DFA3;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint64_t kUnknownSize = ~0ULL;
// A header holds a few short elements.
constexpr uint64_t kMaxHeader = 256;
// Elements of a walked segment: clusters of a few seconds each, plus cues and tags.
constexpr uint32_t kMaxElements = 1u << 22;

// The elements that may stand directly in a Segment.
constexpr uint32_t kSegmentChildren[] = {0x114D9B74, 0x1549A966, 0x1654AE6B, kCluster, 0x1C53BB6B,
                                         0x1941A469, 0x1043A770, 0x1254C367, 0xEC,     0xBF};
// The elements of a Cluster.
constexpr uint32_t kClusterChildren[] = {0xE7, 0xA3, 0xA0, 0xA7, 0xAB, 0x5854, 0xAF, 0xEC, 0xBF};

struct Element {
    uint32_t id = 0;
    uint64_t size = 0; // kUnknownSize when not given
    uint32_t headerLength = 0;
};

// The element header at the start of d.
std::optional<Element> readElement(ByteSpan d)
{
    if (d.empty() || d[0] == 0)
        return std::nullopt;
    Element e;
    uint32_t idLength = 1;
    while (idLength <= 4 && !(d[0] & (0x80 >> (idLength - 1))))
        ++idLength;
    if (idLength > 4 || !inBounds(d, 0, idLength + 1))
        return std::nullopt;
    for (uint32_t i = 0; i < idLength; ++i)
        e.id = (e.id << 8) | d[i];
    const uint8_t first = d[idLength];
    if (first == 0)
        return std::nullopt;
    uint32_t sizeLength = 1;
    while (!(first & (0x80 >> (sizeLength - 1))))
        ++sizeLength;
    if (!inBounds(d, idLength, sizeLength))
        return std::nullopt;
    uint64_t size = first & (0xFF >> sizeLength);
    bool allOnes = size == (0xFFu >> sizeLength);
    for (uint32_t i = 1; i < sizeLength; ++i) {
        size = (size << 8) | d[idLength + i];
        allOnes = allOnes && d[idLength + i] == 0xFF;
    }
    e.size = allOnes ? kUnknownSize : size;
    e.headerLength = idLength + sizeLength;
    return e;
}

template <size_t N> bool isOneOf(uint32_t id, const uint32_t (&ids)[N])
{
    for (uint32_t x : ids)
        if (x == id)
            return true;
    return false;
}

// RawMKV or RawWEBM by the DocType of the EBML header at the start of d, else 0.
int32_t docType(ByteSpan d)
{
    const auto header = readElement(d);
    if (!header || header->id != kEbml || header->size > kMaxHeader)
        return 0;
    const size_t end = header->headerLength + static_cast<size_t>(header->size);
    for (size_t at = header->headerLength; at < end;) {
        const auto e = readElement(subspan(d, at, end - at));
        if (!e || e->size == kUnknownSize || at + e->headerLength + e->size > end)
            return 0;
        if (e->id == 0x4282) {
            const ByteSpan name = subspan(d, at + e->headerLength, static_cast<size_t>(e->size));
            if (name.size() >= 8 && bytesEqual(name, 0, "matroska", 8))
                return RawMKV;
            if (name.size() >= 4 && bytesEqual(name, 0, "webm", 4))
                return RawWEBM;
            return 0;
        }
        at += e->headerLength + static_cast<size_t>(e->size);
    }
    return 0;
}

class FileMKVAnalyser final : public IRawFileAnalyser {
  public:
    FileMKVAnalyser() : IRawFileAnalyser(RawMKV) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FileMKVAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    const int32_t type = docType(d);
    if (!type)
        return false;
    file->SetFileType(type);
    return true;
}

bool FileMKVAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    const auto header = readElement(r.GetAt(0));
    if (!header || header->size > kMaxHeader)
        return false;
    uint64_t pos = header->headerLength + header->size;
    const auto segment = readElement(r.GetAt(pos));
    if (!segment || segment->id != kSegment)
        return false;
    pos += segment->headerLength;
    if (segment->size != kUnknownSize) {
        pos += segment->size;
        if (pos > max)
            return false;
        file->SetLength(pos);
        return true;
    }
    // Written without seeking back: the children are followed while they are known ones.
    bool inCluster = false, sawCluster = false;
    for (uint32_t n = 0; n < kMaxElements && pos < max; ++n) {
        const auto e = readElement(r.GetAt(pos));
        if (!e)
            break;
        if (inCluster && !isOneOf(e->id, kClusterChildren))
            inCluster = false;
        if (!inCluster && !isOneOf(e->id, kSegmentChildren))
            break;
        if (e->size == kUnknownSize) {
            // Only a cluster may be open-ended; its blocks follow as its children.
            if (e->id != kCluster)
                break;
            inCluster = true;
            sawCluster = true;
            pos += e->headerLength;
            continue;
        }
        sawCluster = sawCluster || e->id == kCluster;
        pos += e->headerLength + e->size;
    }
    if (!sawCluster || pos > max)
        return false;
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawMKV, 202, u"Matroska video file(.mkv)", u"MKV", RawTypeGroup::Multimedia, 25},
    {RawWEBM, 203, u"WebM video file(.webm)", u"WEBM", RawTypeGroup::Multimedia, 26},
};
const int32_t kCodes[] = {RawMKV, RawWEBM};
} // namespace

extern const FormatDescriptor kFormat_mkv = {
    .analyser = "FileMKVAnalyser",
    .analyserType = RawMKV,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .madeFor = kCodes,
    .leadBytes = LeadByteSet::Of({0x1A}),
    .make = MakeAnalyserOf<FileMKVAnalyser>,
};

} // namespace brv
