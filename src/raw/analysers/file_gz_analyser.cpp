#include "raw/analysers/analyser_support.h"
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FileGZAnalyser final : public IRawFileAnalyser {
  public:
    FileGZAnalyser() : IRawFileAnalyser(RawGZ) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

namespace {
constexpr uint8_t kReservedFlags = 0xE0;
} // namespace

bool FileGZAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kSignature[3] = {0x1F, 0x8B, 0x08};
    if (!bytesEqual(d, 0, kSignature, sizeof kSignature) || !inBounds(d, 0, 10) || (d[3] & kReservedFlags) != 0)
        return false;
    file->SetFileType(RawGZ);
    return true;
}

// A gzip member does not tell its compressed length: inflating it finds its end. Data
// that stop inflating, or run past the size limit, keep the limit as before.
bool FileGZAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    const uint64_t max = MaxFileSize();
    RawFileReader r(device, file->startSector);
    z_stream z{};
    // Negative window bits would skip the header; 16 + 15 lets zlib read and check it.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        file->SetLength(max);
        return true;
    }
    std::vector<uint8_t> sink(256 * 1024); // inflated bytes are not kept
    uint64_t pos = 0;
    int rc = Z_OK;
    while (rc == Z_OK && pos < max) {
        ByteSpan s = r.GetAt(pos);
        if (s.empty())
            break;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(s.size(), max - pos));
        z.next_in = const_cast<Bytef*>(s.data());
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = sink.data();
            z.avail_out = static_cast<uInt>(sink.size());
            rc = inflate(&z, Z_NO_FLUSH);
        } while (rc == Z_OK && z.avail_in > 0);
        pos += n - z.avail_in;
        if (rc == Z_BUF_ERROR)
            rc = Z_OK; // wants more input
    }
    inflateEnd(&z);
    // With the gzip wrapper, the stream's end includes the checked trailer.
    if (rc == Z_STREAM_END) {
        file->SetLength(pos);
        return true;
    }
    file->SetLength(max);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawGZ, 163, u"GZIP compression file(.gz)", u"GZ", RawTypeGroup::Archives, 2},
};
} // namespace

extern const FormatDescriptor kFormat_gz = {
    .analyser = "FileGZAnalyser",
    .analyserType = RawGZ,
    .family = RawTypeGroup::Archives,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({0x1F}),
    .make = MakeAnalyserOf<FileGZAnalyser>,
};

} // namespace brv
