#include "raw/analysers/image_analysers.h"

namespace brv {

bool FileEPSAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
    static const uint8_t kPostScript[4] = {0xFF, 0xFF, 0x25, 0x21};
    static const uint8_t kNoChecksum[4] = {0xFF, 0xFF, 0x00, 0x00};
    static const uint8_t kTiff[4] = {0xFF, 0xFF, 0x49, 0x49};
    if (!bytesEqual(d, 0, kMagic, 4) || !inBounds(d, 0, 32))
        return false;
    uint32_t length = 0;
    if (bytesEqual(d, 28, kPostScript, 4) || bytesEqual(d, 28, kNoChecksum, 4))
        length = le32(d, 12) + le32(d, 16) + le32(d, 20) + le32(d, 24);
    else if (bytesEqual(d, 28, kTiff, 4))
        length = le32(d, 4) + le32(d, 8);
    else
        return false;
    file->SetFileType(RawEPS);
    file->SetLength(length);
    return true;
}

} // namespace brv
