// Whole-disk FAT search: real images made by mkfs.fat and mtools (reformatted, with a wiped
// boot sector, at an offset with no partition table) and hand-built folder clusters.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_search.h"
#include "fs/fat/fat_tree.h"
#include "raw/raw_file_set.h"
#include "raw/raw_search_controller.h"
#include "raw/raw_type_table.h"
#include "scan/contract/search_settings.h"
#include "scan/scan_session.h"
#include "storage/memory_device.h"
#include "support/fat_images.h"
#include "support/raw_fixtures.h"
#include "support/read_node.h"

namespace brv {
namespace {

using test::FatImageMaker;
using test::findChild;
using test::findPath;
using test::readNodeBytes;
using test::walkNodes;

// An empty fixture that only groups the whole-disk search tests under one name; no state is set up
// or shared between tests.
class FatSearch : public ::testing::Test {};

// The default switches with every RAW type enabled.
SearchSettings allTypes()
{
    SearchSettings settings;
    // The settings start from a default-constructed SearchSettings, so everything other than the
    // RAW types keeps its default, and every Scan made without settings uses this.
    EnableAllRawTypes(settings);
    return settings;
}

// One combined scan with a FAT controller (and a RAW one when asked).
struct Scan {
    // The session owns the controllers, RAW files and candidates. The three reference members bind
    // into it, so they stay valid only as long as this Scan lives. Members are initialised in
    // declaration order, so session must stay declared first: the initialiser list reads session->
    // for the others.
    std::unique_ptr<ScanSession> session;
    const OwnedControllerList& controllers;
    const RawFileSet& files;
    const CandidateList& candidates;

    // The scan runs inside the constructor, so a Scan is ready to inspect as soon as it exists. A
    // failed run is an EXPECT, not an ASSERT, so the test keeps going and reports later checks
    // too.
    Scan(IStorageDev& device, bool withRaw, const SearchSettings& settings = allTypes())
        : session(makeSession(device, withRaw, settings)), controllers(session->Controllers()),
          files(session->RawFiles()), candidates(session->Candidates())
    {
        Progress progress;
        EXPECT_TRUE(session->Run(progress).ok());
    }
    static std::unique_ptr<ScanSession> makeSession(IStorageDev& device, bool withRaw,
                                                    const SearchSettings& settings)
    {
        OwnedControllerList controllers;
        // The FAT controller is always pushed first. fat() and FatSearchSetUp both rely on index 0
        // being the FAT controller; a RAW controller, when asked for, comes second.
        controllers.push_back(std::make_unique<CFATSearchController>());
        if (withRaw)
            controllers.push_back(std::make_unique<CRAWSearchController>());
        return std::make_unique<ScanSession>(device, settings, std::move(controllers));
    }
    // The static_cast is correct only because makeSession put a CFATSearchedController at index 0.
    CFATSearchController& fat() { return *static_cast<CFATSearchController*>(controllers[0].get()); }

