/*
 * Opens one or more disks or images behind bad-sector maps, lists the volumes on them, and turns a
 * --offset or --partition choice into the region a command reads. DiskSet::open builds a disk
 * device, its geometry and a DeviceMap for each path. These are kept in parallel vectors, so index
 * d names the same disk in each, and every later read goes through the mapped devices. volumes()
 * lists partitions and dynamic volumes once and adds the lost-partition search only when asked,
 * under a Ctrl-C handler. chooseVolume and openScanTarget pick one entry of that list, and
 * printVolumes shows it as aligned text or as JSON.
 */
#include "cli/disk_set.h"

#include <cinttypes>
#include <csignal>

#include "cli/cli_util.h"
#include "cli/commands.h"
#include "common/text.h"

namespace brv::cli {

namespace {

// Labels and names come from the disk: keep control characters out of the terminal.
std::string printable(const std::string& s)
{
    std::string out;
    // Bytes below 0x20 and 0x7F become '?', while bytes from 0x80 up pass unchanged so UTF-8 names
    // survive; "A\tB" prints as "A?B".
    for (unsigned char c : s)
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    return out;
}

// The quick search's progress on stderr.
class SearchBar : public IProgressSink {
  public:
    // The search reports sectors; both values are scaled by kSectorSize so the bar counts bytes.
    void OnPosition(uint64_t position, uint64_t total) override
    {
        m_bar.update(position * kSectorSize, total * kSectorSize);
    }
    void OnFinish(const Status&) override { m_bar.finish(); }

