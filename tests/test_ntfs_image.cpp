// NTFS tree builds over real images made by mkntfs and filled through ntfs-3g, checked
// against the files written and against The Sleuth Kit's fls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "catalogue/file_node.h"
#include "common/text.h"
#include "fs/ntfs/ntfs_properties.h"
#include "fs/ntfs/ntfs_record.h"
#include "fs/ntfs/ntfs_tree.h"
#include "storage/memory_device.h"
#include "support/ntfs_tree.h"
#include "support/progress_sinks.h"
#include "support/shell.h"

using namespace brv;

namespace {

using brv::test::shellQuote;
const auto& quote = shellQuote;

// Runs a shell command; its exit status, with stdout in *out when given.
int run(const std::string& cmd, std::string* out = nullptr)
{
    // popen captures stdout only; callers that want errors in *out add 2>&1 themselves.
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    const int status = pclose(p);
    if (out)
        *out = text;
    // Gives -1 both when popen fails and when the child ends by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    // One read of the whole file: byte-wise iteration over a 64 MiB image is slow in
    // sanitizer builds.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f)
        return {};
    // Opened at the end (ios::ate), so tellg gives the file size.
    std::vector<uint8_t> data(size_t(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
    // A short read yields an empty vector, the same as a missing file.
    return f ? data : std::vector<uint8_t>{};
}

void writeFile(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::stringstream ss(s);
    std::string part;
    // getline drops a trailing empty field: 'a/b/' gives {a, b}, and an empty string gives no
    // parts at all.
    while (std::getline(ss, part, sep))
        parts.push_back(part);
    return parts;
}

std::string nameOf(const CFileNode* n)
{
    // Dereferences the node's properties, so they must be present.
    return toUtf8(n->GetProperties()->NameView());
}

const CFileNode* childNamed(const CFileNode* folder, const std::string& name)
{
    // Returns the first match in sibling order; nodes without properties are passed over.
    for (const CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling())
        if (c->GetProperties() && nameOf(c) == name)
            return c;
    return nullptr;
}

const CFileNode* findPath(const CFileNode* root, const std::string& path)
{
    // Walks one component at a time. An empty path gives the root itself, and any missing
    // component gives nullptr.
    const CFileNode* n = root;
    for (const std::string& part : split(path, '/')) {
        n = childNamed(n, part);
        if (!n)
            return nullptr;
    }
    return n;
}

// Every node of the subtree with this name.
void findByName(const CFileNode* n, const std::string& name, std::vector<const CFileNode*>& out)
{
    // Depth first, so matches from any depth come in pre-order.
    for (const CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) {
        if (nameOf(c) == name)
            out.push_back(c);
        findByName(c, name, out);
    }
}

size_t countNodes(const CFileNode* n)
{
    size_t count = 0;
    // Counts descendants only; the starting node itself is not included.
    for (const CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling())
        count += 1 + countNodes(c);
    return count;
}

// A file's bytes as the writer would read them: resident values from the record,
// otherwise the runs through the root's source context, holes as zeros, cut at size.
bool readFileData(const CFileNode* node, IStorageDev& dev, std::vector<uint8_t>& out)
{
    out.clear();
    IFileProperties* p = node->GetProperties();
    IDataRunList* list = p->GetDataRunList();
    // Having no run list is acceptable only for an empty file.
    if (!list)
        return p->GetSize() == 0;
    if (list->IsResident()) {
        // A resident value lies inside its MFT record, so it fits this buffer; the length read
        // must equal the file size exactly.
        std::vector<uint8_t> buf(4096);
        uint32_t len = 0;
        if (!ReadResidentData(node, &dev, len, buf.data(), uint32_t(buf.size())))
            return false;
        out.assign(buf.begin(), buf.begin() + len);
        return out.size() == p->GetSize();
    }
    uint64_t first = 0;
    uint32_t spc = 0;
    // Supplies the volume's first sector and its sectors per cluster, which turn cluster runs into
    // device sectors.
    if (!node->GetSourceContext(first, spc))
        return false;
    // Stops once enough bytes are gathered, so runs beyond the file size are never read.
    for (size_t i = 0; i < list->GetRunCount() && out.size() < p->GetSize(); ++i) {
        const DataRun& r = list->GetRun(i);
        if (isSparse(r)) {
            // A hole adds zeros instead of a read: a 2-cluster hole at 8 sectors per cluster adds
            // 16 sectors of zeros.
            out.resize(out.size() + r.length * spc * kSectorSize, 0);
            continue;
        }
        SectorRange range;
        // A run that RunToSectors rejects, or one longer than the whole device, fails before its
        // buffer is sized.
        if (!RunToSectors(r, first, spc, range) || range.count > dev.GetSectorCount())
            return false;
        std::vector<uint8_t> buf(range.count * kSectorSize);
        if (!dev.ReadSectors(buf.data(), range.first, range.count))
            return false;
        out.insert(out.end(), buf.begin(), buf.end());
    }
    // Runs that end short of the file size mean data is missing; otherwise the slack of the last
    // cluster is cut off.
    if (out.size() < p->GetSize())
        return false;
    out.resize(p->GetSize());
    return true;
}

// One line of fls output: the path, the record number, and whether fls marked the name deleted or
// a directory.
struct FlsEntry {
    std::string path;
    uint64_t inode = 0;
    bool deleted = false;
    bool directory = false;
};

std::vector<FlsEntry> parseFls(const std::string& text)
{
    std::vector<FlsEntry> entries;
    for (const std::string& line : split(text, '\n')) {
        // fls lines look like 'd/d * 64-144-1:\tpath'. The colon and tab split the head from the
        // path, and lines without them are skipped.
        const size_t tab = line.find(":\t");
        if (tab == std::string::npos)
            continue;
        FlsEntry e;
        e.path = line.substr(tab + 2);
        const std::string head = line.substr(0, tab);
        // A ' * ' in the head marks a deleted name.
        e.deleted = head.find(" * ") != std::string::npos;
        // The character after the slash is the metadata type, 'd' for a directory.
        e.directory = head.size() > 2 && head[2] == 'd';
        const size_t numStart = head.find_last_of(' ') + 1;
        // strtoull stops at the first '-', so '64-144-1' gives record 64.
        e.inode = std::strtoull(head.c_str() + numStart, nullptr, 10);
        entries.push_back(e);
    }
    return entries;
}

// True for paths starting with '$' except those under $OrphanFiles/, for any path holding ':', and
// for names containing 'OrphanFile-'. Other orphaned files stay in so that they can be compared
// with LostFiles.
bool isFlsMetaOrStream(const FlsEntry& e)
{
    // Metafiles, named streams, and names TSK invents for records without any name.
    return e.path.rfind("$", 0) == 0 && e.path.rfind("$OrphanFiles/", 0) != 0 ? true
           : e.path.find(':') != std::string::npos                            ? true
                                                   : e.path.find("OrphanFile-") != std::string::npos;
}

// The shared fixture: one image, built once for the suite.
class NtfsImage : public ::testing::Test {
  protected:
    // A failed ASSERT here only leaves SetUpTestSuite early; s_root then stays null and SetUp
    // fails each test.
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X's with a unique name and creates the directory.
        char tmpl[] = "/tmp/brv_ntfs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        // The tests later read ntfs.img, the originals under orig/ and manifest.tsv from this
        // directory.
        const std::string script = std::string(BREVINDEL_SOURCE_DIR) + "/tests/fixtures/make-ntfs-image.sh";
        std::string out;
        ASSERT_EQ(run("bash " + quote(script) + " " + quote(s_dir) + " 2>&1", &out), 0) << out;
        s_image = readFile(s_dir + "/ntfs.img");
        // Exactly 64 MiB; the truncation test cuts prefixes of it, from 48 MiB down to 512 bytes.
        ASSERT_EQ(s_image.size(), 64u << 20);
        std::ifstream m(s_dir + "/manifest.tsv");
        std::string line;
        // Each manifest line is a kind, a tab and a relative path. The kinds used below are live,
        // sparse, filler, link and deleted; lines without exactly two fields are skipped.
        while (std::getline(m, line)) {
            auto parts = split(line, '\t');
            if (parts.size() == 2)
                s_manifest.emplace_back(parts[0], parts[1]);
        }
        // The tree is built once over this device and shared. Tests that damage the image build
        // their own tree from a copy.
        s_device = new CMemoryDevice(s_image);
        s_root = test::ntfsTree(s_device);
    }
    static void TearDownTestSuite()
    {
        // The tree is deleted before the device it was read from.
        DeleteTree(s_root);
        s_root = nullptr;
        delete s_device;
        s_device = nullptr;
        // Skipped when no directory was recorded.
        if (!s_dir.empty())
            run("rm -rf " + quote(s_dir));
        s_image.clear();
        s_manifest.clear();
    }

    // A fixture that could not be built fails every test loudly instead of crashing them.
    void SetUp() override { ASSERT_TRUE(s_root) << "no NTFS tree from the fixture image in " << s_dir; }

    // The original bytes of a manifest path, as saved under orig/.
    static std::vector<uint8_t> original(const std::string& rel) { return readFile(s_dir + "/orig/" + rel); }

    // Runs fls on an image with the given flags. A nonzero exit fails the calling test, but the
    // output is still returned.
    static std::string fls(const std::string& imagePath, const std::string& flags)
    {
        std::string out;
        EXPECT_EQ(run("fls " + flags + " " + quote(imagePath) + " 2>&1", &out), 0) << out;
        return out;
    }

    // Absolute byte offset of the base record behind a node.
    static size_t recordOffset(const CFileNode* n)
    {
        // Zero when the node's properties are not NTFS ones.
        auto* p = dynamic_cast<CNTFSFileProperties*>(n->GetProperties());
        return p ? size_t(p->GetRecordSector()) * kSectorSize : 0;
    }

    static std::string s_dir;
    static std::vector<uint8_t> s_image;
    static std::vector<std::pair<std::string, std::string>> s_manifest;
    static CMemoryDevice* s_device;
    static CFileSystemNode* s_root;
};

std::string NtfsImage::s_dir;
std::vector<uint8_t> NtfsImage::s_image;
std::vector<std::pair<std::string, std::string>> NtfsImage::s_manifest;
CMemoryDevice* NtfsImage::s_device = nullptr;
CFileSystemNode* NtfsImage::s_root = nullptr;

} // namespace

TEST_F(NtfsImage, RootCarriesNameLabelAndGeometry)
{
    ASSERT_TRUE(s_root);
    EXPECT_EQ(nameOf(s_root), "1 NTFS");
    ASSERT_TRUE(s_root->GetLabel());
    EXPECT_EQ(*s_root->GetLabel(), u"RECOVERY");
    EXPECT_EQ(s_root->GetFileSystemType(), uint32_t(FsNtfs));
    // Seeded nonzero so that the check below proves the call wrote 0.
    uint64_t first = 1;
    uint32_t spc = 0;
    ASSERT_TRUE(s_root->GetSourceContext(first, spc));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(spc, 8u);
    std::u16string label;
    // The label is read again straight from the boot sector, apart from the tree.
    EXPECT_TRUE(ReadNtfsVolumeLabel(s_device, 0, ByteSpan(s_image).first(512), label));
    EXPECT_EQ(label, u"RECOVERY");
    // No metafile becomes a node.
    for (const char* meta : {"$MFT", "$MFTMirr", "$LogFile", "$Volume", "$Bitmap", "$Extend", "."})
        EXPECT_EQ(childNamed(s_root, meta), nullptr) << meta;
}

TEST_F(NtfsImage, MftSpansManyExtents)
{
    // The fixture only tests record reading across extents when the $MFT is fragmented.
    MftLocation mft;
    ASSERT_TRUE(LocateMft(ByteSpan(s_image).first(512), 0, s_device, mft));
    EXPECT_GT(mft.runs.size(), 10u);
    EXPECT_EQ(mft.estimatedSectorsPerCluster, 8);
    EXPECT_NE(mft.recordSector, kNtfsNone);
    ASSERT_TRUE(findPath(s_root, "many"));
    // countNodes leaves out many itself, so this counts its files.
    EXPECT_EQ(countNodes(findPath(s_root, "many")), 3000u);
}

TEST_F(NtfsImage, LiveFilesReadBackExactly)
{
    ASSERT_TRUE(s_root);
    size_t checked = 0;
    for (const auto& [kind, rel] : s_manifest) {
        // Only live and sparse entries are compared byte for byte here; filler is checked below by
        // its pattern.
        if (kind != "live" && kind != "sparse")
            continue;
        SCOPED_TRACE(rel);
        const CFileNode* n = findPath(s_root, rel);
        ASSERT_TRUE(n);
        // A live file carries no state flags.
        EXPECT_EQ(n->GetProperties()->GetStateFlags(), 0);
        const std::vector<uint8_t> want = original(rel);
        EXPECT_EQ(n->GetProperties()->GetSize(), want.size());
        std::vector<uint8_t> got;
        ASSERT_TRUE(readFileData(n, *s_device, got));
        ASSERT_TRUE(got == want);
        ++checked;
    }
    EXPECT_GT(checked, 3000u);
    // The filler (most of the volume) holds a repeated 4-byte pattern.
    for (const auto& [kind, rel] : s_manifest) {
        if (kind != "filler")
            continue;
        const CFileNode* n = findPath(s_root, rel);
        ASSERT_TRUE(n);
        std::vector<uint8_t> got;
        ASSERT_TRUE(readFileData(n, *s_device, got));
        // 27 << 21 bytes is 54 MiB.
        ASSERT_EQ(got.size(), size_t(27) << 21);
        const uint8_t pattern[4] = {0xA5, 0x5A, 0x00, 0xFF};
        size_t wrong = 0;
        // Counts mismatches instead of asserting per byte, so a bad read reports once.
        for (size_t i = 0; i < got.size(); ++i)
            wrong += got[i] != pattern[i % 4];
        EXPECT_EQ(wrong, 0u);
        ++checked;
    }
    // Holes of the sparse file stay holes in its run list.
    const CFileNode* sparse = findPath(s_root, "sparse.bin");
    ASSERT_TRUE(sparse && sparse->GetProperties()->GetDataRunList());
    IDataRunList* l = sparse->GetProperties()->GetDataRunList();
    bool hasHole = false;
    for (size_t i = 0; i < l->GetRunCount(); ++i)
        hasHole = hasHole || isSparse(l->GetRun(i));
    EXPECT_TRUE(hasHole);
    // Small files stay inside their records.
    const CFileNode* small = findPath(s_root, "small.txt");
    ASSERT_TRUE(small && small->GetProperties()->GetDataRunList());
    EXPECT_TRUE(small->GetProperties()->GetDataRunList()->IsResident());
}

TEST_F(NtfsImage, FolderChildOrderFollowsTheMft)
{
    ASSERT_TRUE(s_root);
    // Root: MFT order (ascending record numbers as fls reports them).
    std::map<uint64_t, std::string> top;
    for (const FlsEntry& e : parseFls(fls(s_dir + "/ntfs.img", "")))
        if (!isFlsMetaOrStream(e) && !e.deleted && e.path.find('$') == std::string::npos)
            top.emplace(e.inode, e.path);
    std::vector<std::string> want;
    for (auto& [inode, name] : top)
        want.push_back(name);
    std::vector<std::string> got;
    for (const CFileNode* c = s_root->GetFirstChild(); c; c = c->GetNextSibling())
        if (!(c->GetProperties()->GetStateFlags() & StateDeleted))
            got.push_back(nameOf(c));
    EXPECT_EQ(got, want);
    // Below the root: newest record first.
    const CFileNode* many = findPath(s_root, "many");
    ASSERT_TRUE(many && many->GetFirstChild());
    EXPECT_EQ(nameOf(many->GetFirstChild()), "f2999.txt");
    EXPECT_EQ(nameOf(many->GetLastChild()), "f0000.txt");
}

TEST_F(NtfsImage, CompressedFileCarriesFlagAndRuns)
{
    const CFileNode* n = findPath(s_root, "comp/c.txt");
    ASSERT_TRUE(n);
    // Only the flag, size and runs are checked, not the bytes.
    EXPECT_TRUE(n->GetProperties()->GetAttributes() & AttrCompressed);
    EXPECT_EQ(n->GetProperties()->GetSize(), original("comp/c.txt").size());
    IDataRunList* l = n->GetProperties()->GetDataRunList();
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->IsResident());
    EXPECT_GT(l->GetRunCount(), 0u);
}

