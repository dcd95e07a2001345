// Camera RAW photos built on TIFF (Canon CR2, Nikon NEF/NRW, Sony ARW/SR2, DNG, Olympus
// ORF, Panasonic RW2, Pentax PEF, Samsung SRW). They are asked about a sector before the
// TIFF analyser, and claim it only when the header or the first directory names the
// camera family, so a plain TIFF stays a TIFF. The end is measured by the TIFF walk.
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

constexpr int32_t RawCR2 = 75;
constexpr int32_t RawNEF = 76;
constexpr int32_t RawNRW = 77;
constexpr int32_t RawARW = 78;
constexpr int32_t RawSR2 = 79;
constexpr int32_t RawDNG = 80;
constexpr int32_t RawORF = 81;
constexpr int32_t RawRW2 = 82;
constexpr int32_t RawPEF = 83;
constexpr int32_t RawSRW = 84;

constexpr uint16_t kTagMake = 271;
constexpr uint16_t kTagModel = 272;
constexpr uint16_t kTagDngVersion = 0xC612;
constexpr uint16_t kTypeAscii = 2;
// A first directory holds a few dozen entries; more means this is no TIFF directory.
constexpr uint32_t kMaxEntries = 512;

class FileCamRawAnalyser final : public IRawFileAnalyser {
  public:
    FileCamRawAnalyser() : IRawFileAnalyser(RawCR2) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

// The first directory of a TIFF header, read only from the bytes the scan holds.
class FirstDirectory {
  public:
    FirstDirectory(ByteSpan d, bool bigEndian) : m_d(d), m_big(bigEndian)
    {
        const auto at = u32(4);
        if (!at)
            return;
        const auto n = u16(*at);
        if (!n || *n == 0 || *n > kMaxEntries || !inBounds(d, *at, 2 + size_t{*n} * 12))
            return;
        m_at = *at;
        m_entries = *n;
    }
    bool Valid() const { return m_entries != 0; }

    bool Has(uint16_t tag) const { return entry(tag).has_value(); }

    // The text of an ASCII entry, empty when absent or outside the held bytes.
    std::string_view Text(uint16_t tag) const
    {
        const auto e = entry(tag);
        if (!e)
            return {};
        const auto type = u16(*e + 2);
        const auto count = u32(*e + 4);
        if (!type || *type != kTypeAscii || !count || *count == 0)
            return {};
        size_t at = *e + 8;
        if (*count > 4) {
            const auto value = u32(*e + 8);
            if (!value)
                return {};
            at = *value;
        }
        if (!inBounds(m_d, at, *count))
            return {};
        return {reinterpret_cast<const char*>(m_d.data() + at), *count};
    }

  private:
    std::optional<uint16_t> u16(size_t off) const
    {
        return m_big ? readBE<uint16_t>(m_d, off) : readLE<uint16_t>(m_d, off);
    }
    std::optional<uint32_t> u32(size_t off) const
    {
        return m_big ? readBE<uint32_t>(m_d, off) : readLE<uint32_t>(m_d, off);
    }
    std::optional<size_t> entry(uint16_t tag) const
    {
        for (uint32_t i = 0; i < m_entries; ++i) {
            const size_t e = m_at + 2 + size_t{i} * 12;
            if (u16(e) == tag)
                return e;
        }
        return std::nullopt;
    }

    ByteSpan m_d;
    bool m_big;
    size_t m_at = 0;
    uint32_t m_entries = 0;
};

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The camera type a TIFF header with this first directory stands for, or 0 for none.
int32_t cameraType(ByteSpan d)
{
    const bool little = bytesEqual(d, 0, "II*\0", 4);
    if (!little && !bytesEqual(d, 0, "MM\0*", 4))
        return 0;
    // Canon writes its own mark behind the TIFF header.
    if (little && bytesEqual(d, 8, "CR\x02", 3))
        return RawCR2;
    const FirstDirectory ifd(d, !little);
    if (!ifd.Valid())
        return 0;
    // A DNG may carry any maker's name: its version tag decides first.
    if (ifd.Has(kTagDngVersion))
        return RawDNG;
    const std::string_view make = ifd.Text(kTagMake);
    if (startsWith(make, "NIKON"))
        return ifd.Text(kTagModel).find("COOLPIX") != std::string_view::npos ? RawNRW : RawNEF;
    if (startsWith(make, "SONY"))
        return startsWith(ifd.Text(kTagModel), "DSC-R1") ? RawSR2 : RawARW;
    if (startsWith(make, "PENTAX") || startsWith(make, "RICOH"))
        return RawPEF;
    if (startsWith(make, "SAMSUNG"))
        return RawSRW;
    return 0;
}

} // namespace

bool FileCamRawAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    int32_t type = 0;
    if (bytesEqual(d, 0, "IIRO", 4) || bytesEqual(d, 0, "IIRS", 4) || bytesEqual(d, 0, "MMOR", 4))
        type = RawORF;
    else if (bytesEqual(d, 0, "IIU\0", 4))
        type = RawRW2;
    else
        type = cameraType(d);
    if (!type)
        return false;
    file->SetFileType(type);
    return true;
}

bool FileCamRawAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    const auto end = MeasureTiffEnd(r, MaxFileSize());
    if (!end)
        return false;
    file->SetLength(*end);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawCR2, 186, u"Canon RAW photo(.cr2)", u"CR2", RawTypeGroup::Graphics, 22},
    {RawNEF, 187, u"Nikon RAW photo(.nef)", u"NEF", RawTypeGroup::Graphics, 23},
    {RawNRW, 188, u"Nikon Coolpix RAW photo(.nrw)", u"NRW", RawTypeGroup::Graphics, 24},
    {RawARW, 189, u"Sony RAW photo(.arw)", u"ARW", RawTypeGroup::Graphics, 25},
    {RawSR2, 190, u"Sony SR2 RAW photo(.sr2)", u"SR2", RawTypeGroup::Graphics, 26},
    {RawDNG, 191, u"Digital Negative RAW photo(.dng)", u"DNG", RawTypeGroup::Graphics, 27},
    {RawORF, 192, u"Olympus RAW photo(.orf)", u"ORF", RawTypeGroup::Graphics, 28},
    {RawRW2, 193, u"Panasonic RAW photo(.rw2)", u"RW2", RawTypeGroup::Graphics, 29},
    {RawPEF, 194, u"Pentax RAW photo(.pef)", u"PEF", RawTypeGroup::Graphics, 30},
    {RawSRW, 195, u"Samsung RAW photo(.srw)", u"SRW", RawTypeGroup::Graphics, 31},
};
const int32_t kCodes[] = {RawCR2, RawNEF, RawNRW, RawARW, RawSR2, RawDNG, RawORF, RawRW2, RawPEF, RawSRW};
} // namespace

extern const FormatDescriptor kFormat_camraw = {
    .analyser = "FileCamRawAnalyser",
    .analyserType = RawCR2,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .madeFor = kCodes,
    .leadBytes = LeadByteSet::Of({'I', 'M'}),
    // Ahead of the TIFF analyser, which takes any TIFF header.
    .ask = AskOrder::First,
    .make = MakeAnalyserOf<FileCamRawAnalyser>,
};

} // namespace brv
