// Whether a folder lies on the device or image being read, decided on fake sysfs and
// mountinfo trees: loop devices and their backing files, partitions, volumes built on them,
// FUSE mounts of an image file, the servers of FUSE mounts that name no file, and folders that
// do not exist yet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/source_check.h"
#include "test_tempdir.h"

using namespace brv;
using brvtest::TempDir;
using brvtest::writeFile;

namespace {

namespace fs = std::filesystem;

// Fake /sys and mountinfo. Disk sdz (240:0) with partition sdz1 (240:1); loop3 (240:32) reads
// card.img, loop4 (240:48) other.img, loop5 (240:64) a hard link to card.img; dm-0 (241:0) is
// built on loop3. Device numbers 240-241 are for local use: real folders never carry them.
class SourceCheckTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root = fs::canonical(dir.path()).string();
        image = root + "/images/card.img";
        other = root + "/images/other.img";
        ASSERT_TRUE(writeFile(image, "card"));
        ASSERT_TRUE(writeFile(other, "other"));
        ASSERT_EQ(::link(image.c_str(), (root + "/images/card-link.img").c_str()), 0);

        const std::string sys = root + "/sys";
        struct Node {
            const char* dir; // below sys/block
            const char* dev;
            bool partition;
            const char* backing;
        } nodes[] = {{"sdz", "240:0", false, nullptr},
                     {"sdz/sdz1", "240:1", true, nullptr},
                     {"loop3", "240:32", false, "/images/card.img"},
                     {"loop4", "240:48", false, "/images/other.img"},
                     {"loop5", "240:64", false, "/images/card-link.img"},
                     {"loop6", "240:80", false, nullptr}, // unused: no backing file
                     {"dm-0", "241:0", false, nullptr}};
        fs::create_directories(sys + "/dev/block");
        fs::create_directories(sys + "/class/block");
        for (const Node& n : nodes) {
            const std::string d = sys + "/block/" + n.dir;
            ASSERT_TRUE(writeFile(d + "/dev", std::string(n.dev) + "\n"));
            if (n.partition) {
                ASSERT_TRUE(writeFile(d + "/partition", "1\n"));
            }
            if (n.backing) {
                ASSERT_TRUE(writeFile(d + "/loop/backing_file", root + n.backing + "\n"));
            }
            fs::create_directory_symlink(d, sys + "/dev/block/" + n.dev);
            fs::create_directory_symlink(d, sys + "/class/block/" + fs::path(d).filename().string());
        }
        fs::create_directories(sys + "/block/dm-0/slaves");
        fs::create_directory_symlink(sys + "/block/loop3", sys + "/block/dm-0/slaves/loop3");

        const char* const mounts[][4] = {
            {"onloop", "240:32", "vfat", "/dev/loop3"},     {"onloop4", "240:48", "vfat", "/dev/loop4"},
            {"onloop5", "240:64", "vfat", "/dev/loop5"},    {"onsdz1", "240:1", "ext4", "/dev/sdz1"},
            {"ondm", "241:0", "ext4", "/dev/mapper/crypt"}, {"fuse", "0:77", "fuseblk", nullptr},
            {"fusefat", "0:78", "fuse.fusefat", "fusefat"},
        };
        std::string table = "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
        int id = 100;
        for (const auto& m : mounts) {
            const std::string point = root + "/mnt/" + m[0];
            fs::create_directories(point + "/photos");
            table += std::to_string(id++) + " 21 " + m[1] + " / " + point + " rw - " + m[2] + " " +
                     (m[3] ? m[3] : image) + " rw\n";
        }
        ASSERT_TRUE(writeFile(root + "/mountinfo", table));
        paths.sysfsRoot = sys;
        paths.mountInfo = root + "/mountinfo";
    }

    TempDir dir;
    std::string root, image, other;
    SystemPaths paths;
};

} // namespace