TEST_F(NtfsImage, HardLinkedFileAppearsOnce)
{
    std::vector<std::string> paths;
    for (const auto& [kind, rel] : s_manifest)
        if (kind == "link")
            paths = split(rel, '|');
    ASSERT_EQ(paths.size(), 3u);
    int found = 0;
    for (const std::string& p : paths) {
        if (const CFileNode* n = findPath(s_root, p)) {
            ++found;
            std::vector<uint8_t> got;
            ASSERT_TRUE(readFileData(n, *s_device, got));
            EXPECT_TRUE(got == original(p));
        }
    }
    // Exactly one of the three names appears, and its bytes match.
    EXPECT_EQ(found, 1);
}

TEST_F(NtfsImage, EveryFileFlsListsIsInTheTree)
{
    // Live and deleted names alike, each at its path; hard links by one of their names.
    std::map<uint64_t, std::vector<FlsEntry>> byInode;
    // -r recurses and -p prints full paths, the form findPath takes.
    for (const FlsEntry& e : parseFls(fls(s_dir + "/ntfs.img", "-r -p")))
        if (!isFlsMetaOrStream(e))
            byInode[e.inode].push_back(e);
    ASSERT_GT(byInode.size(), 3000u);
    for (auto& [inode, names] : byInode) {
        const CFileNode* n = nullptr;
        for (const FlsEntry& e : names)
            n = n ? n : findPath(s_root, e.path);
        ASSERT_TRUE(n) << names.front().path;
        // The deleted and folder flags are compared with the record's first fls name.
        EXPECT_EQ((n->GetProperties()->GetStateFlags() & StateDeleted) != 0, names.front().deleted)
            << names.front().path;
        EXPECT_EQ(n->IsFolder(), names.front().directory) << names.front().path;
    }
}