  private:
    ProgressBar m_bar{"searching for lost partitions", true};
};

// Ctrl-C during the quick search cancels it; what was found so far is kept.
CancelToken* g_searchCancel = nullptr;

// A signal handler gets no context, so it reaches the search's token through g_searchCancel.
// volumes() sets that pointer and installs this handler only while AddLostPartitions runs; a null
// pointer makes the call do nothing.
void cancelSearch(int)
{
    if (g_searchCancel)
        g_searchCancel->Cancel();
}

// A partition the table lists beyond the disk's end: said on its row, so that a cut image
// is not taken for a whole one.
std::string pastEndMark(const DiskVolume& v)
{
    // A start past the end outranks a cut end, so such a row gets only the first mark.
    if (v.startsPastEnd)
        return "  [starts past the end of the disk: cannot be read]";
    if (v.sectorsPastEnd > 0)
        return "  [runs " + std::to_string(v.sectorsPastEnd) +
               " sectors past the end of the disk: cut short]";
    return {};
}

std::string diskColumn(size_t disk)
{
    // SIZE_MAX marks a volume with no disk of its own; any other index is shown 1-based, matching
    // the "disk" numbers of the JSON output.
    return disk == SIZE_MAX ? "-" : std::to_string(disk + 1);
}

std::string membersText(const DiskVolume& v)
{
    std::string text;
    for (const DiskVolumeMember& m : v.members) {
        if (!text.empty())
            text += ",";
        // Each member reads as name(disk), e.g. "a(1),b(missing)" when the disk holding b was not
        // given.
        text += printable(m.name) + "(" + (m.disk == SIZE_MAX ? "missing" : std::to_string(m.disk + 1)) + ")";
    }
    return text;
}

void printText(FILE* out, DiskSet& disks, const DiskVolumeList& list)
{
    // The disk column is printed only with several disks; with one it would always read 1.
    const bool several = disks.size() > 1;
    const auto& volumes = list.Volumes();
    // These counts decide which headers and which "none found" lines appear.
    size_t partitions = 0, dynamic = 0, lost = 0;
    for (const DiskVolume& v : volumes) {
        partitions += v.source == VolumeSource::Partition;
        dynamic += v.source == VolumeSource::Dynamic;
        lost += v.source == VolumeSource::Lost;
    }
    // Lost partitions do not count here because they get their own section below, so this line can
    // precede a list of lost ones.
    if (partitions + dynamic == 0)
        std::fprintf(out, "no partitions found\n");
    if (partitions > 0) {
        if (several)
            std::fprintf(out, "%-3s %-4s %-12s %-12s %-10s %-6s %s\n", "#", "disk", "start", "sectors",
                         "size", "fs", "label");
        else
            std::fprintf(out, "%-3s %-12s %-12s %-10s %-6s %s\n", "#", "start", "sectors", "size", "fs",
                         "label");
    }
    // The # column is the entry's position in the whole list plus one, shared by all three
    // sections. It is the number chooseVolume reports for a chosen volume.
    for (size_t i = 0; i < volumes.size(); ++i) {
        const DiskVolume& v = volumes[i];
        if (v.source != VolumeSource::Partition)
            continue;
        std::fprintf(out, "%-3zu ", i + 1);
        if (several)
            std::fprintf(out, "%-4s ", diskColumn(v.disk).c_str());
        // Sizes are sectorCount times kSectorSize, whatever sector size the disk itself uses.
        std::fprintf(out, "%-12" PRIu64 " %-12" PRIu64 " %-10s %-6s %s%s\n", v.start, v.sectorCount,
                     humanSize(v.sectorCount * kSectorSize).c_str(), fileSystemName(v.fileSystemType),
                     printable(toUtf8(v.label)).c_str(), pastEndMark(v).c_str());
    }
    if (dynamic > 0) {
        std::fprintf(out, "%sdynamic volumes:\n", partitions ? "\n" : "");
        std::fprintf(out, "%-3s %-16s %-8s %-12s %-10s %-36s %-6s %s\n", "#", "name", "type", "sectors",
                     "size", "members (disk)", "fs", "label");
    }
    for (size_t i = 0; i < volumes.size(); ++i) {
        const DiskVolume& v = volumes[i];
        if (v.source != VolumeSource::Dynamic)
            continue;
        std::fprintf(out, "%-3zu %-16s %-8s %-12" PRIu64 " %-10s %-36s %-6s %s\n", i + 1,
                     printable(v.name).c_str(), v.kind.c_str(), v.sectorCount,
                     humanSize(v.sectorCount * kSectorSize).c_str(), membersText(v).c_str(),
                     fileSystemName(v.fileSystemType), printable(toUtf8(v.label)).c_str());
    }
    // Without a lost search nothing is said of lost partitions, not even that none were found.
    if (!list.HasLostSearch())
        return;
    if (lost == 0) {
        std::fprintf(out, "\nno lost partitions found\n");
        return;
    }
    std::fprintf(out, "\nlost partitions:\n");
    if (several)
        std::fprintf(out, "%-3s %-4s %-24s %-12s %-12s %-10s %-6s %s\n", "#", "disk", "name", "start",
                     "sectors", "size", "fs", "label");
    else
        std::fprintf(out, "%-3s %-24s %-12s %-12s %-10s %-6s %s\n", "#", "name", "start", "sectors", "size",
                     "fs", "label");
    for (size_t i = 0; i < volumes.size(); ++i) {
        const DiskVolume& v = volumes[i];
        if (v.source != VolumeSource::Lost)
            continue;
        std::fprintf(out, "%-3zu ", i + 1);
        if (several)
            std::fprintf(out, "%-4s ", diskColumn(v.disk).c_str());
        std::fprintf(out, "%-24s %-12" PRIu64 " %-12" PRIu64 " %-10s %-6s %s\n", printable(v.name).c_str(),
                     v.start, v.sectorCount, humanSize(v.sectorCount * kSectorSize).c_str(),
                     fileSystemName(v.fileSystemType), printable(toUtf8(v.label)).c_str());
    }
}

// Fields of a partition entry the table lists past the disk's end: how much of it is missing.
std::string pastEndFields(const DiskVolume& v)
{
    // Both fields appear together, and only when part of the entry lies past the end; entries that
    // fit carry neither.
    if (v.sectorsPastEnd == 0 && !v.startsPastEnd)
        return {};
    return ", \"sectorsPastEnd\": " + std::to_string(v.sectorsPastEnd) +
           ", \"startsPastEnd\": " + (v.startsPastEnd ? "true" : "false");
}

// Fields every entry has, after its index: where it is, its size, its file system and label.
std::string commonFields(const DiskVolume& v)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "\"start\": %" PRIu64 ", \"sectors\": %" PRIu64 ", \"bytes\": %" PRIu64
                  ", \"fileSystem\": \"%s\", \"fileSystemType\": %u, ",
                  v.start, v.sectorCount, v.sectorCount * kSectorSize, fileSystemName(v.fileSystemType),
                  v.fileSystemType);
    // The label comes last with no trailing comma, so callers close the object or append fields
    // that start with ", ", as pastEndFields does.
    return text + std::string("\"label\": ") + jsonString(toUtf8(v.label));
}