    // The candidates are filtered by dynamic type, keeping their order, so fats[0] in the tests is
    // the first FAT candidate of the session's list.
    std::vector<CFATSearchedPartitionInfo*> fatCandidates()
    {
        std::vector<CFATSearchedPartitionInfo*> out;
        for (auto& c : candidates)
            if (auto* f = dynamic_cast<CFATSearchedPartitionInfo*>(c.get()))
                out.push_back(f);
        return out;
    }
    TreePtr build(IStorageDev& device, CSearchedPartitionInfo* c, int index = 0)
    {
        Progress progress;
        // The index is passed on unchanged and shows in the root's name: ReformattedCard builds
        // with index 1 and gets "2 FAT32".
        return BuildCandidateTree(controllers, *c, device, index, {}, progress).value;
    }
};

// Every file node of the tree by name (several when a name repeats).
std::multimap<std::u16string, const CFileNode*> filesByName(const CFileNode* root)
{
    std::multimap<std::u16string, const CFileNode*> out;
    // The walk is capped at 100000 nodes, and a false return fails the test, so a runaway tree
    // shows up here instead of hanging.
    EXPECT_TRUE(walkNodes(root, 100000, [&](const CFileNode* n) {
        // The root itself and any node without properties are skipped. A multimap keeps every node
        // when a name repeats, and equal_range or find then picks among them.
        if (n != root && !n->IsFolder() && n->GetProperties())
            out.emplace(std::u16string(n->GetProperties()->NameView()), n);
    }));
    return out;
}

// The file is listed somewhere in the tree with exactly these bytes.
void expectFileWithContent(IStorageDev& dev, const CFileNode* root, const std::string& name,
                           const std::vector<uint8_t>& bytes)
{
    SCOPED_TRACE(name);
    const auto files = filesByName(root);
    auto [lo, hi] = files.equal_range(fromUtf8(name));
    // ASSERT_NE leaves this void helper at once when no node has the name, so "content differs" is
    // reported only for names that are listed.
    ASSERT_NE(lo, hi) << "not listed";
    bool same = false;
    // The check passes when any node of that name reads back with exactly these bytes; the loop
    // stops at the first match. This allows a name to appear both in its folder and elsewhere.
    for (auto it = lo; it != hi && !same; ++it) {
        std::vector<uint8_t> got;
        same = readNodeBytes(dev, *it->second, got) && got == bytes;
    }
    EXPECT_TRUE(same) << "content differs";
}

bool hasFolderNamedLike(const CFileNode* root, const std::u16string& prefix)
{
    bool found = false;
    walkNodes(root, 100000, [&](const CFileNode* n) {
        // This is a prefix match at any depth, so u"DIR" matches generated names such as "DIR1".
        // The walk's return value is ignored here.
        if (n->IsFolder() && n->GetProperties() && n->GetProperties()->NameView().starts_with(prefix))
            found = true;
    });
    return found;
}

// Start sectors of the files listed under "Raw Files".
std::vector<uint64_t> rawListing(const CFileNode* root)
{
    std::vector<uint64_t> out;
    // Without a "Raw Files" child, the result is empty. Callers compare it with an expected list,
    // so that case counts as "nothing listed".
    const CFileNode* raw = findChild(root, u"Raw Files");
    if (!raw)
        return out;
    walkNodes(raw, 100000, [&](const CFileNode* n) {
        // Only the first run's start sector is taken, which is the sector where a RAW hit begins.
        // That is what Fat16VolumeInsideALargerImage compares with the RawFileSet keys.
        if (!n->IsFolder() && n->GetProperties() && n->GetProperties()->GetDataRunList())
            out.push_back(n->GetProperties()->GetDataRunList()->GetRun(0).start);
    });
    return out;
}

uint64_t dataAreaOf(const std::vector<uint8_t>& image, uint64_t volumeStart)
{
    // The boot sector is read at volumeStart sectors into the image, and DataAreaSector is given
    // the same start. The result is an absolute sector of the whole image, the same frame as a
    // candidate's firstSector.
    const FatBootInfo boot(ByteSpan(image.data() + volumeStart * kSectorSize, kSectorSize));
    return boot.DataAreaSector(volumeStart);
}

struct Photo {
    std::string path;
    std::vector<uint8_t> bytes;
};

std::vector<Photo> makePhotos(rawtest::TempDir& dir, const std::string& folder, int count)
{
    std::vector<Photo> out;
    for (int i = 0; i < count; ++i) {
        const std::string name = "IMG_" + std::to_string(1000 + i) + ".JPG";
        // Quality and width change with i, so each photo has different bytes. For example, i = 2
        // gives IMG_1002.JPG at quality 72, size 232x150. The content checks and RAW hit sectors
        // depend on the photos not being identical.
        out.push_back({folder + name, rawtest::makeImage(dir, name, "-quality " + std::to_string(70 + i),
                                                         std::to_string(200 + 16 * i) + "x150")});
    }
    return out;
}

TEST_F(FatSearch, ReformattedCardIsFoundFromItsFolders)
{
    rawtest::TempDir pics;
    FatImageMaker m;
    ASSERT_TRUE(m.Mkfs("-F 32 -s 2 -n OLDCARD", 81920));
    std::vector<Photo> files = makePhotos(pics, "DCIM/100CANON/", 3);
    files.push_back({"DOCS/NOTES.TXT", test::patternBytes(5000, 1)});
    files.push_back({"DOCS/OLD/REPORT.DOC", test::patternBytes(70000, 2)});
    files.push_back({"README.TXT", test::patternBytes(300, 3)});
    for (const char* d : {"DCIM", "DCIM/100CANON", "DOCS", "DOCS/OLD"})
        ASSERT_TRUE(m.Mmd(d)) << d;
    for (const auto& f : files)
        ASSERT_TRUE(m.Put(f.path, f.bytes)) << f.path;
    // This is taken before the reformat, because after it sector 0 describes the new FAT16 and no
    // longer gives the old data area.
    const uint64_t oldDataArea = dataAreaOf(m.Bytes(), 0);

    // A new FAT16 file system over the card: its tables are far smaller, so the old data
    // area stays as it was, but nothing leads to it any more.
    ASSERT_EQ(test::runShell("mkfs.fat -F 16 -s 4 " + test::shellQuote(m.Path())), 0);
    CMemoryDevice dev(m.Bytes());
    // RAW is on, so the photos found by the RAW scan can count towards filesMatched.
    Scan scan(dev, true);

    CFATSearchedPartitionInfo* old = nullptr;
    CFATSearchedPartitionInfo* fresh = nullptr;
    for (auto* c : scan.fatCandidates()) {
        // The old volume is recognised by its data area and cluster size. The new one is
        // recognised by starting at sector 0 as FAT16.
        if (c->firstSector == oldDataArea && c->sectorsPerCluster == 2)
            old = c;
        if (c->partitionStart == 0 && c->fileSystemType == FsFat16)
            fresh = c;
    }
    ASSERT_NE(old, nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(old->fileSystemType, uint32_t{FsFat32});
    EXPECT_FALSE(old->MadeFromBootSector());
    EXPECT_EQ(old->foldersMatched, 3u); // four folders: the first made the candidate
    // This is the same 30 that FolderCycleOnDiskEndsUnderLostDir expects for its candidate, which
    // also has three matched folders and no boot sector.
    EXPECT_EQ(old->score, 30u);
    EXPECT_EQ(old->filesMatched, 3u); // the photos, where the RAW scan saw them
    EXPECT_EQ(old->label, u"OLDCARD");
    // The empty new file system: both tables and its boot sector, but no folder.
    EXPECT_EQ(fresh->score, 100u);
    // Each table found is listed after a tab, so both tables present give "\tFAT1\tFAT2".
    EXPECT_EQ(fresh->TableMarks(), u"\tFAT1\tFAT2");
    // The old volume outranks the empty new one that overlaps it.
    EXPECT_EQ(scan.candidates.front().get(), old);
    EXPECT_TRUE(old->suggested);
    EXPECT_FALSE(fresh->suggested);
    // Of the five cluster sizes the first folder tried, only the one the others confirmed stays.
    for (auto* c : scan.fatCandidates()) {
        if (!c->MadeFromBootSector()) {
            EXPECT_EQ(c, old);
        }
    }

    // Index 1 names the root "2 FAT32": the number shown is the index plus one.
    TreePtr root = scan.build(dev, old, 1);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetProperties()->NameView(), u"2 FAT32");
    ASSERT_NE(findChild(root.get(), u"LOST DIR"), nullptr);
    // Folders whose own entry did not survive are listed under generated names starting with
    // "DIR".
    EXPECT_TRUE(hasFolderNamedLike(root.get(), u"DIR"));
    for (const auto& f : files) {
        const size_t slash = f.path.rfind('/');
        // Only the base name is compared, because the rebuilt folders may carry generated names or
        // sit under LOST DIR. File names from their entries still match.
        expectFileWithContent(dev, root.get(), slash == std::string::npos ? f.path : f.path.substr(slash + 1),
                              f.bytes);
    }
    // The folders keep their names where a surviving folder entry names them.
    EXPECT_TRUE(hasFolderNamedLike(root.get(), u"100CANON"));
    EXPECT_TRUE(hasFolderNamedLike(root.get(), u"OLD"));
}

TEST_F(FatSearch, QuickFormatWithTheSameGeometryKeepsTheOldFolders)
{
    rawtest::TempDir pics;
    FatImageMaker m;
    ASSERT_TRUE(m.Mkfs("-F 32 -s 2", 81920));
    for (const char* d : {"DCIM", "DCIM/100CANON", "DOCS"})
        ASSERT_TRUE(m.Mmd(d)) << d;
    const auto photos = makePhotos(pics, "DCIM/100CANON/", 3);
    for (const auto& p : photos)
        ASSERT_TRUE(m.Put(p.path, p.bytes));
    const auto notes = test::patternBytes(3000, 4);
    ASSERT_TRUE(m.Put("DOCS/NOTES.TXT", notes));
    // What a camera's "format" does: the same layout again, with empty tables and root.
    ASSERT_EQ(test::runShell("mkfs.fat -F 32 -s 2 " + test::shellQuote(m.Path())), 0);
    CMemoryDevice dev(m.Bytes());
    // RAW is on here as well, so the three photos can be counted as matched files.
    Scan scan(dev, true);

    // The old folders confirm the new boot sector's geometry; no folder-made candidate is left.
    const auto fats = scan.fatCandidates();
    // There is a single candidate. The old folders raised the boot-sector candidate and did not
    // survive as candidates of their own.
    ASSERT_EQ(fats.size(), 1u);
    CFATSearchedPartitionInfo* c = fats[0];
    EXPECT_TRUE(c->MadeFromBootSector());
    EXPECT_EQ(c->partitionStart, 0u);
    EXPECT_EQ(c->foldersMatched, 3u);
    EXPECT_EQ(c->filesMatched, 3u);
    // This matches the 100 of the empty FAT16 in ReformattedCardIsFoundFromItsFolders, which had
    // no folders at all.
    EXPECT_EQ(c->score, 100u);
    EXPECT_TRUE(c->suggested);

    TreePtr root = scan.build(dev, c);
    ASSERT_TRUE(root);
    // The top folders' entries were in the wiped root: they come back as "DIR%d" under the
    // root (their ".." is 0), the folders below them with their names.
    const auto files = filesByName(root.get());
    auto it = files.find(fromUtf8(photos[0].path.substr(photos[0].path.rfind('/') + 1)));
    ASSERT_NE(it, files.end());
    // The photo's folder is reached through its parent. Going up one more level must give a "DIR…"
    // folder directly under the root.
    const CFileNode* canon = it->second->GetParent();
    EXPECT_EQ(canon->GetProperties()->NameView(), u"100CANON");
    ASSERT_NE(canon->GetParent(), nullptr);
    EXPECT_TRUE(canon->GetParent()->GetProperties()->NameView().starts_with(u"DIR"));
    EXPECT_EQ(canon->GetParent()->GetParent(), root.get());
    for (const auto& p : photos)
        expectFileWithContent(dev, root.get(), p.path.substr(p.path.rfind('/') + 1), p.bytes);
    expectFileWithContent(dev, root.get(), "NOTES.TXT", notes);
}

TEST_F(FatSearch, WipedBootSectorFallsBackToTheBackup)
{
    FatImageMaker m;
    ASSERT_TRUE(m.Mkfs("-F 32 -s 2", 81920));
    ASSERT_TRUE(m.Mmd("PHOTOS"));
    ASSERT_TRUE(m.Mmd("PHOTOS/2024"));
    const auto a = test::patternBytes(10000, 11), b = test::patternBytes(1234, 12),
               l = test::patternBytes(80, 13);
    ASSERT_TRUE(m.Put("PHOTOS/2024/A.BIN", a));
    ASSERT_TRUE(m.Put("PHOTOS/B.BIN", b));
    ASSERT_TRUE(m.Put("Long file name.txt", l));
    std::vector<uint8_t> image = m.Bytes();
    // This is read before sector 0 is zeroed; afterwards only the backup boot sector still holds
    // the layout.
    const uint64_t dataArea = dataAreaOf(image, 0);
    // Only the first sector is zeroed. The tables, the folders and the FAT32 backup boot sector
    // are left as written.
    std::fill(image.begin(), image.begin() + kSectorSize, 0);
    CMemoryDevice dev(std::move(image));
    // This scan has no RAW controller, so filesMatched gets no RAW evidence here.
    Scan scan(dev, false);

    const auto fats = scan.fatCandidates();
    // The backup also reads as a primary boot sector 6 sectors on; that volume has no table
    // and no folder where it would need them, so it is dropped.
    ASSERT_EQ(fats.size(), 1u);
    CFATSearchedPartitionInfo* c = fats[0];
    EXPECT_EQ(c->partitionStart, 0u);
    EXPECT_EQ(c->firstSector, dataArea);
    // Among the boot-sector evidence bits, only the FAT32 backup bit may be set.
    EXPECT_EQ(c->optionMask & FatEvidenceBootAny, uint32_t{FatEvidenceBackup32});
    // This totals 96, below the 100 that the intact boot sectors with both tables reach in the
    // other tests.
    EXPECT_EQ(c->score, 46u + 50u);
    EXPECT_EQ(c->foldersMatched, 2u);

    TreePtr root = scan.build(dev, c);
    ASSERT_TRUE(root);
    // The full paths resolve under their real names, so the backup gave enough to read the root
    // and the long name entry.
    const CFileNode* f = findPath(root.get(), "PHOTOS/2024/A.BIN");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> got;
    EXPECT_TRUE(readNodeBytes(dev, *f, got) && got == a);
    f = findPath(root.get(), "PHOTOS/B.BIN");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(readNodeBytes(dev, *f, got) && got == b);
    f = findPath(root.get(), "Long file name.txt");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(readNodeBytes(dev, *f, got) && got == l);
    // Nothing is lost, so the lost-folder node goes in the clean-up.
    EXPECT_EQ(findChild(root.get(), u"LOST DIR"), nullptr);
}

TEST_F(FatSearch, Fat16VolumeInsideALargerImage)
{
    rawtest::TempDir pics;
    FatImageMaker m;
    ASSERT_TRUE(m.Mkfs("-F 16 -s 4 -n CARD16", 16384));
    ASSERT_TRUE(m.Mmd("DCIM"));
    const auto photos = makePhotos(pics, "DCIM/", 3);
    for (const auto& p : photos)
        ASSERT_TRUE(m.Put(p.path, p.bytes));
    // The second photo is deleted. Its entry stays and its clusters are freed, which is what the
    // RAW check at the end relies on.
    ASSERT_TRUE(m.Del(photos[1].path));
    const std::vector<uint8_t> volume = m.Bytes();

    const uint64_t offset = 5003; // no alignment, no partition table
    std::vector<uint8_t> image = rawtest::quietRandom(offset * kSectorSize, 5);
    // The volume sits after 5003 sectors of random bytes and is followed by 20000 zero sectors.
    // Neither side should be read as part of it.
    image.insert(image.end(), volume.begin(), volume.end());
    image.resize(image.size() + 20000 * kSectorSize, 0);
    // Passing the offset makes the data area an absolute sector of the whole image, so it can be
    // compared with firstSector.
    const uint64_t dataArea = dataAreaOf(image, offset);
    CMemoryDevice dev(std::move(image));
    Scan scan(dev, true);

    CFATSearchedPartitionInfo* c = nullptr;
    // If several candidates are suggested, the last one in list order is the one taken.
    for (auto* f : scan.fatCandidates())
        if (f->suggested)
            c = f;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->fileSystemType, uint32_t{FsFat16});
    EXPECT_EQ(c->partitionStart, offset);
    EXPECT_EQ(c->firstSector, dataArea);
    // The count equals the volume alone, so the 20000 trailing zero sectors are not included.
    EXPECT_EQ(c->sectorCount, volume.size() / kSectorSize);
    EXPECT_EQ(c->sectorsPerCluster, 4u);
    // The mask keeps only the boot-sector bits and the two table bits. Of those, exactly the FAT16
    // boot bit and both tables must be set.
    EXPECT_EQ(c->optionMask & (FatEvidenceBootAny | uint32_t{FatFirstPresent | FatSecondPresent}),
              FatEvidenceBoot16 | uint32_t{FatFirstPresent | FatSecondPresent});
    EXPECT_EQ(c->score, 100u);
    EXPECT_EQ(c->foldersMatched, 1u);
    EXPECT_EQ(c->filesMatched, 3u); // the deleted photo's entry still names its cluster
    EXPECT_EQ(c->label, u"CARD16");

