/*
 * Parses NTFS structures held in raw byte buffers: the boot sector, file record headers with their
 * update-sequence fixups, the attribute chain, run lists and attribute lists. Validators apply
 * fixups only while they run, and FixupGuard or RemoveFixups puts the sector tails back, so a
 * buffer leaves them as it came. NtfsRecordView instead keeps the base record's fixups applied for
 * its lifetime. It loads extension records on first use and counts attribute indexes through the
 * base record and then the extensions, handing out spans into these buffers. Decoded runs carry
 * absolute LCNs, which MapVcnToLcn and RecordSectorOf turn into device sectors.
 */
#include "fs/ntfs/ntfs_record.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace brv {

namespace {

char asciiLower(uint8_t c)
{
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

// Applies a record's fixups for the lifetime of the guard when they match.
class FixupGuard {
  public:
    // Only an apply that succeeded is undone. Copying is deleted so that undo happens exactly
    // once.
    explicit FixupGuard(MutByteSpan record) : m_record(record), m_applied(ApplyFixups(record)) {}
    ~FixupGuard()
    {
        if (m_applied)
            RemoveFixups(m_record);
    }
    FixupGuard(const FixupGuard&) = delete;
    FixupGuard& operator=(const FixupGuard&) = delete;

  private:
    MutByteSpan m_record;
    bool m_applied;
};

// Type and length (8 bytes) must fit. A 1024-byte record is walked within its 1016-byte
// window; a larger one (4 KiB on a volume of 4096-byte sectors) within the size its header
// gives, when the buffer holds all of it.
size_t walkLimit(ByteSpan record)
{
    const size_t size = record.size();
    if (size < 8)
        return 0;
    const uint32_t allocated = size >= 0x20 ? le32(record, 0x1C) : 0;
    // A 4096-byte buffer whose header gives 4096 is walked up to 4088. A header giving 4096 over a
    // 1024-byte buffer falls back to the small-record window.
    if (allocated > kNtfsSmallRecord && allocated <= kNtfsLargestRecord && allocated <= size)
        return allocated - 8;
    return std::min(kNtfsWalkLimit, size - 8);
}

void writeLE16(MutByteSpan b, size_t off, uint16_t v)
{
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}

uint16_t usaOffset(ByteSpan r)
{
    return le16(r, 0x04);
}
uint16_t usaCount(ByteSpan r)
{
    return le16(r, 0x06);
}

struct SystemFile {
    int64_t number;
    const char16_t* name;
};
// GetSystemFileNumber compares a record's first file name with these names exactly, case included,
// and returns the paired number.
constexpr SystemFile kSystemFiles[] = {
    {0, u"$MFT"},     {1, u"$MFTMirr"}, {2, u"$LogFile"},  {3, u"$Volume"},
    {4, u"$AttrDef"}, {5, u"."},        {6, u"$Bitmap"},   {7, u"$Boot"},
    {8, u"$BadClus"}, {9, u"$Secure"},  {10, u"$UpCase"},  {11, u"$Extend"},
    {32, u"$Quota"},  {33, u"$ObjId"},  {34, u"$Reparse"}, {-2, u"$UsnJrnl"},
};

// Standard-information attribute bits when the attribute is long enough to hold them.
bool readStandardInfoBits(ByteSpan record, uint32_t& bits)
{
    const size_t off = FindAttributeOffset(record, AttrTypeStandardInformation, 0);
    if (off == kNoAttribute)
        return false;
    ByteSpan a = AttributeAt(record, off);
    // Same length rule as in BuildNtfsFileProperties: a 40-byte value and a span reaching 0x3C.
    if (AttrLength(a) < uint32_t(AttrValueOffset(a)) + 40 || a.size() < 0x3C)
        return false;
    bits = le32(a, 0x38);
    return true;
}

} // namespace

MutByteSpan FileRecordPart(MutByteSpan record)
{
    const uint32_t allocated = record.size() >= 0x20 ? le32(record, 0x1C) : 0;
    // A 4096-byte buffer whose header gives 4096 keeps all 4096 bytes. A header of 1024, or a size
    // that is not a power of two, cuts the buffer to at most kNtfsSmallRecord.
    if (allocated > kNtfsSmallRecord && allocated <= kNtfsLargestRecord && allocated <= record.size() &&
        (allocated & (allocated - 1)) == 0)
        return record.first(allocated);
    return record.first(std::min(record.size(), kNtfsSmallRecord));
}

// ---- Boot sector ------------------------------------------------------------------

bool HasNtfsOemId(ByteSpan sector)
{
    if (sector.size() < kSectorSize)
        return false;
    // Bytes 3 to 10 are lowered before the comparison, so "NTFS" followed by four spaces matches.
    static const char kOem[] = "ntfs    ";
    for (size_t i = 0; i < 8; ++i)
        if (asciiLower(sector[3 + i]) != kOem[i])
            return false;
    return true;
}

bool IsNtfsBootSector(ByteSpan s)
{
    if (!HasNtfsOemId(s))
        return false;
    if (!IsNtfsSectorSize(le16(s, 0x0B)))
        return false;
    const uint8_t spc = s[0x0D];
    // Sectors per cluster must be a power of two from 1 to 128.
    if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0)
        return false;
    if (le16(s, 0x0E) != 0)
        return false;
    // Any non-zero byte at these offsets rejects the sector.
    for (size_t off : {0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x17, 0x20, 0x21, 0x22, 0x23})
        if (s[off] != 0)
            return false;
    // The sector must end with 0x55 0xAA at bytes 510 and 511.
    return s[0x1FE] == 0x55 && s[0x1FF] == 0xAA;
}

