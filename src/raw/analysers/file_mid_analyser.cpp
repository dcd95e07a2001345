/*
 * Recognises Standard MIDI files by their MThd header chunk and measures them by stepping over the
 * MTrk chunks that follow it. IsFileHeader checks only the first sector's bytes; MeasureFile then
 * reads the device from the file's start sector, and kFormat_mid registers the analyser under lead
 * byte 'M'.
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FileMIDAnalyser final : public IRawFileAnalyser {
  public:
    FileMIDAnalyser() : IRawFileAnalyser(RawMID) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FileMIDAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const uint8_t kHeader[8] = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    // Rejects a big-endian format field above 2 and a zero 16-bit value at offset 10.
    if (!bytesEqual(d, 0, kHeader, sizeof kHeader) || readBEOr<uint16_t>(d, 8) > 2 || le16(d, 10) == 0)
        return false;
    file->SetFileType(RawMID);
    return true;
}

bool FileMIDAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    // Tracks begin at 14, after the 8-byte chunk header and 6 header bytes; one 100-byte track
    // ends the file at 14 + 8 + 100 = 122.
    uint64_t pos = 14;
    // Each track chunk moves pos on by at least its 8-byte header; the walk ends at max.
    while (pos <= max && r.Matches(pos, "MTrk", 4)) {
        const auto length = r.BE32(pos + 4);
        if (!length)
            break;
        pos += 8 + uint64_t{*length};
    }
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawMID, 114, u"Musical Instrument Digital Interface file(.mid)", u"MID", RawTypeGroup::Multimedia, 5},
};
} // namespace

extern const FormatDescriptor kFormat_mid = {
    .analyser = "FileMIDAnalyser",
    .analyserType = RawMID,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'M'}),
    .make = MakeAnalyserOf<FileMIDAnalyser>,
};

} // namespace brv
