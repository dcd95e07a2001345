// BuildNtfsTree over an NTFS volume made by mkntfs and filled through ntfs-3g (a compressed
// folder, a file with enough named streams for an attribute list, a folder large enough for index
// blocks, long names, deleted files), patched by the input in the boot sector, the system and user
// file records, the index blocks and the log pages. Patches land in the records as they are before
// the update sequence is applied, which is then applied again, so that a patch reaches the
// attribute parsers instead of failing the sector check; bit 7 of the mode byte leaves the
// records as patched.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fs/ntfs/ntfs_tree.h"
#include "fuzz_template.h"
#include "fuzz_tree_walk.h"

using namespace brv;
using namespace brv::fuzz;

namespace {

// A multi-sector record: FILE, INDX, RSTR or RCRD, with its update sequence.
struct Protected {
    size_t offset = 0;
    size_t length = 0;
};

struct NtfsTemplate {
    TemplateImage image; // records with their update sequences undone
    std::vector<Region> regions;
    std::vector<Protected> records;
};

bool isRecord(const std::vector<uint8_t>& b, size_t at, Protected& out)
{
    static const char* const kSigs[] = {"FILE", "INDX", "RSTR", "RCRD"};
    if (at + 8 > b.size() || std::none_of(std::begin(kSigs), std::end(kSigs),
                                          [&](const char* s) { return std::memcmp(&b[at], s, 4) == 0; }))
        return false;
    const size_t usa = le16(b, at + 4);
    const size_t count = le16(b, at + 6);
    const size_t length = (count - 1) * 512;
    if (count < 2 || count > 17 || usa < 8 || usa + 2 * count > 512 || at + length > b.size())
        return false;
    out = {at, length};
    return true;
}

// Moves each sector's last two bytes between their place and the update sequence array.
void unprotect(std::vector<uint8_t>& b, const Protected& p)
{
    const size_t usa = p.offset + le16(b, p.offset + 4);
    for (size_t i = 1; i * 512 <= p.length; ++i)
        std::memcpy(&b[p.offset + i * 512 - 2], &b[usa + 2 * i], 2);
}

void protect(std::vector<uint8_t>& b, const Protected& p)
{
    const size_t usaOffset = le16(b, p.offset + 4);
    const size_t count = le16(b, p.offset + 6);
    if (usaOffset + 2 * count > 512 || count < 2)
        return;
    const size_t usa = p.offset + usaOffset;
    for (size_t i = 1; i < count && i * 512 <= p.length; ++i) {
        std::memcpy(&b[usa + 2 * i], &b[p.offset + i * 512 - 2], 2);
        std::memcpy(&b[p.offset + i * 512 - 2], &b[usa], 2);
    }
}

NtfsTemplate load()
{
    NtfsTemplate t{loadTemplate("ntfs.img"), {}, {}};
    auto& b = t.image.bytes;
    const size_t cluster = size_t{le16(b, 11)} * b[13];
    const int8_t perRecord = static_cast<int8_t>(b[0x40]);
    const size_t recordSize = perRecord < 0 ? size_t{1} << -perRecord : perRecord * cluster;
    const size_t mft = size_t{le32(b, 0x30)} * cluster;
    std::vector<Region> r = {
        {0, 512},                             // boot sector
        {mft, 16 * recordSize},               // system file records
        {mft, 4 * recordSize},                // $MFT, $MFTMirr, $LogFile, $Volume
        {mft + 5 * recordSize, recordSize},   // the root folder
        {mft + 16 * recordSize, 64 * recordSize}, // user file records
    };
    for (size_t at = 0; at + 512 <= b.size(); at += 512) {
        Protected p;
        if (!isRecord(b, at, p))
            continue;
        t.records.push_back(p);
        if (std::memcmp(&b[at], "INDX", 4) == 0 || (std::memcmp(&b[at], "RSTR", 4) == 0 && r.size() < 24))
            r.push_back({p.offset, p.length});
        at += p.length - 512;
    }
    r.push_back({0, b.size()}); // anywhere
    for (const Protected& p : t.records)
        unprotect(b, p);
    t.regions = clipRegions(r, b.size());
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const NtfsTemplate t = load();
    if (size < 1)
        return 0;
    std::vector<uint8_t>& image = freshCopy(t.image);
    applyPatches(image, t.regions, data + 1, size - 1);
    if ((data[0] & 0x80) == 0)
        for (const Protected& p : t.records)
            protect(image, p);
    CTemplateDevice device(image, t.image);
    Progress progress;
    const TreePtr root = BuildNtfsTree(&device, 0, progress).value;
    walkTree(root.get());
    return 0;
}
