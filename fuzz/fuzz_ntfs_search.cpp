// Runs the NTFS full-disk search over a small hand-made volume with the input laid over
// it (XOR), in small blocks so that records, index blocks and log pages often cross a
// block end, then builds the trees of the candidates found and of one made up at
// sector 0, which makes the scanned records reach the tree assembly.
// Byte 0 picks the block size, byte 1 the tree build switches; the rest is the overlay.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tests/ntfs_fixture.h"
#include "catalogue/file_node.h"
#include "fs/ntfs/ntfs_search.h"
#include "raw/raw_file_set.h"
#include "storage/memory_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const ntfs_fixture::TinyVolume plain = ntfs_fixture::makeTinyVolume(false);
    if (size < 2)
        return 0;
    std::vector<uint8_t> image = plain.image;
    for (size_t i = 2; i < size && i - 2 < image.size(); ++i)
        image[i - 2] ^= data[i];
    for (size_t i = image.size() + 2; i < size && image.size() < (1u << 20); ++i)
        image.push_back(data[i]);

    brv::CMemoryDevice dev(std::move(image));
    brv::RawFileSet raw;
    auto rec = std::make_unique<brv::RawFileRecord>();
    rec->startSector = 40; // where the volume keeps a.txt's data
    rec->fileType = 32;
    rec->length = 2000;
    raw.Insert(std::move(rec));

    brv::CNTFSSearchController c;
    const uint32_t block = 8 + data[0] % 57;
    c.SetDevice(&dev);
    c.SetBlockSize(block);
    c.SetRawFileSet(&raw);
    c.BeginSearch();
    brv::ScanStatistics stats;
    for (uint64_t s = 0; s < dev.GetSectorCount(); s += block)
        c.SearchBlock(s, std::min<uint64_t>(block, dev.GetSectorCount() - s), &stats);
    c.EndSearch();
    brv::CandidateList list;
    c.CollectCandidates(list);

    brv::CSearchedNTFSPartitionInfo madeUp;
    madeUp.firstSector = 0;
    madeUp.sectorsPerCluster = 1;
    madeUp.sectorCount = dev.GetSectorCount();
    madeUp.clusterCount = dev.GetSectorCount();
    madeUp.mftRecordSector = 2;
    madeUp.groupRecordsByMft = data[1] & 1;
    madeUp.onlyRecordsInMft = (data[1] >> 1) & 1;
    brv::Progress progress;
    c.BuildDirectoryTree(madeUp, dev, 0, {}, progress);
    for (size_t i = 0; i < list.size() && i < 4; ++i)
        c.BuildDirectoryTree(*list[i], dev, int(i), {}, progress);
    return 0;
}
