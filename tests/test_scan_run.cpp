// The scan run: which candidates become trees under "Root" for a disk and for a volume,
// the RAW-only result, the "Lost(...)" roots of a card whose table is gone, the cancel
// rules of each stage, and the FAT32 second locations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/file_node.h"
#include "common/text.h"
#include "fs/fat/fat_entry.h"
#include "fs/fat/fat_file_properties.h"
#include "raw/raw_type_table.h"
#include "scan/intelligent_search.h"
#include "scan/scan_run.h"
#include "storage/disk_dev.h"
#include "storage/memory_device.h"
#include "support/fat_images.h"
#include "support/raw_fixtures.h"
#include "support/read_node.h"

namespace brv {
namespace {

constexpr uint64_t kPartStart = 2048;
constexpr uint64_t kVolumeSectors = 8192; // the FAT16 volume mkfs.fat makes
constexpr uint64_t kDiskSectors = 24576;
constexpr uint64_t kLooseJpeg = 16000; // found by content, outside the volume

SearchSettings allTypes()
{
    SearchSettings settings;
    EnableAllRawTypes(settings);
    return settings;
}

std::vector<std::string> childNames(const CFileNode* node)
{
    std::vector<std::string> out;
    for (const CFileNode* c = node ? node->GetFirstChild() : nullptr; c; c = c->GetNextSibling())
        out.push_back(c->GetProperties() ? toUtf8(c->GetProperties()->NameView()) : "?");
    return out;
}

// The first sectors of the files in every "Raw Files" folder below node.
std::vector<uint64_t> rawStarts(const CFileNode* node)
{
    std::vector<uint64_t> out;
    test::walkNodes(node, 100000, [&](const CFileNode* n) {
        const IFileProperties* p = n->GetProperties();
        const CFileSystemNode* fs = n->FindFileSystemRoot();
        if (n->IsFolder() || !p || !p->GetDataRunList() || !fs || fs->GetFileSystemType() != FsRaw)
            return;
        out.push_back(p->GetDataRunList()->GetRun(0).start); // RAW runs count sectors
    });
    std::sort(out.begin(), out.end());
    return out;
}

// A card: an MBR listing one FAT16 partition at kPartStart of 8192 + slack sectors, the
// volume (pictures, one deleted) and quiet random data after it with a loose JPEG.
class ScanRunTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        rawtest::TempDir dir;
        s_jpeg = rawtest::makeImage(dir, "a.jpg");
        const auto png = rawtest::makeImage(dir, "a.png");
        test::FatImageMaker fat;
        ASSERT_TRUE(fat.Mkfs("-F 16 -s 1 -n SCANRUN", 4096));
        ASSERT_TRUE(fat.Mmd("DCIM"));
        ASSERT_TRUE(fat.Put("DCIM/A.JPG", s_jpeg));
        ASSERT_TRUE(fat.Put("DCIM/B.PNG", png));
        ASSERT_TRUE(fat.Put("DCIM/C.JPG", s_jpeg));
        ASSERT_TRUE(fat.Del("DCIM/C.JPG"));
        s_volume = fat.Bytes();
        ASSERT_EQ(s_volume.size(), kVolumeSectors * kSectorSize);
    }
    static void TearDownTestSuite()
    {
        s_volume.clear();
        s_jpeg.clear();
    }

    // The whole card with the table's partition `slack` sectors larger than the volume.
    static std::vector<uint8_t> card(uint64_t slack)
    {
        return cardWithTable("label: dos\nstart=" + std::to_string(kPartStart) +
                             ", size=" + std::to_string(kVolumeSectors + slack) + ", type=6\n");
    }

    // A card whose table lists the volume twice, as partitions of their own: two trees to build.
    static std::vector<uint8_t> twoVolumeCard()
    {
        const uint64_t second = kPartStart + kVolumeSectors;
        std::vector<uint8_t> image = cardWithTable("label: dos\nstart=" + std::to_string(kPartStart) +
                                                   ", size=" + std::to_string(kVolumeSectors) +
                                                   ", type=6\nstart=" + std::to_string(second) +
                                                   ", size=" + std::to_string(kVolumeSectors) + ", type=6\n");
        rawtest::place(image, second, s_volume);
        return image;
    }