uint32_t GetFileRecordSize(ByteSpan boot)
{
    if (boot.size() < kSectorSize)
        return 0;
    const int8_t c = static_cast<int8_t>(boot[0x40]);
    // 0xF6 reads as −10, giving 1 << 10 = 1024; a shift above 31 returns 0.
    if (c < 0) {
        // Sizes from 2^9 up to 2^31 only; anything else is a corrupt byte.
        const int shift = -c;
        return shift > 31 ? 0 : (1u << shift);
    }
    if (c == 0)
        return 1024;
    // A positive value counts clusters: 1 × 512 bytes per sector × 2 sectors per cluster = 1024.
    return static_cast<uint32_t>(c) * le16(boot, 0x0B) * boot[0x0D];
}

NtfsBootInfo ParseNtfsBootSector(ByteSpan boot)
{
    NtfsBootInfo info;
    if (boot.size() < kSectorSize)
        return info;
    // Counts in 512-byte units whatever the volume's own sector size: the device reads in them.
    const uint32_t unit = IsNtfsSectorSize(le16(boot, 0x0B)) ? le16(boot, 0x0B) / kSectorSize : 1;
    info.bytesPerSector = unit * kSectorSize;
    info.sectorsPerCluster = boot[0x0D] * unit;
    const uint64_t total = le64(boot, 0x28);
    info.totalSectors = total <= UINT64_MAX / unit ? total * unit : 0;
    info.mftLcn = le64(boot, 0x30);
    info.mftMirrLcn = le64(boot, 0x38);
    info.recordSize = GetFileRecordSize(boot);
    info.serialNumber = le64(boot, 0x48);
    return info;
}

// ---- File records -------------------------------------------------------------------

bool CheckFileRecordHeader(ByteSpan r)
{
    if (r.size() < 0x30 || !bytesEqual(r, 0, "FILE", 4))
        return false;
    const uint16_t off = usaOffset(r);
    const uint16_t count = usaCount(r);
    if (count > 16 || off < 42 || off > 256)
        return false;
    // count entries cover count − 1 sectors, so count 3 needs a buffer of at least 2 sectors.
    if (count > 0 && r.size() / kSectorSize < size_t(count) - 1)
        return false;
    // The array itself must lie inside the buffer.
    return inBounds(r, off, size_t(count) * 2);
}

bool FixupsMatch(ByteSpan r)
{
    const uint16_t off = usaOffset(r);
    const uint16_t count = usaCount(r);
    // The first array entry is the sequence number, and each of the count − 1 sectors must end
    // with it. Counts of 0 or 1 check no tail.
    auto usn = readLE<uint16_t>(r, off);
    if (!usn)
        return false;
    for (size_t i = 0; i + 1 < count; ++i) {
        auto tail = readLE<uint16_t>(r, i * kSectorSize + kSectorSize - 2);
        if (!tail || *tail != *usn)
            return false;
    }
    return true;
}

