#include "raw/analysers/analyser_support.h"
#include "raw/raw_search_controller.h"

namespace brv {

namespace {

// The walk follows at most this many boxes after the first.
constexpr uint32_t kMaxHops = 499;
// A box header is a 32-bit size and a 4-byte type.
constexpr uint32_t kBoxHeader = 8;

// Asks for the sector holding the box header at byte `at` of the file, and the sector
// after it when the header crosses the sector end.
void feelBoxAt(RawFileRecord* file, uint64_t at, uint32_t hop, CRAWSearchController* controller)
{
    const uint32_t inSector = static_cast<uint32_t>(at % kSectorSize);
    const uint32_t count = kSectorSize - inSector < kBoxHeader ? 2 : 1;
    controller->AddSectorFeeler(file->startSector + at / kSectorSize, count, file, ForwardSectorFeeler, hop);
}

bool isWalkedBox(ByteSpan d, size_t at)
{
    static const char* const kTypes[] = {"mdat", "moov", "free", "moof", "mfra"};
    for (const char* t : kTypes) {
        if (bytesEqual(d, at, t, 4))
            return true;
    }
    return false;
}

} // namespace

bool bytesEqualNoCase(ByteSpan buf, size_t off, const char* text, size_t len)
{
    if (!inBounds(buf, off, len))
        return false;
    for (size_t i = 0; i < len; ++i) {
        uint8_t a = buf[off + i];
        uint8_t b = static_cast<uint8_t>(text[i]);
        if (a >= 'a' && a <= 'z')
            a = static_cast<uint8_t>(a - 32);
        if (b >= 'a' && b <= 'z')
            b = static_cast<uint8_t>(b - 32);
        if (a != b)
            return false;
    }
    return true;
}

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

bool FileBoxWalkAnalyser::StartTracking(RawFileRecord* file, ByteSpan d, CRAWSearchController* controller)
{
    const auto size = readBE<uint32_t>(d, 0);
    if (!size || *size == 0 || *size == 0xFFFFFFFFu)
        return false;
    if (controller && *size <= MaxFileSize())
        feelBoxAt(file, *size, 1, controller);
    file->SetLength(*size);
    return true;
}

void FileBoxWalkAnalyser::OnSectorFeeler(RawFileRecord* file, ByteSpan data, uint64_t, uint32_t, uint32_t hop,
                                         CRAWSearchController* controller)
{
    const uint64_t length = file->length;
    if (hop > kMaxHops || length > MaxFileSize())
        return;
    const size_t at = static_cast<size_t>(length % kSectorSize);
    const auto size = readBE<uint32_t>(data, at);
    if (!size || *size == 0 || *size == 0xFFFFFFFFu || !isWalkedBox(data, at + 4))
        return;
    file->SetLength(length + *size);
    if (controller)
        feelBoxAt(file, file->length, hop + 1, controller);
}

} // namespace brv
