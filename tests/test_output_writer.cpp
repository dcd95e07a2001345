// The recovery writer over hand-built catalogue trees on an in-memory device.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sys/stat.h>
#include <thread>

#include "common/text.h"
#include "output/recovery_writer.h"
#include "output/target_files.h"
#include "storage/memory_device.h"
#include "support/output_fixture.h"

using namespace brv;
using namespace brv::test;

namespace {

// Cluster 0 of the volume begins at sector 100 of the image, so cluster c starts at sector 100 +
// 4c. For example, run {10, 1} is read from byte (100 + 40) * 512 = 71680.
constexpr uint64_t kFirstSector = 100;
constexpr uint32_t kSpc = 4; // 2 KiB clusters
constexpr uint64_t kCluster = kSpc * kSectorSize;

// What the file's bytes must be, read straight from the image.
std::string expectedBytes(const std::vector<uint8_t>& image, std::initializer_list<DataRun> runs,
                          uint64_t size)
{
    // Builds the expected content the way the writer must. Each run is copied whole from the
    // image, or as zeros when it is sparse, and the result is then cut to the file size, dropping
    // the tail of the last cluster.
    std::string out;
    for (const DataRun& r : runs) {
        if (isSparse(r)) {
            out.append(r.length * kCluster, '\0');
            continue;
        }
        const size_t at = (kFirstSector + r.start * kSpc) * kSectorSize;
        out.append(reinterpret_cast<const char*>(image.data()) + at, r.length * kCluster);
    }
    out.resize(size);
    return out;
}

// Members are built in declaration order: first the image, then the device reading it, then the
// root named Vol, then the destination. Last comes a Progress that reports to the recording sink
// and watches its token for cancellation.
struct WriterTest : ::testing::Test {
    std::vector<uint8_t> image = patternImage(4096); // 2 MiB
    CMemoryDevice device{image};
    TreePtr root{makeRoot(u"Vol", kFirstSector, kSpc)};
    TempDir dest;
    RecordingSaveSink sink;
    Progress progress{&sink, &sink.token};
    LogCapture log;

    // Marks the node checked through the root, and only checked nodes are expected in the saved
    // tree.
    void check(CFileNode* node) { root->SetCheckState(node, false, CheckChecked); }
    // Files made through checkedFile are meant to be saved, while those made with addFile alone
    // stay unchecked and must not appear.
    CFileNode* checkedFile(CFileNode* parent, const std::u16string& name, uint64_t size,
                           std::initializer_list<DataRun> runs, uint16_t attr = 0)
    {
        CFileNode* n = addFile(parent, name, size, runs, attr);
        check(n);
        return n;
    }
    // A tree save goes into a top folder named after the root, so paths are checked below
    // dest/Vol.
    std::string vol(const std::string& rel = "") const
    {
        return dest.file("Vol" + (rel.empty() ? "" : "/" + rel));
    }
    // On success the created path handed back must match what GetSavedLocation reports; on failure
    // it is not compared.
    Status run(RecoveryWriter& writer)
    {
        std::string created;
        Status status = writer.RecoverTree(root.get(), dest.path(), created);
        if (!status.failed()) {
            EXPECT_EQ(created, writer.GetSavedLocation());
        }
        return status;
    }
};

} // namespace

