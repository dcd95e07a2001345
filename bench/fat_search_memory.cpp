// Peak memory and speed of the combined FAT + RAW scan over a 4 GiB FAT32 card full of small
// pictures: 4 KiB clusters, folders of 63 files with long names, every file a real JPEG.
// The card is generated on the fly, so nothing is written to disk. Its root folder is empty,
// so the rebuild lists every folder as a lost one; the tree's size and peak memory follow.
//
// usage: fat_search_memory [GIB]   (default 4)
//
// "bytes/node" is what the rebuilt tree costs: the growth of the resident set over the rebuild
// (nodes, properties, names, run lists, and whatever the rebuild keeps on the heap besides)
// divided by the nodes of the tree. "arena" is the part of it in catalogue arena chunks, and
// "freed" what the resident set gives back when the tree is deleted.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "catalogue/arena.h"
#include "catalogue/file_node.h"
#include "fs/fat/fat_search.h"
#include "raw/raw_file_set.h"
#include "raw/raw_search_controller.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"
#include "scan/scan_session.h"

using namespace brv;

namespace {

// Eight 512-byte sectors make each cluster 4 KiB, so a folder's 128 entries of 32 bytes fill
// exactly one cluster.
constexpr uint32_t kSpc = 8;
constexpr uint32_t kReserved = 32;
constexpr uint32_t kFilesPerFolder = 63; // ".", "..", then a long-name and a short entry each
// Each folder takes a group of 64 consecutive clusters: its own directory cluster, then one
// cluster for each of its 63 files.
constexpr uint32_t kGroup = kFilesPerFolder + 1;

// Peak resident set so far in MiB; on Linux ru_maxrss counts KiB, hence the one division by 1024.
// It never goes down, so it cannot show memory given back.
double peakMiB()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The resident set now, in bytes (the second field of /proc/self/statm, in pages).
uint64_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Little-endian stores, the byte order of every FAT field; put32 writes the low half first.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}

