// NTFS alternate data streams: listed as "NAME:STREAM" files beside their file or folder and
// saved byte-exact, on an image made by mkntfs and written through ntfs-3g's stream interface,
// checked against what was written and against The Sleuth Kit's fls and icat.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/file_node.h"
#include "common/text.h"
#include "fs/ntfs/ntfs_properties.h"
#include "storage/memory_device.h"
#include "support/cli_run.h"
#include "support/fat_images.h"
#include "support/ntfs_tree.h"
#include "support/shell.h"

using namespace brv;
using namespace brv::test;

namespace {

// Copies the characters of s as bytes, without a terminating zero.
std::vector<uint8_t> bytesOf(const std::string& s)
{
    return {s.begin(), s.end()};
}

// One file or stream written into the volume, with the bytes it must read back as.
struct Written {
    std::string path; // inside the volume, streams as "file:stream"
    std::vector<uint8_t> content;
    // Set for gone.txt and its streams, which are removed before unmounting and must come back
    // marked deleted.
    bool deleted = false;
};

// One image for the whole suite: making and filling it takes a mount.
class NtfsStreams : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<TempDir>();
        s_image = s_dir->file("ntfs.img");
        s_files = {
            {"a.txt", bytesOf("the file's own data\n")},
            {"a.txt:small", bytesOf("kept inside the record")},
            {"a.txt:big", patternBytes(5000, 7)},
            {"dir:fs", bytesOf("a folder's stream")},
            {"dir/inner.txt", bytesOf("inner")},
            {"dir/inner.txt:note", patternBytes(3000, 8)},
            {"gone.txt", bytesOf("deleted file\n"), true},
            {"gone.txt:Zone.Identifier", bytesOf("[ZoneTransfer]\r\nZoneId=3\r\n"), true},
            {"gone.txt:payload", patternBytes(4000, 9), true},
        };
        // More streams than one 1024-byte record holds: ntfs-3g moves some of them out to
        // extension records behind an attribute list.
        for (int i = 1; i <= 14; ++i) {
            char name[32];
            // Gives stream names s01 to s14, each with 150 bytes of its own pattern.
            std::snprintf(name, sizeof name, "many.txt:s%02d", i);
            s_files.push_back({name, patternBytes(150, 100 + i)});
        }
        // Puts many.txt at the front of s_files, before its streams, as the other owners also come
        // before their streams.
        s_files.insert(s_files.begin(), {"many.txt", bytesOf("many streams")});

        std::vector<std::pair<std::string, std::vector<uint8_t>>> copies;
        for (const Written& f : s_files)
            copies.emplace_back(f.path, f.content);
        // An empty result means the whole script ran. Otherwise every test is skipped with the
        // message. streams_interface=windows lets "file:stream" paths write named streams, and "rm
        // mnt/gone.txt" deletes the file with its streams before the unmount.
        const std::string failed = fillThroughMount(
            s_dir->path(),
            "truncate -s 32M ntfs.img\nmkntfs -q -F -f ntfs.img\nmkdir mnt\n"
            "ntfs-3g -o streams_interface=windows ntfs.img mnt\nmkdir mnt/dir",
            copies, "rm mnt/gone.txt\numount mnt");
        if (!failed.empty())
            s_skip = "cannot make the image with mkntfs and an ntfs-3g mount (root and FUSE needed): " + failed;
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    // Every test reads the shared image, so none can run when it was not made.
    void SetUp() override
    {
        if (!s_skip.empty())
            GTEST_SKIP() << s_skip;
    }