TEST_F(SourceCheckTest, LoopDevicesAreFoundByTheirBackingFile)
{
    EXPECT_EQ(loopDevicesOf(image, paths.sysfsRoot).size(), 2u);
    auto loops = loopDevicesOf(image, paths.sysfsRoot);
    std::sort(loops.begin(), loops.end());
    EXPECT_EQ(loops, (std::vector<std::string>{"loop3", "loop5"})) << "the hard link is the same file";
    EXPECT_EQ(loopDevicesOf(other, paths.sysfsRoot), std::vector<std::string>{"loop4"});
    EXPECT_TRUE(loopDevicesOf(root + "/images/missing.img", paths.sysfsRoot).empty());
}

TEST_F(SourceCheckTest, FolderOnAFileSystemMountedFromTheImage)
{
    struct Case {
        const char* folder; // below root
        const std::string* source;
        bool onSource;
    };
    const Case cases[] = {
        {"/mnt/onloop/photos", &image, true},
        {"/mnt/onloop", &image, true},
        {"/mnt/onloop/not/made/yet", &image, true}, // the folder it would be made in counts
        {"/mnt/onloop5/photos", &image, true},      // set up through another name of the image
        {"/mnt/ondm/photos", &image, true},         // a volume built on the loop device
        {"/mnt/fuse/photos", &image, true},         // a FUSE driver reading the image itself
        {"/mnt/onloop4/photos", &image, false},
        {"/mnt/onsdz1/photos", &image, false},
        {"/images", &image, false}, // beside the image: it is a copy
        {"/mnt/onloop4", &other, true},
        {"/mnt/onloop/photos", &other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " for " + *c.source);
        EXPECT_EQ(folderOnSource(root + c.folder, *c.source, paths), c.onSource);
    }
}

TEST_F(SourceCheckTest, FolderDevicesFollowVolumesDownToTheirDisks)
{
    const FolderDevices dm = folderBlockDevices(root + "/mnt/ondm/photos", paths);
    ASSERT_TRUE(dm.resolved);
    EXPECT_TRUE(dm.nodes.count("dm-0") && dm.nodes.count("loop3"));
    EXPECT_TRUE(folderOnBlockDevice(dm, "loop3", true));
    EXPECT_TRUE(folderOnBlockDevice(dm, "loop3", false));

    const FolderDevices part = folderBlockDevices(root + "/mnt/onsdz1", paths);
    EXPECT_TRUE(folderOnBlockDevice(part, "sdz", true)) << "the disk holds its partitions";
    EXPECT_TRUE(folderOnBlockDevice(part, "sdz1", false));
    EXPECT_FALSE(folderOnBlockDevice(part, "sdz", false)) << "a volume named sdz is not its partition";
    EXPECT_FALSE(folderOnBlockDevice(part, "", true));

    EXPECT_FALSE(folderBlockDevices(root + "/mnt/no-such-folder", paths).resolved);
}

// A block device given as the source: whole disk or partition, told by sysfs.
TEST_F(SourceCheckTest, BlockDeviceSources)
{
    const std::string diskNode = root + "/sdz", partNode = root + "/sdz1";
    if (::mknod(diskNode.c_str(), S_IFBLK | 0600, makedev(240, 0)) != 0 ||
        ::mknod(partNode.c_str(), S_IFBLK | 0600, makedev(240, 1)) != 0)
        GTEST_SKIP() << "cannot make device nodes here (needs root)";
    EXPECT_TRUE(folderOnSource(root + "/mnt/onsdz1/photos", diskNode, paths));
    EXPECT_TRUE(folderOnSource(root + "/mnt/onsdz1/photos", partNode, paths));
    EXPECT_FALSE(folderOnSource(root + "/mnt/onloop/photos", diskNode, paths));
    EXPECT_FALSE(folderOnSource(root + "/mnt/onloop/photos", partNode, paths));
}

