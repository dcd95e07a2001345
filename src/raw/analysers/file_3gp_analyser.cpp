#include "raw/analysers/media_analysers.h"

namespace brv {

bool File3GPAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 4, "ftyp3g", 6))
        return false;
    if (!bytesEqual(d, 10, "2a", 2) && !bytesEqual(d, 10, "p4", 2) && !bytesEqual(d, 10, "p5", 2))
        return false;
    file->SetFileType(Raw3GP);
    file->SetLength(0);
    return true;
}

} // namespace brv