TEST_F(NtfsImage, DeletedFilesReadBackWhileIntact)
{
    size_t checked = 0;
    for (const auto& [kind, rel] : s_manifest) {
        if (kind != "deleted")
            continue;
        SCOPED_TRACE(rel);
        const CFileNode* n = findPath(s_root, rel);
        ASSERT_TRUE(n);
        EXPECT_TRUE(n->GetProperties()->GetStateFlags() & StateDeleted);
        std::vector<uint8_t> got;
        ASSERT_TRUE(readFileData(n, *s_device, got));
        EXPECT_TRUE(got == original(rel));
        ++checked;
    }
    // Exactly four deleted files are in the manifest.
    EXPECT_EQ(checked, 4u);
    const CFileNode* gone = findPath(s_root, "gonedir");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->IsFolder());
    EXPECT_TRUE(gone->GetProperties()->GetStateFlags() & StateDeleted);
}

TEST_F(NtfsImage, MirrorStandsInForUnreadableMftRecord)
{
    MftLocation mft;
    ASSERT_TRUE(LocateMft(ByteSpan(s_image).first(512), 0, s_device, mft));
    ASSERT_NE(mft.recordSector, kNtfsNone);
    std::vector<uint8_t> img = s_image;
    // Zeroes the 1024 bytes of record 0 at the $MFT's first sector; the tree must still hold the
    // same number of nodes.
    std::fill_n(img.begin() + long(mft.recordSector * kSectorSize), 1024, 0);
    CMemoryDevice dev(img);
    // Built from the damaged copy, not from the shared device.
    CFileSystemNode* root = test::ntfsTree(&dev);
    ASSERT_TRUE(root);
    EXPECT_EQ(countNodes(root), countNodes(s_root));
    DeleteTree(root);

    // A zeroed boot sector is not replaced by its backup: no tree.
    img = s_image;
    std::fill_n(img.begin(), 512, 0);
    CMemoryDevice noBoot(img);
    EXPECT_EQ(test::ntfsTree(&noBoot), nullptr);
}

