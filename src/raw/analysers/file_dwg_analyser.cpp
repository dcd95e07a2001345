/*
 * Recognises AutoCAD drawings by a six-character version string followed by two zero bytes. The
 * end is found in one of two ways. For AC1018, the sector feeler checks for the encrypted header
 * start at byte 128 and asks the controller to search for a later copy of it; OnFooterSearchEnd
 * turns the resulting offset into a length. For AC1012 to AC1015, the section locators in the
 * first sector give the end directly. AC1009 is accepted but gets no length from this analyser.
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_search_controller.h"

namespace brv {

namespace {

class FileDWGAnalyser final : public IRawFileAnalyser {
  public:
    FileDWGAnalyser() : IRawFileAnalyser(RawDWG) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool StartTracking(RawFileRecord* file, ByteSpan sectorData, CRAWSearchController* controller) override;
    void OnSectorFeeler(RawFileRecord* file, ByteSpan data, uint64_t sector, uint32_t sectorCount,
                        uint32_t context, CRAWSearchController* controller) override;
    void OnFooterSearchEnd(RawFileRecord* file, uint64_t byteOffset, int reason) override;
    bool TracksDuringScan() const override { return true; }
};

// Start of the encrypted file header of release 2004 drawings; a copy ends the file.
const uint8_t kR2004HeaderStart[16] = {0x68, 0x40, 0xF8, 0xF7, 0x92, 0x2A, 0xB5, 0xEF,
                                       0x18, 0xDD, 0x0B, 0xF1, 0xF1, 0xBB, 0xE9, 0xEB};
// Sentinel in front of the header variables of releases 13 to 2000.
const uint8_t kHeaderSentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                     0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
// 10485760 is 10 × 1024 × 1024 and is passed as the footer search's limit.
constexpr uint32_t kR2004Search = 10485760;
// When the copy is found, 108 bytes are added to its offset, so the length reaches past the copy
// itself.
constexpr uint32_t kR2004TrailerCopy = 108;

bool hasVersion(ByteSpan d, const char* version)
{
    return bytesEqual(d, 0, version, 6);
}

} // namespace

bool FileDWGAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    static const char* const kVersions[] = {"AC1018", "AC1015", "AC1014", "AC1013", "AC1009", "AC1012"};
    static const uint8_t kZero[2] = {};
    // Offsets 6 and 7 must be zero before any version string is compared.
    if (!bytesEqual(d, 6, kZero, 2))
        return false;
    for (const char* v : kVersions) {
        if (hasVersion(d, v)) {
            file->SetFileType(RawDWG);
            return true;
        }
    }
    return false;
}

bool FileDWGAnalyser::StartTracking(RawFileRecord* file, ByteSpan d, CRAWSearchController* controller)
{
    if (hasVersion(d, "AC1018")) {
        // Only the first sector is fed, with a count of 1. The feeler itself decides whether the
        // mark at byte 128 is present before starting the search.
        OnSectorFeeler(file, subspan(d, 0, kSectorSize), file->startSector, 1, 0, controller);
        return true;
    }
    // Versions without a handled layout, such as AC1009, return true with no length set.
    if (!hasVersion(d, "AC1012") && !hasVersion(d, "AC1013") && !hasVersion(d, "AC1014") &&
        !hasVersion(d, "AC1015"))
        return true;
    const uint32_t sentinelAt = le32(d, 13);
    const uint32_t records = le32(d, 21);
    // The sentinel offset must fall within 1..511 and the locator count within 1..100; anything
    // else leaves the length unset.
    if (sentinelAt < 1 || sentinelAt > 511 || records < 1 || records > 100)
        return true;
    if (!bytesEqual(d, sentinelAt, kHeaderSentinel, sizeof kHeaderSentinel))
        return true;
    // Section locators {number, seeker, size}; the one furthest in the file ends it.
    if (!inBounds(d, 25, size_t{records} * 9))
        return true;
    int32_t bestSeeker = 0;
    uint32_t bestSize = 0;
    // Each locator is 9 bytes: a number byte, a 32-bit seeker at +1 and a 32-bit size at +5. The
    // first entry seeds the best, and a later one replaces it only with a strictly greater signed
    // seeker. Example: seekers 0x100 and 0x4000, with size 0x200 on the second, give a length of
    // 0x4200.
    for (uint32_t i = 0; i < records; ++i) {
        const size_t at = 25 + size_t{i} * 9;
        const auto seeker = static_cast<int32_t>(le32(d, at + 1));
        const uint32_t size = le32(d, at + 5);
        if (i == 0 || seeker > bestSeeker) {
            bestSeeker = seeker;
            bestSize = size;
        }
    }
    // A zero seeker or size at the furthest locator leaves the length unset.
    if (bestSeeker != 0 && bestSize != 0)
        file->SetLength(static_cast<uint32_t>(bestSeeker) + uint64_t{bestSize});
    return true;
}

void FileDWGAnalyser::OnSectorFeeler(RawFileRecord* file, ByteSpan data, uint64_t, uint32_t, uint32_t,
                                     CRAWSearchController* controller)
{
    if (!controller || !bytesEqual(data, 128, kR2004HeaderStart, sizeof kR2004HeaderStart))
        return;
    // The search starts one sector after the file start, so the mark at byte 128 of the first
    // sector is not matched again.
    controller->StartFooterSearch(kR2004HeaderStart, sizeof kR2004HeaderStart, kR2004Search,
                                  file->startSector + 1, file, nullptr);
}

void FileDWGAnalyser::OnFooterSearchEnd(RawFileRecord* file, uint64_t byteOffset, int reason)
{
    // An offset before the file's first byte gives no length.
    const uint64_t start = file->startSector * kSectorSize;
    if (byteOffset < start)
        return;
    // If the search ends for any reason other than FooterFound, the length runs to byteOffset with
    // nothing added.
    file->SetLength(byteOffset - start + (reason == FooterFound ? kR2004TrailerCopy : 0));
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawDWG, 130, u"AutoCAD Drawing file(.dwg)", u"DWG", RawTypeGroup::Graphics, 6},
};
} // namespace

// 'A' is the first byte of every accepted version string.
extern const FormatDescriptor kFormat_dwg = {
    .analyser = "FileDWGAnalyser",
    .analyserType = RawDWG,
    .family = RawTypeGroup::Graphics,
    .rows = kRows,
    .leadBytes = LeadByteSet::Of({'A'}),
    .make = MakeAnalyserOf<FileDWGAnalyser>,
};

} // namespace brv