    static std::vector<uint8_t> cardWithTable(const std::string& script)
    {
        rawtest::TempDir dir;
        const std::string path = dir.file("disk");
        EXPECT_EQ(rawtest::writeFile(dir.file("table"), std::vector<uint8_t>(script.begin(), script.end())),
                  true);
        EXPECT_EQ(rawtest::runShell("truncate -s " + std::to_string(kDiskSectors * kSectorSize) + " " + path +
                                    " && sfdisk -q " + path + " < " + dir.file("table")),
                  0);
        std::vector<uint8_t> image = rawtest::readFile(path);
        image.resize(kDiskSectors * kSectorSize);
        const auto tail = rawtest::quietRandom((kDiskSectors - kPartStart - kVolumeSectors) * kSectorSize, 5);
        rawtest::place(image, kPartStart + kVolumeSectors, tail);
        rawtest::place(image, kPartStart, s_volume);
        rawtest::place(image, kLooseJpeg, s_jpeg);
        return image;
    }

    static std::vector<uint8_t> s_volume;
    static std::vector<uint8_t> s_jpeg;
};
std::vector<uint8_t> ScanRunTest::s_volume;
std::vector<uint8_t> ScanRunTest::s_jpeg;

// The partition the table lists is opened, and only that.
TEST_F(ScanRunTest, DiskOpensTheCandidateItsTableLists)
{
    CMemoryDevice disk(card(0));
    Progress progress;
    Outcome<TreePtr> run = BuildRootFileNode(disk, allTypes(), {}, progress);
    ASSERT_TRUE(run.ok()) << ToString(run.status);
    ASSERT_TRUE(run.value);
    EXPECT_EQ(toUtf8(run.value->GetProperties()->NameView()), "Root");
    ASSERT_EQ(childNames(run.value.get()).size(), 1u);
    const CFileNode* tree = run.value->GetFirstChild();
    EXPECT_EQ(tree->GetFileSystemType(), FsFat16);
    EXPECT_TRUE(test::findPath(tree, "DCIM/A.JPG"));
    EXPECT_TRUE(test::findPath(tree, "DCIM/B.PNG"));
    // The deleted C.JPG lies in clusters the volume no longer uses, yet its entry names it:
    // it is not listed again as a found file. The loose JPEG lies outside the volume.
    EXPECT_TRUE(test::findPath(tree, "DCIM/#.JPG"));
    EXPECT_EQ(rawStarts(run.value.get()), std::vector<uint64_t>{});
}

// A candidate matches a listed partition or a volume of its file system when it starts
// there and its size is within 128 sectors of the listed one, either way.
TEST(ScanRunMatching, SizesWithin128SectorsMatch)
{
    struct Case {
        uint64_t candidateStart;
        uint64_t candidateSectors;
        uint32_t candidateType;
        bool matches;
    };
    const Case cases[] = {
        {2048, 8192, FsFat16, true},        {2048, 8192 - 100, FsFat16, true},
        {2048, 8192 - 128, FsFat16, true},  {2048, 8192 - 129, FsFat16, false},
        {2048, 8192 + 129, FsFat16, false}, {2048, 8192, FsFat32, false},
        {2049, 8192, FsFat16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.candidateStart) + " " + std::to_string(c.candidateSectors) + " type " +
                     std::to_string(c.candidateType));
        CandidateList candidates;
        candidates.push_back(std::make_unique<CSearchedPartitionInfo>()); // never matches: NTFS elsewhere
        candidates.back()->fileSystemType = FsNtfs;
        candidates.push_back(std::make_unique<CSearchedPartitionInfo>());
        candidates.back()->fileSystemType = c.candidateType;
        candidates.back()->partitionStart = c.candidateStart;
        candidates.back()->sectorCount = c.candidateSectors;

        PartitionList table;
        table.push_back(std::make_unique<PartitionRecord>());
        table.back()->startSector = 2048;
        table.back()->sectorCount = 8192;
        table.back()->fileSystemType = FsFat16;
        EXPECT_EQ(MatchCandidatesToDisk(table, candidates),
                  c.matches ? std::vector<size_t>{1} : std::vector<size_t>{});

        // A volume sees its file system from its own sector 0.
        candidates.back()->partitionStart = c.candidateStart - 2048;
        EXPECT_EQ(MatchCandidateToVolume(FsFat16, 8192, candidates),
                  c.matches ? std::optional<size_t>(1) : std::nullopt);
    }
}

