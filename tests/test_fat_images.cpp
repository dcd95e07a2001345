// Tree builds over FAT12/16/32 images made by mkfs.fat and filled with mtools; deleted
// entries checked against The Sleuth Kit's fls, file bytes against the originals.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "fs/fat/fat_tree.h"
#include "storage/memory_device.h"
#include "support/fat_images.h"
#include "support/read_node.h"

using namespace brv;
using namespace brv::test;

namespace {

// One FAT variant under test: bits and sectorsPerCluster go to mkfs.fat as -F and -s, sizeKb is
// the image size in KiB, and fsType is the type the built root must report. name keys the cached
// scenario and suffixes the test names.
struct FatKind {
    const char* name;
    int bits;
    int sectorsPerCluster;
    int sizeKb;
    uint32_t fsType;
};

// gtest calls this to print a parameter, so failure messages show the kind's name rather than its
// raw bytes.
void PrintTo(const FatKind& k, std::ostream* os)
{
    *os << k.name;
}

// Cluster sizes are 2048, 1024 and 512 bytes. The FAT32 image, at one sector per cluster, holds
// enough clusters for cluster 70000, where Make points HIGH.BIN.
const FatKind kKinds[] = {
    {"Fat12", 12, 4, 4096, FsFat12},
    {"Fat16", 16, 2, 16384, FsFat16},
    {"Fat32", 32, 1, 40960, FsFat32},
};

// A file's size is clusters whole clusters plus extra bytes, so Report 2024 final.docx is 5 * 1024
// + 100 = 5220 bytes on FAT16.
struct FileSpec {
    std::string path;
    uint32_t clusters;
    uint32_t extra;
};

// What every scenario holds; sizes scale with the cluster size.
const FileSpec kFiles[] = {
    {"README.TXT", 0, 300},
    {"EMPTY.TXT", 0, 0},
    {"GONE0.TXT", 0, 0},
    {"DELME.TXT", 1, 10},
    {"DOCS/Report 2024 final.docx", 5, 100},
    {"DOCS/Old Notes.txt", 2, 7},
    {"DOCS/DEEP/DEEPER/Leaf Data.bin", 3, 0},
    {"Fotó 日本/Größe ñandú long name.bin", 3, 200},
    {"TRASH/Gone One.bin", 1, 1},
    {"TRASH/INNER/Gone Deep Ünïcode.txt", 2, 0},
    {"A.BIN", 2, 0},
    {"B.BIN", 2, 0},
    {"C.BIN", 2, 0},
    // 8.3 names in lower case: mtools marks them with the case flags, without a long name.
    {"data_003.csv", 1, 3},
    {"lower.TXT", 0, 40},
    {"UP.txt", 0, 41},
    {"gone_low.txt", 0, 20},
};
// Parents come before children because each folder is made with mmd, before any file is copied in.
const char* const kFolders[] = {"DOCS", "DOCS/DEEP", "DOCS/DEEP/DEEPER", "Fotó 日本", "TRASH", "TRASH/INNER"};
// Written after B.BIN is deleted, five clusters long against B.BIN's two, so its chain ends up in
// pieces.
const char* const kFragmented = "Fragmented File.bin";
// Deleted with mdel after the before-image is taken; the deleted-file test checks against the
// before-image that each was in one piece.
const char* const kDeletedFiles[] = {"GONE0.TXT", "DELME.TXT", "DOCS/Old Notes.txt",
                                     "Fotó 日本/Größe ñandú long name.bin", "gone_low.txt"};
// Files still present after the deletions; B.BIN and HIGH.BIN are left out because they were
// deleted too.
const char* const kLiveFiles[] = {
    "README.TXT", "EMPTY.TXT", "DOCS/Report 2024 final.docx", "DOCS/DEEP/DEEPER/Leaf Data.bin",
    "A.BIN",      "C.BIN",     "Fragmented File.bin",         "data_003.csv",
    "lower.TXT",  "UP.txt"};

// 32-bit FNV-1a hash of the path, giving each file its own pattern seed so that bytes read from
// another file's clusters do not match.
uint32_t seedOf(const std::string& s)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

// The image is moved into a device that lives only for the build; includeExisting false leaves
// live files out of the tree.
TreePtr build(std::vector<uint8_t> image, bool includeExisting)
{
    CMemoryDevice dev(std::move(image));
    FatBuildRequest req;
    req.options = IntactVolumeOptions(false);
    Progress progress;
    return BuildFatTree(req, &dev, includeExisting, progress).value;
}

// Null for a null node, and dynamic_cast gives null when the properties are not FAT properties.
CFATFileProperties* fatProps(const CFileNode* n)
{
    return n ? dynamic_cast<CFATFileProperties*>(n->GetProperties()) : nullptr;
}

// The image before and after the deletions, and the bytes of every file put on it.
class FatScenario {
  public:
    explicit FatScenario(const FatKind& kind) : m_kind(kind) {}

