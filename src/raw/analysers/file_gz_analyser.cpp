#include "raw/analysers/document_analysers.h"

namespace brv {

// A gzip member does not tell its compressed length, so the size limit is taken.
bool FileGZAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kSignature[3] = {0x1F, 0x8B, 0x08};
    if (!bytesEqual(d, 0, kSignature, sizeof kSignature))
        return false;
    file->SetFileType(RawGZ);
    file->SetLength(MaxFileSize());
    return true;
}

bool FileGZAnalyser::MeasureFile(RawFileRecord* file, IStorageDev*)
{
    file->SetLength(MaxFileSize());
    return true;
}

} // namespace brv
