#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FileTIFAnalyser final : public IRawFileAnalyser {
  public:
    FileTIFAnalyser() : IRawFileAnalyser(RawTIF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FileTIFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "II*\0", 4) && !bytesEqual(d, 0, "MM\0*", 4))
        return false;
    file->SetFileType(RawTIF);
    return true;
}

// The shared TIFF walk measures it (ImageMagick writes the directory after the pixel data,
// so the data alone would cut the file short).
bool FileTIFAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const auto end = MeasureTiffEnd(r, MaxFileSize());
    if (!end)
        return false;
    file->SetLength(*end);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawTIF, 143, u"Tagged Image File(.tif)", u"TIF", RawTypeGroup::Graphics, 15},
};
} // namespace

extern const FormatDescriptor kFormat_tif = {
    .analyser = "FileTIFAnalyser",
    .analyserType = RawTIF,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'I', 'M'}),
    .make = MakeAnalyserOf<FileTIFAnalyser>,
};

} // namespace brv