TEST_F(NtfsImage, DestroyedParentPutsChildrenUnderLostFiles)
{
    const CFileNode* gone = findPath(s_root, "gonedir");
    ASSERT_TRUE(gone);
    std::vector<uint8_t> img = s_image;
    // Wipes gonedir's record so that its children have no parent to attach to.
    std::fill_n(img.begin() + long(recordOffset(gone)), 1024, 0);
    const std::string path = s_dir + "/noparent.img";
    // Saved to a file so that fls can read the damaged image.
    writeFile(path, img);

    CMemoryDevice dev(img);
    CFileSystemNode* root = test::ntfsTree(&dev);
    ASSERT_TRUE(root);
    EXPECT_EQ(findPath(root, "gonedir"), nullptr);
    const CFileNode* lost = childNamed(root, "LostFiles");
    ASSERT_TRUE(lost);
    // LostFiles is appended as the root's last child and carries StateLost alone.
    EXPECT_EQ(root->GetLastChild(), lost);
    EXPECT_EQ(lost->GetProperties()->GetStateFlags(), StateLost);
    // The lost folder keeps its own child; the lost file goes into a group folder.
    EXPECT_TRUE(findPath(lost, "sub/y.txt"));
    EXPECT_TRUE(findPath(lost, "#Dir1/x.bin"));

    // Everything fls calls an orphan is under LostFiles by name.
    size_t orphans = 0;
    // -d lists deleted entries only; records whose parent is gone appear under $OrphanFiles/.
    for (const FlsEntry& e : parseFls(fls(path, "-r -d -p"))) {
        if (e.path.rfind("$OrphanFiles/", 0) != 0 || isFlsMetaOrStream(e))
            continue;
        // Compared by the last name only, anywhere under LostFiles, since the grouping folders
        // differ from fls's layout.
        const std::string name = split(e.path, '/').back();
        if (name == "." || name == "..")
            continue;
        std::vector<const CFileNode*> hits;
        findByName(lost, name, hits);
        EXPECT_FALSE(hits.empty()) << e.path;
        ++orphans;
    }
    EXPECT_GT(orphans, 0u);
    DeleteTree(root);
}

