#include "raw/analysers/image_analysers.h"

namespace brv {

namespace {
const char kDxfHeader[] = "  0\r\nSECTION\r\n  2\r\nHEADER\r\n";
const uint8_t kDxfFooter[5] = {'E', 'O', 'F', '\r', '\n'};
} // namespace

FileDXFAnalyser::FileDXFAnalyser() : FileFooterAnalyser(RawDXF, kDxfFooter, sizeof kDxfFooter) {}

bool FileDXFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, kDxfHeader, sizeof kDxfHeader - 1))
        return false;
    file->SetFileType(RawDXF);
    return true;
}

} // namespace brv