// A read-only FAT32 card computed sector by sector from the sector's number: only the geometry and
// one JPEG are held, so a card of any size costs no more memory than the picture.
class SyntheticCard : public IStorageDev {
  public:
    SyntheticCard(uint64_t sectors, std::vector<uint8_t> jpeg) : m_sectors(sectors), m_jpeg(std::move(jpeg))
    {
        // The FAT is sized from an estimate that ignores the FATs themselves, which overcounts
        // clusters and so never leaves the FAT too short; the real count is taken past both FATs.
        // For 4 GiB: 8,388,608 sectors, 1,048,572 estimated clusters, 8,192 FAT sectors, data at
        // sector 16,416, 1,046,524 clusters.
        const uint64_t clusters = (sectors - kReserved) / kSpc;
        m_fatSectors = static_cast<uint32_t>((clusters * 4 + 511) / 512);
        m_dataArea = kReserved + 2ull * m_fatSectors;
        m_clusters = (sectors - m_dataArea) / kSpc;
    }
    bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override
    {
        // The count is checked against the sectors left, not first + count, which could overflow;
        // a read past the end fails as a whole.
        if (first >= m_sectors || count > m_sectors - first)
            return false;
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint64_t i = 0; i < count; ++i)
            sector(first + i, out + i * 512);
        return true;
    }
    uint64_t GetSectorCount() override { return m_sectors; }
    int GetDeviceType() override { return DevDisk; }

    // Cluster 2 is the empty root, and the rest splits into whole groups of 64; for 4 GiB,
    // 1,046,523 / 64 gives 16,351 folders, and the clusters of the partial group left over read as
    // zeros.
    uint64_t Folders() const { return (m_clusters - 1) / kGroup; }
    uint64_t DataArea() const { return m_dataArea; }

  private:
    void bootSector(uint8_t* s) const
    {
        s[0] = 0xEB;
        s[1] = 0x58;
        s[2] = 0x90;
        std::memcpy(s + 3, "MSWIN4.1", 8);
        put16(s + 0x0B, 512);
        s[0x0D] = kSpc;
        put16(s + 0x0E, kReserved);
        s[0x10] = 2;
        s[0x15] = 0xF8;
        put32(s + 0x20, static_cast<uint32_t>(m_sectors));
        put32(s + 0x24, m_fatSectors);
        put32(s + 0x2C, 2);
        std::memcpy(s + 0x52, "FAT32   ", 8);
        s[510] = 0x55;
        s[511] = 0xAA;
    }
    // Writes entry number index of the folder at folderCluster: 0 and 1 are "." and "..", then
    // each file has a long-name entry at an even index and its short entry at the next odd one.
    void entry(uint8_t* e, uint64_t folderCluster, uint32_t index) const
    {
        const uint32_t date = (44u << 9) | (5u << 5) | 17u;
        if (index == 0 || index == 1) {
            std::memcpy(e, index == 0 ? ".          " : "..         ", 11);
            e[0x0B] = 0x10;
            // "." points at the folder's own cluster and ".." holds 0, FAT32's number for a root
            // parent; the cluster is split into a high word at 0x14 and a low word at 0x1A.
            const uint32_t c = index == 0 ? static_cast<uint32_t>(folderCluster) : 0;
            put16(e + 0x14, uint16_t(c >> 16));
            put16(e + 0x1A, uint16_t(c));
            put16(e + 0x18, uint16_t(date));
            return;
        }
        const uint32_t file = (index - 2) / 2;
        // Files sit right after their folder: in the folder at cluster 3, indices 2 and 3 give
        // file 0 at cluster 4, indices 126 and 127 file 62 at cluster 66, and the next folder
        // starts at 67.
        const uint64_t cluster = folderCluster + 1 + file;
        if ((index - 2) % 2 == 0) {
            // Long name "Holiday picture NNNNNNNNNN.jpg" cut to one entry's 13 characters.
            e[0] = 0x41;
            // 0x41 marks a long name of one entry that is both first and last, 0x0F the long-name
            // attribute; at[] holds the byte offsets of the 13 UTF-16 characters across the
            // entry's three name fields.
            e[0x0B] = 0x0F;
            const char* text = "Holiday pict.";
            static const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (int k = 0; k < 13; ++k)
                put16(e + at[k], uint16_t(text[k]));
            return;
        }
        char name[12];
        // P, seven digits and JPG make the eleven characters of the 8.3 field without its dot;
        // cluster 4 gives P0000004JPG.
        std::snprintf(name, sizeof name, "P%07uJPG", static_cast<unsigned>(cluster % 10000000));
        std::memcpy(e, name, 11);
        e[0x0B] = 0x20;
        put16(e + 0x14, uint16_t(cluster >> 16));
        put16(e + 0x1A, uint16_t(cluster));
        put16(e + 0x18, uint16_t(date));
        put16(e + 0x10, uint16_t(date));
        put32(e + 0x1C, static_cast<uint32_t>(m_jpeg.size()));
    }
    void sector(uint64_t s, uint8_t* out) const
    {
        std::memset(out, 0, 512);
        if (s == 0 || s == 6) {
            bootSector(out);
            return;
        }
        // The first sector of each FAT holds the two reserved entries and an end-of-chain mark for
        // the root at cluster 2; every other FAT entry reads as zero, a free cluster, so no folder
        // or file is linked into a chain.
        if (s == kReserved || s == kReserved + m_fatSectors) {
            put32(out, 0x0FFFFFF8);
            put32(out + 4, 0x0FFFFFFF);
            put32(out + 8, 0x0FFFFFFF);
            return;
        }
        if (s < m_dataArea)
            return;
        // Data clusters are numbered from 2; within is the sector's place inside its cluster, 0 to
        // 7.
        const uint64_t cluster = (s - m_dataArea) / kSpc + 2;
        const uint64_t within = (s - m_dataArea) % kSpc;
        if (cluster < 3 || cluster >= m_clusters + 2)
            return; // the root stays empty
        const uint64_t index = (cluster - 3) % kGroup;
        if ((cluster - 3) / kGroup >= Folders())
            return;
        if (index == 0) {
            // Sixteen entries per sector, so sector within holds entries within*16 to
            // within*16+15, and the eight sectors cover all 128.
            for (uint32_t k = 0; k < 16; ++k) {
                const uint32_t e = static_cast<uint32_t>(within * 16 + k);
                if (e < 2 + 2 * kFilesPerFolder)
                    entry(out + k * 32, cluster, e);
            }
            return;
        }
        // A file cluster gets the JPEG from offset within*512, its last piece padded by the zeros
        // already set; sectors past the picture stay blank.
        const uint64_t off = within * 512;
        if (off < m_jpeg.size())
            std::memcpy(out, m_jpeg.data() + off, std::min<uint64_t>(512, m_jpeg.size() - off));
    }

    uint64_t m_sectors;
    std::vector<uint8_t> m_jpeg;
    uint32_t m_fatSectors = 0;
    uint64_t m_dataArea = 0;
    uint64_t m_clusters = 0;
};

