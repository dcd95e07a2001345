/*
 * Turns one NTFS file record, seen through an NtfsRecordView, into catalogue properties.
 * BuildNtfsFileProperties takes the name and parent from the file-name attributes, times and file
 * bits from the standard-information attribute, and the unnamed $DATA through GatherData.
 * BuildNtfsStreamProperties then adds one entry per named $DATA, copying the base entry's times
 * and state. GatherData gives each entry either a resident run list pointing back into the record
 * or a VCN-sorted non-resident one. The remaining readers go back to the device, re-read a record
 * or the $Volume record, and parse it again with the same attribute helpers.
 */
#include "fs/ntfs/ntfs_properties.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "catalogue/file_node.h"

namespace brv {

// On 64-bit targets the build fails once the properties object grows past 80 bytes; on other
// pointer sizes the check is skipped.
static_assert(sizeof(void*) != 8 || sizeof(CNTFSFileProperties) <= 80);

CNTFSFileProperties::~CNTFSFileProperties() = default;

void CNTFSFileProperties::Init(NtfsFileInfo&& info)
{
    m_name.Assign(info.name);
    m_size = info.size;
    m_attributes = info.attributes;
    m_creationTime = info.creationTime;
    m_modificationTime = info.modificationTime;
    m_lastAccessTime = info.lastAccessTime;
    m_stateFlags = info.stateFlags;
    m_recordSector = info.recordSector;
    // After this move info.runList is null, so info cannot hand out its run list a second time.
    m_runList = std::move(info.runList);
}

namespace {

// The index counts file-name attributes across the base and any loadable extension records, as
// FindAttribute does. It gives nullopt both when no such attribute exists and when it is too short
// or its name runs past its end.
std::optional<NtfsFileName> fileNameAt(NtfsRecordView& view, size_t index)
{
    NtfsAttrLocation loc = view.FindAttribute(AttrTypeFileName, index);
    NtfsFileName fn;
    if (!loc || !ReadFileNameAttribute(loc.attribute, fn))
        return std::nullopt;
    return fn;
}

// The attribute's name; false when it does not lie inside the attribute.
bool attributeName(ByteSpan attribute, std::u16string& name)
{
    name.clear();
    const size_t length = AttrNameLength(attribute);
    // The name length counts UTF-16 units, so 3 characters need 6 bytes from the offset at 0x0A.
    // subspan clips at the attribute's end, so a shorter span means the name lies partly outside.
    ByteSpan bytes = subspan(attribute, le16(attribute, 0x0A), length * 2);
    if (bytes.size() != length * 2)
        return false;
    for (size_t i = 0; i < length; ++i)
        name.push_back(static_cast<char16_t>(le16(bytes, i * 2)));
    return true;
}

// The $DATA attribute called `name` ("" for the unnamed one) into info's run list, size and
// compressed/encrypted flags: the first resident one wins; non-resident extents add their runs.
void GatherData(NtfsRecordView& view, std::u16string_view name, NtfsFileInfo& info)
{
    NtfsRunList runs;
    std::u16string found;
    for (size_t i = 0;; ++i) {
        NtfsAttrLocation d = view.FindAttribute(AttrTypeData, i);
        if (!d)
            break;
        // The length is compared first, so the unnamed search (name empty) takes only nameless
        // attributes and decodes no names.
        if (AttrNameLength(d.attribute) != name.size())
            continue;
        if (!name.empty() && (!attributeName(d.attribute, found) || found != name))
            continue;
        // Flags are merged from every matching extent, including non-resident ones seen before a
        // resident one.
        const uint16_t flags = AttrFlags(d.attribute);
        if (flags & AttrFlagCompressed)
            info.attributes |= AttrCompressed;
        if (flags & AttrFlagEncrypted)
            info.attributes |= AttrEncrypted;
        // A resident value ends the search. Runs gathered from earlier non-resident extents are
        // cleared so the block below cannot replace the resident list.
        if (!AttrNonResident(d.attribute)) {
            // The offset runs from the record start. For example, an attribute at 0x98 with a
            // value offset of 0x18 gives 0xB0.
            const uint64_t offset = uint64_t(d.offsetInRecord) + AttrValueOffset(d.attribute);
            info.runList =
                std::make_unique<CResidentNTFSDataRunList>(d.recordSector, static_cast<uint32_t>(offset));
            info.size = AttrValueLength(d.attribute);
            runs.clear();
            break;
        }
        // Each extent's runs start at that extent's own lowest VCN, so extents met out of order
        // still get the right VCNs before the sort below.
        DecodeRunList(RunListBytes(d.attribute), AttrLowestVcn(d.attribute), runs);
        const uint64_t realSize = AttrRealSize(d.attribute);
        // Only the extent starting at VCN 0 carries the size. A file-name size of 100 with a real
        // size of 5000 becomes 5000; with a real size of 50, the 100 stays.
        if (AttrLowestVcn(d.attribute) == 0 && (realSize > info.size || info.size == 0))
            info.size = realSize;
    }
    if (!runs.empty()) {
        SortRunsByVcn(runs);
        auto list = std::make_unique<CNoneResidentNTFSDataRunList>();
        for (const NtfsRun& r : runs)
            list->AppendRun({r.lcn, r.length});
        info.runList = std::move(list);
    }
}

// The $DATA attribute a node stands for: the unnamed one, or for a stream the one named
// after the node's last ':' (stream names cannot hold one).
std::u16string streamNameOf(const CNTFSFileProperties& props)
{
    // "a.txt:alt" selects the $DATA named "alt". An unnamed node, or a name without a colon, gives
    // the empty name, which selects the unnamed $DATA.
    if (!props.IsNamedStream())
        return {};
    std::u16string_view name(props.GetName(), props.GetNameLength());
    const size_t colon = name.rfind(u':');
    return colon == std::u16string_view::npos ? std::u16string() : std::u16string(name.substr(colon + 1));
}

} // namespace

CNTFSFileProperties* BuildNtfsFileProperties(uint64_t recordSector, NtfsRecordView& view,
                                             uint64_t& parentReference)
{
    if (!view.IsValid())
        return nullptr;

    // Name and parent: the Win32 name when it comes second (after a DOS name), else the first.
    std::optional<NtfsFileName> first = fileNameAt(view, 0);
    std::optional<NtfsFileName> second = fileNameAt(view, 1);
    const NtfsFileName* used = nullptr;
    if (second && second->nameSpace == 1)
        used = &*second;
    else if (first)
        used = &*first;
    else
        return nullptr;
    // The second name's parent wins, then the first's, whichever is at or above kNtfsRootRecord.
    // If neither is, the chosen name's own parent is used even when lower.
    if (second && second->parent >= kNtfsRootRecord)
        parentReference = second->parent;
    else if (first && first->parent >= kNtfsRootRecord)
        parentReference = first->parent;
    else
        parentReference = used->parent;
    // parentReference is already written when an empty name returns null.
    if (used->name.empty())
        return nullptr;

    NtfsFileInfo info;
    // Names longer than kMaxName (260) UTF-16 units are cut, not rejected.
    info.name = used->name.substr(0, CNTFSFileProperties::kMaxName);
    if (used->flags & kFileNameFlagDirectory)
        info.attributes |= AttrFolder;
    // All three times start as the file name's creation time and are replaced below only when the
    // standard-information attribute is long enough.
    info.creationTime = info.modificationTime = info.lastAccessTime = used->creationTime;
    info.size = used->realSize;

    NtfsAttrLocation si = view.FindAttribute(AttrTypeStandardInformation, 0);
    // The value must hold 40 bytes, and the span must reach 0x3C so the 32-bit read at 0x38 stays
    // inside it.
    if (si && AttrLength(si.attribute) >= uint32_t(AttrValueOffset(si.attribute)) + 40 &&
        si.attribute.size() >= 0x3C) {
        info.creationTime = le64(si.attribute, 0x18);
        info.modificationTime = le64(si.attribute, 0x20);
        info.lastAccessTime = le64(si.attribute, 0x30);
        info.attributes |= static_cast<uint16_t>(le32(si.attribute, 0x38) &
                                                 (AttrReadOnly | AttrHidden | AttrSystem | AttrArchive));
    }

    info.recordSector = recordSector;
    // A record whose in-use flag is clear is still built, marked deleted.
    if (!view.IsInUse())
        info.stateFlags |= StateDeleted;

    GatherData(view, u"", info);
    // Encryption takes precedence over compression.
    if ((info.attributes & AttrEncrypted) && (info.attributes & AttrCompressed))
        info.attributes &= static_cast<uint16_t>(~AttrCompressed);

    // The caller owns the returned object.
    auto* props = new CNTFSFileProperties();
    props->Init(std::move(info));
    return props;
}

std::vector<std::unique_ptr<CNTFSFileProperties>> BuildNtfsStreamProperties(const CNTFSFileProperties& file,
                                                                            NtfsRecordView& view)
{
    std::vector<std::unique_ptr<CNTFSFileProperties>> out;
    if (!view.IsValid())
        return out;
    // Names in the order their first extent appears; extents of one stream share its name.
    std::vector<std::u16string> names;
    std::u16string name;
    for (size_t i = 0;; ++i) {
        NtfsAttrLocation d = view.FindAttribute(AttrTypeData, i);
        if (!d)
            break;
        // Unnamed $DATA attributes, and those whose name runs past their end, are skipped.
        if (AttrNameLength(d.attribute) == 0 || !attributeName(d.attribute, name))
            continue;
        // A linear lookup keeps first-seen order, and a stream split over several extents appears
        // once.
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    const std::u16string_view base(file.GetName(), file.GetNameLength());
    const auto kept = static_cast<uint16_t>(AttrReadOnly | AttrHidden | AttrSystem | AttrArchive);
    for (const std::u16string& stream : names) {
        NtfsFileInfo info;
        // File "a.txt" with stream "x" becomes "a.txt:x"; streamNameOf later takes the text after
        // the last colon to find the attribute again.
        info.name = std::u16string(base) + u':' + stream;
        // Folder, compressed and encrypted bits of the file are not inherited; GatherData sets the
        // stream's own.
        info.attributes = file.GetAttributes() & kept;
        info.creationTime = file.GetCreationTime();
        info.modificationTime = file.GetModificationTime();
        info.lastAccessTime = file.GetLastAccessTime();
        info.stateFlags = file.GetStateFlags();
        info.recordSector = file.GetRecordSector();
        // info.size starts at 0 here, so the first VCN-0 extent sets it.
        GatherData(view, stream, info);
        if ((info.attributes & AttrEncrypted) && (info.attributes & AttrCompressed))
            info.attributes &= static_cast<uint16_t>(~AttrCompressed);
        auto props = std::make_unique<CNTFSFileProperties>();
        props->Init(std::move(info));
        // Init does not carry the stream flag, so it is set afterwards.
        props->SetNamedStream(true);
        out.push_back(std::move(props));
    }
    return out;
}

void CompleteSizeFromRuns(CNTFSFileProperties& p, uint32_t sectorsPerCluster)
{
    IDataRunList* list = p.GetDataRunList();
    if ((p.GetSize() >> 63) == 0 || !list || list->IsResident())
        return;
    // Every run counts, holes included. Runs of 3 and 5 clusters at 8 sectors per cluster give 8 ×
    // 8 × kSectorSize, which is 32768 bytes with kSectorSize 512.
    uint64_t clusters = 0;
    for (size_t i = 0; i < list->GetRunCount(); ++i)
        clusters += list->GetRun(i).length;
    p.SetSize(clusters * sectorsPerCluster * kSectorSize);
}

bool ExtractNtfsVolumeLabel(MutByteSpan record, std::u16string& label)
{
    label.clear();
    if (record.size() < kNtfsSmallRecord)
        return false;
    MutByteSpan rec = FileRecordPart(record);
    if (!ValidateFileRecord(rec) || !IsNamedSystemFile(rec, u"$Volume"))
        return false;
    ByteSpan r(rec);
    const size_t off = FindAttributeOffset(r, AttrTypeVolumeName, 0);
    ByteSpan a = AttributeAt(r, off);
    if (a.empty() || AttrNonResident(a))
        return false;
    // The end is summed in 64 bits so the offset plus length cannot wrap before the comparison
    // with the record size.
    const uint64_t end = uint64_t(off) + AttrValueOffset(a) + AttrValueLength(a);
    if (end > rec.size())
        return false;
    ByteSpan value = subspan(r, off + AttrValueOffset(a), AttrValueLength(a));
    // Characters are read in pairs until a NUL or the end, and an odd last byte is ignored. An
    // empty label returns false.
    for (size_t i = 0; i + 1 < value.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(le16(value, i));
        if (c == 0)
            break;
        label.push_back(c);
    }
    return !label.empty();
}

bool ReadNtfsVolumeLabel(IStorageDev* device, uint64_t partitionStart, ByteSpan boot, std::u16string& label)
{
    label.clear();
    if (!device || boot.size() < kSectorSize)
        return false;
    const NtfsBootInfo info = ParseNtfsBootSector(boot);
    // Sectors per record must be 1 to 128; a 1024-byte record gives 2.
    const uint32_t spr = info.recordSize / kSectorSize;
    if (spr == 0 || spr > 128 || info.sectorsPerCluster == 0)
        return false;
    // This guard keeps partitionStart + mftLcn × sectorsPerCluster + 3 × spr from passing
    // kNtfsNone.
    if (info.mftLcn > (kNtfsNone - partitionStart - 3 * spr) / info.sectorsPerCluster)
        return false;
    // Record 3 is taken as lying contiguously after the MFT start. A partition at 2048, MFT
    // cluster 786432, 8 sectors per cluster and 2 per record give 2048 + 6291456 + 6 = 6293510.
    const uint64_t sector = partitionStart + info.mftLcn * info.sectorsPerCluster + 3ull * spr;
    // The buffer is at least kNtfsSmallRecord long so ExtractNtfsVolumeLabel's size check passes
    // for one-sector records; the remainder stays zero.
    std::vector<uint8_t> buf(std::max<size_t>(size_t(spr) * kSectorSize, kNtfsSmallRecord), 0);
    if (!device->ReadSectors(buf.data(), sector, spr))
        return false;
    // Its result is dropped, because the return value reports only that the read worked.
    ExtractNtfsVolumeLabel(buf, label);
    return true;
}

namespace {

// A record re-read for the writer: 16 sectors when the device has them, else just the
// 1024-byte record (a record near the device's end).
bool reopenRecord(const CFileNode* node, IStorageDev* device, const CNTFSFileProperties*& props,
                  std::vector<uint8_t>& buf)
{
    // Root and folders are refused. props is written before the folder check, so it can be set
    // even when this returns false.
    if (!node || !device || node->IsFileSystemRoot())
        return false;
    props = dynamic_cast<const CNTFSFileProperties*>(node->GetProperties());
    if (!props || props->IsFolder())
        return false;
    // Sixteen sectors are tried first. If the device cannot serve them from this sector, only the
    // small record's sectors are read.
    buf.assign(16 * kSectorSize, 0);
    if (device->ReadSectors(buf.data(), props->GetRecordSector(), 16))
        return true;
    buf.assign(kNtfsSmallRecord, 0);
    return device->ReadSectors(buf.data(), props->GetRecordSector(), kNtfsSmallRecord / kSectorSize);
}

} // namespace

bool ReadResidentData(const CFileNode* node, IStorageDev* device, uint32_t& length, uint8_t* buffer,
                      uint32_t capacity)
{
    length = 0;
    const CNTFSFileProperties* props = nullptr;
    std::vector<uint8_t> buf;
    if (!buffer || !reopenRecord(node, device, props, buf))
        return false;
    // The view applies fixups to buf and follows the node's extension list, so attributes in
    // extension records are found as they were during the build.
    NtfsRecordView view(buf, props->GetRecordSector(), device, props->GetExtensionList());
    if (!view.IsValid())
        return false;
    const std::u16string wanted = streamNameOf(*props);
    std::u16string name;
    for (size_t i = 0;; ++i) {
        NtfsAttrLocation d = view.FindAttribute(AttrTypeData, i);
        // Running out of $DATA attributes without a match fails.
        if (!d)
            return false;
        if (AttrNameLength(d.attribute) != wanted.size())
            continue;
        if (!wanted.empty() && (!attributeName(d.attribute, name) || name != wanted))
            continue;
        // The first matching attribute decides; a non-resident one means there is no resident
        // data.
        if (AttrNonResident(d.attribute))
            return false;
        ByteSpan value = ResidentValue(d.attribute);
        // A value clipped by the attribute's end, or one larger than capacity, fails with nothing
        // copied and length 0.
        if (value.size() != AttrValueLength(d.attribute) || value.size() > capacity)
            return false;
        std::memcpy(buffer, value.data(), value.size());
        length = static_cast<uint32_t>(value.size());
        return true;
    }
}

bool ReadLoggedUtilityStream(const CFileNode* node, IStorageDev* device, uint32_t& length, uint8_t* buffer,
                             uint32_t capacity)
{
    length = 0;
    const CNTFSFileProperties* props = nullptr;
    std::vector<uint8_t> buf;
    if (!buffer || !reopenRecord(node, device, props, buf))
        return false;
    NtfsRecordView view(buf, props->GetRecordSector(), device, props->GetExtensionList());
    // Only the first such attribute, across the base and extension records, is read.
    NtfsAttrLocation loc = view.FindAttribute(AttrTypeLoggedUtilityStream, 0);
    if (!loc)
        return false;
    uint64_t dataSize = 0;
    if (!AttrNonResident(loc.attribute)) {
        ByteSpan value = ResidentValue(loc.attribute);
        if (value.size() != AttrValueLength(loc.attribute) || value.size() > capacity)
            return false;
        std::memcpy(buffer, value.data(), value.size());
        length = static_cast<uint32_t>(value.size());
        dataSize = value.size();
    } else {
        uint64_t firstSector = 0;
        uint32_t spc = 0;
        // Run LCNs become sectors with the node's source context: its first sector plus LCN ×
        // sectors per cluster.
        if (!node->GetSourceContext(firstSector, spc) || spc == 0)
            return false;
        NtfsRunList runs;
        // Runs are decoded from VCN 0 and copied in list order into consecutive buffer space.
        DecodeRunList(RunListBytes(loc.attribute), 0, runs);
        const uint64_t clusterBytes = uint64_t(spc) * kSectorSize;
        uint64_t filled = 0;
        for (const NtfsRun& r : runs) {
            // Only whole runs that still fit into the caller's buffer.
            if (r.length > (capacity - filled) / clusterBytes)
                break;
            // With capacity 10000 and 4096-byte clusters, a 2-cluster run fits (8192), but a
            // following 1-cluster run does not (1808 left), so copying stops at 8192.
            const uint64_t bytes = r.length * clusterBytes;
            // Holes are zero-filled without a device read.
            if (r.lcn == kNtfsNone)
                std::memset(buffer + filled, 0, bytes);
            else if (r.lcn > (kNtfsNone - firstSector) / spc ||
                     !device->ReadSectors(buffer + filled, firstSector + r.lcn * spc, r.length * spc))
                return false;
            filled += bytes;
        }
        // Never hand out buffer bytes that no run filled.
        length =
            static_cast<uint32_t>(std::min<uint64_t>({AttrInitialisedSize(loc.attribute), capacity, filled}));
        dataSize = AttrRealSize(loc.attribute);
    }
    // Fewer than 8 bytes cannot hold the header.
    if (length < 8)
        return false;
    uint64_t header = 0;
    // The first 8 bytes, read little-endian, must equal the value length or real size. Bytes 20 00
    // 00 00 00 00 00 00 give 32, accepted only when dataSize is 32.
    for (int i = 7; i >= 0; --i)
        header = (header << 8) | buffer[i];
    return header == dataSize;
}

} // namespace brv
