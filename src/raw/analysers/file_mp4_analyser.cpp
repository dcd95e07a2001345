#include "raw/analysers/media_analysers.h"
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

bool FileMP4Analyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 4, "ftyp", 4))
        return false;
    if (!bytesEqual(d, 8, "isom", 4) && !bytesEqual(d, 8, "mp42", 4) && !bytesEqual(d, 8, "M4V ", 4))
        return false;
    file->SetFileType(RawMP4);
    file->SetLength(0);
    return true;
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