    // Returns an error text, empty on success.
    std::string Make()
    {
        // An empty temporary-folder path means it could not be created.
        if (m_dir.path().empty())
            return "mkdtemp failed";
        m_image = m_dir.file("vol.img");
        // Sectors are taken as 512 bytes, so FAT12's four sectors make 2048-byte clusters.
        m_clusterBytes = uint32_t(m_kind.sectorsPerCluster) * 512;
        std::ostringstream mk;
        // -C makes a new image file; the last argument is the size in KiB blocks.
        mk << "mkfs.fat -C -F " << m_kind.bits << " -s " << m_kind.sectorsPerCluster << " -n BRVTEST "
           << shellQuote(m_image) << " " << m_kind.sizeKb;
        if (runShell(mk.str()))
            return "mkfs.fat failed: " + mk.str();
        // Folders first, in kFolders order, so every copied file finds its parent.
        for (const char* f : kFolders)
            if (auto err = img("mmd", f); !err.empty())
                return err;
        for (const FileSpec& f : kFiles)
            if (auto err = put(f.path, size_t{f.clusters} * m_clusterBytes + f.extra); !err.empty())
                return err;
        // Deleting B.BIN frees the two clusters the fragmented file is meant to start in.
        if (auto err = img("mdel", "B.BIN"); !err.empty())
            return err;
        // mtools allocates FAT32 clusters from the FSInfo hint; point it back at the start
        // so the next file fills the hole B.BIN left.
        if (m_kind.bits == 32 && !setNextFree(2))
            return "cannot patch FSInfo";
        // Five clusters do not fit the two-cluster hole, so the file continues elsewhere; the
        // live-volume test checks that it has at least two runs.
        if (auto err = put(kFragmented, size_t{5} * m_clusterBytes); !err.empty())
            return err;
        if (m_kind.bits == 32) {
            // Past cluster 65535, so that the high word of the start cluster matters.
            if (!setNextFree(70000))
                return "cannot patch FSInfo";
            // Three clusters and five bytes, written in one piece so it can be read back whole
            // after deletion.
            if (auto err = put("HIGH.BIN", size_t{3} * m_clusterBytes + 5); !err.empty())
                return err;
        }
        // Snapshot before any deletion: the live-volume test reads it, and the deleted-file test
        // uses it to check each file's former runs.
        m_before = readWholeFile(m_image);

        for (const char* f : kDeletedFiles)
            if (auto err = img("mdel", f); !err.empty())
                return err;
        if (m_kind.bits == 32)
            if (auto err = img("mdel", "HIGH.BIN"); !err.empty())
                return err;
        // mdeltree deletes TRASH with everything under it; its short name has no long form, so it
        // loses its first character and fls lists it as _RASH.
        if (auto err = img("mdeltree", "TRASH"); !err.empty())
            return err;
        // Snapshot after the deletions, read by the deleted-entry tests.
        m_after = readWholeFile(m_image);
        return {};
    }

    const std::vector<uint8_t>& Before() const { return m_before; }
    const std::vector<uint8_t>& After() const { return m_after; }
    const std::string& ImagePath() const { return m_image; }
    const std::map<std::string, std::vector<uint8_t>>& Contents() const { return m_contents; }
    uint32_t ClusterBytes() const { return m_clusterBytes; }