TEST_F(NtfsImage, ParentLoopEndsUnderLostFiles)
{
    // d01 claims d02 (its own child) as parent: neither is reachable from the root, and
    // neither may end up below itself.
    const CFileNode* d01 = findPath(s_root, "d01");
    const CFileNode* d02 = findPath(s_root, "d01/d02");
    ASSERT_TRUE(d01 && d02);
    std::vector<uint8_t> img = s_image;
    const size_t rec = recordOffset(d01);
    MutByteSpan record(img.data() + rec, 1024);
    // Fixups are applied so the attribute can be found and edited, then removed so that the sector
    // tails carry the update sequence number again.
    ASSERT_TRUE(ApplyFixups(record));
    const size_t fn = FindAttributeOffset(record, AttrTypeFileName, 0);
    ASSERT_NE(fn, kNoAttribute);
    uint64_t d02Number = 0;
    for (const FlsEntry& e : parseFls(fls(s_dir + "/ntfs.img", "-r -p")))
        if (e.path == "d01/d02")
            d02Number = e.inode;
    // Makes sure d02 was found in the fls output and lies past the low metafile record numbers.
    ASSERT_GT(d02Number, 24u);
    // The $FILE_NAME value starts 0x18 into the resident attribute. Its first six bytes are the
    // parent record number, little-endian, and the two sequence bytes after them keep their value.
    for (int i = 0; i < 6; ++i)
        img[rec + fn + 0x18 + i] = uint8_t(d02Number >> (8 * i));
    RemoveFixups(record);

    CMemoryDevice dev(img);
    CFileSystemNode* root = test::ntfsTree(&dev);
    ASSERT_TRUE(root);
    EXPECT_EQ(findPath(root, "d01"), nullptr);
    const CFileNode* lost = childNamed(root, "LostFiles");
    ASSERT_TRUE(lost);
    // d02 comes first in parent order and takes d01, which claims it as parent; d01 then
    // cannot take d02 back, since d02 is its ancestor.
    EXPECT_TRUE(findPath(lost, "d02/d03/d04/d05/d06/d07/d08/d09/d10/d11/d12/deep.bin"));
    const CFileNode* loop = findPath(lost, "d02/d01");
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->GetFirstChild(), nullptr);
    EXPECT_EQ(countNodes(root), countNodes(s_root) + 1) << "same nodes plus the LostFiles folder";
    DeleteTree(root);
}

