/*
 * Recognises ASF files by the GUID of their header object and measures them during the scan by
 * hopping from object to object with sector feelers. StartTracking takes the header object's size
 * and asks for the sector where the next object begins. OnSectorFeeler requires that object to be
 * the data object on hop 1, adds its size and asks for one more hop. Throughout, the record's
 * length is the offset of the object being felt.
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_search_controller.h"

namespace brv {

namespace {

class FileASFAnalyser final : public IRawFileAnalyser {
  public:
    FileASFAnalyser() : IRawFileAnalyser(RawASF) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool StartTracking(RawFileRecord* file, ByteSpan sectorData, CRAWSearchController* controller) override;
    void OnSectorFeeler(RawFileRecord* file, ByteSpan data, uint64_t sector, uint32_t sectorCount,
                        uint32_t context, CRAWSearchController* controller) override;
    bool TracksDuringScan() const override { return true; }
};

const uint8_t kHeaderObject[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                   0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kDataObject[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint64_t kMaxObject = uint64_t{1} << 30;
// An object starts with its GUID and its 64-bit size.
constexpr uint32_t kObjectHeader = 24;
// Hop 1 is the data object, hop 2 any object; the walk stops there.
constexpr uint32_t kLastHop = 2;

// `at` counts from the file's start. The hop number travels as the feeler's context and comes back
// as `hop` in OnSectorFeeler.
void feelObjectAt(RawFileRecord* file, uint64_t at, uint32_t hop, CRAWSearchController* controller)
{
    const uint32_t inSector = static_cast<uint32_t>(at % kSectorSize);
    // When fewer than 24 bytes of the object's header lie in its sector, the feeler spans two
    // sectors so that the GUID and size are both in the data.
    const uint32_t count = inSector + kObjectHeader > kSectorSize ? 2 : 1;
    controller->AddSectorFeeler(file->startSector + at / kSectorSize, count, file, ForwardSectorFeeler, hop);
}

} // namespace

bool FileASFAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 0, kHeaderObject, sizeof kHeaderObject))
        return false;
    file->SetFileType(RawASF);
    file->SetLength(0);
    return true;
}

bool FileASFAnalyser::StartTracking(RawFileRecord* file, ByteSpan d, CRAWSearchController* controller)
{
    // Bytes 16-23 hold the header object's size, which is also where the next object starts; it is
    // capped at kMaxObject.
    uint64_t size = le64(d, 16);
    if (size > kMaxObject)
        size = kMaxObject;
    // No feeler without a controller or when the next object would start past the largest file
    // size, but the length is still set.
    if (controller && size < MaxFileSize())
        feelObjectAt(file, size, 1, controller);
    file->SetLength(size);
    return true;
}

void FileASFAnalyser::OnSectorFeeler(RawFileRecord* file, ByteSpan data, uint64_t, uint32_t, uint32_t hop,
                                     CRAWSearchController* controller)
{
    if (hop < 1 || hop > kLastHop)
        return;
    const uint64_t length = file->length;
    // The previous step's length is the offset of the object this feeler reads, so its place in
    // the sector data is that length modulo the sector size.
    const size_t at = static_cast<size_t>(length % kSectorSize);
    if (hop == 1 && !bytesEqual(data, at, kDataObject, sizeof kDataObject))
        return;
    // A size that cannot be read, or one above kMaxObject, ends the walk with the length left as
    // it was.
    const auto size = readLE<uint64_t>(data, at + 16);
    if (!size || *size > kMaxObject)
        return;
    const uint64_t next = length + *size;
    // On hop 2 this asks for a hop 3 feeler, which the range check at the top drops.
    if (controller && next < MaxFileSize() && hop < 3)
        feelObjectAt(file, next, hop + 1, controller);
    // The length moves on even when no feeler follows: a 5,000-byte header object and a
    // 1,000,000-byte data object give 1,005,000.
    file->SetLength(next);
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawASF, 111, u"Audio Streaming Format file(.asf)", u"ASF", RawTypeGroup::Multimedia, 2},
};
} // namespace

extern const FormatDescriptor kFormat_asf = {
    .analyser = "FileASFAnalyser",
    .analyserType = RawASF,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({0x30}),
    .make = MakeAnalyserOf<FileASFAnalyser>,
};

} // namespace brv