bool ApplyFixups(MutByteSpan r)
{
    if (!CheckFileRecordHeader(r) || !FixupsMatch(r))
        return false;
    const uint16_t off = usaOffset(r);
    const uint16_t count = usaCount(r);
    for (size_t i = 0; i + 1 < count; ++i)
        writeLE16(r, i * kSectorSize + kSectorSize - 2, le16(r, off + 2 + 2 * i));
    return true;
}

void RemoveFixups(MutByteSpan r)
{
    if (!CheckFileRecordHeader(r))
        return;
    const uint16_t off = usaOffset(r);
    const uint16_t count = usaCount(r);
    const uint16_t usn = le16(r, off);
    // The current tail goes back into the array and the sequence number into the tail, so applying
    // and then removing restores the original bytes.
    for (size_t i = 0; i + 1 < count; ++i) {
        const size_t tail = i * kSectorSize + kSectorSize - 2;
        writeLE16(r, off + 2 + 2 * i, le16(r, tail));
        writeLE16(r, tail, usn);
    }
}

bool ValidateAttribute(ByteSpan a, size_t bytesLeft)
{
    // At least 16 bytes must be present, and more than 15 must be left in the record.
    if (bytesLeft <= 15 || a.size() < 16)
        return false;
    const uint32_t len = AttrLength(a);
    if (bytesLeft < len)
        return false;
    if (!AttrNonResident(a)) {
        // The value offset field itself must lie inside the attribute.
        if (len < 0x18)
            return false;
        // The sum is taken in 64 bits. A length of 0x48 with the value at 0x18 allows up to 0x30
        // value bytes.
        return uint64_t(len) >= uint64_t(AttrValueOffset(a)) + AttrValueLength(a);
    }
    // Non-resident attributes need at least 0x40 bytes, and only a $DATA run list is checked.
    if (len < 0x40)
        return false;
    const uint16_t rlo = AttrRunListOffset(a);
    if (len < rlo)
        return false;
    if (AttrType(a) == AttrTypeData)
        return ValidateRunList(subspan(a, rlo, len - rlo));
    return true;
}

namespace {

// Visits the attributes of a record in order, within the walk window, until the end marker,
// a zero length, or visit returning false.
template <class Visit>
void walkAttributes(ByteSpan r, Visit visit)
{
    const size_t limit = walkLimit(r);
    // The walk starts at the first-attribute offset at 0x14 of the record header.
    size_t off = le16(r, 0x14);
    while (off < limit) {
        const uint32_t t = le32(r, off);
        if (t == AttrTypeEnd || !visit(t, off))
            break;
        const uint32_t len = le32(r, off + 4);
        // A zero length would never advance, so it ends the walk.
        if (len == 0)
            break;
        off += len;
    }
}

} // namespace

size_t FindAttributeOffset(ByteSpan r, uint32_t type, size_t index)
{
    size_t found = kNoAttribute;
    size_t seen = 0;
    walkAttributes(r, [&](uint32_t t, size_t off) {
        // seen increases only for matching types, because the increment runs only after the type
        // test passes. For types A, B, B, index 1 finds the second B.
        if (t == type && seen++ == index) {
            found = off;
            return false;
        }
        return true;
    });
    return found;
}

size_t CountAttributes(ByteSpan r, uint32_t type)
{
    size_t n = 0;
    walkAttributes(r, [&](uint32_t t, size_t) {
        n += t == type ? 1 : 0;
        return true;
    });
    return n;
}

ByteSpan AttributeAt(ByteSpan r, size_t off)
{
    // kNoAttribute, or an offset past the buffer, gives an empty span. Otherwise the length field
    // is clipped to what the buffer holds.
    if (off == kNoAttribute || off >= r.size())
        return {};
    const size_t len = std::min<size_t>(le32(r, off + 4), r.size() - off);
    return r.subspan(off, len);
}

ByteSpan ResidentValue(ByteSpan a)
{
    if (AttrNonResident(a))
        return {};
    // subspan may clip, so callers compare the result's size with AttrValueLength.
    return subspan(a, AttrValueOffset(a), AttrValueLength(a));
}

ByteSpan RunListBytes(ByteSpan a)
{
    const uint16_t rlo = AttrRunListOffset(a);
    if (!AttrNonResident(a) || rlo > a.size())
        return {};
    return a.subspan(rlo);
}