TEST_F(WriterTest, CopiesCheckedPartOfTreeByteExact)
{
    CFileNode* docs = addFolder(root.get(), u"Docs");
    // Fragmented, the second piece first on disk; the last cluster is cut at the size.
    checkedFile(docs, u"a.txt", 5000, {{10, 1}, {3, 2}});
    // skip.txt stays unchecked, so Docs must end up holding only a.txt and big.bin.
    addFile(docs, u"skip.txt", 10, {{40, 1}});
    // Longer than one 128-sector chunk, ending inside a chunk.
    checkedFile(docs, u"big.bin", 200000, {{20, 100}});
    // Partial has one checked and one unchecked child. Unchecked has no checked child, so its
    // folder must not be created at all.
    CFileNode* partial = addFolder(root.get(), u"Partial");
    checkedFile(partial, u"in.bin", 100, {{7, 1}});
    addFile(partial, u"out.bin", 100, {{8, 1}});
    CFileNode* unchecked = addFolder(root.get(), u"Unchecked");
    addFile(unchecked, u"never.bin", 100, {{9, 1}});
    // A checked empty file with no runs is still created and counted as a saved file.
    checkedFile(root.get(), u"zero.dat", 0, {});
    // The middle run is sparse, so the file holds cluster 5, then 2048 zeros, then cluster 6,
    // ending 5 bytes short of the last cluster.
    checkedFile(root.get(), u"holes.bin", 3 * kCluster - 5, {{5, 1}, {kSparseRunStart, 1}, {6, 1}});

    RecoveryWriter writer(&device, progress);
    ASSERT_TRUE(run(writer).ok());
    EXPECT_EQ(listDir(dest.path()), std::vector<std::string>{"Vol"});
    EXPECT_EQ(listDir(vol()), (std::vector<std::string>{"Docs", "Partial", "holes.bin", "zero.dat"}));
    EXPECT_EQ(listDir(vol("Docs")), (std::vector<std::string>{"a.txt", "big.bin"}));
    EXPECT_EQ(listDir(vol("Partial")), std::vector<std::string>{"in.bin"});

    EXPECT_EQ(readFile(vol("Docs/a.txt")), expectedBytes(image, {{10, 1}, {3, 2}}, 5000));
    // 200000 bytes span three full 128-sector (65536-byte) chunks plus 3392 bytes of a fourth.
    EXPECT_EQ(readFile(vol("Docs/big.bin")), expectedBytes(image, {{20, 100}}, 200000));
    EXPECT_EQ(readFile(vol("Partial/in.bin")), expectedBytes(image, {{7, 1}}, 100));
    EXPECT_EQ(readFile(vol("zero.dat")), "");
    const std::string holes = readFile(vol("holes.bin"));
    EXPECT_EQ(holes, expectedBytes(image, {{5, 1}, {kSparseRunStart, 1}, {6, 1}}, 3 * kCluster - 5));
    EXPECT_EQ(holes.substr(kCluster, kCluster), std::string(kCluster, '\0'));

    // 5000 + 200000 + 100 + 6139 = 211239. zero.dat adds no bytes but is still one of the five
    // files.
    const uint64_t written = 5000u + 200000 + 100 + 3 * kCluster - 5;
    EXPECT_EQ(sink.total, written) << "the stage announces the checked bytes";
    EXPECT_EQ(sink.files, 5u);
    EXPECT_EQ(sink.bytes, written);
    EXPECT_EQ(sink.counted, written);
    EXPECT_EQ(writer.GetWrittenBytes(), written);
    EXPECT_EQ(sink.names.size(), 5u);
    EXPECT_EQ(writer.GetRecoveredCount(), 5u);
    EXPECT_EQ(writer.GetFailedCount(), 0u);
    ASSERT_EQ(sink.finishes.size(), 1u);
    EXPECT_TRUE(sink.finishes[0].ok());
    // A save with no damage and no renaming leaves the log empty.
    EXPECT_EQ(log.text(), "");
}

// Vol already exists in the destination, so the whole save goes to Vol_000 and keep.txt stays as
// it was. Inside, equal names are numbered, files and folders alike, so the second a.txt becomes
// a_000.txt and the second Photos folder becomes Photos_000 holding q.jpg.
TEST_F(WriterTest, CollisionsAreNumberedNeverOverwritten)
{
    ASSERT_EQ(mkdir(dest.file("Vol").c_str(), 0777), 0);
    writeFile(dest.file("Vol/keep.txt"), "mine");
    checkedFile(root.get(), u"a.txt", 10, {{1, 1}});
    checkedFile(root.get(), u"a.txt", 20, {{2, 1}});
    checkedFile(root.get(), u"README", 30, {{3, 1}});
    checkedFile(root.get(), u"README", 40, {{4, 1}});
    checkedFile(addFolder(root.get(), u"Photos"), u"p.jpg", 1, {{5, 1}});
    checkedFile(addFolder(root.get(), u"Photos"), u"q.jpg", 1, {{6, 1}});

    RecoveryWriter writer(&device, progress);
    ASSERT_TRUE(run(writer).ok());
    EXPECT_EQ(writer.GetSavedLocation(), dest.file("Vol_000"));
    EXPECT_EQ(readFile(dest.file("Vol/keep.txt")), "mine");
    EXPECT_EQ(listDir(dest.file("Vol_000")), (std::vector<std::string>{"Photos", "Photos_000", "README",
                                                                   "README_000", "a.txt", "a_000.txt"}));
    EXPECT_EQ(readFile(dest.file("Vol_000/a_000.txt")), expectedBytes(image, {{2, 1}}, 20));
    EXPECT_EQ(readFile(dest.file("Vol_000/README_000")), expectedBytes(image, {{4, 1}}, 40));
    EXPECT_EQ(listDir(dest.file("Vol_000/Photos_000")), std::vector<std::string>{"q.jpg"});
}

