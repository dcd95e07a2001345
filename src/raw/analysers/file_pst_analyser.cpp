#include "raw/analysers/document_analysers.h"

namespace brv {

namespace {
constexpr uint8_t kAnsi = 14;
constexpr uint8_t kUnicode = 23;
constexpr uint64_t kUnknownSize = 1048576;
} // namespace

// The header's file size sits at a different place in ANSI and Unicode stores.
bool FilePSTAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, "!BDN", 4))
        return false;
    const auto version = readLE<uint8_t>(d, 10);
    uint64_t length = kUnknownSize;
    if (version == kAnsi)
        length = le32(d, 168);
    else if (version == kUnicode)
        length = le32(d, 184);
    file->SetFileType(RawPST);
    file->SetLength(length);
    return true;
}

} // namespace brv