bool IsLegalNtfsName(const char16_t* name, size_t length)
{
    if (!name)
        return false;
    // Only '/' can never stand in an NTFS name: the POSIX namespace (which ntfs-3g writes)
    // holds ':', '?', '*', '<', '>', '|', '"' and the backslash as they are: such files are real.
    for (size_t i = 0; i < length && name[i] != 0; ++i)
        if (name[i] == u'/')
            return false;
    return true;
}

bool IsLegalNtfsName(ByteSpan utf16Name, size_t length)
{
    // The whole name must lie in the span before it is copied and checked by the pointer form.
    if (!inBounds(utf16Name, 0, length * 2))
        return false;
    std::u16string name(length, u'\0');
    for (size_t i = 0; i < length; ++i)
        name[i] = static_cast<char16_t>(le16(utf16Name, 2 * i));
    return IsLegalNtfsName(name.data(), length);
}

bool ReadFileNameAttribute(ByteSpan a, NtfsFileName& out)
{
    if (a.size() < 0x5A)
        return false;
    // The length at 0x58 counts UTF-16 units from 0x5A, and the whole name must fit.
    const uint8_t len = a[0x58];
    if (!inBounds(a, 0x5A, size_t(len) * 2))
        return false;
    // The parent is masked to the record-number bits of the reference.
    out.parent = le64(a, 0x18) & kNtfsRefMask;
    out.creationTime = le64(a, 0x20);
    out.realSize = le64(a, 0x48);
    out.flags = le32(a, 0x50);
    // Namespace values above 4 are clamped to 4.
    out.nameSpace = std::min<uint8_t>(a[0x59], 4);
    out.name.assign(len, u'\0');
    for (size_t i = 0; i < len; ++i)
        out.name[i] = static_cast<char16_t>(le16(a, 0x5A + 2 * i));
    return true;
}

bool ValidateFileRecord(MutByteSpan record)
{
    if (!CheckFileRecordHeader(record))
        return false;
    // Fixups are applied only for the walk and are restored on every return, early ones included.
    FixupGuard fixups(record);
    ByteSpan r(record);
    const size_t limit = walkLimit(r);
    size_t off = le16(r, 0x14);
    while (off < limit) {
        const uint32_t t = le32(r, off);
        if (t == AttrTypeEnd)
            break;
        // bytesLeft runs to the buffer end, not to the walk limit.
        const size_t bytesLeft = r.size() - off;
        ByteSpan a = AttributeAt(r, off);
        if (!ValidateAttribute(a, bytesLeft))
            return false;
        if (t == AttrTypeFileName) {
            // A file-name attribute must reach its name and hold no '/'.
            if (a.size() < 0x5A || !IsLegalNtfsName(subspan(a, 0x5A, a.size() - 0x5A), a[0x58]))
                return false;
        }
        const uint32_t len = AttrLength(a);
        if (len == 0)
            break;
        off += len;
    }
    return true;
}

bool IsNamedSystemFile(MutByteSpan record, std::u16string_view name)
{
    MutByteSpan rec = FileRecordPart(record);
    if (!ValidateFileRecord(rec))
        return false;
    FixupGuard fixups(rec);
    uint32_t bits = 0;
    // Both bits of 0x06 must be set, and the first file name must equal name exactly.
    if (!readStandardInfoBits(rec, bits) || (bits & 0x06) != 0x06)
        return false;
    NtfsFileName fn;
    if (!ReadFileNameAttribute(AttributeAt(rec, FindAttributeOffset(rec, AttrTypeFileName, 0)), fn))
        return false;
    return fn.name == name;
}

int64_t GetSystemFileNumber(MutByteSpan record)
{
    MutByteSpan rec = FileRecordPart(record);
    if (!ValidateFileRecord(rec))
        return -1;
    // Any non-zero reference, sequence bits included: extensions of record 0 have
    // only those set.
    if (le64(rec, 0x20) != 0)
        return -1;
    FixupGuard fixups(rec);
    NtfsFileName fn;
    if (!ReadFileNameAttribute(AttributeAt(rec, FindAttributeOffset(rec, AttrTypeFileName, 0)), fn))
        return -1;
    for (const SystemFile& f : kSystemFiles)
        if (fn.name == f.name)
            return f.number;
    return -1;
}

bool IsNtfsMetafile(MutByteSpan record)
{
    if (GetSystemFileNumber(record) == -1)
        return false;
    // The record was already validated; fixups are applied again only for the bit read.
    MutByteSpan rec = FileRecordPart(record);
    FixupGuard fixups(rec);
    uint32_t bits = 0;
    return readStandardInfoBits(rec, bits) && (bits & 0x06) == 0x06;
}