  private:
    // Rewrites the FAT32 next-free hint so mtools starts allocating at the given cluster. The
    // FSInfo sector number is the 16-bit value at boot-sector offset 0x30, times 512 for its byte
    // offset, and the hint is the 32-bit little-endian field at 0x1EC in that sector. Returns what
    // writing the image back returns.
    bool setNextFree(uint32_t cluster)
    {
        auto bytes = readWholeFile(m_image);
        const size_t fsInfo = size_t{uint16_t(bytes[0x30] | bytes[0x31] << 8)} * 512;
        for (int i = 0; i < 4; ++i)
            bytes[fsInfo + 0x1EC + i] = uint8_t(cluster >> (8 * i));
        return writeWholeFile(m_image, bytes);
    }

    // Runs an mtools command on a path under ::/, the root of the image, and turns a nonzero exit
    // into an error text naming the command.
    std::string img(const char* tool, const std::string& path)
    {
        const std::string cmd =
            std::string(tool) + " -i " + shellQuote(m_image) + " " + shellQuote("::/" + path);
        return runShell(cmd) ? std::string("failed: ") + cmd : std::string();
    }

    // Writes a seeded pattern of the given size to a host file and copies it into the image with
    // mcopy. The host name counts the files recorded so far, so each copy has its own source file,
    // and the bytes are recorded under the image path before the copy runs.
    std::string put(const std::string& path, size_t size)
    {
        const std::string host = m_dir.file("src" + std::to_string(m_contents.size()));
        auto bytes = patternBytes(size, seedOf(path));
        if (!writeWholeFile(host, bytes))
            return "cannot write " + host;
        m_contents[path] = std::move(bytes);
        const std::string cmd =
            "mcopy -i " + shellQuote(m_image) + " " + shellQuote(host) + " " + shellQuote("::/" + path);
        return runShell(cmd) ? "failed: " + cmd : std::string();
    }

    FatKind m_kind;
    TempDir m_dir;
    std::string m_image;
    uint32_t m_clusterBytes = 0;
    std::vector<uint8_t> m_before, m_after;
    // Maps each image path to the bytes written there, including the files later deleted, such as
    // B.BIN.
    std::map<std::string, std::vector<uint8_t>> m_contents;
};

// A deleted short name reads '#' where fls shows '_' (and the original had its first
// character); the rest, letter case included, is the same.
bool sameName(std::u16string_view ours, std::u16string_view theirs)
{
    if (ours == theirs)
        return true;
    // Equal lengths, our '#' in front and an identical rest: #ELME.TXT matches _ELME.TXT, and it
    // also matches the original DELME.TXT, which the deleted-file test passes in.
    return ours.size() == theirs.size() && !ours.empty() && ours[0] == u'#' &&
           ours.substr(1) == theirs.substr(1);
}

// Walks the UTF-8 path one part at a time from root, taking the first child whose name matches
// under sameName, so it finds live names and deleted ones given in fls form or in their original
// form. Returns null as soon as a part has no match.
CFileNode* findFlsPath(const CFileNode* root, const std::string& path)
{
    const CFileNode* cur = root;
    size_t pos = 0;
    for (;;) {
        // Without a further slash, the rest of the path is the last part.
        const size_t slash = path.find('/', pos);
        const std::u16string part =
            fromUtf8(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        const CFileNode* next = nullptr;
        for (const CFileNode* c = cur->GetFirstChild(); c && !next; c = c->GetNextSibling())
            if (sameName(c->GetProperties()->NameView(), part))
                next = c;
        // Stops at a missing part or after matching the last one.
        if (!next || slash == std::string::npos)
            return const_cast<CFileNode*>(next);
        cur = next;
        pos = slash + 1;
    }
}

// Parameterised over kKinds. Making a scenario runs mkfs.fat and many mtools commands, so each
// kind's scenario is made on first use and kept in static maps for the rest of the suite.
class FatImages : public ::testing::TestWithParam<FatKind> {
  protected:
    // Scenarios are dropped at both ends of the suite; an error text stays until the next Make for
    // that kind overwrites it.
    static void SetUpTestSuite() { s_scenarios.clear(); }
    static void TearDownTestSuite() { s_scenarios.clear(); }

    // One scenario per kind, made once for the suite.
    const FatScenario& Scenario()
    {
        // operator[] inserts an empty slot on first use, which leads to Make.
        auto& slot = s_scenarios[GetParam().name];
        if (!slot) {
            slot = std::make_unique<FatScenario>(GetParam());
            s_errors[GetParam().name] = slot->Make();
        }
        // A non-fatal check, so every test of a kind whose Make failed reports the error text, not
        // only the first.
        EXPECT_EQ(s_errors[GetParam().name], "");
        return *slot;
    }

    static std::map<std::string, std::unique_ptr<FatScenario>> s_scenarios;
    static std::map<std::string, std::string> s_errors;
};
std::map<std::string, std::unique_ptr<FatScenario>> FatImages::s_scenarios;
std::map<std::string, std::string> FatImages::s_errors;

// An ASSERT inside this void helper returns from the helper only, so the calling test goes on to
// its next file.
void expectBytes(CMemoryDevice& dev, const CFileNode* node, const std::vector<uint8_t>& expected,
                 const std::string& what)
{
    ASSERT_TRUE(node) << what;
    std::vector<uint8_t> got;
    ASSERT_TRUE(readNodeBytes(dev, *node, got)) << what;
    EXPECT_TRUE(got == expected) << what << ": " << got.size() << " bytes read, " << expected.size()
                                 << " expected";
}

} // namespace

// Reads the pre-deletion image with live files included: root type, the label BRVTEST given by
// mkfs -n, a root name of 1 FAT followed by the bit count, such as 1 FAT16, and the sectors per
// cluster given to mkfs. Every copied file must be live with its exact bytes.
TEST_P(FatImages, LiveVolumeListsEveryFileWithItsBytes)
{
    const FatScenario& sc = Scenario();
    ASSERT_FALSE(sc.Before().empty());
    TreePtr root = build(sc.Before(), true);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetFileSystemType(), GetParam().fsType);
    ASSERT_TRUE(root->GetLabel());
    EXPECT_EQ(*root->GetLabel(), u"BRVTEST");
    EXPECT_EQ(std::u16string(root->GetProperties()->NameView()),
              u"1 FAT" + asciiToU16(std::to_string(GetParam().bits)));
    uint64_t first = 0;
    uint32_t spc = 0;
    ASSERT_TRUE(root->GetSourceContext(first, spc));
    EXPECT_EQ(spc, uint32_t(GetParam().sectorsPerCluster));

