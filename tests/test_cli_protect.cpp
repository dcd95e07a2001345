// The command line never writes where it could hurt: not onto the device being read, not into
// the current folder (its log), not outside the output folder (long names, deep folders), and
// it says so when a partition table promises more than the disk holds.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/fat_images.h"

using namespace brv::test;

namespace {

// Every saving command refuses a destination on the source and writes nothing there (made is
// the first thing a save would create).
void expectSaveRefused(const std::string& source, const std::string& inside, const std::string& made)
{
    for (const char* command : {"recover", "carve", "search --build 1", "scan"}) {
        SCOPED_TRACE(std::string(command) + " " + source);
        const CliRun r = cli(std::string(command) + " " + shellQuote(source) + " --out " + shellQuote(inside));
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("brevindel-cli: '" + inside + "' is on the source partition/disk '" + source + "'"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("--allow-source"), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(made)) << "nothing may be written first";
    }
}

size_t entriesIn(const std::string& dir)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

// Part of an image attached to a loop device and the file system there mounted: what a user
// has after opening a disk image's partition in the file manager. Undone on destruction.
class LoopMount {
  public:
    LoopMount(const std::string& image, uint64_t offset, const char* type)
    {
        if (::geteuid() != 0) {
            m_skip = "needs root to attach a loop device";
            return;
        }
        std::string out;
        const int rc = runShell(
            "losetup --find --show --offset " + std::to_string(offset) + " " + shellQuote(image), &out);
        // The device's name is the last line; warnings may come before it.
        const size_t at = out.rfind("/dev/loop");
        if (at != std::string::npos)
            m_loop = out.substr(at, out.find('\n', at) - at);
        if (rc != 0 || m_loop.empty()) {
            m_skip = "losetup failed: " + out;
            return;
        }
        if (::mount(m_loop.c_str(), m_dir.path().c_str(), type, 0, nullptr) != 0) {
            m_skip = "cannot mount " + m_loop + " as " + type + ": " + std::strerror(errno);
            return;
        }
        m_mounted = true;
    }
    ~LoopMount()
    {
        if (m_mounted)
            ::umount(m_dir.path().c_str());
        if (!m_loop.empty())
            runShell("losetup -d " + shellQuote(m_loop));
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;
    bool mounted() const { return m_mounted; }
    const std::string& skipReason() const { return m_skip; }
    const std::string& loop() const { return m_loop; }
    std::string file(const std::string& name) const { return m_dir.file(name); }

  private:
    TempDir m_dir;
    std::string m_loop;
    std::string m_skip;
    bool m_mounted = false;
};

// An image file (or device) mounted by a FUSE driver itself, without a loop device: ntfs-3g by
// default, or the command given ("fusefat -o rw+").
class FuseMount {
  public:
    explicit FuseMount(const std::string& image, const std::string& driver = "ntfs-3g")
    {
        std::string out;
        m_mounted = runShell(driver + " " + shellQuote(image) + " " + shellQuote(m_dir.path()), &out) == 0 &&
                    runShell("mountpoint -q " + shellQuote(m_dir.path())) == 0;
        if (!m_mounted)
            m_skip = driver + " cannot mount here: " + out;
    }
    ~FuseMount()
    {
        if (m_mounted)
            runShell("umount " + shellQuote(m_dir.path()));
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    bool mounted() const { return m_mounted; }
    const std::string& skipReason() const { return m_skip; }
    std::string file(const std::string& name) const { return m_dir.file(name); }

  private:
    TempDir m_dir;
    std::string m_skip;
    bool m_mounted = false;
};

// An NTFS image made by mkntfs, files put in by ntfscp (no mount needed).
class NtfsImage {
  public:
    bool Make(const std::string& label, int sizeMiB)
    {
        m_image = m_dir.file("ntfs.img");
        return runShell("truncate -s " + std::to_string(sizeMiB) + "M " + shellQuote(m_image) +
                        " && mkntfs -F -Q -q -L " + shellQuote(label) + " " + shellQuote(m_image)) == 0;
    }
    bool Put(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string host = m_dir.file("src");
        return writeWholeFile(host, bytes) && runShell("ntfscp " + shellQuote(m_image) + " " +
                                                       shellQuote(host) + " " + shellQuote(name)) == 0;
    }
    const std::string& Path() const { return m_image; }