TEST_F(NtfsImage, DamagedRecordsAreSkippedOrReadAsTheyAre)
{
    const CFileNode* big = findPath(s_root, "big.bin");
    const CFileNode* report = findPath(s_root, "docs/report.txt");
    const CFileNode* deep = findPath(s_root, "d01/d02/d03/d04/d05/d06/d07/d08/d09/d10/d11/d12/deep.bin");
    ASSERT_TRUE(big && report && deep);
    std::vector<uint8_t> img = s_image;

    // big.bin: the first run's cluster pushed far past the device end.
    {
        const size_t rec = recordOffset(big);
        MutByteSpan record(img.data() + rec, 1024);
        ASSERT_TRUE(ApplyFixups(record));
        const size_t data = FindAttributeOffset(record, AttrTypeData, 0);
        ASSERT_NE(data, kNoAttribute);
        // Offset 0x20 of a non-resident attribute gives where its mapping pairs begin.
        const size_t runs = data + le16(record, data + 0x20);
        // The header byte of the first run: the low nibble is the width of the length field, the
        // high nibble the width of the offset field.
        const uint8_t h = record[runs];
        const unsigned lw = h & 0xF, ow = h >> 4;
        // Needs at least two offset bytes, so the 0xFF bytes ending in 0x7F form a large positive
        // offset, e.g. 0x7FFFFF clusters for three bytes.
        ASSERT_GE(ow, 2u);
        for (unsigned i = 0; i < ow; ++i)
            record[runs + 1 + lw + i] = i + 1 == ow ? 0x7F : 0xFF;
        RemoveFixups(record);
    }
    // report.txt: the second sector's tail no longer carries the update sequence number.
    img[recordOffset(report) + 1022] ^= 0xFF;
    // deep.bin: the record's magic is gone.
    img[recordOffset(deep)] = 'X';

    // The image now carries three damages: big.bin with a run far off the device, report.txt whose
    // second sector ends in the wrong number (byte 1022 flipped), and deep.bin with no record
    // magic.
    CMemoryDevice dev(img);
    CFileSystemNode* root = test::ntfsTree(&dev);
    ASSERT_TRUE(root);
    const CFileNode* big2 = findPath(root, "big.bin");
    ASSERT_TRUE(big2);
    std::vector<uint8_t> got;
    EXPECT_FALSE(readFileData(big2, dev, got)) << "runs past the device cannot be read";
    const CFileNode* report2 = findPath(root, "docs/report.txt");
    ASSERT_TRUE(report2) << "a fixup mismatch alone does not reject a record";
    ASSERT_TRUE(readFileData(report2, dev, got));
    EXPECT_TRUE(got == original("docs/report.txt"));
    // A record without its magic is dropped, but its parent folder is kept.
    EXPECT_EQ(findPath(root, "d01/d02/d03/d04/d05/d06/d07/d08/d09/d10/d11/d12/deep.bin"), nullptr);
    EXPECT_TRUE(findPath(root, "d01/d02/d03/d04/d05/d06/d07/d08/d09/d10/d11/d12"));
    DeleteTree(root);
}