    CMemoryDevice dev(sc.Before());
    for (const auto& [path, bytes] : sc.Contents()) {
        if (path == "B.BIN")
            continue; // deleted before the fragmented file took its clusters
        CFileNode* n = findPath(root.get(), path);
        ASSERT_TRUE(n) << path;
        EXPECT_EQ(n->GetProperties()->GetStateFlags(), 0) << path;
        expectBytes(dev, n, bytes, path);
    }
    for (const char* f : kFolders) {
        CFileNode* n = findPath(root.get(), f);
        ASSERT_TRUE(n) << f;
        EXPECT_TRUE(n->IsFolder()) << f;
    }
    // The fragmented file really is in pieces.
    CFileNode* frag = findPath(root.get(), kFragmented);
    ASSERT_TRUE(frag && frag->GetProperties()->GetDataRunList());
    EXPECT_GE(frag->GetProperties()->GetDataRunList()->GetRunCount(), 2u);
    // An empty file has no runs.
    EXPECT_EQ(findPath(root.get(), "EMPTY.TXT")->GetProperties()->GetDataRunList(), nullptr);
}

// fls -r -d -p lists deleted entries recursively with full paths; each listed path must exist in
// our tree with StateDeleted set and the same kind, folder or file. $OrphanFiles holds fls's own
// virtual entries and is skipped.
TEST_P(FatImages, DeletedEntriesMatchFlsAndKeepTheirBytes)
{
    const FatScenario& sc = Scenario();
    ASSERT_FALSE(sc.After().empty());
    TreePtr before = build(sc.Before(), true);
    TreePtr root = build(sc.After(), true);
    ASSERT_TRUE(before && root);

    std::string fls;
    ASSERT_EQ(runShell("fls -r -d -p " + shellQuote(sc.ImagePath()), &fls), 0) << fls;
    std::istringstream lines(fls);
    std::string line;
    size_t listed = 0;
    while (std::getline(lines, line)) {
        // The path follows the first tab; the text before it carries the type, where d/d marks a
        // folder.
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string path = line.substr(tab + 1);
        if (path.rfind("$OrphanFiles", 0) == 0)
            continue;
        ++listed;
        CFileNode* n = findFlsPath(root.get(), path);
        ASSERT_TRUE(n) << "fls lists " << path;
        EXPECT_TRUE(n->GetProperties()->GetStateFlags() & StateDeleted) << path;
        EXPECT_EQ(n->IsFolder(), line.rfind("d/d", 0) == 0) << path;
    }
    // kDeletedFiles gives five, and TRASH adds itself, INNER and two files, nine in all; more may
    // be listed, such as HIGH.BIN on FAT32.
    EXPECT_GE(listed, 9u);

    CMemoryDevice dev(sc.After());
    // Deleted files that were in one piece and not overwritten read back whole.
    std::vector<std::string> deleted(std::begin(kDeletedFiles), std::end(kDeletedFiles));
    deleted.insert(deleted.end(), {"TRASH/Gone One.bin", "TRASH/INNER/Gone Deep Ünïcode.txt"});
    if (GetParam().bits == 32)
        deleted.push_back("HIGH.BIN");
    for (const std::string& path : deleted) {
        const CFileNode* was = findPath(before.get(), path);
        ASSERT_TRUE(was) << path;
        // Reading back whole here relies on each file having been one run, or empty, before
        // deletion; the before-tree is checked so that a fragmented file fails with its own
        // message.
        const IDataRunList* runs = was->GetProperties()->GetDataRunList();
        ASSERT_TRUE(runs == nullptr || runs->GetRunCount() == 1) << path << " was fragmented";
        // Names without a long form lose their first character.
        CFileNode* n = findFlsPath(root.get(), path);
        ASSERT_TRUE(n) << path;
        EXPECT_TRUE(n->GetProperties()->GetStateFlags() & StateDeleted) << path;
        expectBytes(dev, n, sc.Contents().at(path), path);
    }
    if (GetParam().bits == 32) {
        // A start cluster above 0xFFFF shows that the high word at 0x14 was read from the deleted
        // entry.
        const CFATFileProperties* high = fatProps(findFlsPath(root.get(), "HIGH.BIN"));
        ASSERT_TRUE(high);
        EXPECT_GT(high->GetStartCluster(), 0xFFFFu);
    }
    // The deleted folders carry their contents, all marked deleted.
    CFileNode* trash = findFlsPath(root.get(), "_RASH");
    ASSERT_TRUE(trash);
    // Every node under the deleted folder must carry StateDeleted.
    ASSERT_TRUE(walkNodes(trash, 100, [](const CFileNode* n) {
        EXPECT_TRUE(n->GetProperties()->GetStateFlags() & StateDeleted)
            << toUtf8(n->GetProperties()->NameView());
    }));
    // Live files are untouched by the deletions.
    for (const char* f : kLiveFiles)
        expectBytes(dev, findPath(root.get(), f), sc.Contents().at(f), f);
}