  private:
    TempDir m_dir;
    std::string m_image;
};

// Folders 240 characters long, `depth` of them, one in the other, with DEEP.BIN at the bottom:
// more than a Linux path can hold.
bool putDeepFile(FatImageMaker& img, int depth, const std::vector<uint8_t>& data)
{
    std::string path;
    for (int level = 1; level <= depth; ++level) {
        std::string name = "d" + std::to_string(level) + "-";
        name.resize(240, 'x');
        path += (path.empty() ? "" : "/") + name;
        if (!img.Mmd(path))
            return false;
    }
    return img.Put(path + "/DEEP.BIN", data);
}

std::string cjkName(int characters)
{
    std::string name;
    for (int i = 0; i < characters; ++i)
        name += "\xe5\x86\x99";
    return name;
}

} // namespace

// Saving into a file system mounted from the image being read (through a loop device, or by a
// FUSE driver reading the image itself) would overwrite what is being recovered: every saving
// command refuses it before writing anything, unless told --allow-source.
TEST(CliProtect, DestinationOnTheSourceIsRefused)
{
    // A card image: FAT16 in its first 16 MiB, and an ext2 volume after it that the kernel can
    // mount here (vfat may not be built in).
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n SOURCE", 16384));
    const auto data = patternBytes(9000, 7);
    ASSERT_TRUE(img.Put("PHOTO.JPG", data));
    TempDir work;
    const std::string ext = work.file("ext.img");
    ASSERT_EQ(runShell("truncate -s 8M " + shellQuote(ext) + " && mkfs.ext2 -q " + shellQuote(ext) +
                       " && dd status=none bs=1M oflag=append conv=notrunc if=" + shellQuote(ext) +
                       " of=" + shellQuote(img.Path())),
              0);
    ASSERT_EQ(std::filesystem::file_size(img.Path()), 24u << 20);
    LoopMount mounted(img.Path(), 16 << 20, "ext2");
    if (!mounted.mounted())
        GTEST_SKIP() << mounted.skipReason();

    const std::string inside = mounted.file("saved/here");
    expectSaveRefused(img.Path(), inside, mounted.file("saved"));
    expectSaveRefused(mounted.loop(), inside, mounted.file("saved"));

    // Elsewhere is fine; on the source only when insisted on.
    TempDir elsewhere;
    CliRun r = cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(elsewhere.path()));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("source partition/disk"), std::string::npos) << r.out;
    r = cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(inside) + " --allow-source");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("warning: '" + inside + "' is on the source partition/disk"), std::string::npos)
        << r.out;
    const auto saved = savedByName(inside);
    ASSERT_TRUE(saved.count("PHOTO.JPG")) << r.out;
    EXPECT_EQ(readWholeFile(saved.at("PHOTO.JPG")), data);

    // ntfs-3g reads the image file itself: no loop device, the image is the mount's source.
    NtfsImage ntfs;
    ASSERT_TRUE(ntfs.Make("FUSED", 16));
    FuseMount fused(ntfs.Path());
    if (!fused.mounted())
        GTEST_SKIP() << fused.skipReason();
    expectSaveRefused(ntfs.Path(), fused.file("saved"), fused.file("saved"));
}