// A slash inside a name becomes '_' rather than a subfolder, and a folder named ".." becomes "__",
// so nothing climbs out of Vol. The log carries both the name on disk and the name written.
TEST_F(WriterTest, UnsafeNamesAreMadeSafeAndLogged)
{
    checkedFile(root.get(), u"x/y.txt", 10, {{1, 1}});
    checkedFile(addFolder(root.get(), u".."), u"z", 10, {{2, 1}});

    RecoveryWriter writer(&device, progress);
    ASSERT_TRUE(run(writer).ok());
    EXPECT_EQ(listDir(vol()), (std::vector<std::string>{"__", "x_y.txt"}));
    EXPECT_EQ(listDir(vol("__")), std::vector<std::string>{"z"});
    EXPECT_EQ(listDir(dest.path()), std::vector<std::string>{"Vol"}) << "nothing may escape the top folder";
    EXPECT_NE(log.text().find("x/y.txt"), std::string::npos);
    EXPECT_NE(log.text().find("x_y.txt"), std::string::npos);
}

// The newline in the folder name and the ESC and DEL in the file name each become '_', while the
// printable rest of the escape sequence stays.
TEST_F(WriterTest, ControlCharactersInNamesAreReplaced)
{
    checkedFile(addFolder(root.get(), u"new\nline"), u"\x1b[2Jclear\x7f.txt", 10, {{1, 1}});

    RecoveryWriter writer(&device, progress);
    ASSERT_TRUE(run(writer).ok());
    EXPECT_EQ(listDir(vol()), std::vector<std::string>{"new_line"});
    EXPECT_EQ(listDir(vol("new_line")), std::vector<std::string>{"_[2Jclear_.txt"});
}

