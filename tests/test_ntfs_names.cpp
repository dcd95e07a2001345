// NTFS names that hold : ? * < > | " or a backslash, as ntfs-3g writes them from Linux: the
// files and folders are listed under their own names by every command that reads the volume,
// saved under them where the destination takes them, and saved with '_' for each such character
// where it does not, every such change listed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/fat_images.h"
#include "support/shell.h"

using namespace brv::test;

namespace {

struct Named {
    std::string path;     // inside the volume
    std::string portable; // as saved where the characters are refused
    std::vector<uint8_t> content;
};

class NtfsOddNames : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<TempDir>();
        s_image = s_dir->file("ntfs.img");
        s_files = {
            {"d:1/inside.txt", "d_1/inside.txt", patternBytes(3000, 1)},
            {"what?.txt", "what_.txt", patternBytes(20, 2)},
            {"a*b<c>d|e\"f\\g.bin", "a_b_c_d_e_f_g.bin", patternBytes(9000, 3)},
            {"plain.txt", "plain.txt", patternBytes(700, 4)},
        };
        std::vector<std::pair<std::string, std::vector<uint8_t>>> copies;
        for (const Named& f : s_files)
            copies.emplace_back(f.path, f.content);
        const std::string failed =
            fillThroughMount(s_dir->path(), "truncate -s 16M ntfs.img\nmkntfs -q -F -f ntfs.img\nmkdir mnt\n"
                                            "ntfs-3g ntfs.img mnt\nmkdir 'mnt/d:1'",
                             copies, "umount mnt");
        if (!failed.empty())
            s_skip = "cannot make the image with mkntfs and an ntfs-3g mount (root and FUSE needed): " + failed;
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override
    {
        if (!s_skip.empty())
            GTEST_SKIP() << s_skip;
    }

    // The path as text output prints it: a backslash is escaped.
    static std::string printed(const std::string& path)
    {
        std::string out;
        for (char c : path)
            out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return out;
    }

    static std::unique_ptr<TempDir> s_dir;
    static std::string s_image;
    static std::vector<Named> s_files;
    static std::string s_skip;
};

std::unique_ptr<TempDir> NtfsOddNames::s_dir;
std::string NtfsOddNames::s_image;
std::vector<Named> NtfsOddNames::s_files;
std::string NtfsOddNames::s_skip;

} // namespace

// Every command that lists the volume names each file where it is, and none is lost.
TEST_F(NtfsOddNames, EveryCommandListsTheNamesAsTheyAre)
{
    for (const char* command : {"tree IMG", "search IMG --build 1", "scan IMG"}) {
        SCOPED_TRACE(command);
        std::string args(command);
        args.replace(args.find("IMG"), 3, shellQuote(s_image));
        const CliRun run = cli(args + " 2>&1");
        ASSERT_EQ(run.code, 0) << run.out;
        for (const Named& f : s_files) {
            const std::string line = printed(f.path) + "\t" + std::to_string(f.content.size()) + "\t";
            EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
        }
        EXPECT_NE(run.out.find("d:1/\t0\t"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("LostFiles"), std::string::npos) << run.out;
    }
}

// A Linux destination keeps every name; one that refuses the characters (ntfs-3g with Windows
// names, as FAT and exFAT do) gets '_' for each, and the summary lists each renamed path.
TEST_F(NtfsOddNames, RecoverKeepsTheNamesOrListsEachChange)
{
    {
        TempDir out;
        const CliRun rec = cli("recover " + shellQuote(s_image) + " --out " + shellQuote(out.path()));
        ASSERT_EQ(rec.code, 0) << rec.out;
        for (const Named& f : s_files)
            EXPECT_EQ(readWholeFile(out.file("1 NTFS/" + f.path)), f.content) << f.path;
        EXPECT_EQ(rec.out.find("renamed"), std::string::npos) << rec.out;
    }

    TempDir dest;
    const std::string img = dest.file("dest.img");
    const std::string mnt = dest.file("mnt");
    if (runShell("truncate -s 16M " + shellQuote(img) + " && mkntfs -q -F -f " + shellQuote(img) +
                 " >/dev/null 2>&1 && mkdir " + shellQuote(mnt) + " && ntfs-3g -o windows_names " +
                 shellQuote(img) + " " + shellQuote(mnt)) != 0)
        GTEST_SKIP() << "cannot mount an ntfs-3g destination with windows_names here (root and FUSE needed)";
    const std::unique_ptr<const std::string, void (*)(const std::string*)> unmount(
        &mnt, [](const std::string* m) { runShell("umount " + shellQuote(*m)); });
    const CliRun rec = cli("recover " + shellQuote(s_image) + " --out " + shellQuote(mnt));
    ASSERT_EQ(rec.code, 0) << rec.out;
    for (const Named& f : s_files)
        EXPECT_EQ(readWholeFile(mnt + "/1 NTFS/" + f.portable), f.content) << f.portable;
    EXPECT_NE(rec.out.find("renamed names: 3\n"), std::string::npos) << rec.out;
    for (const auto& [saved, onDisk] : {std::pair<std::string, std::string>{"d_1", "d:1"},
                                        {"what_.txt", "what?.txt"},
                                        {"a_b_c_d_e_f_g.bin", "a*b<c>d|e\"f\\g.bin"}}) {
        const std::string line =
            "renamed: " + mnt + "/1 NTFS/" + saved + " (name on disk: " + printed(onDisk) + ")\n";
        EXPECT_NE(rec.out.find(line), std::string::npos) << line << rec.out;
    }
    // The folder's files follow it and are not renamed themselves.
    EXPECT_EQ(rec.out.find("inside.txt (name"), std::string::npos) << rec.out;
}