// ---- Run lists ----------------------------------------------------------------------

bool ValidateRunList(ByteSpan b)
{
    size_t pos = 0;
    while (pos < b.size()) {
        const uint8_t h = b[pos];
        if (h == 0)
            return true;
        // Widths from the header taken as a signed byte: any header of 0x80 or more
        // gives a width above 4 and fails.
        const int sh = static_cast<int8_t>(h);
        // Header 0x21 gives a 1-byte length and a 2-byte offset, so the next header is 4 bytes on.
        const uint8_t lw = static_cast<uint8_t>(sh % 16);
        const uint8_t ow = static_cast<uint8_t>(sh / 16);
        if (lw > 4 || ow > 4)
            return false;
        pos += 1 + size_t(lw) + ow;
    }
    // Running past the span without a zero header fails.
    return false;
}

void DecodeRunList(ByteSpan b, uint64_t vcnBase, NtfsRunList& out)
{
    size_t pos = 0;
    uint64_t prevLcn = 0;
    uint64_t vcn = vcnBase;
    while (pos < b.size() && b[pos] != 0) {
        const unsigned lw = b[pos] & 0x0F;
        const unsigned ow = b[pos] >> 4;
        // Widths above 8, or a run truncated by the span end, stop decoding; runs already added
        // stay in out.
        if (lw > 8 || ow > 8 || !inBounds(b, pos + 1, size_t(lw) + ow))
            break;
        uint64_t length = 0;
        for (unsigned i = 0; i < lw; ++i)
            length |= uint64_t(b[pos + 1 + i]) << (8 * i);
        uint64_t delta = 0;
        for (unsigned i = 0; i < ow; ++i)
            delta |= uint64_t(b[pos + 1 + lw + i]) << (8 * i);
        // This sign-extends the offset: a single byte 0xFE becomes −2, so the run starts two
        // clusters before the previous one.
        if (ow > 0 && ow < 8 && (delta >> (8 * ow - 1)) & 1)
            delta |= ~0ULL << (8 * ow);
        NtfsRun run;
        run.vcn = vcn;
        run.length = length;
        // No offset bytes marks a hole: its LCN is kNtfsNone and the running LCN is left
        // unchanged.
        if (ow == 0) {
            run.lcn = kNtfsNone;
        } else {
            prevLcn += delta; // two's-complement wrap is the signed delta
            run.lcn = prevLcn;
        }
        out.push_back(run);
        // VCNs count on from vcnBase by each run's length, holes included.
        vcn += length;
        pos += 1 + lw + ow;
    }
}

uint64_t CountRunClusters(ByteSpan b)
{
    uint64_t total = 0;
    size_t pos = 0;
    while (pos < b.size() && b[pos] != 0) {
        const unsigned lw = b[pos] & 0x0F;
        const unsigned ow = b[pos] >> 4;
        if (lw > 8 || ow > 8 || !inBounds(b, pos + 1, size_t(lw) + ow))
            break;
        uint64_t length = 0;
        for (unsigned i = 0; i < lw; ++i)
            length |= uint64_t(b[pos + 1 + i]) << (8 * i);
        // Holes count toward the total too.
        total += length;
        pos += 1 + lw + ow;
    }
    return total;
}

uint64_t MapVcnToLcn(const NtfsRunList& runs, uint64_t vcn)
{
    for (const NtfsRun& r : runs) {
        // For a run at VCN 10, length 5, LCN 1000, VCN 12 maps to 1002 and VCN 15 falls outside.
        // Subtracting avoids the overflow of r.vcn + r.length.
        if (vcn >= r.vcn && vcn - r.vcn < r.length)
            return r.lcn == kNtfsNone ? kNtfsNone : r.lcn + (vcn - r.vcn);
    }
    return kNtfsNone;
}

