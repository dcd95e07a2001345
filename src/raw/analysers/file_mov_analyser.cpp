/*
 * Recognises QuickTime movies by a moov, mdat or ftyp-with-qt atom at the start, and measures them
 * by walking top-level atoms from offset 0. Each atom's 32-bit or 64-bit size moves the walk on
 * while its type is one that isWalkedAtom accepts. The first atom that fails ends the file, and
 * MeasureFile always reports success.
 */
#include "raw/analysers/analyser_support.h"
#include "raw/raw_file_reader.h"

namespace brv {

namespace {

class FileMOVAnalyser final : public IRawFileAnalyser {
  public:
    FileMOVAnalyser() : IRawFileAnalyser(RawMOV) {}
    bool IsFileHeader(ByteSpan sectorData, RawFileRecord* file, CRAWSearchController* controller) override;
    bool MeasureFile(RawFileRecord* file, IStorageDev* device) override;
};

// Checks the four-byte atom type at offset 4 of an atom header.
bool isWalkedAtom(ByteSpan d)
{
    static const char* const kTypes[] = {"free", "skip", "mdat", "pnot", "moov", "wide", "ftyp"};
    for (const char* t : kTypes) {
        if (bytesEqual(d, 4, t, 4))
            return true;
    }
    return false;
}

constexpr uint64_t kAtomHeader = 8;
constexpr uint64_t kLargeAtomHeader = 16;
constexpr uint64_t kMaxAtom = uint64_t{1} << 31;

} // namespace

bool FileMOVAnalyser::IsFileHeader(ByteSpan d, RawFileRecord* file, CRAWSearchController*)
{
    if (!bytesEqual(d, 4, "moov", 4) && !bytesEqual(d, 4, "mdat", 4) && !bytesEqual(d, 4, "ftypqt", 6))
        return false;
    file->SetFileType(RawMOV);
    return true;
}

bool FileMOVAnalyser::MeasureFile(RawFileRecord* file, IStorageDev* device)
{
    RawFileReader r(device, file->startSector);
    uint64_t pos = 0;
    // pos grows by at least 8 per atom, and the walk ends at the first unreadable atom.
    for (;;) {
        ByteSpan atom = r.GetAt(pos);
        const auto size32 = readBE<uint32_t>(atom, 0);
        if (!size32 || !inBounds(atom, 4, 4))
            break;
        uint64_t size = *size32;
        // A 32-bit size of 1 means the real size is the 64-bit value at offset 8: 20 bytes of ftyp
        // followed by an mdat whose 64-bit size is 5000000000 end at 5000000020.
        if (size == 1) {
            const auto size64 = readBE<uint64_t>(atom, 8);
            // A 64-bit size smaller than its own header would never move the walk on.
            if (!size64 || *size64 < kLargeAtomHeader)
                break;
            size = *size64;
        } else if (size < kAtomHeader || size >= kMaxAtom) {
            break;
        }
        // Stops before adding a size that would wrap pos past 2^64.
        if (!isWalkedAtom(atom) || size > ~uint64_t{0} - pos)
            break;
        pos += size;
    }
    file->SetLength(pos);
    return true;
}

namespace {
const RawFileTypeInfo kRows[] = {
    {RawMOV, 115, u"MOV Multimedia file(.mov)", u"MOV", RawTypeGroup::Multimedia, 6},
};
} // namespace

extern const FormatDescriptor kFormat_mov = {
    .analyser = "FileMOVAnalyser",
    .analyserType = RawMOV,
    .family = RawTypeGroup::Multimedia,
    .rows = kRows,
    .make = MakeAnalyserOf<FileMOVAnalyser>,
};

} // namespace brv