// A wiped MBR: the table lists nothing, so the RAW files of the card are the result, and
// the volume the scan found comes back as "Lost(FAT16)" beside them.
TEST_F(ScanRunTest, CardWithWipedTableGetsRawFilesAndLostRoots)
{
    std::vector<uint8_t> image = card(0);
    std::fill(image.begin(), image.begin() + kSectorSize, uint8_t(0));
    CMemoryDevice disk(std::move(image));
    Progress progress;
    Outcome<TreePtr> run = BuildRootFileNode(disk, allTypes(), {}, progress);
    ASSERT_TRUE(run.ok()) << ToString(run.status);
    ASSERT_TRUE(run.value);
    // The tree with names comes first; the found files it names are not listed again.
    EXPECT_EQ(childNames(run.value.get()), (std::vector<std::string>{"Lost(FAT16)", "Raw Files"}));
    const CFileNode* lost = test::findChild(run.value.get(), u"Lost(FAT16)");
    EXPECT_TRUE(lost->IsFileSystemRoot());
    EXPECT_TRUE(test::findPath(lost, "DCIM/A.JPG"));
    EXPECT_EQ(rawStarts(run.value.get()), std::vector<uint64_t>{kLooseJpeg});
    SelectionCounters counters;
    run.value->GetSelectionCounters(counters);
    EXPECT_GT(counters.files, 0u); // recounted over every root
}

// A volume window matches a candidate of its own file system that starts at its sector 0;
// a window that shows no volume there gets the RAW files only (no lost roots: it is no disk).
TEST_F(ScanRunTest, VolumeMatchesItsOwnCandidateOrFallsBackToRawFiles)
{
    CMemoryDevice disk(card(0));
    {
        CPartitionDevice volume(&disk, kPartStart, kVolumeSectors);
        Progress progress;
        Outcome<TreePtr> run = BuildRootFileNode(volume, allTypes(), {}, progress);
        ASSERT_TRUE(run.ok()) << ToString(run.status);
        ASSERT_EQ(childNames(run.value.get()).size(), 1u);
        EXPECT_EQ(run.value->GetFirstChild()->GetFileSystemType(), FsFat16);
        EXPECT_TRUE(test::findPath(run.value->GetFirstChild(), "DCIM/A.JPG"));
    }
    {
        CPartitionDevice shifted(&disk, kPartStart + 8, kVolumeSectors);
        Progress progress;
        Outcome<TreePtr> run = BuildRootFileNode(shifted, allTypes(), {}, progress);
        ASSERT_TRUE(run.ok()) << ToString(run.status);
        EXPECT_EQ(childNames(run.value.get()), (std::vector<std::string>{"Raw Files"}));
    }
}

// A volume row whose boot sector is gone (its FAT32 backup still there) shows the volume the
// scan found in it, as a disk with a wiped table does: the named tree first.
TEST_F(ScanRunTest, VolumeWithoutBootSectorGetsLostRoot)
{
    test::FatImageMaker fat;
    ASSERT_TRUE(fat.Mkfs("-F 32 -s 2", 81920));
    ASSERT_TRUE(fat.Mmd("PHOTOS"));
    ASSERT_TRUE(fat.Mmd("PHOTOS/2024"));
    ASSERT_TRUE(fat.Put("PHOTOS/2024/A.JPG", s_jpeg));
    ASSERT_TRUE(fat.Put("PHOTOS/B.TXT", test::patternBytes(1234, 12)));
    std::vector<uint8_t> image = fat.Bytes();
    std::fill(image.begin(), image.begin() + kSectorSize, uint8_t(0));
    const uint64_t sectors = image.size() / kSectorSize;
    CMemoryDevice disk(std::move(image));
    CPartitionDevice volume(&disk, 0, sectors);
    Progress progress;
    Outcome<TreePtr> run = BuildRootFileNode(volume, allTypes(), {}, progress);
    ASSERT_TRUE(run.ok()) << ToString(run.status);
    ASSERT_TRUE(run.value);
    const std::vector<std::string> names = childNames(run.value.get());
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "Lost(FAT32)");
    const CFileNode* lost = test::findChild(run.value.get(), u"Lost(FAT32)");
    ASSERT_TRUE(lost);
    EXPECT_TRUE(test::findPath(lost, "PHOTOS/2024/A.JPG"));
    EXPECT_TRUE(test::findPath(lost, "PHOTOS/B.TXT"));
    // The photo is named there, so it is not listed again by its content.
    EXPECT_EQ(rawStarts(run.value.get()), std::vector<uint64_t>{});
}