// fusefat names itself, not the image, as the mount's source: the check finds the image among
// the files its server holds open, whether it reads the image or the image's loop device.
TEST(CliProtect, DestinationOnAFuseFatMountOfTheSourceIsRefused)
{
    if (::geteuid() != 0 || runShell("command -v fusefat") != 0)
        GTEST_SKIP() << "needs root and fusefat";
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n SOURCE", 16384));
    ASSERT_TRUE(img.Put("PHOTO.JPG", patternBytes(9000, 7)));
    // fusefat marks the volume in its first table entries when it first mounts it: the image
    // is taken as it stands after one mount, which later mounts leave alone.
    {
        FuseMount marking(img.Path(), "fusefat -o rw+");
        if (!marking.mounted())
            GTEST_SKIP() << marking.skipReason();
    }
    const std::vector<uint8_t> before = img.Bytes();
    {
        FuseMount fused(img.Path(), "fusefat -o rw+");
        if (!fused.mounted())
            GTEST_SKIP() << fused.skipReason();
        expectSaveRefused(img.Path(), fused.file("saved"), fused.file("saved"));
    }
    {
        std::string loop;
        ASSERT_EQ(runShell("losetup --find --show " + shellQuote(img.Path()), &loop), 0) << loop;
        loop = loop.substr(loop.rfind("/dev/loop"));
        loop = loop.substr(0, loop.find('\n'));
        {
            FuseMount fused(loop, "fusefat -o rw+");
            if (fused.mounted()) {
                expectSaveRefused(img.Path(), fused.file("saved"), fused.file("saved"));
                expectSaveRefused(loop, fused.file("saved"), fused.file("saved"));
            } else {
                ADD_FAILURE() << fused.skipReason();
            }
        }
        runShell("losetup -d " + shellQuote(loop));
    }
    EXPECT_TRUE(img.Bytes() == before) << "the image was written through the FUSE mount";
}

// A file 20 folders of 240 characters deep: saved below the volume's folder, the folders that
// do not fit a path folded, each listed.
TEST(CliProtect, DeepPathsStayInTheOutputFolder)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n DEEP", 20480));
    const auto deep = patternBytes(3000, 1);
    ASSERT_TRUE(putDeepFile(img, 20, deep));

    TempDir out;
    const CliRun r = cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(out.path()));
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_EQ(entriesIn(out.path()), 1u) << "one folder for the volume, nothing beside it";
    const std::string volume = std::filesystem::directory_iterator(out.path())->path().string();

    const auto saved = savedByName(out.path());
    ASSERT_EQ(saved.size(), 1u) << r.out;
    ASSERT_TRUE(saved.count("DEEP.BIN")) << r.out;
    const std::string deepPath = saved.at("DEEP.BIN");
    EXPECT_EQ(deepPath.rfind(volume + "/d1-xxx", 0), 0u) << deepPath;
    EXPECT_LT(deepPath.size(), 4096u);
    EXPECT_EQ(readWholeFile(deepPath), deep);
    // The file's own folder is the 20th, folded: its name starts as on disk, marked.
    const std::string folder = deepPath.substr(0, deepPath.rfind('/'));
    EXPECT_EQ(folder.substr(folder.rfind('/') + 1, 4), "d20-") << folder;

    const auto lines = linesStarting(r.out, "shortened: ");
    ASSERT_FALSE(lines.empty()) << r.out;
    bool listed = false;
    for (const std::string& line : lines)
        listed = listed || line.rfind("shortened: " + folder + " (name on disk: d1-xxx", 0) == 0;
    EXPECT_TRUE(listed) << r.out;
    EXPECT_NE(r.out.find("shortened names: " + std::to_string(lines.size()) + "\n"), std::string::npos)
        << r.out;
}