    // fls's streams ("path:stream" -> "inode-type-id"), the folders' own ".:name" aside.
    static std::map<std::string, std::string> flsStreams()
    {
        std::string out;
        EXPECT_EQ(runShell("fls -r -p " + shellQuote(s_image), &out), 0);
        std::map<std::string, std::string> streams;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos)
                continue;
            const std::string path = line.substr(tab + 1);
            const std::string last = path.substr(path.rfind('/') + 1);
            // Drops metafiles (paths starting with '$'), plain files without ':' in their last
            // component, and folders' own streams listed as ".:name".
            if (path[0] == '$' || last.find(':') == std::string::npos || last.rfind(".:", 0) == 0)
                continue;
            // "r/r * 66-128-4:" -> "66-128-4"
            const size_t colon = line.rfind(':', tab);
            const size_t space = line.rfind(' ', colon);
            streams[path] = line.substr(space + 1, colon - space - 1);
        }
        return streams;
    }

    static std::unique_ptr<TempDir> s_dir;
    static std::string s_image;
    static std::vector<Written> s_files;
    static std::string s_skip;
};

std::unique_ptr<TempDir> NtfsStreams::s_dir;
std::string NtfsStreams::s_image;
std::vector<Written> NtfsStreams::s_files;
std::string NtfsStreams::s_skip;

std::string nameOf(const CFileNode* n)
{
    return toUtf8(n->GetProperties()->NameView());
}

// Recurses into every child, files included, so streams of files inside folders are found with
// their full path, such as "dir/inner.txt:note".
void collectStreams(const CFileNode* folder, const std::string& prefix, std::set<std::string>& out)
{
    for (const CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling()) {
        const auto* p = dynamic_cast<const CNTFSFileProperties*>(c->GetProperties());
        if (p && p->IsNamedStream())
            out.insert(prefix + nameOf(c));
        collectStreams(c, prefix + nameOf(c) + "/", out);
    }
}

} // namespace

TEST_F(NtfsStreams, EveryStreamIsAFileBesideItsOwnerWithItsSizeStateAndTimes)
{
    CMemoryDevice device(readWholeFile(s_image));
    // DeleteTree frees the tree even when an ASSERT leaves the test early.
    std::unique_ptr<CFileNode, void (*)(CFileNode*)> root(ntfsTree(&device),
                                                          [](CFileNode* n) { DeleteTree(n); });
    ASSERT_TRUE(root);

    for (const Written& w : s_files) {
        SCOPED_TRACE(w.path);
        const CFileNode* node = findPath(root.get(), w.path);
        ASSERT_NE(node, nullptr);
        const IFileProperties* p = node->GetProperties();
        EXPECT_EQ(p->GetSize(), w.content.size());
        EXPECT_FALSE(p->IsFolder());
        EXPECT_EQ((p->GetStateFlags() & StateDeleted) != 0, w.deleted);
        // Plain files stop here; the rest are named streams, whose owner is the part before the
        // last ':'.
        const size_t colon = w.path.rfind(':');
        if (colon == std::string::npos)
            continue;
        const auto* sp = dynamic_cast<const CNTFSFileProperties*>(p);
        ASSERT_NE(sp, nullptr);
        EXPECT_TRUE(sp->IsNamedStream());
        // Beside its owner (a file or a folder), with the owner's times and state.
        const CFileNode* owner = findPath(root.get(), w.path.substr(0, colon));
        ASSERT_NE(owner, nullptr);
        // A stream is a sibling of its owner, not its child.
        EXPECT_EQ(owner->GetParent(), node->GetParent());
        EXPECT_EQ(owner->GetProperties()->GetModificationTime(), p->GetModificationTime());
        EXPECT_EQ(owner->GetProperties()->GetCreationTime(), p->GetCreationTime());
        EXPECT_EQ(owner->GetProperties()->GetStateFlags(), p->GetStateFlags());
    }
    // "dir" stays a folder although a stream named "dir:fs" lies beside it.
    EXPECT_TRUE(findPath(root.get(), "dir")->IsFolder());

    // The same streams The Sleuth Kit lists, no more.
    std::set<std::string> ours;
    collectStreams(root.get(), "", ours);
    std::set<std::string> theirs;
    for (const auto& [path, id] : flsStreams())
        theirs.insert(path);
    EXPECT_EQ(ours, theirs);
}