// Names too long for Linux are shortened and folders too deep for a path are folded, and
// every file still lands below the top folder, each change listed.
TEST_F(WriterTest, LongNamesAndDeepFoldersStayUnderTheTopFolder)
{
    // 100 CJK characters: 300 bytes of UTF-8, more than a name may have.
    std::u16string cjk(100, u'\u5199');
    // 100 three-byte characters plus ".txt" make 304 bytes, so this name must be shortened.
    checkedFile(root.get(), cjk + u".txt", 10, {{1, 1}});
    // Two branches, 20 folders of 240 characters each: 4800 bytes, past PATH_MAX.
    for (int branch = 0; branch < 2; ++branch) {
        CFileNode* folder = root.get();
        for (int depth = 0; depth < 20; ++depth) {
            // Each folder name is "<branch>-<depth>-" padded with 'd' to 240 characters, so its
            // start tells branch and depth apart.
            std::u16string name = asciiToU16(std::to_string(branch) + "-" + std::to_string(depth) + "-");
            name.resize(240, u'd');
            folder = addFolder(folder, name);
        }
        // deep0.bin reads cluster 2 and deep1.bin reads cluster 3.
        checkedFile(folder, u"deep" + asciiToU16(std::to_string(branch)) + u".bin", 100,
                    {{uint64_t(2 + branch), 1}});
    }

    RecoveryWriter writer(&device, progress);
    ASSERT_TRUE(run(writer).ok());
    EXPECT_EQ(writer.GetRecoveredCount(), 3u);
    EXPECT_EQ(listDir(dest.path()), std::vector<std::string>{"Vol"}) << "nothing may escape the top folder";

    // The map is keyed by file name alone, which works because the three saved files have
    // different names.
    std::map<std::string, std::string> saved; // file name -> path
    for (const auto& e : std::filesystem::recursive_directory_iterator(vol()))
        if (e.is_regular_file())
            saved[e.path().filename().string()] = e.path().string();
    ASSERT_EQ(saved.size(), 3u);
    for (const auto& [name, path] : saved) {
        SCOPED_TRACE(path);
        // Each saved path must start under Vol, stay below kPathMax, and have a last component of
        // at most kNameMax bytes.
        EXPECT_EQ(path.rfind(vol() + "/", 0), 0u);
        EXPECT_LT(path.size(), size_t(kPathMax));
        EXPECT_LE(name.size(), size_t(kNameMax));
    }
    ASSERT_TRUE(saved.count("deep0.bin") && saved.count("deep1.bin"));
    EXPECT_EQ(readFile(saved["deep0.bin"]), expectedBytes(image, {{2, 1}}, 100));
    EXPECT_EQ(readFile(saved["deep1.bin"]), expectedBytes(image, {{3, 1}}, 100));
    // Each branch keeps its own folders; a folded one keeps the start of its own name.
    for (int branch = 0; branch < 2; ++branch) {
        // The folder holding each deep file must still be that branch's depth-19 folder, whose
        // name starts with the five characters "0-19-" or "1-19-".
        const std::string& path = saved["deep" + std::to_string(branch) + ".bin"];
        const std::string folder = path.substr(0, path.rfind('/'));
        EXPECT_EQ(folder.substr(folder.rfind('/') + 1, 5), std::to_string(branch) + "-19-") << path;
    }
    // The first folder of branch 0, "0-0-" followed by 'd's, must still appear unfolded in the
    // path.
    EXPECT_NE(saved["deep0.bin"].find("/0-0-ddd"), std::string::npos)
        << "the shallow folders are kept as they are";

    // The one file that is not deep is the CJK file, and its shortened name must keep ".txt" and
    // its data.
    std::string cjkSaved;
    for (const auto& [name, path] : saved)
        if (name != "deep0.bin" && name != "deep1.bin")
            cjkSaved = path;
    EXPECT_EQ(cjkSaved.substr(cjkSaved.size() - 4), ".txt");
    EXPECT_EQ(readFile(cjkSaved), expectedBytes(image, {{1, 1}}, 10));

    // Every change is listed, from the name on disk to the path written.
    const auto& shortened = writer.GetShortenedNames();
    bool cjkListed = false, deepListed[2] = {false, false};
    for (const ShortenedName& s : shortened) {
        if (s.original == toUtf8(cjk) + ".txt") {
            EXPECT_EQ(s.saved, cjkSaved);
            cjkListed = true;
        }
        for (int branch = 0; branch < 2; ++branch)
            if (saved["deep" + std::to_string(branch) + ".bin"].rfind(s.saved + "/", 0) == 0 &&
                s.original.rfind(std::to_string(branch) + "-0-", 0) == 0)
                deepListed[branch] = true;
    }
    EXPECT_TRUE(cjkListed);
    EXPECT_TRUE(deepListed[0] && deepListed[1]);
    EXPECT_NE(log.text().find("too long"), std::string::npos);
}

// Five kinds of bad placement are each counted as a failure while the walk goes on. good.bin,
// checked after them, must still be saved whole.
TEST_F(WriterTest, UnreadableOrMissingDataIsReportedAsFailure)
{
    // A cluster ten past the sector count divided by four lies wholly beyond the device, since
    // clusters also start 100 sectors in. For straddle.bin, (sectors - 100) / 4 - 1 is the last
    // whole cluster inside the device (998 for 4096 sectors), so its next two clusters lie past
    // the end.
    const uint64_t pastEnd = device.GetSectorCount() / kSpc + 10;
    checkedFile(root.get(), u"past-end.bin", 100, {{pastEnd, 1}});
    // Starts inside the device, runs off its end.
    checkedFile(root.get(), u"straddle.bin", 3 * kCluster,
                {{(device.GetSectorCount() - kFirstSector) / kSpc - 1, 3}});
    // short.bin claims three clusters of size but has runs for only one. no-runs.bin has a size
    // but no runs. wrapping.bin starts at a cluster whose byte offset cannot fit in 64 bits.
    checkedFile(root.get(), u"short.bin", 3 * kCluster, {{1, 1}});
    checkedFile(root.get(), u"no-runs.bin", 10, {});
    checkedFile(root.get(), u"wrapping.bin", 10, {{UINT64_MAX / 2, 1}});
    checkedFile(root.get(), u"good.bin", 10, {{1, 1}});

    RecoveryWriter writer(&device, progress);
    EXPECT_TRUE(run(writer).ok()) << "failures never stop the walk";
    EXPECT_EQ(writer.GetFailedCount(), 5u);
    EXPECT_EQ(writer.GetRecoveredCount(), 1u);
    // The sink counts only the one saved file and reports the five failures.
    EXPECT_EQ(sink.files, 1u);
    EXPECT_EQ(sink.failed, 5u);
    for (const char* name : {"past-end.bin", "straddle.bin", "short.bin", "no-runs.bin", "wrapping.bin"})
        EXPECT_TRUE(log.contains(std::string("recover file fail, :") + name)) << name;
    EXPECT_FALSE(log.contains("recover file fail, :good.bin"));
    EXPECT_EQ(readFile(vol("good.bin")), expectedBytes(image, {{1, 1}}, 10));
    // The walk writes on past damage: the file keeps its full length, damage as zeros.
    EXPECT_EQ(readFile(vol("straddle.bin")).size(), 3 * kCluster);
    // The bytes counted are those left on disk, not those of the files removed.
    uint64_t onDisk = 0;
    // Sums the sizes of everything left in Vol, which holds only files here, to compare with the
    // writer's and the sink's counts.
    for (const std::string& name : listDir(vol()))
        onDisk += std::filesystem::file_size(vol(name));
    EXPECT_EQ(writer.GetWrittenBytes(), onDisk);
    EXPECT_EQ(sink.counted, onDisk);
}