TEST_P(FatImages, WithoutExistingFilesOnlyDeletedOnesAndFoldersRemain)
{
    const FatScenario& sc = Scenario();
    // Built without live files: these must be absent while folders remain, even DOCS/DEEP/DEEPER,
    // which holds only a live file. Deleted files keep their long names, and those without one
    // take the fls form.
    TreePtr root = build(sc.After(), false);
    ASSERT_TRUE(root);
    for (const char* f : kLiveFiles)
        EXPECT_FALSE(findPath(root.get(), f)) << f;
    for (const char* f : {"DOCS", "DOCS/DEEP/DEEPER", "Fotó 日本"})
        EXPECT_TRUE(findPath(root.get(), f)) << f;
    EXPECT_TRUE(findPath(root.get(), "DOCS/Old Notes.txt"));
    EXPECT_TRUE(findPath(root.get(), "Fotó 日本/Größe ñandú long name.bin"));
    EXPECT_TRUE(findFlsPath(root.get(), "_RASH/INNER/Gone Deep Ünïcode.txt"));
    EXPECT_TRUE(findFlsPath(root.get(), "_RASH/Gone One.bin"));
    EXPECT_TRUE(findFlsPath(root.get(), "_ELME.TXT"));
}

// The name generator gives tests suffixes such as /Fat16.
INSTANTIATE_TEST_SUITE_P(FatKinds, FatImages, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });
