#include "raw/analysers/document_analysers.h"

namespace brv {

bool FileCABAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "MSCF", 4) || le32(d, 4) != 0 || le32(d, 12) != 0 || le32(d, 20) != 0 ||
        le16(d, 24) != 0x0103 || le32(d, 8) == 0)
        return false;
    file->SetFileType(RawCAB);
    file->SetLength(le32(d, 8));
    return true;
}

} // namespace brv