    TreePtr root = scan.build(dev, c);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root->GetLabel(), u"CARD16");
    for (size_t i : {0u, 2u}) {
        const CFileNode* f = findPath(root.get(), photos[i].path);
        ASSERT_NE(f, nullptr) << photos[i].path;
        std::vector<uint8_t> got;
        EXPECT_TRUE(readNodeBytes(dev, *f, got) && got == photos[i].bytes);
    }
    // The live photos' clusters are in use: their RAW hits are not listed again. The deleted
    // photo's clusters are free, so its RAW hit is.
    const std::vector<uint64_t> raw = rawListing(root.get());
    std::vector<uint64_t> photoSectors;
    for (const auto& [sector, rec] : scan.files)
        if (rec->fileType == RawJPG && sector >= c->firstSector && sector < offset + c->sectorCount)
            photoSectors.push_back(sector);
    ASSERT_EQ(photoSectors.size(), 3u);
    // photoSectors[1] stands for the deleted second photo. This holds when the set yields hits in
    // sector order and the photos were stored in the order they were written.
    EXPECT_EQ(raw, std::vector<uint64_t>{photoSectors[1]});
}

// Hand-built folder clusters on an empty device.
struct Entry {
    // These are 11 bytes of a space-padded 8.3 name. A first byte of 0xE5 marks the entry deleted.
    const char* name11;
    uint8_t attr;
    uint32_t cluster;
    uint32_t size;
};

