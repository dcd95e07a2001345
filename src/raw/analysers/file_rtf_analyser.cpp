#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FileRTFAnalyser final : public IRawFileAnalyser {
  public:
    FileRTFAnalyser() : IRawFileAnalyser(RawRTF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FileRTFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "{\\rtf", 5))
        return false;
    file->SetFileType(RawRTF);
    return true;
}

// Counts braces until the opening one is closed; a zero byte or the size limit ends a
// document whose braces never balance.
bool FileRTFAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    int64_t depth = 1;
    uint64_t pos = 5;
    for (;;) {
        ByteSpan s = r.GetAt(pos);
        if (s.empty() || s[0] == 0)
            break;
        // Walk the span the reader returned, byte by byte, without a call per byte.
        size_t i = 0;
        bool done = false;
        for (; i < s.size(); ++i) {
            const uint8_t c = s[i];
            if (c == 0) {
                done = true;
                break;
            }
            if (c == '{')
                ++depth;
            else if (c == '}')
                --depth;
            if (depth == 0 || pos + i + 1 > max) {
                ++i;
                done = true;
                break;
            }
        }
        pos += i;
        if (done)
            break;
    }
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawRTF, 153, u"Rich Text Document(.rtf)", u"RTF", RawTypeGroup::Documents, 9},
};
} // namespace

extern const FormatDescriptor kFormat_rtf = {
    .analyser = "FileRTFAnalyser",
    .analyserType = RawRTF,
    .family = RawTypeGroup::Documents,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'{'}),
    .make = MakeAnalyserOf<FileRTFAnalyser>,
};

} // namespace brv