namespace {

// Removes the save's top folder when the second file starts, as a user or a script might.
class FolderRemovingSink : public RecordingSaveSink {
  public:
    explicit FolderRemovingSink(std::string folder) : m_folder(std::move(folder)) {}
    // Calls the recording base first so names grows, and at the second file deletes the whole top
    // folder before that file is written.
    void OnFile(std::u16string_view name) override
    {
        RecordingSaveSink::OnFile(name);
        if (names.size() == 2)
            std::filesystem::remove_all(m_folder);
    }

  private:
    std::string m_folder;
};

} // namespace

// The top folder deleted mid-save: the save stops at the file that met it, with the system's
// reason, rather than failing every file left.
TEST_F(WriterTest, TopFolderRemovedMidSaveStopsTheSave)
{
    // Six 5000-byte files over three clusters each, starting at clusters 10, 13, 16 and on, so no
    // two share data.
    CFileNode* docs = addFolder(root.get(), u"Docs");
    for (int i = 0; i < 6; ++i)
        checkedFile(docs, u"f" + asciiToU16(std::to_string(i)) + u".bin", 5000, {{uint64_t(10 + i * 3), 3}});
    // This test reports to the removing sink through its own Progress; the fixture's sink is left
    // unused.
    FolderRemovingSink removing(vol());
    Progress own(&removing, &removing.token);
    RecoveryWriter writer(&device, own);
    const Status status = run(writer);
    // The failure must carry the system's text and the full path of f1.bin, the file that met the
    // missing folder. f0.bin counts as the one saved file, f1.bin as the one failure, and no third
    // file is announced.
    ASSERT_TRUE(status.failed());
    EXPECT_NE(status.reason.find("No such file or directory"), std::string::npos) << status.reason;
    EXPECT_NE(status.reason.find(vol() + "/Docs/f1.bin"), std::string::npos)
        << "the whole path: " << status.reason;
    EXPECT_EQ(removing.names.size(), 2u) << "nothing tried after the folder went";
    EXPECT_EQ(writer.GetRecoveredCount(), 1u);
    EXPECT_EQ(writer.GetFailedCount(), 1u);
    ASSERT_EQ(writer.GetFailedFiles().size(), 1u);
    EXPECT_EQ(writer.GetFailedFiles()[0].path, vol("Docs/f1.bin"));
    EXPECT_FALSE(std::filesystem::exists(vol()));
}

TEST_F(WriterTest, CancelStopsTheRun)
{
    checkedFile(root.get(), u"1.bin", 4000, {{1, 2}});
    checkedFile(root.get(), u"2.bin", 300000, {{20, 150}});
    checkedFile(root.get(), u"3.bin", 10, {{3, 1}});
    // The sink cancels once 1.bin is done and two 64 KiB chunks of 2.bin are in. 2.bin therefore
    // stays 131072 bytes long, 3.bin is never started, and only 1.bin counts as saved.
    sink.cancelAfterBytes = 4000 + 65536 * 2;

    RecoveryWriter writer(&device, progress);
    EXPECT_TRUE(run(writer).cancelled());
    EXPECT_EQ(sink.files, 1u);
    EXPECT_EQ(writer.GetFailedCount(), 0u) << "the interrupted file is no failure";
    EXPECT_EQ(listDir(vol()), (std::vector<std::string>{"1.bin", "2.bin"}));
    // The file being written when the user cancelled stays as far as it got.
    EXPECT_EQ(readFile(vol("2.bin")), expectedBytes(image, {{20, 150}}, 65536 * 2));
    ASSERT_EQ(sink.finishes.size(), 1u);
    EXPECT_TRUE(sink.finishes[0].cancelled());

    // A token cancelled beforehand stops at the first file, before any of its data, and
    // leaves no empty file passing for it.
    std::string created;
    TempDir other;
    // The token was cancelled by the first run, and no sink is given. The free RecoverTree must
    // report cancelled and leave the folder it hands back empty.
    Progress cancelled(nullptr, &sink.token);
    EXPECT_TRUE(RecoverTree(&device, root.get(), other.path(), created, cancelled).cancelled());
    EXPECT_EQ(listDir(created), std::vector<std::string>{});
}