void putFolderSector(std::vector<uint8_t>& image, uint64_t sector, const std::vector<Entry>& entries)
{
    // The image grows to hold the sector, and new bytes are zero. That zero slot after the last
    // entry reads as the end of the folder. The entries must fit in one sector, because nothing
    // checks their count.
    const size_t at = static_cast<size_t>(sector * kSectorSize);
    if (image.size() < at + kSectorSize)
        image.resize(at + kSectorSize);
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* e = image.data() + at + i * kFatEntrySize;
        std::memcpy(e, entries[i].name11, 11);
        e[0x0B] = entries[i].attr;
        // The cluster is split into words: the high word at 0x14 and the low word at 0x1A, both
        // little-endian. For example, 0x10015 gives 0x01, 0x00 at 0x14 and 0x15, 0x00 at 0x1A.
        e[0x14] = uint8_t(entries[i].cluster >> 16);
        e[0x15] = uint8_t(entries[i].cluster >> 24);
        e[0x1A] = uint8_t(entries[i].cluster);
        e[0x1B] = uint8_t(entries[i].cluster >> 8);
        // The file size is written as four little-endian bytes at 0x1C.
        for (int k = 0; k < 4; ++k)
            e[0x1C + k] = uint8_t(entries[i].size >> (8 * k));
    }
}

