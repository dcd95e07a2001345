// xz compressed files. Blocks need not record their compressed size, so the stream is run
// through liblzma's decoder, which stops exactly after the stream footer (checked against
// the index and its CRC); what it took in is the file's length.
#include <lzma.h>

#include <algorithm>
#include <vector>

#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawXZ = 96;

constexpr uint64_t kDecoderMemory = 256ULL << 20;

class FileXZAnalyser final : public IRawFileAnalyser {
  public:
    FileXZAnalyser() : IRawFileAnalyser(RawXZ) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

struct Decoder {
    lzma_stream s = LZMA_STREAM_INIT;
    ~Decoder() { lzma_end(&s); }
};

} // namespace

bool FileXZAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
    // Stream flags: a zero byte, then the check type (0, 1, 4 or 10 in use).
    if (!bytesEqual(d, 0, kMagic, 6) || d[6] != 0 || (d[7] & 0xF0) != 0)
        return false;
    file->SetFileType(RawXZ);
    return true;
}

bool FileXZAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    Decoder d;
    // The integrity check is left to the file check: a damaged block still ends where it ends.
    if (lzma_stream_decoder(&d.s, kDecoderMemory, LZMA_IGNORE_CHECK) != LZMA_OK)
        return false;
    const uint64_t max = MaxFileSize();
    std::vector<uint8_t> out(1 << 16);
    uint64_t fed = 0;
    for (;;) {
        if (d.s.avail_in == 0) {
            if (fed >= max)
                return false;
            const ByteSpan s = r.GetAt(fed);
            if (s.empty())
                return false;
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>({uint64_t{s.size()}, max - fed, uint64_t{1} << 16}));
            d.s.next_in = s.data();
            d.s.avail_in = n;
            fed += n;
        }
        d.s.next_out = out.data();
        d.s.avail_out = out.size();
        const lzma_ret ret = lzma_code(&d.s, LZMA_RUN);
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK)
            return false;
    }
    file->SetLength(d.s.total_in);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawXZ, 207, u"xz compressed file(.xz)", u"XZ", RawTypeGroup::Archives, 7},
};
} // namespace

extern const FormatDescriptor kFormat_xz = {
    .analyser = "FileXZAnalyser",
    .analyserType = RawXZ,
    .family = RawTypeGroup::Archives,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({0xFD}),
    .make = MakeAnalyserOf<FileXZAnalyser>,
};

} // namespace brv