uint64_t RecordSectorOf(uint64_t recordNumber, const NtfsRunList& mftRuns, uint32_t spc,
                        uint64_t partitionStart, uint32_t sectorsPerRecord)
{
    if (spc == 0 || recordNumber > kNtfsRefMask)
        return kNtfsNone;
    // Record 5 with 2 sectors per record and 8 per cluster gives s = 10: cluster VCN 1 at sector
    // offset 2. If VCN 1 maps to LCN 501 with partitionStart 2048, the result is 2048 + 4008 + 2 =
    // 6058.
    const uint64_t s = recordNumber * sectorsPerRecord; // 48-bit number times a small count
    const uint64_t lcn = MapVcnToLcn(mftRuns, s / spc);
    // An unmapped VCN, or a sum that would pass kNtfsNone, returns kNtfsNone.
    if (lcn == kNtfsNone || lcn > (kNtfsNone - partitionStart) / spc)
        return kNtfsNone;
    const uint64_t sector = partitionStart + lcn * spc + s % spc;
    return sector < partitionStart ? kNtfsNone : sector;
}

uint32_t PowerOfTwoClusterSize(uint64_t n)
{
    if (n == 0 || n > 128)
        return 0;
    uint32_t p = 1;
    // This rounds up to a power of two, so 3 becomes 4 and 5 becomes 8; 0 and values above 128
    // return 0.
    while (p < n)
        p <<= 1;
    return p;
}

uint32_t EstimateSectorsPerCluster(uint64_t bytes, uint64_t clusters)
{
    if (clusters == 0)
        return 0;
    // 20000 bytes over 5 clusters is 4000 bytes per cluster, 7.8 sectors, which rounds up to 8.
    const double perCluster = std::ceil(double(bytes) / double(clusters) / 512.0);
    if (!(perCluster >= 1.0 && perCluster <= 128.0))
        return 0;
    return PowerOfTwoClusterSize(static_cast<uint64_t>(perCluster));
}

void SortRunsByVcn(NtfsRunList& runs)
{
    // The sort is stable, so runs sharing a VCN keep their decoded order.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const NtfsRun& a, const NtfsRun& b) { return a.vcn < b.vcn; });
}

// ---- Extension records ----------------------------------------------------------------

namespace {
// NTFS never lets an attribute list grow past 256 KiB; a larger one is corrupt.
constexpr uint64_t kMaxAttributeList = 256u << 10;
} // namespace

std::unique_ptr<ExtensionRecordList> CollectExtensionRecords(MutByteSpan record, uint64_t partitionStart,
                                                             uint32_t spc, IStorageDev* device)
{
    if (!ValidateFileRecord(record))
        return nullptr;
    // The base record's fixups stay applied while the attribute list is read from it.
    FixupGuard fixups(record);
    ByteSpan r(record);
    ByteSpan a = AttributeAt(r, FindAttributeOffset(r, AttrTypeAttributeList, 0));
    if (a.empty())
        return nullptr;

    std::vector<uint8_t> nonResident;
    ByteSpan list;
    if (!AttrNonResident(a)) {
        list = ResidentValue(a);
    } else {
        const uint64_t init = AttrInitialisedSize(a);
        const uint64_t alloc = AttrAllocatedSize(a);
        // A non-resident list needs an initialised size within the allocation, an allocation of at
        // most kMaxAttributeList, a device and a cluster size.
        if (init == 0 || init > alloc || alloc > kMaxAttributeList || !device || spc == 0)
            return nullptr;
        nonResident.assign(alloc, 0);
        NtfsRunList runs;
        DecodeRunList(RunListBytes(a), 0, runs);
        uint64_t filled = 0;
        const uint64_t clusterBytes = uint64_t(spc) * kSectorSize;
        for (const NtfsRun& run : runs) {
            // Only whole runs that fit in the allocated buffer are read; holes stay zero.
            if (run.length > (alloc - filled) / clusterBytes)
                break;
            const uint64_t bytes = run.length * clusterBytes;
            if (run.lcn != kNtfsNone && run.lcn <= (kNtfsNone - partitionStart) / spc)
                device->ReadSectors(nonResident.data() + filled, partitionStart + run.lcn * spc,
                                    run.length * spc);
            filled += bytes;
        }
        // Only the initialised part is parsed.
        list = ByteSpan(nonResident).first(init);
    }

    auto result = std::make_unique<ExtensionRecordList>();
    std::set<uint64_t> seen;
    size_t off = 0;
    while (off < list.size()) {
        const uint32_t type = le32(list, off);
        const uint16_t len = le16(list, off + 4);
        // Each entry needs a type, a non-zero length and its 0x18-byte fixed part; the walk
        // advances by the entry's 16-bit length.
        if (type == 0 || len == 0 || !inBounds(list, off, 0x18))
            break;
        // Each record number is kept once, in first-seen order. Its sector is left at kNtfsNone
        // for the caller to fill, and Load skips entries that still have none.
        const uint64_t ref = le64(list, off + 0x10) & kNtfsRefMask;
        if (seen.insert(ref).second)
            result->push_back({kNtfsNone, ref});
        off += len;
    }
    if (result->empty())
        return nullptr;
    return result;
}