// Cancels the token when a stage with the given string number starts, or once the position
// of that stage reaches `atPosition`.
struct CancelAtStage : IProgressSink {
    CancelToken& token;
    uint32_t stage;
    uint64_t atPosition;
    bool inStage = false;
    CancelAtStage(CancelToken& t, uint32_t s, uint64_t at) : token(t), stage(s), atPosition(at) {}
    void OnStage(uint32_t textId, std::u16string_view, uint64_t) override
    {
        inStage = textId == stage;
        check(0);
    }
    void OnPosition(uint64_t position, uint64_t) override { check(position); }
    void check(uint64_t position)
    {
        if (inStage && position >= atPosition)
            token.Cancel();
    }
};

constexpr uint32_t kStageFatTree = 1607; // "Reading FAT parameters", the first stage of a FAT tree
constexpr uint32_t kStageRawTree = 1501; // "Dispose RAW files..."

TEST_F(ScanRunTest, CancelKeepsOrDiscardsByStage)
{
    struct Case {
        const char* name;
        bool wipeTable;
        uint32_t stage;
        uint64_t atPosition;
        bool keepsRoot;
        std::vector<std::string> children;
    };
    const Case cases[] = {
        // Past the volume: the candidates found so far are still matched and built.
        {"scan",
         false,
         CIntelligentSearchController::kTextFullScan,
         kPartStart + kVolumeSectors + 1000,
         true,
         {"the FAT16 tree"}},
        {"tree build", false, kStageFatTree, 0, false, {}},
        {"RAW-only build", true, kStageRawTree, 0, true, {"Raw Files"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = card(0);
        if (c.wipeTable)
            std::fill(image.begin(), image.begin() + kSectorSize, uint8_t(0));
        CMemoryDevice disk(std::move(image));
        CancelToken token;
        CancelAtStage sink(token, c.stage, c.atPosition);
        Progress progress(&sink, &token);
        Outcome<TreePtr> run = BuildRootFileNode(disk, allTypes(), {}, progress);
        EXPECT_TRUE(token.IsCancelled());
        EXPECT_TRUE(run.status.cancelled()) << ToString(run.status);
        ASSERT_EQ(bool(run.value), c.keepsRoot);
        if (!run.value)
            continue;
        const std::vector<std::string> names = childNames(run.value.get());
        ASSERT_EQ(names.size(), c.children.size());
        if (c.stage == CIntelligentSearchController::kTextFullScan)
            EXPECT_TRUE(test::findPath(run.value->GetFirstChild(), "DCIM/A.JPG"));
        else
            EXPECT_EQ(names, c.children);
    }
}

// Each phase with a token of its own, cancelled by its own sink once the phase named in
// `cancelIn` reaches `atPosition`; every call is written down.
struct SeparatePhases : IScanRunPhases {
    struct Phase {
        CancelToken token;
        CancelAtStage sink;
        Progress progress;
        Phase(uint32_t stage, uint64_t at) : sink(token, stage, at), progress(&sink, &token) {}
    };
    std::string cancelIn;
    uint32_t stage;
    uint64_t atPosition;
    std::vector<std::unique_ptr<Phase>> phases;
    std::vector<std::string> calls;

    SeparatePhases(std::string in, uint32_t s, uint64_t at)
        : cancelIn(std::move(in)), stage(s), atPosition(at)
    {
    }

    Progress& begin(const std::string& name)
    {
        calls.push_back(name);
        // A phase that is not the target never cancels: its sink waits for a stage no one starts.
        const bool target = name == cancelIn;
        phases.push_back(std::make_unique<Phase>(target ? stage : 0xFFFFFFFFu, atPosition));
        return phases.back()->progress;
    }
    void end(const Status& status) { calls.push_back("end " + ToString(status)); }

    Progress& ScanProgress() override { return begin("scan"); }
    void EndScan(const Status& status) override { end(status); }
    Progress& BeginTreeBuild(size_t index, size_t count) override
    {
        return begin("tree " + std::to_string(index) + "/" + std::to_string(count));
    }
    void EndTreeBuild(const Status& status) override { end(status); }
    Progress& BeginRawOnlyBuild() override { return begin("raw"); }
    void EndRawOnlyBuild(const Status& status) override { end(status); }
};

TEST_F(ScanRunTest, EachPhaseIsCancelledOnItsOwn)
{
    struct Case {
        const char* name;
        bool twoVolumes;
        bool wipeTable;
        std::string cancelIn;
        uint32_t stage;
        uint64_t atPosition;
        StatusCode status;
        std::vector<std::string> children; // of the root; none when nothing is kept
        std::vector<std::string> calls;
    };
    const uint64_t pastVolumes = kPartStart + 2 * kVolumeSectors + 1000;
    const Case cases[] = {
        {"no cancel",
         true,
         false,
         "",
         0,
         0,
         StatusCode::Ok,
         {"1 FAT16", "2 FAT16"},
         {"scan", "end ok", "tree 0/2", "end ok", "tree 1/2", "end ok"}},
        // The scan's cancel is its own: both trees are still built, to the end.
        {"scan",
         true,
         false,
         "scan",
         CIntelligentSearchController::kTextFullScan,
         pastVolumes,
         StatusCode::Cancelled,
         {"1 FAT16", "2 FAT16"},
         {"scan", "end cancelled", "tree 0/2", "end ok", "tree 1/2", "end ok"}},
        // The first tree was finished; a cancel of the second still throws both away.
        {"second tree",
         true,
         false,
         "tree 1/2",
         kStageFatTree,
         0,
         StatusCode::Cancelled,
         {},
         {"scan", "end ok", "tree 0/2", "end ok", "tree 1/2", "end cancelled"}},
        {"first tree",
         true,
         false,
         "tree 0/2",
         kStageFatTree,
         0,
         StatusCode::Cancelled,
         {},
         {"scan", "end ok", "tree 0/2", "end cancelled"}},
        // Found files are kept; the volume found on the card is not built any more.
        {"RAW-only build",
         false,
         true,
         "raw",
         kStageRawTree,
         0,
         StatusCode::Cancelled,
         {"Raw Files"},
         {"scan", "end ok", "raw", "end cancelled"}},
        {"lost volume after the RAW files",
         false,
         true,
         "tree 0/1",
         kStageFatTree,
         0,
         StatusCode::Cancelled,
         {},
         {"scan", "end ok", "raw", "end ok", "tree 0/1", "end cancelled"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = c.twoVolumes ? twoVolumeCard() : card(0);
        if (c.wipeTable)
            std::fill(image.begin(), image.begin() + kSectorSize, uint8_t(0));
        CMemoryDevice disk(std::move(image));
        SeparatePhases phases(c.cancelIn, c.stage, c.atPosition);
        Outcome<TreePtr> run = BuildRootFileNode(disk, allTypes(), {}, phases);
        EXPECT_EQ(run.status.code, c.status) << ToString(run.status);
        EXPECT_EQ(phases.calls, c.calls);
        // Only the phase the user cancelled saw its token set.
        for (size_t i = 0, p = 0; i < phases.calls.size(); ++i) {
            if (phases.calls[i].rfind("end ", 0) == 0)
                continue;
            EXPECT_EQ(phases.phases[p++]->token.IsCancelled(), phases.calls[i] == c.cancelIn)
                << phases.calls[i];
        }
        ASSERT_EQ(bool(run.value), !c.children.empty());
        if (!run.value)
            continue;
        EXPECT_EQ(childNames(run.value.get()), c.children);
        if (!c.twoVolumes)
            continue;
        for (const CFileNode* tree = run.value->GetFirstChild(); tree; tree = tree->GetNextSibling()) {
            EXPECT_EQ(tree->GetFileSystemType(), FsFat16);
            EXPECT_TRUE(test::findPath(tree, "DCIM/A.JPG"));
        }
    }
}

// A hand-made FAT32 tree: cluster unit 10 (cluster 12) of a volume whose units start at
// sector 1000 with 4 sectors per cluster is sector 1040; a lost high half moves it by
// multiples of 65536 clusters, 65536 * 4 sectors.
class Fat32AlternativesTest : public ::testing::Test {
  protected:
    static constexpr uint64_t kFirst = 1000;
    static constexpr uint64_t kFileSector = 1040;
    static constexpr uint64_t kStep = 65536 * 4;

    static int32_t code(std::u16string_view shortName)
    {
        return RawFileTypeTable::Get().FindByShortName(shortName)->typeCode;
    }

    static CFileNode* addFile(CFileNode& folder, std::u16string_view name, uint64_t unit,
                              bool deleted = false, uint32_t storedCluster = 0)
    {
        auto props = std::make_unique<CFATFileProperties>(name);
        props->SetSize(5000);
        props->SetStateFlags(deleted ? StateDeleted : 0);
        props->SetStartCluster(storedCluster ? storedCluster : static_cast<uint32_t>(unit + 2));
        auto runs = std::make_unique<CFATDataRunList>();
        runs->AddRun({unit, 3});
        props->SetDataRunList(std::move(runs));
        auto* node = new CFileNode;
        node->SetProperties(props.release());
        folder.AppendChild(node);
        return node;
    }

    static CFileNode* addFolder(CFileNode& parent, std::u16string_view name, bool rawRoot = false)
    {
        CFileNode* node = rawRoot ? new CFileSystemNode : new CFileNode;
        if (rawRoot)
            static_cast<CFileSystemNode*>(node)->SetFileSystemType(FsRaw);
        node->SetProperties(new CMyFileProperties(name));
        parent.AppendChild(node);
        return node;
    }
};

// Only a deleted entry without a high half whose own cluster does not hold its data gets a
// second location, and only where one found file of its type answers for it.
TEST_F(Fat32AlternativesTest, OneSiblingWhereTheEvidenceSinglesOutAFoundFile)
{
    struct Record {
        uint64_t sector;
        std::u16string_view type;
        uint64_t length = 0; // bytes; 0: not measured
    };
    struct File {
        std::u16string_view name;
        uint64_t unit;
        bool deleted;
        uint32_t storedCluster = 0; // 0: the unit's own cluster
    };
    struct Case {
        const char* name;
        std::vector<Record> records;
        std::vector<std::string> names; // DCIM's children afterwards
        std::vector<uint64_t> starts;   // first run of each "#2" sibling
        File img = {u"IMG.JPG", 10, true};
        std::vector<File> more = {}; // after NEXT.JPG
        uint64_t volumeSectors = 1000000;
    };
    const uint64_t unit1 = (kFileSector + kStep - kFirst) / 4;
    const uint64_t unit2 = (kFileSector + 2 * kStep - kFirst) / 4;
    const std::vector<std::string> untouched = {"IMG.JPG", "NEXT.JPG"};
    const std::vector<Case> cases = {
        {"one JPEG a high half away",
         {{kFileSector + kStep, u"JPG"}},
         {"IMG.JPG", "IMG#2.JPG", "NEXT.JPG"},
         {unit1}},
        {"a PNG there", {{kFileSector + kStep, u"PNG"}}, untouched, {}},
        {"two JPEGs, nothing tells them apart",
         {{kFileSector + 2 * kStep, u"JPG"}, {kFileSector + kStep, u"JPG"}},
         untouched,
         {}},
        {"two JPEGs, one of the file's size",
         {{kFileSector + kStep, u"JPG", 9000}, {kFileSector + 2 * kStep, u"JPG", 5000}},
         {"IMG.JPG", "IMG#2.JPG", "NEXT.JPG"},
         {unit2}},
        {"two JPEGs both of the file's size",
         {{kFileSector + kStep, u"JPG", 5000}, {kFileSector + 2 * kStep, u"JPG", 5000}},
         untouched,
         {}},
        {"the file's own sector", {{kFileSector, u"JPG"}}, untouched, {}},
        {"its own sector holds its JPEG",
         {{kFileSector, u"JPG"}, {kFileSector + kStep, u"JPG"}},
         untouched,
         {}},
        // The same low 16 bits of the sector are 16384 clusters away, not a lost high half.
        {"65536 sectors away", {{kFileSector + 65536, u"JPG"}}, untouched, {}},
        {"inside a cluster", {{kFileSector + kStep + 2, u"JPG"}}, untouched, {}},
        {"beyond the volume",
         {{kFileSector + 2 * kStep, u"JPG"}},
         untouched,
         {},
         {u"IMG.JPG", 10, true},
         {},
         300000},
        {"a live file", {{kFileSector + kStep, u"JPG"}}, untouched, {}, {u"IMG.JPG", 10, false}},
        {"a stored high half",
         {{kFileSector + 2 * kStep, u"JPG"}},
         untouched,
         {},
         {u"IMG.JPG", unit1, true, static_cast<uint32_t>(unit1 + 2)}},
        {"a type no content check knows",
         {{kFileSector + kStep, u"JPG"}},
         {"IMG.QQQ", "NEXT.JPG"},
         {},
         {u"IMG.QQQ", 10, true}},
        {"the place starts a file of the tree",
         {{kFileSector + kStep, u"JPG"}},
         {"IMG.JPG", "NEXT.JPG", "OTHER.JPG"},
         {},
         {u"IMG.JPG", 10, true},
         {{u"OTHER.JPG", unit1, false}}},
        {"its own cluster starts another file",
         {{kFileSector, u"JPG"}, {kFileSector + kStep, u"JPG"}},
         {"IMG.JPG", "IMG#2.JPG", "NEXT.JPG", "LIVE.JPG"},
         {unit1},
         {u"IMG.JPG", 10, true},
         {{u"LIVE.JPG", 10, false}}},
        {"two deleted entries claim one place",
         {{kFileSector + kStep, u"JPG"}},
         {"IMG.JPG", "NEXT.JPG", "TWIN.JPG"},
         {},
         {u"IMG.JPG", 10, true},
         {{u"TWIN.JPG", 10, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreePtr tree(new CFileSystemNode);
        tree->SetFileSystemType(FsFat32);
        tree->SetProperties(new CMyFileProperties(u"1"));
        CFileNode* dcim = addFolder(*tree, u"DCIM");
        addFile(*dcim, c.img.name, c.img.unit, c.img.deleted, c.img.storedCluster);
        addFile(*dcim, u"NEXT.JPG", 11, true); // other low bits: never matched
        for (const File& f : c.more)
            addFile(*dcim, f.name, f.unit, f.deleted, f.storedCluster);
        // The tree's own found files are not second-guessed.
        CFileNode* raw = addFolder(*tree, u"Raw Files", true);
        addFile(*raw, u"R.JPG", 10, true);

        RawFileSet set;
        for (const Record& r : c.records) {
            auto rec = std::make_unique<RawFileRecord>();
            rec->startSector = r.sector;
            rec->fileType = code(r.type);
            rec->length = r.length;
            set.Insert(std::move(rec));
        }
        CSearchedPartitionInfo candidate;
        candidate.fileSystemType = FsFat32;
        candidate.sectorsPerCluster = 4;
        candidate.firstSector = kFirst;
        candidate.partitionStart = 32;
        candidate.sectorCount = c.volumeSectors;

        AddFat32AlternativeLocations(*tree, candidate, set);

        EXPECT_EQ(childNames(dcim), c.names);
        EXPECT_EQ(childNames(raw), (std::vector<std::string>{"R.JPG"}));
        std::vector<uint64_t> starts;
        for (const CFileNode* n = dcim->GetFirstChild(); n; n = n->GetNextSibling()) {
            if (toUtf8(n->GetProperties()->NameView()) != "IMG#2.JPG")
                continue;
            const IDataRunList* runs = n->GetProperties()->GetDataRunList();
            ASSERT_TRUE(runs);
            ASSERT_EQ(runs->GetRunCount(), 1u);
            starts.push_back(runs->GetRun(0).start);
            EXPECT_EQ(runs->GetRun(0).length, 3u); // 5000 bytes in 2048-byte clusters
            EXPECT_EQ(n->GetProperties()->GetSize(), 5000u);
            EXPECT_TRUE(n->GetProperties()->GetStateFlags() & StateDeleted);
        }
        EXPECT_EQ(starts, c.starts);
    }
}

// A FAT32 card past cluster 65535 whose deleted entries lost their high halves, as some
// systems leave them: each JPEG comes back once under its own name beside the entry's own
// (wrong) reading, with its bytes, and is not listed again as a found file.
TEST(ScanRunClearedHighHalves, EveryDeletedJpegIsNamedOnce)
{
    constexpr int kFiles = 15;
    rawtest::TempDir dir;
    test::FatImageMaker fat;
    ASSERT_TRUE(fat.Mkfs("-F 32 -s 1 -n HIGHCARD", 40960)); // 512-byte clusters: about 80,000
    ASSERT_TRUE(fat.Mmd("DCIM"));
    // mtools takes free clusters from the FSInfo hint: start the pictures past cluster 65535.
    {
        std::vector<uint8_t> img = fat.Bytes();
        const size_t fsInfo = size_t{uint16_t(img[0x30] | img[0x31] << 8)} * kSectorSize;
        for (int i = 0; i < 4; ++i)
            img[fsInfo + 0x1EC + i] = uint8_t(70000 >> (8 * i));
        ASSERT_TRUE(test::writeWholeFile(fat.Path(), img));
    }
    std::vector<std::vector<uint8_t>> jpegs;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "P" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".JPG";
        jpegs.push_back(rawtest::makeImage(dir, name, "-quality " + std::to_string(40 + 3 * i)));
        ASSERT_TRUE(fat.Put("DCIM/" + name, jpegs.back()));
    }
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(fat.Del("DCIM/P" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".JPG"));
    std::vector<uint8_t> img = fat.Bytes();
    size_t cleared = 0;
    for (size_t off = 0; off + 32 <= img.size(); off += 32) {
        if (img[off] == kFatDeletedMark && std::memcmp(&img[off + 3], "     JPG", 8) == 0 &&
            (img[off + 0x14] | img[off + 0x15]) != 0) {
            img[off + 0x14] = img[off + 0x15] = 0;
            ++cleared;
        }
    }
    ASSERT_EQ(cleared, size_t{kFiles});

    const uint64_t sectors = img.size() / kSectorSize;
    CMemoryDevice disk(std::move(img));
    CPartitionDevice volume(&disk, 0, sectors);
    Progress progress;
    Outcome<TreePtr> run = BuildRootFileNode(volume, allTypes(), {}, progress);
    ASSERT_TRUE(run.ok()) << ToString(run.status);
    ASSERT_EQ(childNames(run.value.get()).size(), 1u);
    const CFileNode* tree = run.value->GetFirstChild();
    ASSERT_EQ(tree->GetFileSystemType(), FsFat32);

    size_t seconds = 0;
    ASSERT_TRUE(test::walkNodes(tree, 100000, [&](const CFileNode* n) {
        if (n->GetProperties() && toUtf8(n->GetProperties()->NameView()).find("#2") != std::string::npos)
            ++seconds;
    }));
    EXPECT_EQ(seconds, size_t{kFiles});
    std::vector<uint64_t> named;
    for (int i = 0; i < kFiles; ++i) {
        // A deleted short name has lost its first character.
        const std::string name = "#" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "#2.JPG";
        SCOPED_TRACE(name);
        const CFileNode* second = test::findPath(tree, "DCIM/" + name);
        ASSERT_TRUE(second);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(test::readNodeBytes(volume, *second, bytes));
        EXPECT_TRUE(bytes == jpegs[i]) << bytes.size() << " bytes read, " << jpegs[i].size() << " written";
        uint64_t first = 0;
        uint32_t spc = 0;
        ASSERT_TRUE(second->GetSourceContext(first, spc));
        named.push_back(first + second->GetProperties()->GetDataRunList()->GetRun(0).start * spc);
    }
    for (uint64_t s : rawStarts(tree))
        EXPECT_EQ(std::count(named.begin(), named.end(), s), 0) << "sector " << s << " listed twice";
}

} // namespace
} // namespace brv