// A name of 100 CJK characters is 300 bytes of UTF-8, more than a Linux name may have: saved
// under a shortened name that keeps its start and type. (mtools cuts such a name itself;
// ntfscp keeps it whole.)
TEST(CliProtect, NameOf300BytesIsSavedShortened)
{
    NtfsImage img;
    ASSERT_TRUE(img.Make("WIDE", 16));
    const std::string cjk = cjkName(100) + ".txt";
    const auto wide = patternBytes(2000, 2);
    ASSERT_TRUE(img.Put(cjk, wide));

    TempDir out;
    const CliRun r = cli("recover " + shellQuote(img.Path()) + " --out " + shellQuote(out.path()));
    ASSERT_EQ(r.code, 0) << r.out;
    const auto saved = savedByName(out.path());
    std::string name, path;
    for (const auto& [n, p] : saved)
        if (n.rfind("\xe5\x86\x99", 0) == 0) {
            name = n;
            path = p;
        }
    ASSERT_FALSE(name.empty()) << r.out;
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.rfind(cjkName(70), 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 13, 1), "~") << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".txt") << name;
    EXPECT_EQ(readWholeFile(path), wide);
    EXPECT_NE(r.out.find("shortened names: 1\nshortened: " + path + " (name on disk: " + cjk + ")\n"),
              std::string::npos)
        << r.out;
}