// ---- Record view ----------------------------------------------------------------------

bool ReadFileRecordAt(IStorageDev* device, uint64_t sector, std::vector<uint8_t>& buffer)
{
    buffer.assign(kNtfsSmallRecord, 0);
    if (!device || !device->ReadSectors(buffer.data(), sector, kNtfsSmallRecord / kSectorSize))
        return false;
    // Only a header giving a larger power-of-two size up to kNtfsLargestRecord causes a full
    // re-read. Otherwise the small read stands and true is returned, even when the sectors hold no
    // file record.
    const uint32_t allocated = bytesEqual(buffer, 0, "FILE", 4) ? le32(buffer, 0x1C) : 0;
    if (allocated <= kNtfsSmallRecord || allocated > kNtfsLargestRecord || (allocated & (allocated - 1)) != 0)
        return true;
    buffer.assign(allocated, 0);
    return device->ReadSectors(buffer.data(), sector, allocated / kSectorSize);
}

NtfsRecordView::NtfsRecordView(MutByteSpan record, uint64_t sector, IStorageDev* device,
                               const ExtensionRecordList* extensions)
    : m_record(record), m_sector(sector), m_device(device)
{
    // An invalid record leaves the view empty: queries find nothing and no fixups are applied.
    m_valid = ValidateFileRecord(record);
    if (!m_valid)
        return;
    // Fixups stay applied until the destructor, so spans from FindAttribute see corrected bytes
    // while the view lives.
    m_fixupsApplied = ApplyFixups(record);
    if (extensions) {
        for (const ExtensionRecordRef& ref : *extensions) {
            Extension e;
            e.sector = ref.sector;
            e.recordNumber = ref.recordNumber;
            // Only sector and number are copied here; Load reads the buffers on first use.
            m_extensions.push_back(std::move(e));
        }
    }
}

NtfsRecordView::~NtfsRecordView()
{
    if (m_fixupsApplied)
        RemoveFixups(m_record);
}

uint16_t NtfsRecordView::HeaderFlags() const
{
    // An invalid view reports no flags, so IsInUse is false for it.
    return m_valid ? le16(m_record, 0x16) : 0;
}

bool NtfsRecordView::IsInUse() const
{
    return (HeaderFlags() & RecordInUse) != 0;
}

bool NtfsRecordView::Load(Extension& e)
{
    if (e.loaded)
        return e.usable;
    // The extension is marked loaded before reading, so a failed one is not retried and
    // FindAttribute skips it.
    e.loaded = true;
    if (!m_device || e.sector == kNtfsNone)
        return false;
    if (!ReadFileRecordAt(m_device, e.sector, e.buffer))
        return false;
    if (!ValidateFileRecord(e.buffer))
        return false;
    // Extension buffers belong to the view, so their fixups are left applied.
    ApplyFixups(e.buffer);
    e.usable = true;
    return true;
}

NtfsAttrLocation NtfsRecordView::FindAttribute(uint32_t type, size_t index)
{
    NtfsAttrLocation loc;
    if (!m_valid)
        return loc;
    // The index counts through the base record first, then the extension records in order.
    size_t remaining = index;
    auto locate = [&](ByteSpan r, uint64_t sector) {
        const size_t n = CountAttributes(r, type);
        // With one match in the base and two in the first extension, index 2 leaves remaining at 1
        // after the base and picks the extension's second match.
        if (remaining >= n) {
            remaining -= n;
            return false;
        }
        loc.offsetInRecord = FindAttributeOffset(r, type, remaining);
        loc.attribute = AttributeAt(r, loc.offsetInRecord);
        loc.record = r;
        loc.recordSector = sector;
        return true;
    };
    if (locate(ByteSpan(m_record), m_sector))
        return loc;
    for (Extension& e : m_extensions)
        if (Load(e) && locate(ByteSpan(e.buffer), e.sector))
            return loc;
    return loc;
}

} // namespace brv
