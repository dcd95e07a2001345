// 7-Zip archives: the signature header gives the offset and size of the header at the
// archive's end, each under a CRC-32, so the end is known without reading the packed data.
#include <zlib.h>

#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t Raw7Z = 95;

constexpr size_t kSignatureHeader = 32;
// Headers of archives with millions of entries stay within this.
constexpr uint64_t kMaxNextHeader = 64ULL << 20;

uint32_t crcOf(const uint8_t* p, size_t n)
{
    return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

class File7ZAnalyser final : public IRawFileAnalyser {
  public:
    File7ZAnalyser() : IRawFileAnalyser(Raw7Z) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool File7ZAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    // Major version 0; the start header's own CRC-32 must match.
    if (!bytesEqual(d, 0, kSignature, 6) || d[6] != 0 || !inBounds(d, 0, kSignatureHeader) ||
        crcOf(d.data() + 12, 20) != le32(d, 8))
        return false;
    file->SetFileType(Raw7Z);
    return true;
}

bool File7ZAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    uint8_t head[kSignatureHeader];
    if (!r.Read(0, head, sizeof head))
        return false;
    const ByteSpan h(head);
    const uint64_t offset = le64(h, 12), size = le64(h, 20);
    const uint64_t max = MaxFileSize();
    if (size == 0 || size > kMaxNextHeader || offset > max || kSignatureHeader + offset + size > max)
        return false;
    const uint64_t at = kSignatureHeader + offset;
    // The end header is read in pieces for its CRC-32.
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t p = at; p < at + size;) {
        const ByteSpan s = r.GetAt(p);
        if (s.empty())
            return false;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(s.size(), at + size - p));
        crc = crc32(crc, s.data(), static_cast<uInt>(n));
        p += n;
    }
    if (static_cast<uint32_t>(crc) != le32(h, 28))
        return false;
    file->SetLength(at + size);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {Raw7Z, 206, u"7-Zip archive(.7z)", u"7Z", RawTypeGroup::Archives, 6},
};
} // namespace

extern const FormatDescriptor kFormat_7z = {
    .analyser = "File7ZAnalyser",
    .analyserType = Raw7Z,
    .family = RawTypeGroup::Archives,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'7'}),
    .make = MakeAnalyserOf<File7ZAnalyser>,
};

} // namespace brv