TEST_F(NtfsImage, AbsurdMftRunLengthStaysBounded)
{
    // The $MFT's own run list claims a huge first extent: the reader stops at the
    // device's end instead of walking billions of sectors.
    MftLocation mft;
    ASSERT_TRUE(LocateMft(ByteSpan(s_image).first(512), 0, s_device, mft));
    std::vector<uint8_t> img = s_image;
    const size_t rec = mft.recordSector * kSectorSize;
    MutByteSpan record(img.data() + rec, 1024);
    ASSERT_TRUE(ApplyFixups(record));
    const size_t data = FindAttributeOffset(record, AttrTypeData, 0);
    ASSERT_NE(data, kNoAttribute);
    const size_t runs = data + le16(record, data + 0x20);
    // Only the length field is rewritten, to its largest positive value, e.g. 0x7FFF for a
    // two-byte field.
    const unsigned lw = record[runs] & 0xF;
    for (unsigned i = 0; i < lw; ++i)
        record[runs + 1 + i] = i + 1 == lw ? 0x7F : 0xFF;
    RemoveFixups(record);
    // Record 0 no longer matches its own VCN range, so the mirror copy is used.
    CMemoryDevice dev(img);
    const auto start = std::chrono::steady_clock::now();
    CFileSystemNode* root = test::ntfsTree(&dev);
    // The bounded time shows the reader did not walk the claimed length.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_TRUE(root);
    EXPECT_EQ(countNodes(root), countNodes(s_root));
    DeleteTree(root);

    // The same absurd length handed to the reader directly.
    MftLocation huge = mft;
    // 2^40 clusters, far beyond a 64 MiB image.
    huge.runs.front().length = 1ull << 40;
    NtfsRecordEntryList entries;
    Progress plain;
    EXPECT_TRUE(ReadMftRecords(huge, s_device, 2, 8, 0, plain, entries).ok());
    // No more entries than the 1024-byte records that fit in the image: 65536.
    EXPECT_LE(entries.size(), s_image.size() / 1024);
}

