/*
 * Turns the dynamic-disk databases found on a set of disks into readable volume devices.
 * BuildDynamicVolumes keeps the disks whose database ReadLdmDatabase parses and passes them,
 * paired by index, to AssembleDynamicVolumes. That function groups disks by group, picks one
 * database copy per group and records which of the group's disks were given. A GroupAssembler then
 * turns each volume's components into plexes of members, checks layout, size and readability, and
 * builds a simple, spanned, striped, RAID-5 or mirror device, which is probed for a file system. A
 * faulty volume is logged and skipped, not its group.
 */
#include "storage/dynamic_volumes.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <map>
#include <unordered_map>

#include "app/log.h"

namespace brv {

namespace {

constexpr uint64_t kDefaultStripe = 128;  // 64 KiB, what Windows always uses
constexpr uint64_t kMaxStripe = 1u << 16; // 32 MiB; larger values are damage

// Maps the partition type byte recorded for a volume to a file-system hint; the 0x1_ codes listed
// are hidden forms of the 0x0_ ones. Other codes give FsNone, and a successful probe replaces the
// hint anyway.
uint32_t fileSystemOfPartitionType(uint8_t type)
{
    switch (type) {
    case 0x01:
    case 0x11:
        return FsFat12;
    case 0x04:
    case 0x06:
    case 0x0E:
    case 0x14:
    case 0x16:
    case 0x1E:
        return FsFat16;
    case 0x0B:
    case 0x0C:
    case 0x1B:
        return FsFat32;
    case 0x07:
    case 0x17:
        return FsNtfs;
    default:
        return FsNone;
    }
}

// Saturating product: 2^40 * 2^30 gives UINT64_MAX instead of wrapping, and b == 0 gives 0.
uint64_t mulOrMax(uint64_t a, uint64_t b)
{
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// Where a disk of the group was given: its device and where its data area starts.
struct GivenDisk {
    IStorageDev* device = nullptr;
    // Added to each partition's start to get the partition's absolute sector on this disk.
    uint64_t logicalDiskStart = 0;
};

// One disk group: the copy of its database used, and its disks that were given.
struct Group {
    const LdmDatabase* db = nullptr;
    std::unordered_map<std::string, GivenDisk> given; // by disk id
};

// A component's partitions as members, or an empty list when the component is incomplete.
struct Plex {
    const LdmComponent* component = nullptr;
    std::vector<VolumeMember> members;
    uint64_t stripe = kDefaultStripe;
};

class GroupAssembler {
  public:
    // Indexes components by volume and partitions by component, so children are found without
    // scanning. The group and its database are held by reference and must outlive the assembler.
    explicit GroupAssembler(const Group& group) : m_group(group), m_db(*group.db)
    {
        for (size_t i = 0; i < m_db.components.size(); ++i)
            m_componentsOf[m_db.components[i].parentId].push_back(i);
        for (size_t i = 0; i < m_db.partitions.size(); ++i)
            m_partitionsOf[m_db.partitions[i].parentId].push_back(i);
        for (size_t i = 0; i < m_db.disks.size(); ++i)
            m_disks.emplace(m_db.disks[i].id, i); // the first record of an id wins
    }

    std::unique_ptr<DynamicVolumeRecord> assemble(const LdmVolume& volume);

  private:
    bool makePlex(const LdmVolume& volume, const LdmComponent& component, Plex& plex);
    std::unique_ptr<IDynamicDevice> buildPlex(const LdmVolume& volume, Plex plex,
                                              const DynamicVolumeInfo& info, int& kind);

    const Group& m_group;
    const LdmDatabase& m_db;
    std::unordered_map<uint64_t, std::vector<size_t>> m_componentsOf;
    std::unordered_map<uint64_t, std::vector<size_t>> m_partitionsOf;
    std::unordered_map<uint64_t, size_t> m_disks;
};

bool GroupAssembler::makePlex(const LdmVolume& volume, const LdmComponent& component, Plex& plex)
{
    plex.component = &component;
    const auto found = m_partitionsOf.find(component.id);
    const size_t count = found == m_partitionsOf.end() ? 0 : found->second.size();
    // A component with no partitions, or fewer or more than it counts, is rejected as incomplete.
    if (count == 0 || count != component.partitionCount) {
        LogWriteA(2, "LDM: volume %s: component %s has %zu of its %" PRIu64 " partitions",
                  volume.name.c_str(), component.name.c_str(), count, component.partitionCount);
        return false;
    }
    std::vector<std::pair<uint64_t, VolumeMember>> ordered;
    for (size_t index : found->second) {
        const LdmPartition& p = m_db.partitions[index];
        const auto disk = m_disks.find(p.diskId);
        if (disk == m_disks.end()) {
            LogWriteA(2, "LDM: volume %s: partition %s names a disk the database does not have",
                      volume.name.c_str(), p.name.c_str());
            return false;
        }
        const LdmDisk& d = m_db.disks[disk->second];
        VolumeMember m;
        m.column = static_cast<int>(std::min<uint64_t>(p.index, INT32_MAX));
        m.diskId = d.diskId;
        m.diskName = d.name;
        m.partitionName = p.name;
        m.volumeOffset = p.volumeOffset;
        m.size = p.size;
        const auto given = m_group.given.find(d.diskId);
        // A disk that was not given, or a start that would overflow, leaves disk null and
        // absoluteStart 0; ReadMember then fails for this piece, and the devices treat its sectors
        // as lost.
        if (given != m_group.given.end() && p.start <= UINT64_MAX - given->second.logicalDiskStart) {
            m.disk = given->second.device;
            m.absoluteStart = given->second.logicalDiskStart + p.start;
        }
        ordered.emplace_back(component.type == LdmComponentSpanned ? p.volumeOffset : p.index, std::move(m));
    }
    // Columns for stripes, volume offsets for spans; database order breaks ties.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, m] : ordered)
        plex.members.push_back(std::move(m));

    if (component.type == LdmComponentStriped || component.type == LdmComponentRaid5) {
        plex.stripe = component.stripeSize;
        // Values outside 1..kMaxStripe are replaced. Non-striped plexes keep kDefaultStripe, which
        // their layouts ignore.
        if (plex.stripe == 0 || plex.stripe > kMaxStripe) {
            LogWriteA(2, "LDM: volume %s: stripe size %" PRIu64 " taken as %" PRIu64, volume.name.c_str(),
                      plex.stripe, kDefaultStripe);
            plex.stripe = kDefaultStripe;
        }
    }
    return true;
}

// Sectors the plex's pieces can hold, by its layout.
uint64_t plexCapacity(const Plex& plex, int kind)
{
    // Striped layouts use only whole stripes of the smallest member, in every column. Example:
    // members of 1000, 1100 and 1000 sectors with stripe 128 give 7 rows, so striped holds 7 * 128
    // * 3 = 2688 and RAID-5 holds 7 * 128 * 2 = 1792. rows * stripe never exceeds the smallest
    // member, so only the column product can overflow.
    uint64_t smallest = UINT64_MAX;
    uint64_t end = 0;
    for (const VolumeMember& m : plex.members) {
        smallest = std::min(smallest, m.size);
        end = std::max(end, m.volumeOffset > UINT64_MAX - m.size ? UINT64_MAX : m.volumeOffset + m.size);
    }
    const uint64_t n = plex.members.size();
    const uint64_t rows = plex.members.empty() ? 0 : smallest / plex.stripe;
    switch (kind) {
    case VolumeSimple:
        return plex.members.empty() ? 0 : plex.members[0].size;
    case VolumeSpanned:
        return end;
    case VolumeStriped:
        return mulOrMax(rows * plex.stripe, n);
    case VolumeRaid5:
        return n < 2 ? 0 : mulOrMax(rows * plex.stripe, n - 1);
    default:
        return 0;
    }
}

int plexKind(const LdmVolume& volume, const Plex& plex)
{
    // A RAID-5 volume type decides even when the component says otherwise. Any component type not
    // handled here gives 0, which assemble drops.
    if (volume.volumeType == LdmVolumeRaid5 || plex.component->type == LdmComponentRaid5)
        return VolumeRaid5;
    if (plex.component->type == LdmComponentStriped)
        return VolumeStriped;
    if (plex.component->type == LdmComponentSpanned)
        return plex.members.size() == 1 ? VolumeSimple : VolumeSpanned;
    return 0;
}

// Whether the plex can deliver its data with the disks given. A RAID-5 plex survives one
// lost member; the others need a piece to read at all.
bool plexReadable(const Plex& plex, int kind)
{
    // Non-RAID plexes need just one piece present; the absent pieces' sectors read as zeros with a
    // failed read.
    const size_t missing = static_cast<size_t>(std::count_if(plex.members.begin(), plex.members.end(),
                                                             [](const VolumeMember& m) { return !m.disk; }));
    if (kind == VolumeRaid5)
        return plex.members.size() >= 2 && missing <= 1;
    return missing < plex.members.size();
}

std::unique_ptr<IDynamicDevice> GroupAssembler::buildPlex(const LdmVolume& volume, Plex plex,
                                                          const DynamicVolumeInfo& info, int& kind)
{
    kind = plexKind(volume, plex);
    const size_t missing = static_cast<size_t>(std::count_if(plex.members.begin(), plex.members.end(),
                                                             [](const VolumeMember& m) { return !m.disk; }));
    // The suffix says how the missing disks will show; it is empty when the plex cannot be read at
    // all.
    if (missing > 0)
        LogWriteA(2, "LDM: volume %s: %zu of its %zu disks were not given%s", volume.name.c_str(), missing,
                  plex.members.size(),
                  !plexReadable(plex, kind) ? ""
                  : kind == VolumeRaid5     ? "; rebuilt from parity"
                                            : "; their sectors read as unreadable");
    switch (kind) {
    case VolumeSimple:
        // plexKind gives VolumeSimple only for exactly one member, and makePlex never yields an
        // empty plex, so members[0] exists.
        return std::make_unique<CSimpleVolumeDevice>(info, std::move(plex.members[0]));
    case VolumeSpanned:
        return std::make_unique<CSpannedVolumeDevice>(info, std::move(plex.members));
    case VolumeStriped:
        return std::make_unique<CStripedVolumeDevice>(info, std::move(plex.members), plex.stripe);
    case VolumeRaid5:
        return std::make_unique<CRaid5VolumeDevice>(info, std::move(plex.members), plex.stripe);
    default:
        return nullptr;
    }
}

std::unique_ptr<DynamicVolumeRecord> GroupAssembler::assemble(const LdmVolume& volume)
{
    if (volume.volumeType != LdmVolumeGeneric && volume.volumeType != LdmVolumeRaid5) {
        LogWriteA(2, "LDM: volume %s has type %u; skipped", volume.name.c_str(), volume.volumeType);
        return nullptr;
    }
    std::vector<Plex> plexes;
    const auto components = m_componentsOf.find(volume.id);
    if (components != m_componentsOf.end()) {
        for (size_t index : components->second) {
            Plex plex;
            // Incomplete components and those of a kind plexKind does not know are dropped; the
            // volume goes on with the rest.
            if (makePlex(volume, m_db.components[index], plex) && plexKind(volume, plex) != 0)
                plexes.push_back(std::move(plex));
        }
    }
    if (plexes.empty()) {
        LogWriteA(2, "LDM: volume %s has no complete component; skipped", volume.name.c_str());
        return nullptr;
    }
    // Only a mirror has more than one component, and each of its plexes holds the whole volume.
    const bool mirror = plexes.size() > 1 || volume.componentCount > 1;
    // A volume counted as a mirror stays one even when only one plex is complete. A RAID-5 plex
    // among mirror plexes refuses the whole volume.
    if (mirror && std::any_of(plexes.begin(), plexes.end(),
                              [&](const Plex& p) { return plexKind(volume, p) == VolumeRaid5; })) {
        LogWriteA(2, "LDM: volume %s mixes RAID-5 and mirror components; skipped", volume.name.c_str());
        return nullptr;
    }

    uint64_t capacity = 0;
    // The largest plex sets the limit, since a mirror reads each sector from whichever plex holds
    // it.
    for (const Plex& p : plexes)
        capacity = std::max(capacity, plexCapacity(p, plexKind(volume, p)));
    DynamicVolumeInfo info;
    info.groupName = m_db.privHead.groupName;
    info.volumeName = volume.name;
    info.fileSystemType = fileSystemOfPartitionType(volume.partitionType);
    info.size = volume.size;
    // The database size is kept only up to what the partitions hold. A claim of 3000 sectors
    // against a striped capacity of 2688 gives 2688, and a claim of 0 takes the capacity.
    if (info.size == 0 || info.size > capacity) {
        LogWriteA(2,
                  "LDM: volume %s claims %" PRIu64 " sectors, its partitions hold %" PRIu64 "; using those",
                  volume.name.c_str(), volume.size, capacity);
        info.size = capacity;
    }
    if (info.size == 0)
        return nullptr;

    // A mirror needs one plex it can read; the others stay, so their members are listed.
    if (std::none_of(plexes.begin(), plexes.end(),
                     [&](const Plex& p) { return plexReadable(p, plexKind(volume, p)); })) {
        LogWriteA(2, "LDM: volume %s cannot be read with the disks given; not assembled",
                  volume.name.c_str());
        return nullptr;
    }
    auto record = std::make_unique<DynamicVolumeRecord>();
    int kind = plexKind(volume, plexes[0]);
    if (!mirror) {
        record->stripeSize = kind == VolumeStriped || kind == VolumeRaid5 ? plexes[0].stripe : 0;
        record->device = buildPlex(volume, std::move(plexes[0]), info, kind);
    } else {
        std::vector<std::unique_ptr<IDynamicDevice>> built;
        for (Plex& p : plexes) {
            // Every plex gets the full volume info and reports the volume's size. A smaller plex
            // fails reads past its pieces, and the mirror takes those sectors from another.
            if (auto device = buildPlex(volume, std::move(p), info, kind))
                built.push_back(std::move(device));
        }
        record->device = std::make_unique<CMirrorVolumeDevice>(info, std::move(built));
    }
    if (!record->device)
        return nullptr;
    record->sizeSectors = record->device->GetSectorCount();
    record->kindName = VolumeKindName(record->device->GetVolumeKind());
    record->fileSystemType = info.fileSystemType;
    record->groupName = info.groupName;
    record->volumeName = info.volumeName;
    record->volumeGuid = FormatRawGuid(volume.guid);
    // A hint such as "e:" gives drive letter 'E'; a hint not starting with a letter and a colon
    // gives none.
    if (volume.driveHint.size() >= 2 && volume.driveHint[1] == ':' &&
        std::isalpha(static_cast<unsigned char>(volume.driveHint[0])))
        record->driveLetter =
            static_cast<char>(std::toupper(static_cast<unsigned char>(volume.driveHint[0])));
    return record;
}

} // namespace

size_t AssembleDynamicVolumes(const std::vector<LdmDatabase>& databases, std::span<IStorageDev* const> disks,
                              DynamicVolumeList& volumes, const FileSystemProber& probeAt)
{
    // Disks of one group share its GUID; the name stands in when the GUID is unreadable.
    std::vector<std::string> order;
    std::map<std::string, Group> groups;
    // databases[i] belongs to disks[i]; entries past the shorter list are ignored.
    for (size_t i = 0; i < databases.size() && i < disks.size(); ++i) {
        const LdmDatabase& db = databases[i];
        // Empty group ids fall back to the prefixed group name, which keeps name keys apart from
        // id keys.
        const std::string key =
            db.privHead.groupId.empty() ? "name:" + db.privHead.groupName : db.privHead.groupId;
        auto [it, added] = groups.try_emplace(key);
        // order keeps groups in the order first seen, since the map iterates sorted by key.
        if (added)
            order.push_back(key);
        Group& g = it->second;
        // The newest copy wins; of equally new ones, the one with the fewest damaged records.
        if (!g.db) {
            g.db = &db;
        } else if (db.committedSequence != g.db->committedSequence) {
            LogWriteA(
                2, "LDM: disks of group %s disagree (sequence %" PRIu64 " and %" PRIu64 "); using the newer",
                db.privHead.groupName.c_str(), db.committedSequence, g.db->committedSequence);
            if (db.committedSequence > g.db->committedSequence)
                g.db = &db;
        } else if (db.droppedRecords < g.db->droppedRecords) {
            g.db = &db;
        }
        // Keyed by the disk id in this disk's own header, whichever copy the group uses; a later
        // disk with the same id is ignored.
        g.given.try_emplace(db.privHead.diskId, GivenDisk{disks[i], db.privHead.logicalDiskStart});
    }

    for (const std::string& key : order) {
        const Group& group = groups[key];
        GroupAssembler assembler(group);
        for (const LdmVolume& volume : group.db->volumes) {
            auto record = assembler.assemble(volume);
            if (!record)
                continue;
            FileSystemProbe probe;
            // The probe at volume sector 0 replaces the database hint with the file system found,
            // and its label is cut to kMaxLabel characters.
            if (probeAt && probeAt(record->device.get(), 0, probe)) {
                record->fileSystemType = probe.type;
                record->volumeLabel = probe.label.substr(0, DynamicVolumeRecord::kMaxLabel);
            }
            volumes.push_back(std::move(record));
        }
    }
    // Counts every record in the list, including any it held before the call.
    return volumes.size();
}

size_t BuildDynamicVolumes(std::span<IStorageDev* const> disks, DynamicVolumeList& volumes,
                           const FileSystemProber& probeAt)
{
    std::vector<LdmDatabase> databases;
    std::vector<IStorageDev*> withDatabase;
    // Null disks and disks without a readable database are left out; both vectors grow together,
    // so their indexes stay paired.
    for (IStorageDev* disk : disks) {
        if (!disk)
            continue;
        LdmDatabase db;
        if (!ReadLdmDatabase(*disk, db))
            continue;
        databases.push_back(std::move(db));
        withDatabase.push_back(disk);
    }
    return AssembleDynamicVolumes(databases, withDatabase, volumes, probeAt);
}

} // namespace brv
