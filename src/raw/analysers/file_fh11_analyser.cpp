#include "raw/analysers/image_analysers.h"
#include "raw/raw_search_controller.h"

namespace brv {

namespace {
const uint8_t kFh11Header[16] = {0x1C, 0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x1C,
                                 0x01, 0x14, 0x00, 0x02, 0x00, 0x14, 0x1C, 0x01};
// "Decode", a zero byte, four FF bytes.
const uint8_t kFh11Footer[11] = {0x44, 0x65, 0x63, 0x6F, 0x64, 0x65, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
} // namespace

bool FileFooterAnalyser::StartTracking(RawFileRecord* file, ByteSpan, CRAWSearchController* controller)
{
    if (!controller)
        return false;
    // The distance is the low 32 bits of the size limit, as a signed number.
    const auto maxDistance = static_cast<int32_t>(static_cast<uint32_t>(MaxFileSize()));
    controller->StartFooterSearch(m_footer, m_footerLength, maxDistance, file->startSector, file, nullptr);
    return true;
}

void FileFooterAnalyser::OnFooterSearchEnd(RawFileRecord* file, uint64_t byteOffset, int reason)
{
    const uint64_t start = file->startSector * kSectorSize;
    if (byteOffset < start)
        return;
    file->SetLength(byteOffset - start + (reason == FooterFound ? m_footerLength : 0));
}

FileFH11Analyser::FileFH11Analyser() : FileFooterAnalyser(RawFH11, kFh11Footer, sizeof kFh11Footer) {}

bool FileFH11Analyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, kFh11Header, sizeof kFh11Header) || !bytesEqual(d, 34, "11", 2))
        return false;
    file->SetFileType(RawFH11);
    return true;
}

} // namespace brv
