#include "raw/analysers/image_analysers.h"

namespace brv {

bool FileEMFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kSignature[4] = {0x20, 0x45, 0x4D, 0x46};
    if (!bytesEqual(d, 40, kSignature, 4) || !inBounds(d, 48, 12) || le16(d, 58) != 0)
        return false;
    const uint32_t size = le32(d, 48);
    if (size == 0)
        return false;
    file->SetFileType(RawEMF);
    file->SetLength(size);
    return true;
}

} // namespace brv