void putFolder(std::vector<uint8_t>& image, uint64_t dataArea, uint32_t spc, uint32_t cluster,
               uint32_t parent, std::vector<Entry> entries)
{
    // "." points at the folder's own cluster and ".." at its parent, where 0 stands for the root,
    // as the tests below expect.
    entries.insert(entries.begin(), {{".          ", 0x10, cluster, 0}, {"..         ", 0x10, parent, 0}});
    // A cluster maps to sector dataArea + spc × (cluster − 2). For example, A = 100, K = 2,
    // cluster 10 gives sector 116.
    putFolderSector(image, dataArea + uint64_t{spc} * (cluster - 2), entries);
}

void putData(std::vector<uint8_t>& image, uint64_t dataArea, uint32_t spc, uint32_t cluster,
             const std::vector<uint8_t>& bytes)
{
    // This uses the same cluster-to-sector mapping as putFolder. std::copy does not grow the
    // image, so it must already reach past the data.
    const size_t at = static_cast<size_t>((dataArea + uint64_t{spc} * (cluster - 2)) * kSectorSize);
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST_F(FatSearch, FolderCycleOnDiskEndsUnderLostDir)
{
    // A is the data area's first sector and K is the sectors per cluster; every hand-built
    // structure below uses them.
    constexpr uint64_t A = 100;
    constexpr uint32_t K = 2;
    std::vector<uint8_t> image(4000 * kSectorSize, 0);
    const auto zData = test::patternBytes(700, 21);
    putFolder(image, A, K, 10, 0, {{"Z       TXT", 0x20, 40, 700}});
    // Z's file data goes at cluster 40, which is sector 100 + 2 × 38 = 176. Only Z gets real
    // content, which is read back below.
    putData(image, A, K, 40, zData);
    putFolder(image, A, K, 11, 12, {{"X       TXT", 0x20, 41, 10}}); // X's parent is Y ...
    putFolder(image, A, K, 12, 11, {{"Y       TXT", 0x20, 42, 10}}); // ... and Y's is X
    // A folder whose ".." is itself is a one-folder cycle, beside the two-folder cycle of X and Y.
    putFolder(image, A, K, 13, 13, {{"S       TXT", 0x20, 43, 10}}); // its own parent
    CMemoryDevice dev(std::move(image));
    Scan scan(dev, false);

    // Z made one candidate per cluster size; X, Y and S confirmed only the true one.
    const auto fats = scan.fatCandidates();
    ASSERT_EQ(fats.size(), 1u);
    CFATSearchedPartitionInfo* c = fats[0];
    EXPECT_EQ(c->firstSector, A);
    EXPECT_EQ(c->sectorsPerCluster, K);
    EXPECT_EQ(c->fileSystemType, uint32_t{FsFat12});
    EXPECT_EQ(c->foldersMatched, 3u);
    EXPECT_EQ(c->score, 30u);

    TreePtr root = scan.build(dev, c);
    ASSERT_TRUE(root);
    // walkNodes must return true within its 1000-node cap, which fails if the cycles were linked
    // into a loop.
    EXPECT_TRUE(walkNodes(root.get(), 1000, [](const CFileNode*) {}));
    // Each call rebuilds the name map and returns the folder that holds the file, or null when the
    // file is not listed.
    auto holding = [&](const char* file) -> const CFileNode* {
        const auto files = filesByName(root.get());
        auto it = files.find(fromUtf8(file));
        return it == files.end() ? nullptr : it->second->GetParent();
    };
    const CFileNode* lost = findChild(root.get(), u"LOST DIR");
    ASSERT_NE(lost, nullptr);
    const CFileNode *z = holding("Z.TXT"), *x = holding("X.TXT"), *y = holding("Y.TXT"),
                    *s = holding("S.TXT");
    ASSERT_TRUE(z && x && y && s);
    EXPECT_EQ(z->GetParent(), root.get()); // ".." = 0: the root
    // The X↔Y cycle is broken at Y: X stays under Y and Y is put under LOST DIR. S, its own
    // parent, also goes to LOST DIR.
    EXPECT_EQ(x->GetParent(), y);
    EXPECT_EQ(y->GetParent(), lost);
    EXPECT_EQ(s->GetParent(), lost);
    // Z's folder lost its name along with the root entry, so it carries a generated "DIR…" name.
    EXPECT_TRUE(z->GetProperties()->NameView().starts_with(u"DIR"));

    std::vector<uint8_t> got;
    const auto files = filesByName(root.get());
    EXPECT_TRUE(readNodeBytes(dev, *files.find(u"Z.TXT")->second, got) && got == zData);
    // A cancelled rebuild hands back nothing (and frees what it made, detached folders too).
    struct CancelAfter : IProgressSink {
        CancelToken& token;
        int left;
        CancelAfter(CancelToken& t, int n) : token(t), left(n) {}
        // Each progress report counts down, and the nth report cancels the token.
        void OnPosition(uint64_t, uint64_t) override
        {
            if (--left == 0)
                token.Cancel();
        }
    };
    // Cancelling after 1, 3 and 6 reports stops the rebuild at different points. Each time it must
    // return no tree and a cancelled status.
    for (int n : {1, 3, 6}) {
        CancelToken token;
        CancelAfter cancelling(token, n);
        // The progress carries both the sink that cancels and the token it cancels, so the rebuild
        // sees the cancel through the token.
        Progress progress(&cancelling, &token);
        const auto out = BuildCandidateTree(scan.controllers, *c, dev, 0, {}, progress);
        EXPECT_EQ(out.value, nullptr) << n;
        EXPECT_TRUE(out.status.cancelled()) << n;
    }
}

// The "DIR%d" folders are numbered within one rebuild: the same candidate rebuilt again
// (another tree of the same scan in between) gives the same tree.
TEST_F(FatSearch, RebuildingACandidateAgainGivesTheSameTree)
{
    constexpr uint64_t A = 100;
    constexpr uint32_t K = 2;
    std::vector<uint8_t> image(4000 * kSectorSize, 0);
    // This is the same layout as the cycle test, without S and without Z's file data. There is
    // still one DIR folder and one cycle to break.
    putFolder(image, A, K, 10, 0, {{"Z       TXT", 0x20, 40, 700}});
    putFolder(image, A, K, 11, 12, {{"X       TXT", 0x20, 41, 10}});
    putFolder(image, A, K, 12, 11, {{"Y       TXT", 0x20, 42, 10}});
    CMemoryDevice dev(std::move(image));
    Scan scan(dev, false);
    const auto fats = scan.fatCandidates();
    ASSERT_EQ(fats.size(), 1u);

    // Names are written with each folder's children in parentheses, in sibling order, so equal
    // strings also mean equal order. For example, a root holding DIR1 with Z.TXT gives
    // "root(DIR1(Z.TXT()))", where root stands for the root's own name.
    std::function<void(const CFileNode*, std::string&)> dump = [&](const CFileNode* n, std::string& out) {
        out += toUtf8(n->GetProperties()->NameView()) + "(";
        for (const CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling())
            dump(c, out);
        out += ")";
    };
    std::vector<std::string> built;
    // All three trees come from the same scan and candidate, so any numbering carried over between
    // rebuilds would make the strings differ.
    for (int i = 0; i < 3; ++i) {
        TreePtr root = scan.build(dev, fats[0]);
        ASSERT_TRUE(root);
        built.emplace_back();
        dump(root.get(), built.back());
    }
    EXPECT_EQ(built[1], built[0]);
    EXPECT_EQ(built[2], built[0]);
    // "DIR1" is present in the first build, so the generated numbering starts at 1.
    EXPECT_NE(built[0].find("DIR1("), std::string::npos) << built[0];
}

TEST_F(FatSearch, LostFolderTakesTheNameOfItsDeletedEntry)
{
    // FAT32 geometry: 2 sectors per cluster from sector 2000, a device large enough for a
    // cluster above 0xFFFF.
    constexpr uint64_t A = 2000;
    constexpr uint32_t K = 2;
    // The cluster is above 0xFFFF, so its high word is not zero. Its folder sits at sector 2000 +
    // 2 × (0x10015 − 2) = 133110, which is why the device has 140000 sectors.
    constexpr uint32_t kLost = 0x10015;
    std::vector<uint8_t> image(140000 * kSectorSize, 0);
    putFolder(image, A, K, 20, 0,
              {{"\xE5OLD       ", 0x10, kLost & 0xFFFF, 0}, {"KEEP    TXT", 0x20, 50, 10}});
    // ".." points back to folder 20, the one that holds the deleted entry.
    putFolder(image, A, K, kLost, 20, {{"PHOTO   TXT", 0x20, 60, 900}});
    // This is a second top-level folder beside folder 20, holding an unrelated file.
    putFolder(image, A, K, 30, 0, {{"OTHER   TXT", 0x20, 70, 10}});
    const auto photo = test::patternBytes(900, 31);
    putData(image, A, K, 60, photo);
    CMemoryDevice dev(std::move(image));
    Scan scan(dev, false);
    const auto fats = scan.fatCandidates();
    ASSERT_EQ(fats.size(), 1u);
    // A cluster number above 0xFFFF does not fit in FAT16's 16-bit entries, so the candidate must
    // be FAT32.
    EXPECT_EQ(fats[0]->fileSystemType, uint32_t{FsFat32});

    TreePtr root = scan.build(dev, fats[0]);
    ASSERT_TRUE(root);
    const auto files = filesByName(root.get());
    auto it = files.find(u"PHOTO.TXT");
    ASSERT_NE(it, files.end());
    const CFileNode* folder = it->second->GetParent();
    // The deleted entry's first byte is shown as '#', followed by the rest of the stored name.
    EXPECT_EQ(folder->GetProperties()->NameView(), u"#OLD");
    const auto* fp = dynamic_cast<const CFATFileProperties*>(folder->GetProperties());
    ASSERT_NE(fp, nullptr);
    // The full cluster is kept, not the low word stored in the entry. The folder is not flagged
    // lost, because an entry names it.
    EXPECT_EQ(fp->GetStartCluster(), kLost);
    EXPECT_EQ(fp->GetStateFlags() & StateLost, 0);
    // Its parent is the folder that holds the entry; the empty copy is gone.
    const auto keep = files.find(u"KEEP.TXT");
    ASSERT_NE(keep, files.end());
    EXPECT_EQ(folder->GetParent(), keep->second->GetParent());
    size_t olds = 0;
    // Counting by name over the whole tree catches a second "#OLD" folder anywhere, for example an
    // empty one made from the entry alone.
    walkNodes(root.get(), 1000, [&](const CFileNode* n) {
        olds += n->IsFolder() && n->GetProperties()->NameView() == u"#OLD";
    });
    EXPECT_EQ(olds, 1u);
    std::vector<uint8_t> got;
    EXPECT_TRUE(readNodeBytes(dev, *it->second, got) && got == photo);
}

struct Listed {
    bool folder;
    bool deleted;
    uint64_t size;
};

// Every node below root by its path ('/'-joined names).
std::map<std::u16string, Listed> listingOf(const CFileNode* root)
{
    std::map<std::u16string, Listed> out;
    // This is an iterative depth-first walk. Paths start with "/", and the root itself is not
    // listed. When a path repeats, emplace keeps the first node seen.
    std::vector<std::pair<const CFileNode*, std::u16string>> stack{{root, u""}};
    // The cap of 100000 entries stops a runaway tree; it is checked only once per folder taken
    // from the stack.
    while (!stack.empty() && out.size() < 100000) {
        auto [node, path] = stack.back();
        stack.pop_back();
        for (const CFileNode* c = node->GetFirstChild(); c; c = c->GetNextSibling()) {
            const IFileProperties* p = c->GetProperties();
            if (!p)
                continue;
            const std::u16string child = path + u"/" + std::u16string(p->NameView());
            out.emplace(child, Listed{c->IsFolder(), (p->GetStateFlags() & StateDeleted) != 0, p->GetSize()});
            if (c->IsFolder())
                stack.emplace_back(c, child);
        }
    }
    return out;
}

// A live folder that took the cluster of a deleted one and lies before its own parent on disk;
// deleted subfolders beside live files with long names.
TEST_F(FatSearch, SearchTreeAgreesWithTheTreeBuilderOnWhatTheFatReaches)
{
    struct Case {
        const char* mkfs;
        int kb;
    };
    // Both FAT16 and FAT32 are tried, with one sector per cluster each.
    for (const Case& c : {Case{"-F 16 -s 1", 16384}, Case{"-F 32 -s 1", 40000}}) {
        SCOPED_TRACE(c.mkfs);
        FatImageMaker m;
        ASSERT_TRUE(m.Mkfs(c.mkfs, c.kb));
        const std::vector<uint8_t> bytes = test::patternBytes(3000, 7);
        ASSERT_TRUE(m.Mmd("Old") && m.Mmd("Photos"));
        for (int i = 1; i <= 5; ++i)
            ASSERT_TRUE(m.Put("Old/old report " + std::to_string(i) + ".txt", bytes));
        // Old is deleted before Holiday exists, so Holiday can take a cluster freed by Old. Old
        // was made before Photos, so with lowest-free allocation that cluster lies before Photos,
        // the parent of Holiday.
        ASSERT_TRUE(m.Deltree("Old"));
        ASSERT_TRUE(m.Mmd("Photos/Holiday") && m.Mmd("Music"));
        for (int i = 1; i <= 6; ++i)
            ASSERT_TRUE(m.Put("Photos/Holiday/Holiday picture number " + std::to_string(i) + ".jpg", bytes));
        ASSERT_TRUE(m.Mmd("Photos/Holiday/Trash"));
        for (int i = 1; i <= 3; ++i)
            ASSERT_TRUE(
                m.Put("Photos/Holiday/Trash/deleted long file name " + std::to_string(i) + ".jpg", bytes));
        // Trash is deleted while Holiday stays live, which gives deleted subfolders next to live
        // files with long names.
        ASSERT_TRUE(m.Deltree("Photos/Holiday/Trash"));

        CMemoryDevice dev(m.Bytes());
        FatBuildRequest req;
        req.options = IntactVolumeOptions(false);
        Progress progress;
        // The tree read through the intact boot sector is the expected listing for the search's
        // tree.
        TreePtr built = BuildFatTree(req, &dev, true, progress).value;
        ASSERT_TRUE(built);
        const auto expected = listingOf(built.get());
        // The live folder's files are live, the deleted subfolder's are not.
        for (int i = 1; i <= 6; ++i) {
            auto it = expected.find(u"/Photos/Holiday/Holiday picture number " + fromUtf8(std::to_string(i)) +
                                    u".jpg");
            ASSERT_NE(it, expected.end());
            EXPECT_FALSE(it->second.deleted);
            EXPECT_EQ(it->second.size, 3000u);
        }
        auto trash = expected.find(u"/Photos/Holiday/Trash/deleted long file name 1.jpg");
        ASSERT_NE(trash, expected.end());
        EXPECT_TRUE(trash->second.deleted);

        Scan scan(dev, false);
        auto cands = scan.fatCandidates();
        ASSERT_FALSE(cands.empty());
        // Only the first FAT candidate is built; the test relies on it being the intact volume.
        TreePtr searched = scan.build(dev, cands[0]);
        ASSERT_TRUE(searched);
        const auto got = listingOf(searched.get());
        // Each path of the intact tree must be in the search's tree with the same kind, deleted
        // flag and size.
        for (const auto& [path, want] : expected) {
            SCOPED_TRACE(toUtf8(path));
            auto it = got.find(path);
            ASSERT_NE(it, got.end()) << "missing from the search's tree";
            EXPECT_EQ(it->second.folder, want.folder);
            EXPECT_EQ(it->second.deleted, want.deleted);
            EXPECT_EQ(it->second.size, want.size);
        }
        // What the search finds on top of the live FAT's tree is deleted (RAW finds aside).
        for (const auto& [path, entry] : got) {
            // The search may list more than the intact tree, but only deleted entries or RAW
            // finds.
            if (!expected.count(path) && !path.starts_with(u"/Raw Files")) {
                EXPECT_TRUE(entry.deleted) << toUtf8(path);
            }
        }
    }
}

TEST(FatSearchSectorTest, ClassifiesFolderSectors)
{
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        // kind is the expected classification, and counted is the expected t.entries.
        int kind;
        uint32_t counted;
    };
    // "." and ".." are not counted, so a bare folder start counts 0. In the failing cases, the
    // count shows how many entries were taken before the sector was rejected: for example, "two
    // live entries sharing data" stops at 1.
    const Case cases[] = {
        {"folder start", {{".          ", 0x10, 5, 0}, {"..         ", 0x10, 0, 0}}, FolderSectorStart, 0},
        {"start with files",
         {{".          ", 0x10, 5, 0}, {"..         ", 0x10, 0, 0}, {"A       TXT", 0x20, 9, 1}},
         FolderSectorStart,
         1},
        {"part", {{"A       TXT", 0x20, 9, 1}, {"B       TXT", 0x20, 10, 1}}, FolderSectorPart, 2},
        {"one entry is too little", {{"A       TXT", 0x20, 9, 1}}, FolderSectorNone, 1},
        {"two live entries sharing data",
         {{"A       TXT", 0x20, 9, 1}, {"B       TXT", 0x20, 9, 1}, {"C       TXT", 0x20, 11, 1}},
         FolderSectorNone,
         1},
        {"a deleted entry may share",
         {{"A       TXT", 0x20, 9, 1}, {"\xE5       TXT", 0x20, 9, 1}},
         FolderSectorPart,
         2},
        {"file without data cluster",
         {{"A       TXT", 0x20, 9, 1}, {"B       TXT", 0x20, 10, 1}, {"C       TXT", 0x20, 0, 5}},
         FolderSectorNone,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> sector;
        // The buffer starts empty and grows to one zeroed sector. The slot after the last entry is
        // therefore zero and ends the folder.
        putFolderSector(sector, 0, c.entries);
        const FolderSectorTest t = TestFolderSector(sector, SearchSettings{});
        EXPECT_EQ(t.kind, c.kind);
        EXPECT_EQ(t.entries, c.counted);
    }
    // Garbage after the entries (not a zero entry) is no folder end.
    std::vector<uint8_t> sector;
    putFolderSector(sector, 0, {{"A       TXT", 0x20, 9, 1}, {"B       TXT", 0x20, 10, 1}});
    // Byte 64 is the first byte of the third 32-byte slot. A nonzero value there means the slot is
    // neither an entry end nor a valid entry.
    sector[64] = 0x01;
    EXPECT_EQ(TestFolderSector(sector, SearchSettings{}).kind, FolderSectorNone);
}

TEST(FatSearchSetUp, FatControllerJoinsEveryFileSystemScan)
{
    // The list is built from default settings, so the FAT controller is included without any
    // switch set.
    const OwnedControllerList list = CreateScanControllers(SearchSettings{});
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0]->GetControllerKind(), int{ControllerFat});
    // Type codes 0 to 2 must be accepted, and FsNtfs must be refused.
    for (int t : {0, 1, 2})
        EXPECT_TRUE(list[0]->AcceptsFileSystemType(t));
    EXPECT_FALSE(list[0]->AcceptsFileSystemType(FsNtfs));
}

} // namespace
} // namespace brv
