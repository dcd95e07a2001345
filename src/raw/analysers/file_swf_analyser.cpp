#include "raw/analysers/media_analysers.h"

namespace brv {

// The header's length is that of the uncompressed movie, so a compressed ("CWS") file is
// given more bytes than it has.
bool FileSWFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "FWS", 3) && !bytesEqual(d, 0, "CWS", 3))
        return false;
    file->SetFileType(RawSWF);
    file->SetLength(le32(d, 4));
    return true;
}

} // namespace brv
