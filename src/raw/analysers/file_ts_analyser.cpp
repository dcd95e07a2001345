// MPEG transport streams: broadcast recordings (.ts) in 188-byte packets, and camcorder
// AVCHD clips (.mts, .m2ts) in 192-byte packets whose sync byte follows a 4-byte time
// stamp. The file ends where the chain of sync bytes stops.
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"
#include "raw/raw_search_controller.h"

namespace brv {

namespace {

constexpr int32_t RawTS = 93;
constexpr int32_t RawMTS = 94;

constexpr uint8_t kSync = 0x47;
// Packet headers checked in the first sector: all three lie within its 512 bytes.
constexpr uint32_t kHeadPackets = 3;
// A stream of a few packets is no recording.
constexpr uint64_t kMinPackets = 8;

struct Layout {
    uint32_t packet; // 188 or 192
    uint32_t syncAt; // 0 or 4
};
constexpr Layout kPlain{188, 0};
constexpr Layout kTimed{192, 4};

// A packet header at d[at]: the sync byte, no transport error, a payload or an adaptation
// field (never neither).
bool isPacket(ByteSpan d, size_t at)
{
    return inBounds(d, at, 4) && d[at] == kSync && (d[at + 1] & 0x80) == 0 && (d[at + 3] & 0x30) != 0;
}

bool chainAt(ByteSpan d, const Layout& l, uint32_t packets)
{
    for (uint32_t i = 0; i < packets; ++i)
        if (!isPacket(d, size_t{i} * l.packet + l.syncAt))
            return false;
    return true;
}

// True when the sector before holds the same chain leading into this sector: the
// sector lies inside a stream, not at its start.
bool continuesChain(ByteSpan previous, const Layout& l)
{
    if (previous.size() < kSectorSize)
        return false;
    for (size_t back = l.packet; back <= kSectorSize; back += l.packet)
        if (previous[kSectorSize - back + l.syncAt] != kSync)
            return false;
    return true;
}

class FileTSAnalyser final : public IRawFileAnalyser {
  public:
    FileTSAnalyser() : IRawFileAnalyser(RawTS) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

} // namespace

bool FileTSAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController* controller)
{
    const ByteSpan previous = controller ? controller->PreviousSector() : ByteSpan{};
    for (const Layout& l : {kPlain, kTimed}) {
        // A stream begins with the start of a table or of a packet's payload.
        if (!chainAt(d, l, kHeadPackets) || (d[l.syncAt + 1] & 0x40) == 0 || continuesChain(previous, l))
            continue;
        file->SetFileType(l.packet == 188 ? RawTS : RawMTS);
        return true;
    }
    return false;
}

bool FileTSAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    const Layout l = file->fileType == RawMTS ? kTimed : kPlain;
    RawFileReader r(device, file->startSector);
    const uint64_t max = MaxFileSize();
    uint64_t pos = 0, packets = 0;
    while (pos + l.packet <= max) {
        const ByteSpan s = r.GetAt(pos);
        // Whole packets of this window at a time; the last may continue in the next.
        size_t at = 0;
        while (at + l.packet <= s.size() && isPacket(s, at + l.syncAt))
            at += l.packet;
        if (at == 0) {
            // A packet cut by the window's end is read whole from the next one.
            uint8_t p[192];
            if (!r.Read(pos, p, l.packet) || !isPacket(ByteSpan(p, l.packet), l.syncAt))
                break;
            at = l.packet;
        }
        pos += at;
        packets += at / l.packet;
    }
    if (packets < kMinPackets || pos > max)
        return false;
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawTS, 204, u"MPEG transport stream(.ts)", u"TS", RawTypeGroup::Multimedia, 27},
    {RawMTS, 205, u"AVCHD camcorder video(.mts)", u"MTS", RawTypeGroup::Multimedia, 28},
};
const int32_t kCodes[] = {RawTS, RawMTS};
} // namespace

extern const FormatDescriptor kFormat_ts = {
    .analyser = "FileTSAnalyser",
    .analyserType = RawTS,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .madeFor = kCodes,
    // The sync byte, or the first byte of a 192-byte packet's time stamp (any value).
    .make = MakeAnalyserOf<FileTSAnalyser>,
};

} // namespace brv
