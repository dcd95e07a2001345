// Where a deleted FAT file's data is read from once its chain is gone. Photos written into the
// holes between small live files and then deleted: read from the free clusters only, each comes
// back whole; read from every cluster after the first, each one takes in the live files between
// its pieces. A photo whose first cluster is in use again keeps the old reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/fat/fat_tree.h"
#include "storage/memory_device.h"
#include "support/fat_images.h"
#include "support/read_node.h"

using namespace brv;
using namespace brv::test;

namespace {

constexpr int kHoles = 20;
constexpr int kPhotos = 5;
constexpr size_t kHoleBytes = 4096; // eight 512-byte clusters
constexpr size_t kPhotoBytes = 3 * kHoleBytes - 700; // three holes, the last one not full

std::string photoName(int i)
{
    return "DCIM/IMG_000" + std::to_string(i) + ".JPG";
}

// FAT16 with one-sector clusters: holes of 8 clusters between 2-cluster live files, the rest of
// the volume filled, then photos written (mtools fills the holes from the first) and deleted.
struct FragmentedCard {
    std::vector<uint8_t> image;
    std::vector<std::vector<uint8_t>> photos;

    bool make()
    {
        FatImageMaker m;
        if (!m.Mkfs("-F 16 -s 1 -n FRAGMENTS", 8192) || !m.Mmd("DCIM") || !m.Mmd("KEEP"))
            return false;
        for (int i = 0; i < kHoles; ++i)
            if (!m.Put("HOLE" + std::to_string(i) + ".BIN", patternBytes(kHoleBytes, 500 + i)) ||
                !m.Put("KEEP/LIVE" + std::to_string(i) + ".TXT", patternBytes(1000, 600 + i)))
                return false;
        std::string listing;
        if (runShell("mdir -i " + shellQuote(m.Path()) + " ::/ | grep \"bytes free\"", &listing) != 0)
            return false;
        std::string digits;
        for (char c : listing.substr(0, listing.find("bytes")))
            if (c >= '0' && c <= '9')
                digits += c;
        if (digits.empty() || !m.Put("FILLER.BIN", patternBytes(std::stoul(digits), 700)))
            return false;
        for (int i = 0; i < kHoles; ++i)
            if (!m.Del("HOLE" + std::to_string(i) + ".BIN"))
                return false;
        for (int i = 0; i < kPhotos; ++i) {
            photos.push_back(patternBytes(kPhotoBytes, 800 + i));
            if (!m.Put(photoName(i), photos.back()))
                return false;
        }
        for (int i = 0; i < kPhotos; ++i)
            if (!m.Del(photoName(i)))
                return false;
        image = m.Bytes();
        return true;
    }
};

// How many of the deleted photos read back byte for byte.
int photosWhole(const FragmentedCard& card, bool skipUsed)
{
    CMemoryDevice dev(card.image);
    FatBuildRequest req;
    req.settings.deletedFilesSkipUsedClusters = skipUsed;
    req.options = IntactVolumeOptions(false, req.settings);
    Progress progress;
    TreePtr root = BuildFatTree(req, &dev, true, progress).value;
    if (!root)
        return -1;
    int whole = 0;
    for (int i = 0; i < kPhotos; ++i) {
        // A deleted short name has lost its first letter.
        const CFileNode* node = findPath(root.get(), "DCIM/#MG_000" + std::to_string(i) + ".JPG");
        std::vector<uint8_t> bytes;
        if (node && readNodeBytes(dev, *node, bytes) && bytes == card.photos[static_cast<size_t>(i)])
            ++whole;
    }
    return whole;
}

TEST(FatDeletedRuns, PhotosAroundLiveFilesComeBackWholeFromFreeClusters)
{
    FragmentedCard card;
    ASSERT_TRUE(card.make()) << "could not make the fragmented card";
    EXPECT_EQ(photosWhole(card, true), kPhotos);
    // Reading every cluster takes in the live files between the holes: no photo is whole.
    EXPECT_EQ(photosWhole(card, false), 0);
}

} // namespace
