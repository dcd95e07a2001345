#include "raw/analysers/media_analysers.h"

namespace brv {

bool FileAUAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, ".snd", 4))
        return false;
    const uint32_t dataOffset = readBEOr<uint32_t>(d, 4);
    const uint32_t dataSize = readBEOr<uint32_t>(d, 8, 0xFFFFFFFFu);
    if (dataOffset <= 23 || dataSize == 0xFFFFFFFFu)
        return false;
    file->SetFileType(RawAU);
    file->SetLength(static_cast<uint32_t>(dataOffset + dataSize));
    return true;
}

} // namespace brv
