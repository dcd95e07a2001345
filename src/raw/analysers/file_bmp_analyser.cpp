#include "raw/analysers/image_analysers.h"

namespace brv {

bool FileBMPAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "BM", 2) || le16(d, 6) != 0 || le16(d, 8) != 0)
        return false;
    const uint32_t headerSize = le32(d, 14);
    if (headerSize != 40 && headerSize != 124)
        return false;
    file->SetFileType(RawBMP);
    file->SetLength(le32(d, 2));
    return true;
}

} // namespace brv