TEST_F(WriterTest, TimesAndReadOnlyBitAreApplied)
{
    // 2021-03-04 05:06:07.1234567 UTC and a day later.
    const FileTime modified = (1614834367ull + kFileTimeUnixEpochSeconds) * 10000000 + 1234567;
    // FileTime counts 100-nanosecond ticks from kFileTimeUnixEpochSeconds before the Unix epoch.
    // So 1234567 ticks are 123456700 ns, and 864000000000 ticks are 86400 s, one day.
    const FileTime accessed = modified + 864000000000ull;
    struct Case {
        const char16_t* name;
        uint16_t attr;
        uint32_t mask;
        bool timesSet;
        bool readOnly;
    };
    // Times are applied only under masks saying the file system supplied them: MaskFileSystem and
    // a mask with MaskModificationTime set them, while MaskRaw leaves the time of writing. Only
    // AttrReadOnly clears the write bits; hidden and system leave the mode alone.
    const Case cases[] = {
        {u"plain", AttrArchive, MaskFileSystem, true, false},
        {u"readonly", AttrReadOnly, MaskFileSystem, true, true},
        {u"hidden", AttrHidden | AttrSystem, MaskFileSystem, true, false},
        {u"raw", 0, MaskRaw, false, false},
        {u"modonly", 0, MaskName | MaskSize | MaskModificationTime, true, false},
    };
    for (const Case& c : cases) {
        CFileNode* n = checkedFile(root.get(), c.name, 10, {{1, 1}}, c.attr);
        propsOf(n)->SetTimes(modified - 1, modified, accessed);
        propsOf(n)->SetMask(c.mask);
    }
    // Five seconds of slack make sure an unset time, stamped at writing, is not older than before.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
    RecoveryWriter writer(&device, progress);
    ASSERT_TRUE(run(writer).ok());

    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.name));
        struct stat st {};
        ASSERT_EQ(stat(vol(toUtf8(c.name)).c_str(), &st), 0);
        EXPECT_EQ(readFile(vol(toUtf8(c.name))).size(), 10u);
        if (c.timesSet) {
            EXPECT_EQ(st.st_mtim.tv_sec, 1614834367);
            EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
        } else {
            EXPECT_GE(st.st_mtim.tv_sec, std::chrono::system_clock::to_time_t(before));
        }
        // The access time is compared only where the case's mask includes MaskLastAccessTime.
        if (c.mask & MaskLastAccessTime) {
            EXPECT_EQ(st.st_atim.tv_sec, 1614834367 + 86400);
        }
        // Read-only means all three write bits (0222) are cleared; otherwise at least one is set.
        EXPECT_EQ((st.st_mode & 0222) == 0, c.readOnly);
    }
}

// Each refusal must give a reason and touch nothing: created keeps its marker text and the
// destination holds only the file the test made.
TEST_F(WriterTest, RefusesMissingDestinationAndUncheckedRoot)
{
    addFile(root.get(), u"a", 1, {{1, 1}});
    std::string created = "untouched";
    RecoveryWriter writer(&device, progress);
    const auto expectFailure = [&](const Status& status, const char* what) {
        EXPECT_TRUE(status.failed()) << what;
        EXPECT_FALSE(status.reason.empty()) << what;
    };
    // The root is refused first because nothing under it is checked. Checking its child then lets
    // the two destination checks be reached.
    expectFailure(writer.RecoverTree(root.get(), dest.path(), created), "root not checked");
    root->SetCheckState(root->GetFirstChild(), false, CheckChecked);
    expectFailure(writer.RecoverTree(root.get(), dest.file("missing"), created), "missing destination");
    writeFile(dest.file("file"), "x");
    expectFailure(writer.RecoverTree(root.get(), dest.file("file"), created), "a file as destination");
    EXPECT_EQ(created, "untouched");
    EXPECT_EQ(listDir(dest.path()), std::vector<std::string>{"file"});
    // A trailing slash is fine.
    EXPECT_TRUE(writer.RecoverTree(root.get(), dest.path() + "/", created).ok());
    EXPECT_EQ(created, dest.file("Vol"));
}