TEST_F(NtfsStreams, RecoverSavesEachStreamByteExactUnderItsColonName)
{
    TempDir out;
    const CliRun rec = cli("recover " + shellQuote(s_image) + " --out " + shellQuote(out.path()));
    ASSERT_EQ(rec.code, 0) << rec.out;
    for (const Written& w : s_files) {
        SCOPED_TRACE(w.path);
        // Each stream is saved under its colon name beside its owner, inside the "1 NTFS" folder.
        EXPECT_EQ(readWholeFile(out.file("1 NTFS/" + w.path)), w.content);
    }
    // icat reads the same bytes out of the same attribute.
    const auto streams = flsStreams();
    // s_files has 24 entries, four of them plain files (a.txt, dir/inner.txt, gone.txt, many.txt),
    // so fls must list the other 20 streams.
    EXPECT_EQ(streams.size(), s_files.size() - 4);
    for (const auto& [path, id] : streams) {
        SCOPED_TRACE(path + " " + id);
        const std::string icat = out.file("icat.bin");
        // The sh -c wrapper lets the redirection write icat's output into the file, which each
        // stream overwrites in turn.
        ASSERT_EQ(runShell("sh -c " +
                           shellQuote("icat " + shellQuote(s_image) + " " + id + " > " + shellQuote(icat))),
                  0);
        EXPECT_EQ(readWholeFile(out.file("1 NTFS/" + path)), readWholeFile(icat));
    }
}

TEST_F(NtfsStreams, WholeDiskSearchListsTheStreamsToo)
{
    const CliRun build = cli("search " + shellQuote(s_image) + " --build 1");
    ASSERT_EQ(build.code, 0) << build.out;
    // Each entry is a name, a tab and a size. 22 is the length of "kept inside the record" and 17
    // that of "a folder's stream".
    for (const char* name : {"a.txt:big\t5000", "a.txt:small\t22", "dir:fs\t17", "inner.txt:note\t3000",
                             "gone.txt:payload\t4000"})
        EXPECT_NE(build.out.find(name), std::string::npos) << name << "\n" << build.out;
}

// A destination that takes no colon in a name (ntfs-3g with Windows names, as FAT and exFAT
// refuse them too) gets the stream as "file_stream".
TEST_F(NtfsStreams, ADestinationWithoutColonsGetsAnUnderscore)
{
    TempDir dest;
    const std::string img = dest.file("dest.img");
    const std::string mnt = dest.file("mnt");
    // The image is mounted with windows_names, so the destination refuses ':' in names; without
    // root and FUSE the test is skipped.
    if (runShell("truncate -s 16M " + shellQuote(img) + " && mkntfs -q -F -f " + shellQuote(img) +
                 " >/dev/null 2>&1 && mkdir " + shellQuote(mnt) + " && ntfs-3g -o windows_names " +
                 shellQuote(img) + " " + shellQuote(mnt)) != 0)
        GTEST_SKIP() << "cannot mount an ntfs-3g destination with windows_names here (root and FUSE needed)";
    // The deleter unmounts the destination when the test ends, also after a failed ASSERT.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> unmount(
        &mnt, [](const std::string* m) { runShell("umount " + shellQuote(*m)); });
    const CliRun rec =
        cli("recover " + shellQuote(s_image) + " --out " + shellQuote(mnt) + " --include 'a.txt*'");
    ASSERT_EQ(rec.code, 0) << rec.out;
    // Maps each saved file name to the path it was written under, so its content can be looked up
    // in s_files.
    const std::map<std::string, std::string> saved = {
        {"a.txt", "a.txt"}, {"a.txt_small", "a.txt:small"}, {"a.txt_big", "a.txt:big"}};
    for (const auto& [name, written] : saved) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> want;
        for (const Written& w : s_files)
            if (w.path == written)
                want = w.content;
        // An empty want would mean the path is missing from s_files, and the comparison would be
        // meaningless.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(readWholeFile(mnt + "/1 NTFS/" + name), want);
    }
}