// Makes the picture all files share with ImageMagick's convert in a fresh temporary folder, reads
// it back and removes the folder; an empty result means the folder or the picture could not be
// made.
std::vector<uint8_t> smallJpeg()
{
    char dir[] = "/tmp/brv-fatbench-XXXXXX";
    if (!mkdtemp(dir))
        return {};
    const std::string path = std::string(dir) + "/p.jpg";
    std::vector<uint8_t> out;
    if (std::system(("convert -seed 5 -size 48x40 plasma:fractal -quality 60 '" + path + "'").c_str()) == 0) {
        std::ifstream in(path, std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(dir);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const uint64_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
    std::vector<uint8_t> jpeg = smallJpeg();
    // Each file owns one cluster, so the picture must fit in its 4 KiB.
    if (jpeg.empty() || jpeg.size() > kSpc * 512) {
        std::fprintf(stderr, "fat_search_memory: ImageMagick 'convert' must make a JPEG under 4 KiB\n");
        return 1;
    }
    // Each GiB is 2^21 sectors of 512 bytes: 4 gives 8,388,608 sectors.
    SyntheticCard card(gib << 21, std::move(jpeg));

    SearchSettings settings;
    EnableAllRawTypes(settings);
    OwnedControllerList controllers;
    // The FAT controller goes first, since the cast below reads it back from index 0.
    controllers.push_back(std::make_unique<CFATSearchController>());
    controllers.push_back(std::make_unique<CRAWSearchController>());
    ScanSession session(card, std::move(settings), std::move(controllers));
    const double before = peakMiB();
    const auto t0 = std::chrono::steady_clock::now();
    Progress scanProgress;
    session.Run(scanProgress);
    const auto t1 = std::chrono::steady_clock::now();
    const RawFileSet& files = session.RawFiles();
    const CandidateList& candidates = session.Candidates();
    const auto* fat = static_cast<const CFATSearchController*>(session.Controllers()[0].get());

    std::printf("card:             %" PRIu64 " GiB, %" PRIu64 " folders of %u files\n", gib, card.Folders(),
                kFilesPerFolder);
    std::printf("scan:             %.1f s\n", std::chrono::duration<double>(t1 - t0).count());
    std::printf("RAW files:        %zu\n", files.Size());
    std::printf("folder records:   %zu (%zu bytes each)\n", fat->FolderRecords().size(),
                sizeof(CFATSearchController::FolderRecord));
    // Only the candidate starting at the card's real data area is reported.
    for (const auto& c : candidates) {
        if (c->firstSector == card.DataArea())
            std::printf("candidate:        folders matched %" PRIu64 ", files matched %" PRIu64
                        ", score %" PRIu64 "\n",
                        c->foldersMatched, c->filesMatched, c->score);
    }
    std::printf("peak RSS:         %.1f MiB (%.1f MiB before the scan)\n", peakMiB(), before);

    // The rebuild of the card's tree from what the scan kept.
    for (size_t i = 0; i < candidates.size(); ++i) {
        // The rebuild is measured once, for the first candidate at the real data area; the loop
        // breaks after it.
        if (candidates[i]->firstSector != card.DataArea())
            continue;
        const uint64_t residentBefore = residentBytes();
        const size_t chunksBefore = arena::ChunkCount();
        const auto t2 = std::chrono::steady_clock::now();
        Progress progress;
        TreePtr tree = session.BuildTree(i, {}, progress).value;
        CFileNode* root = tree.get();
        const auto t3 = std::chrono::steady_clock::now();
        uint64_t nodes = 0;
        // Counts nodes with an explicit stack instead of recursion, so deep trees do not grow the
        // call stack; a null root leaves the count at 0.
        std::vector<const CFileNode*> stack{root};
        while (root && !stack.empty()) {
            const CFileNode* n = stack.back();
            stack.pop_back();
            ++nodes;
            for (const CFileNode* k = n->GetFirstChild(); k; k = k->GetNextSibling())
                stack.push_back(k);
        }
        const uint64_t residentAfter = residentBytes();
        const size_t chunksAfter = arena::ChunkCount();
        std::printf("rebuild:          %.1f s, %" PRIu64 " nodes, peak RSS %.1f MiB\n",
                    std::chrono::duration<double>(t3 - t2).count(), nodes, peakMiB());
        // Printed only when the resident set grew, as the unsigned difference would otherwise
        // wrap.
        if (nodes > 0 && residentAfter > residentBefore)
            std::printf("tree:             %.1f MiB resident growth, %.1f bytes/node\n",
                        static_cast<double>(residentAfter - residentBefore) / (1024.0 * 1024.0),
                        static_cast<double>(residentAfter - residentBefore) / static_cast<double>(nodes));
        if (nodes > 0)
            std::printf("arena:            %zu chunks of %zu KiB, %.1f bytes/node\n",
                        chunksAfter - chunksBefore, arena::kChunkBytes / 1024,
                        static_cast<double>((chunksAfter - chunksBefore) * arena::kChunkBytes) /
                            static_cast<double>(nodes));
        const auto t4 = std::chrono::steady_clock::now();
        // Deleting the tree is timed alone, and the resident set read after it gives what was
        // returned, clamped to 0 if it did not drop.
        tree.reset();
        const auto t5 = std::chrono::steady_clock::now();
        const uint64_t residentFreed = residentBytes();
        std::printf("freed:            %.1f s, %.1f MiB of the resident set given back\n",
                    std::chrono::duration<double>(t5 - t4).count(),
                    residentAfter > residentFreed
                        ? static_cast<double>(residentAfter - residentFreed) / (1024.0 * 1024.0)
                        : 0.0);
        break;
    }
    return 0;
}