void printJson(FILE* out, DiskSet& disks, const DiskVolumeList& list)
{
    const auto& volumes = list.Volumes();
    std::fprintf(out, "{\"disks\": [");
    // One object per disk, holding only the partitions whose disk index is d; dynamic volumes span
    // disks and lost partitions have their own arrays.
    for (size_t d = 0; d < disks.size(); ++d) {
        std::fprintf(out, "%s\n  {\"disk\": %zu, \"device\": %s, \"sectors\": %" PRIu64 ", \"partitions\": [",
                     d ? "," : "", d + 1, jsonString(disks.path(d)).c_str(),
                     disks.devices()[d]->GetSectorCount());
        bool first = true;
        for (size_t i = 0; i < volumes.size(); ++i) {
            const DiskVolume& v = volumes[i];
            if (v.source != VolumeSource::Partition || v.disk != d)
                continue;
            std::fprintf(out, "%s\n    {\"index\": %zu, %s%s}", first ? "" : ",", i + 1,
                         commonFields(v).c_str(), pastEndFields(v).c_str());
            first = false;
        }
        // A first flag still set means no entry was written, giving "[]"; otherwise the closing
        // bracket goes on its own indented line.
        std::fprintf(out, "%s]}", first ? "" : "\n  ");
    }
    std::fprintf(out, "\n],\n\"dynamicVolumes\": [");
    bool first = true;
    for (size_t i = 0; i < volumes.size(); ++i) {
        const DiskVolume& v = volumes[i];
        if (v.source != VolumeSource::Dynamic)
            continue;
        std::fprintf(out, "%s\n  {\"index\": %zu, \"name\": %s, \"type\": \"%s\", %s, \"members\": [",
                     first ? "" : ",", i + 1, jsonString(v.name).c_str(), v.kind.c_str(),
                     commonFields(v).c_str());
        for (size_t m = 0; m < v.members.size(); ++m) {
            const DiskVolumeMember& member = v.members[m];
            // A member whose disk was not given prints "disk": null rather than a number.
            std::fprintf(
                out, "%s{\"partition\": %s, \"disk\": %s, \"start\": %" PRIu64 ", \"sectors\": %" PRIu64 "}",
                m ? ", " : "", jsonString(member.name).c_str(),
                member.disk == SIZE_MAX ? "null" : std::to_string(member.disk + 1).c_str(),
                member.absoluteStart, member.sectorCount);
        }
        std::fprintf(out, "]}");
        first = false;
    }
    std::fprintf(out, "%s]", first ? "" : "\n");
    // lostPartitions appears only after a lost search, so a missing key means "not searched" while
    // an empty array means "searched, none found".
    if (list.HasLostSearch()) {
        std::fprintf(out, ",\n\"lostPartitions\": [");
        first = true;
        for (size_t i = 0; i < volumes.size(); ++i) {
            const DiskVolume& v = volumes[i];
            if (v.source != VolumeSource::Lost)
                continue;
            std::fprintf(out, "%s\n  {\"index\": %zu, \"disk\": %zu, \"name\": %s, %s}", first ? "" : ",",
                         i + 1, v.disk + 1, jsonString(v.name).c_str(), commonFields(v).c_str());
            first = false;
        }
        std::fprintf(out, "%s]", first ? "" : "\n");
    }
    std::fprintf(out, "}\n");
}

} // namespace

void DiskSet::setGoneToken(CancelToken* token)
{
    // The token reaches every mapped device, so one cancel covers all disks of the set.
    for (auto& m : m_maps)
        m->mapped()->SetGoneToken(token);
}