TEST_F(NtfsImage, TruncatedImagesNeverCrash)
{
    struct Case {
        size_t bytes;
        bool treeExpected;
    };
    // Cuts at 48 MiB, 8 MiB and 1 MiB still yield a tree holding small.txt; 4096 or 512 bytes
    // yield none.
    const Case cases[] = {{48u << 20, true}, {8u << 20, true}, {1u << 20, true}, {4096, false}, {512, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Each case is a prefix of the image, so the device simply ends early.
        CMemoryDevice dev(std::vector<uint8_t>(s_image.begin(), s_image.begin() + long(c.bytes)));
        CFileSystemNode* root = test::ntfsTree(&dev);
        EXPECT_EQ(root != nullptr, c.treeExpected);
        if (root) {
            EXPECT_TRUE(findPath(root, "small.txt"));
        }
        DeleteTree(root);
    }
}

TEST_F(NtfsImage, CancelLeavesNoTree)
{
    // Cancelled before the start, while the MFT is read, and while the tree is assembled.
    for (int reports : {0, 2, 60}) {
        CancelToken token;
        // 0 cancels before BuildNtfsTree starts; 2 and 60 leave the cancelling to the sink after
        // that many reports.
        if (reports == 0)
            token.Cancel();
        test::CancelAfterReports cancelling(token, reports);
        Progress progress(&cancelling, &token);
        const Outcome<TreePtr> out = BuildNtfsTree(s_device, 0, progress);
        // A cancelled build returns no tree and a cancelled status, whatever the stage.
        EXPECT_EQ(out.value, nullptr) << reports;
        EXPECT_TRUE(out.status.cancelled()) << reports;
    }
    // The stages carry their string numbers and English texts.
    test::RecordingSink sink;
    Progress progress(&sink, nullptr);
    const Outcome<TreePtr> built = BuildNtfsTree(s_device, 0, progress);
    ASSERT_TRUE(built.value);
    EXPECT_EQ(sink.textIds(), (std::vector<uint32_t>{1703, 1702}));
    EXPECT_EQ(sink.stages.back().text, u"Building NTFS directory tree...");
    // Exactly one finish, and it reports success.
    ASSERT_EQ(sink.finishes.size(), 1u);
    EXPECT_TRUE(sink.finishes[0].ok());
}

namespace {

// Reads fail whenever they touch [badFirst, badFirst + badCount).
class FlakyDevice : public IStorageDev {
  public:
    FlakyDevice(IStorageDev& inner, uint64_t badFirst, uint64_t badCount)
        : m_inner(inner), m_badFirst(badFirst), m_badCount(badCount)
    {
    }
    bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override
    {
        // Half-open ranges are tested for overlap. With bad sectors [100,102), a read of 4 at 101
        // fails and one starting at 102 passes. Any overlap fails the whole request, not just the
        // bad sectors.
        if (first < m_badFirst + m_badCount && m_badFirst < first + count)
            return false;
        return m_inner.ReadSectors(buffer, first, count);
    }
    // Size and type pass through, so the reader sees the same device.
    uint64_t GetSectorCount() override { return m_inner.GetSectorCount(); }
    int GetDeviceType() override { return m_inner.GetDeviceType(); }

  private:
    IStorageDev& m_inner;
    uint64_t m_badFirst;
    uint64_t m_badCount;
};

void collectNames(const CFileNode* n, std::multiset<std::string>& out)
{
    // A multiset keeps repeated names, so the same name in two folders counts twice.
    for (const CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) {
        out.insert(nameOf(c));
        collectNames(c, out);
    }
}

} // namespace

TEST_F(NtfsImage, UnreadableMftSectorsLoseOnlyTheirRecords)
{
    // The sectors of one record deep inside the MFT cannot be read. Only that file goes
    // missing: nothing left over in the read buffer from an earlier piece turns into a
    // phantom copy of another record.
    const CFileNode* victim = findPath(s_root, "many/f1000.txt");
    ASSERT_TRUE(victim);
    auto* p = dynamic_cast<CNTFSFileProperties*>(victim->GetProperties());
    ASSERT_TRUE(p);
    // Two sectors from the record's first sector, the size of one record.
    FlakyDevice dev(*s_device, p->GetRecordSector(), 2);
    CFileSystemNode* root = test::ntfsTree(&dev);
    ASSERT_TRUE(root);
    EXPECT_EQ(findPath(root, "many/f1000.txt"), nullptr);
    std::multiset<std::string> before, after;
    collectNames(s_root, before);
    collectNames(root, after);
    // Removes one f1000.txt only; every other name must still appear exactly as often.
    before.erase(before.find("f1000.txt"));
    EXPECT_TRUE(before == after);
    DeleteTree(root);
}
