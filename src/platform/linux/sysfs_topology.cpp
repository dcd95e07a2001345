/*
 * Reads sysfs block folders into SysfsBlockNode records. readNodeAt parses one folder's dev, size
 * and start attributes; readBlockNode applies it to a top-level device and listPartitions to the
 * partition sub-folders of a disk. listStackedVolumes walks each dm- or md volume's slaves links
 * down to the plain devices underneath. Folder listings are sorted by name, so every result comes
 * out in a repeatable order, and the sysfs root is a parameter, so any tree laid out like /sys can
 * be read.
 */
#include "platform/linux/sysfs_topology.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "platform/linux/block_device.h"

namespace brv {

namespace fs = std::filesystem;

namespace {

// Stacks deeper than this are not followed: sysfs links could in principle loop.
constexpr int kMaxStackDepth = 8;

bool parseU64(const std::string& text, uint64_t& value)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = 0;
    for (char c : text) {
        // Stops before value * 10 + 9 could pass 64 bits, so an overlong number is refused rather
        // than wrapped.
        if (value > (UINT64_MAX - 9) / 10)
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

bool readNodeAt(const std::string& folder, const std::string& name, SysfsBlockNode& node)
{
    // Reset first, so a failed read leaves no fields from the node's earlier use.
    node = SysfsBlockNode{};
    node.name = name;
    unsigned major = 0, minor = 0;
    char tail = 0;
    const std::string dev = readSysfsAttribute(folder + "/dev");
    // The %c catches anything after the minor number: "8:17" scans 2 fields and passes, "8:17x"
    // scans 3 and is refused.
    if (std::sscanf(dev.c_str(), "%u:%u%c", &major, &minor, &tail) != 2)
        return false;
    node.major = major;
    node.minor = minor;
    if (!parseU64(readSysfsAttribute(folder + "/size"), node.sectorCount))
        return false;
    // Whole disks and volumes have no start attribute and keep startSector 0; a start that is
    // present but not a number fails the read.
    const std::string start = readSysfsAttribute(folder + "/start");
    if (!start.empty() && !parseU64(start, node.startSector))
        return false;
    return true;
}

// Every dm- or md name is taken for a stacked volume whose slaves folder lists its members.
bool isStackedName(const std::string& name)
{
    return name.rfind("dm-", 0) == 0 || name.rfind("md", 0) == 0;
}

// A missing or unreadable folder ends the listing quietly, giving an empty or partial list.
std::vector<std::string> entriesOf(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

bool readBlockNode(const std::string& sysfsRoot, const std::string& name, SysfsBlockNode& node)
{
    // The name must be a single path part, so the path cannot leave <root>/block.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    return readNodeAt(sysfsRoot + "/block/" + name, name, node);
}

std::vector<SysfsBlockNode> listPartitions(const std::string& sysfsRoot, const std::string& disk)
{
    std::vector<SysfsBlockNode> parts;
    const std::string base = sysfsRoot + "/block/" + disk;
    for (const std::string& name : entriesOf(base)) {
        const std::string folder = base + "/" + name;
        SysfsBlockNode node;
        // A partition's folder carries a "partition" attribute; other sub-folders do not.
        if (readSysfsAttribute(folder + "/partition").empty() || !readNodeAt(folder, name, node))
            continue;
        parts.push_back(node);
    }
    // Partitions with equal starts keep the name order entriesOf gave.
    std::stable_sort(parts.begin(), parts.end(), [](const SysfsBlockNode& a, const SysfsBlockNode& b) {
        return a.startSector < b.startSector;
    });
    return parts;
}

std::vector<StackedVolume> listStackedVolumes(const std::string& sysfsRoot)
{
    std::vector<StackedVolume> volumes;
    const std::string blockRoot = sysfsRoot + "/block";
    // Unrolls a volume built on other volumes down to partitions and disks; each volume is
    // entered once, so links that loop end the walk.
    const std::function<void(const std::string&, int, std::vector<std::string>&, std::vector<std::string>&)>
        collect = [&](const std::string& name, int depth, std::vector<std::string>& seen,
                      std::vector<std::string>& out) {
            seen.push_back(name);
            for (const std::string& member : entriesOf(blockRoot + "/" + name + "/slaves")) {
                if (isStackedName(member)) {
                    // seen is shared by the whole walk of one volume, so a volume reached along
                    // two paths is entered once; the depth cap also ends a chain of distinct
                    // volumes.
                    if (depth < kMaxStackDepth && std::find(seen.begin(), seen.end(), member) == seen.end())
                        collect(member, depth + 1, seen, out);
                } else if (std::find(out.begin(), out.end(), member) == out.end()) {
                    out.push_back(member);
                }
            }
        };
    for (const std::string& name : entriesOf(blockRoot)) {
        if (!isStackedName(name))
            continue;
        StackedVolume volume;
        // Volumes whose dev or size sysfs cannot give are left out.
        if (!readBlockNode(sysfsRoot, name, volume.node))
            continue;
        volume.title = readSysfsAttribute(blockRoot + "/" + name + "/dm/name");
        if (volume.title.empty())
            volume.title = readSysfsAttribute(blockRoot + "/" + name + "/md/level"); // "raid1"
        // Each top-level volume starts its walk with an empty seen list.
        std::vector<std::string> seen;
        collect(name, 0, seen, volume.members);
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

} // namespace brv