bool DiskSet::anyGone() const
{
    // Returns true as soon as one mapped device reports its device gone.
    for (const auto& m : m_maps)
        if (m->mapped() && m->mapped()->DeviceGone())
            return true;
    return false;
}

bool DiskSet::open(const std::vector<std::string>& paths, const MapOptions& map)
{
    // A mapfile describes one device, so --map with any number of paths but one is refused before
    // anything opens.
    if (map.path && paths.size() != 1) {
        std::fprintf(stderr, "brevindel-cli: --map keeps the map of one device: give one device or image\n");
        return false;
    }
    for (const std::string& path : paths) {
        auto disk = std::make_unique<CDiskDev>(path);
        // A failure ends the open at once and returns false; disks opened before it stay in the
        // set.
        if (reportOpenFailure(*disk, path))
            return false;
        if (disk->GetSectorCount() == 0) {
            std::fprintf(stderr, "brevindel-cli: '%s' is empty or unreadable\n", path.c_str());
            return false;
        }
        DiskGeometry geometry;
        // A disk whose geometry cannot be read keeps a zeroed one, so that the vectors stay
        // parallel.
        if (!disk->GetGeometry(geometry))
            geometry = {};
        auto mapped = std::make_unique<DeviceMap>();
        if (!mapped->open(*disk, map))
            return false;
        m_paths.push_back(path);
        // m_devices holds the mapped device, not the raw disk, so listing and reading go through
        // the map. The DeviceMap refers to *disk, whose object stays in place when its unique_ptr
        // moves into m_disks.
        m_devices.push_back(mapped->device());
        m_maps.push_back(std::move(mapped));
        m_geometries.push_back(geometry);
        m_disks.push_back(std::move(disk));
    }
    // An empty path list opens nothing and returns false.
    return !m_disks.empty();
}

const DiskVolumeList& DiskSet::volumes(bool lost)
{
    Progress quiet;
    // The first call lists table partitions and dynamic volumes with a silent Progress; later
    // calls reuse that list.
    if (!m_listed) {
        ListDiskVolumes(m_devices, m_geometries, false, quiet, m_volumes);
        m_listed = true;
    }
    // A call that does not ask for lost partitions, or whose list already holds a lost search,
    // returns the cached list without searching.
    if (!lost || m_volumes.HasLostSearch())
        return m_volumes;

    SearchBar bar;
    CancelToken cancel;
    Progress progress(&bar, &cancel);
    g_searchCancel = &cancel;
    struct sigaction sa {
    }, previous{};
    sa.sa_handler = cancelSearch;
    // SIGINT only cancels the search while it runs; the previous handler is put back right after,
    // whether the search finished, failed or was cancelled.
    sigaction(SIGINT, &sa, &previous);
    const Status status = AddLostPartitions(m_devices, m_geometries, progress, m_volumes);
    sigaction(SIGINT, &previous, nullptr);
    g_searchCancel = nullptr;
    // In every case the list keeps what the search added, so the caller always gets m_volumes.
    if (status.cancelled())
        std::fprintf(stderr, "brevindel-cli: interrupted; keeping the lost partitions found so far\n");
    else if (status.failed())
        std::fprintf(stderr, "brevindel-cli: lost partition search: %s\n", status.reason.c_str());
    return m_volumes;
}