namespace {

// A process as /proc shows it: its open files, its arguments and its current folder. fd is a
// plain file for a process that cannot be looked into.
struct FakeProcess {
    std::vector<std::string> fds;
    std::vector<std::string> args;
    bool hidden = false;
};

} // namespace

// fusefat names itself as the mount's source: what it writes through is told by the processes
// that hold /dev/fuse, their open files and their arguments.
TEST_F(SourceCheckTest, FuseServersAreLookedIntoForTheSource)
{
    const std::string fuseNode = root + "/fuse";
    if (::mknod(fuseNode.c_str(), S_IFCHR | 0600, makedev(10, 229)) != 0)
        GTEST_SKIP() << "cannot make device nodes here (needs root)";
    const std::string loopNode = root + "/loop3";
    ASSERT_EQ(::mknod(loopNode.c_str(), S_IFBLK | 0600, makedev(240, 32)), 0);
    const std::string mnt = root + "/mnt/fusefat", elsewhere = root + "/mnt/onsdz1";
    const FakeProcess editor{{other, root + "/images"}, {"vi", other}};

    struct Case {
        const char* what;
        std::vector<FakeProcess> processes;
        SourceRelation relation;
    };
    const std::vector<Case> cases = {
        {"its server holds the image",
         {{{fuseNode, image}, {"fusefat", "-o", "rw+", image, mnt}}, editor},
         SourceRelation::OnSource},
        {"its server holds a loop device of the image",
         {{{loopNode, fuseNode}, {"fusefat", loopNode, mnt}}},
         SourceRelation::OnSource},
        {"its server names the image but has it closed",
         {{{fuseNode}, {"fusefat", "../images/card.img", "../mnt/fusefat"}}},
         SourceRelation::OnSource},
        {"its server reads another image",
         {{{fuseNode, other}, {"fusefat", other, mnt}}},
         SourceRelation::Apart},
        {"the image is held by the server of another mount",
         {{{fuseNode, other}, {"fusefat", other, mnt}}, {{fuseNode, image}, {"fusefat", image, elsewhere}}},
         SourceRelation::Apart},
        {"no server names the mount; one holds the image",
         {{{fuseNode, image}, {"fusefat"}}, editor},
         SourceRelation::OnSource},
        {"no server names the mount; none holds the image",
         {{{fuseNode, other}, {"fusefat"}}, editor},
         SourceRelation::Apart},
        {"no server names the mount; one process is hidden",
         {{{fuseNode, other}, {"fusefat"}}, {{}, {}, true}},
         SourceRelation::Unsure},
        {"no server at all", {editor}, SourceRelation::Unsure},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string proc = root + "/proc" + std::to_string(run++);
        int pid = 100;
        for (const FakeProcess& p : c.processes) {
            const std::string dirOf = proc + "/" + std::to_string(pid++);
            fs::create_directories(dirOf);
            fs::create_directory_symlink(root + "/images", dirOf + "/cwd");
            std::string cmdline;
            for (const std::string& a : p.args)
                cmdline += a + '\0';
            ASSERT_TRUE(writeFile(dirOf + "/cmdline", cmdline));
            if (p.hidden) {
                ASSERT_TRUE(writeFile(dirOf + "/fd", ""));
                continue;
            }
            fs::create_directories(dirOf + "/fd");
            int fd = 3;
            for (const std::string& target : p.fds)
                fs::create_symlink(target, dirOf + "/fd/" + std::to_string(fd++));
        }
        fs::create_directories(proc + "/self");
        EXPECT_EQ(folderSourceRelation(mnt + "/photos", image, paths, proc), c.relation);
        // The loop device read as the source reaches the same image.
        if (c.relation != SourceRelation::Unsure) {
            EXPECT_EQ(folderSourceRelation(mnt + "/photos", loopNode, paths, proc), c.relation);
        }
        // A mount that is not FUSE is never asked about.
        EXPECT_EQ(folderSourceRelation(root + "/mnt/onloop4/photos", image, paths, proc),
                  SourceRelation::Apart);
    }
}
