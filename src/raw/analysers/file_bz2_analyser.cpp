// bzip2 compressed files. Blocks are bit-aligned with no sizes anywhere, so each stream is
// run through libbz2's decoder, which takes in bytes only as it needs bits and stops at the
// end-of-stream marker and its CRC; what it took in is the stream's length.
#include <bzlib.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawBZ2 = 97;

class FileBZ2Analyser final : public IRawFileAnalyser {
  public:
    FileBZ2Analyser() : IRawFileAnalyser(RawBZ2) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

struct Decoder {
    bz_stream s{};
    bool open = false;
    ~Decoder()
    {
        if (open)
            BZ2_bzDecompressEnd(&s);
    }
};

// "BZh", the block size 1-9, then the first block's magic (pi) or the empty stream's end.
bool isStreamStart(ByteSpan d, bool allowEmpty)
{
    static const uint8_t kBlock[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    static const uint8_t kEnd[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    return bytesEqual(d, 0, "BZh", 3) && d[3] >= '1' && d[3] <= '9' &&
           (bytesEqual(d, 4, kBlock, 6) || (allowEmpty && bytesEqual(d, 4, kEnd, 6)));
}

// The offset after the stream starting at `start`, or nothing when it does not decode to
// its end within max.
std::optional<uint64_t> streamEnd(RawFileReader& r, uint64_t start, uint64_t max, std::vector<char>& out)
{
    Decoder d;
    if (BZ2_bzDecompressInit(&d.s, 0, 0) != BZ_OK)
        return std::nullopt;
    d.open = true;
    uint64_t fed = start;
    for (;;) {
        if (d.s.avail_in == 0) {
            if (fed >= max)
                return std::nullopt;
            const ByteSpan s = r.GetAt(fed);
            if (s.empty())
                return std::nullopt;
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>({uint64_t{s.size()}, max - fed, uint64_t{1} << 16}));
            // libbz2 takes a non-const pointer but only reads the input.
            d.s.next_in = const_cast<char*>(reinterpret_cast<const char*>(s.data()));
            d.s.avail_in = static_cast<unsigned>(n);
            fed += n;
        }
        d.s.next_out = out.data();
        d.s.avail_out = static_cast<unsigned>(out.size());
        const int ret = BZ2_bzDecompress(&d.s);
        if (ret == BZ_STREAM_END)
            return start + ((uint64_t{d.s.total_in_hi32} << 32) | d.s.total_in_lo32);
        if (ret != BZ_OK)
            return std::nullopt;
    }
}

} // namespace

bool FileBZ2Analyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!isStreamStart(d, true))
        return false;
    file->SetFileType(RawBZ2);
    return true;
}

// Parallel compressors (pbzip2) write one stream per chunk, one after another: a stream that
// starts right where one ended belongs to the same file.
bool FileBZ2Analyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    std::vector<char> out(1 << 16);
    auto end = streamEnd(r, 0, max, out);
    if (!end)
        return false;
    // Each stream is at least 14 bytes long: the walk ends at max.
    while (*end < max && isStreamStart(r.GetAt(*end), false)) {
        const auto next = streamEnd(r, *end, max, out);
        if (!next)
            break;
        end = next;
    }
    file->SetLength(*end);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawBZ2, 208, u"bzip2 compressed file(.bz2)", u"BZ2", RawTypeGroup::Archives, 8},
};
} // namespace

extern const FormatDescriptor kFormat_bz2 = {
    .analyser = "FileBZ2Analyser",
    .analyserType = RawBZ2,
    .family = RawTypeGroup::Archives,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'B'}),
    .make = MakeAnalyserOf<FileBZ2Analyser>,
};

} // namespace brv