int chooseVolume(DiskSet& disks, std::optional<uint64_t> offset, std::optional<uint64_t> partition,
                 VolumeChoice& out)
{
    // --offset bypasses the list and names a start sector on the single disk given, with
    // sectorCount 0 because no size is known.
    if (offset) {
        if (disks.size() != 1) {
            std::fprintf(stderr, "brevindel-cli: --offset needs exactly one disk; use --partition N\n");
            return kExitUsage;
        }
        out = {disks.devices()[0], *offset, 0, "'" + disks.path(0) + "'"};
        return 0;
    }
    const DiskVolumeList* list = &disks.volumes(false);
    // Numbers above the plain list's count reach into lost partitions. With 3 listed volumes,
    // --partition 5 runs the lost search and may pick its second find.
    if (partition && *partition > list->Count())
        list = &disks.volumes(true); // the number counts on into the lost partitions
    const DiskVolume* chosen = nullptr;
    if (partition) {
        chosen = list->Find(*partition);
        if (!chosen) {
            // A number `partitions` would not print for these disks is a command line to correct.
            std::fprintf(stderr, "brevindel-cli: there is no volume %" PRIu64 " (found %zu)\n", *partition,
                         list->Count());
            return kExitUsage;
        }
    } else if (list->Count() == 1) {
        chosen = list->Find(1);
    } else if (list->Count() > 1) {
        std::fprintf(stderr,
                     "brevindel-cli: the disks given hold %zu volumes; pick one with --partition N:\n",
                     list->Count());
        printVolumes(stderr, disks, *list, false);
        return kExitUsage;
    } else if (disks.size() == 1) {
        out = {disks.devices()[0], 0, 0, "'" + disks.path(0) + "'"}; // a file system may still start at 0
        return 0;
    } else {
        std::fprintf(stderr, "brevindel-cli: no volume found on the disks given\n");
        return kExitFailure;
    }
    // The number is derived from chosen's distance from the start of Volumes(), so it equals the #
    // the listings print for that entry.
    const size_t number = static_cast<size_t>(chosen - list->Volumes().data()) + 1;
    const std::string onDisk =
        chosen->disk == SIZE_MAX ? std::string() : " of '" + disks.path(chosen->disk) + "'";
    // A start past the disk's end fails outright. An end past it only warns, and sectorCount stays
    // as the table gives it.
    if (chosen->startsPastEnd) {
        std::fprintf(
            stderr,
            "brevindel-cli: volume %zu%s cannot be read: the partition table puts it at sector %" PRIu64
            ", past the end of the disk (%" PRIu64 " sectors); the disk or image is shorter than the "
            "table says\n",
            number, onDisk.c_str(), chosen->start, chosen->device->GetSectorCount());
        return kExitFailure;
    }
    if (chosen->sectorsPastEnd > 0)
        std::fprintf(stderr,
                     "brevindel-cli: warning: volume %zu%s runs %" PRIu64
                     " sectors past the end of the disk; "
                     "what the table puts there cannot be read\n",
                     number, onDisk.c_str(), chosen->sectorsPastEnd);
    out.device = chosen->device;
    out.start = chosen->start;
    out.sectorCount = chosen->sectorCount;
    out.where =
        "volume " + std::to_string(number) + (chosen->name.empty() ? "" : " (" + chosen->name + ")") + onDisk;
    return 0;
}

int openScanTarget(const std::vector<std::string>& paths, std::optional<uint64_t> partition, ScanTarget& out,
                   const MapOptions& map)
{
    if (!out.disks.open(paths, map))
        return kExitFailure;
    // Without --partition, a single disk is scanned whole; several disks have no single extent to
    // scan.
    if (!partition) {
        if (out.disks.size() > 1) {
            std::fprintf(stderr,
                         "brevindel-cli: with several disks, name the volume to scan with --partition N\n");
            return kExitUsage;
        }
        out.device = out.disks.devices()[0];
        return 0;
    }
    VolumeChoice choice;
    if (int rc = chooseVolume(out.disks, std::nullopt, partition, choice))
        return rc;
    const uint64_t size = choice.device->GetSectorCount();
    // The window runs for the volume's size, or to the device's end when that size is 0 or would
    // pass it. For example, a 1000-sector device, start 100 and size 950 give 900.
    const uint64_t count = choice.sectorCount && choice.sectorCount <= size - choice.start
                               ? choice.sectorCount
                               : size - choice.start;
    out.window = std::make_unique<CPartitionDevice>(choice.device, choice.start, count);
    // out.device points into out.window (or into out.disks above), so out must outlive every use
    // of out.device.
    out.device = out.window.get();
    return 0;
}

void printVolumes(FILE* out, DiskSet& disks, const DiskVolumeList& volumes, bool json)
{
    // Both forms take the same list; json only selects the printer.
    if (json)
        printJson(out, disks, volumes);
    else
        printText(out, disks, volumes);
}

} // namespace brv::cli