// The log goes to the state folder (or stderr with --verbose), never to the current folder,
// which may be a folder on the device being recovered.
TEST(CliProtect, LogNeverLandsInTheCurrentFolder)
{
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n LOGS", 20480));
    ASSERT_TRUE(putDeepFile(img, 20, patternBytes(100, 3))); // folding the folders is logged
    TempDir work;
    const std::string cwd = work.file("cwd"), state = work.file("state"), out = work.file("out");
    ASSERT_EQ(::mkdir(cwd.c_str(), 0755), 0);
    auto run = [&](const std::string& extra, std::string& output) {
        return runShell("cd " + shellQuote(cwd) + " && XDG_STATE_HOME=" + shellQuote(state) + " " +
                            shellQuote(BREVINDEL_CLI_PATH) + " recover " + shellQuote(img.Path()) +
                            " --out " + shellQuote(out) + extra,
                        &output);
    };

    std::string output;
    ASSERT_EQ(run("", output), 0) << output;
    EXPECT_EQ(entriesIn(cwd), 0u);
    const std::string log = state + "/brevindel/brevindel-cli.log";
    const auto logged = readWholeFile(log);
    EXPECT_NE(std::string(logged.begin(), logged.end()).find("too long for a path here"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((state + "/brevindel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(output.find("too long for a path here"), std::string::npos)
        << "the log is not for the terminal";

    std::filesystem::remove_all(state);
    output.clear();
    ASSERT_EQ(run(" --verbose", output), 0) << output;
    EXPECT_NE(output.find("too long for a path here"), std::string::npos) << output;
    EXPECT_EQ(entriesIn(cwd), 0u);
    EXPECT_FALSE(std::filesystem::exists(log));
}

// A symlink or another user's folder where the log goes (a user's state folder under sudo -E):
// the command still works, and nothing the link names or the folder holds is written.
TEST(CliProtect, LogNeverWritesThroughAPlantedLink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the folder of another user";
    FatImageMaker img;
    ASSERT_TRUE(img.Mkfs("-F 16 -n LOGS", 20480));
    ASSERT_TRUE(putDeepFile(img, 20, patternBytes(100, 3))); // folding the folders is logged
    TempDir work;
    const std::string victim = work.file("victim");
    auto put = [](const std::string& path, const std::string& text) {
        return static_cast<bool>(std::ofstream(path, std::ios::binary) << text);
    };
    auto text = [](const std::string& path) {
        const auto bytes = readWholeFile(path);
        return std::string(bytes.begin(), bytes.end());
    };
    const struct {
        const char* what;
        uid_t folderOwner;
        bool link; // the log's name is a symlink to the victim, else another user's own log
    } cases[] = {{"symlink in our folder", 0, true}, {"another user's folder", 65534, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(work.file("state"));
        std::filesystem::remove_all(work.file("out"));
        const std::string folder = work.file("state/brevindel");
        const std::string log = folder + "/brevindel-cli.log";
        ASSERT_TRUE(std::filesystem::create_directories(folder));
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        ASSERT_TRUE(put(victim, "secret"));
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        if (c.link) {
            ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
        } else {
            ASSERT_TRUE(put(log, "theirs"));
            ASSERT_EQ(::chown(log.c_str(), c.folderOwner, c.folderOwner), 0);
        }
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        std::string output;
        EXPECT_EQ(runShell("XDG_STATE_HOME=" + shellQuote(work.file("state")) + " " +
                               shellQuote(BREVINDEL_CLI_PATH) + " recover " + shellQuote(img.Path()) +
                               " --out " + shellQuote(work.file("out")),
                           &output),
                  0)
            << output;
        EXPECT_EQ(text(victim), "secret");
        if (!c.link) {
            EXPECT_EQ(text(log), "theirs");
        }
    }
}

// A table that lists partitions past the end of a cut image: listed and marked, not left out;
// the one that starts past the end cannot be read and `tree` says why.
TEST(CliProtect, PartitionsPastTheEndAreListedAndMarked)
{
    TempDir dir;
    const std::string disk = dir.file("disk.img");
    ASSERT_EQ(runShell("truncate -s 20M " + shellQuote(disk)), 0);
    ASSERT_EQ(runShell("printf 'label: dos\\nstart=2048, size=8192, type=6\\nstart=10240, size=20480, "
                       "type=6\\nstart=30720, size=10240, type=6\\n' | sfdisk -q " +
                       shellQuote(disk)),
              0);
    FatImageMaker first;
    ASSERT_TRUE(first.Mkfs("-F 12 -n FIRST", 4096));
    ASSERT_TRUE(first.Put("KEPT.TXT", patternBytes(700, 5)));
    ASSERT_EQ(runShell("dd if=" + shellQuote(first.Path()) + " of=" + shellQuote(disk) +
                       " bs=512 seek=2048 conv=notrunc"),
              0);
    // Cut at 12 MiB (24576 sectors): the second partition loses its end, the third lies beyond.
    ASSERT_EQ(::truncate(disk.c_str(), 12 << 20), 0);

    CliRun r = cli("partitions " + shellQuote(disk));
    EXPECT_EQ(r.code, 0) << r.out;
    const auto rows = [&] {
        std::vector<std::string> found;
        for (const char* n : {"1 ", "2 ", "3 "})
            found.push_back(linesStarting(r.out, n).empty() ? "" : linesStarting(r.out, n)[0]);
        return found;
    }();
    EXPECT_NE(rows[0].find("FAT12"), std::string::npos) << r.out;
    EXPECT_EQ(rows[0].find("past the end"), std::string::npos) << r.out;
    EXPECT_NE(rows[1].find("[runs 6144 sectors past the end of the disk: cut short]"), std::string::npos)
        << r.out;
    EXPECT_NE(rows[2].find("30720"), std::string::npos) << r.out;
    EXPECT_NE(rows[2].find("[starts past the end of the disk: cannot be read]"), std::string::npos) << r.out;

    r = cli("partitions " + shellQuote(disk) + " --json");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(
        r.out.find("\"index\": 1, \"start\": 2048, \"sectors\": 8192, \"bytes\": 4194304, \"fileSystem\": "
                   "\"FAT12\", \"fileSystemType\": 0, \"label\": \"FIRST\"}"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"sectorsPastEnd\": 6144, \"startsPastEnd\": false}"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"index\": 3, \"start\": 30720, \"sectors\": 10240"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"sectorsPastEnd\": 10240, \"startsPastEnd\": true}"), std::string::npos) << r.out;

    r = cli("tree " + shellQuote(disk) + " --partition 3");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("brevindel-cli: volume 3 of '" + disk +
                         "' cannot be read: the partition table puts it at sector 30720, past the end of the "
                         "disk (24576 sectors)"),
              std::string::npos)
        << r.out;
    r = cli("tree " + shellQuote(disk) + " --partition 2");
    EXPECT_NE(r.out.find("warning: volume 2 of '" + disk + "' runs 6144 sectors past the end of the disk"),
              std::string::npos)
        << r.out;
    r = cli("tree " + shellQuote(disk) + " --partition 1");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("KEPT.TXT"), std::string::npos) << r.out;
}