// RecoverSingleFile writes to the exact target path with no top folder or numbering. Here it
// replaces the 10000-byte file already there with the 3000 bytes of good.bin.
TEST_F(WriterTest, SingleFileGoesToTheExactPathAndReportsFailure)
{
    CFileNode* good = addFile(root.get(), u"good.bin", 3000, {{2, 2}});
    // Cluster 1 << 30 lies far past the end of the 4096-sector device, so none of bad.bin's data
    // can be read.
    CFileNode* bad = addFile(root.get(), u"bad.bin", 3000, {{1u << 30, 2}});
    const std::string target = dest.file("preview.tmp");
    writeFile(target, std::string(10000, 'x')); // a temp file made beforehand is replaced
    EXPECT_TRUE(RecoverSingleFile(&device, good, target, progress).ok());
    EXPECT_EQ(readFile(target), expectedBytes(image, {{2, 2}}, 3000));
    EXPECT_EQ(sink.total, 3000u);
    EXPECT_EQ(sink.bytes, 3000u);
    EXPECT_EQ(sink.names, std::vector<std::u16string>{u"good.bin"});

    const Status unreadable = RecoverSingleFile(&device, bad, dest.file("bad.tmp"), progress);
    EXPECT_TRUE(unreadable.failed());
    EXPECT_NE(unreadable.reason.find("none of its data is on the device"), std::string::npos)
        << unreadable.reason;
    // Since nothing was read, the target is not left behind, and the log names the target path
    // rather than the node name.
    EXPECT_FALSE(std::filesystem::exists(dest.file("bad.tmp"))) << "nothing of it was read";
    EXPECT_TRUE(log.contains("recover file fail, :" + dest.file("bad.tmp")));

    // A folder or a node without a file-system root above it is not a file to save.
    CFileNode* folder = addFolder(root.get(), u"dir");
    EXPECT_TRUE(RecoverSingleFile(&device, folder, dest.file("dir.tmp"), progress).failed());
    // orphan has properties but no root above it; the test frees the properties it allocated once
    // the call returns.
    CFileNode orphan;
    orphan.SetProperties(new WriterProps(u"o", 1));
    EXPECT_TRUE(RecoverSingleFile(&device, &orphan, dest.file("o.tmp"), progress).failed());
    delete orphan.GetProperties();
    EXPECT_EQ(sink.finishes.size(), 4u) << "every save ends its progress";
}

namespace {

// Holds each save inside the writer for a while; tells whether two saves overlapped. Shared
// by the saving threads, so it keeps nothing but atomics.
class OverlapSink : public IRecoverSink {
  public:
    // inside counts the saves between OnFile and OnFinish. Finding it already nonzero at OnFile
    // means another save is running.
    void OnFile(std::u16string_view) override
    {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
    }
    void OnPosition(uint64_t, uint64_t) override
    {
        // Slowing each progress step widens the window in which a second save could enter.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    void OnFinish(const Status&) override { inside.fetch_sub(1); }
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

} // namespace

// Three threads save the same node to separate copies at once. Each save must succeed, no two may
// be inside the writer together, and each copy must hold the 327680 bytes of clusters 20 to 179.
TEST_F(WriterTest, SavesOfTheSameNodeNeverOverlap)
{
    CFileNode* node = addFile(root.get(), u"shared.bin", 5 * 65536, {{20, 160}});
    OverlapSink cb;
    std::vector<std::thread> threads;
    std::atomic<int> written{0};
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            Progress own(&cb, nullptr);
            if (RecoverSingleFile(&device, node, dest.file("copy" + std::to_string(i)), own).ok())
                ++written;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(written.load(), 3);
    EXPECT_FALSE(cb.overlapped.load());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(readFile(dest.file("copy" + std::to_string(i))),
                  expectedBytes(image, {{20, 160}}, 5 * 65536));
}
