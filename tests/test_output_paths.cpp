// Target names: numbered collisions, fall-back into the destination, safe names, size texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/recovery_writer.h"
#include "output/target_files.h"
#include "support/output_fixture.h"

using namespace brv;
using namespace brv::test;

namespace {

void touch(const std::string& path)
{
    writeFile(path, "old");
}

} // namespace

TEST(OutputTargetFile, NumbersNameWhenTaken)
{
    struct Case {
        std::string folder; // under the temp dir
        std::vector<std::string> existing;
        std::string name;
        std::string expected; // relative to the folder
    };
    const Case cases[] = {
        {"f1", {}, "a.txt", "a.txt"},
        {"f2", {"a.txt", "a_000.txt"}, "a.txt", "a_001.txt"},
        {"f3", {"README"}, "README", "README_000"},
        {"f4", {"x.tar.gz"}, "x.tar.gz", "x.tar_000.gz"},
        // The extension is looked for in the file name only, never in a folder name.
        {"v1.2", {"readme"}, "readme", "readme_000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + "/" + c.name);
        TempDir dir;
        const std::string folder = dir.file(c.folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        for (const auto& e : c.existing)
            touch(folder + "/" + e);
        std::string path;
        int error = -1;
        ASSERT_TRUE(CreateTargetFile(dir.path() + "/", folder, c.name, path, &error));
        EXPECT_EQ(error, 0);
        EXPECT_EQ(path, folder + "/" + c.expected);
        EXPECT_EQ(readFile(path), ""); // created new and empty
        for (const auto& e : c.existing)
            EXPECT_EQ(readFile(folder + "/" + e), "old") << "an existing file was touched";
    }
}

TEST(OutputTargetFile, AllThousandNamesTakenFailsWithExistsAndLogs)
{
    LogCapture log;
    TempDir dir;
    touch(dir.file("a.txt"));
    for (int n = 0; n < 1000; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "a_%03d.txt", n);
        touch(dir.file(name));
    }
    std::string path;
    int error = 0;
    EXPECT_FALSE(CreateTargetFile(dir.path() + "/", dir.path(), "a.txt", path, &error));
    EXPECT_EQ(error, TargetExists);
    EXPECT_TRUE(log.contains("Error code:80"));
    EXPECT_EQ(listDir(dir.path()).size(), 1001u);
}

TEST(OutputTargetFile, MissingOrTooLongFolderFallsBackToDestination)
{
    TempDir dir;
    const std::string dest = dir.path() + "/";
    std::string path;

    // Folder gone: the file lands directly in the destination.
    ASSERT_TRUE(CreateTargetFile(dest, dir.file("gone"), "a.txt", path));
    EXPECT_EQ(path, dest + "a.txt");

    // Same again: the name is taken in the destination too, so it is numbered there.
    ASSERT_TRUE(CreateTargetFile(dest, dir.file("gone"), "a.txt", path));
    EXPECT_EQ(path, dest + "a_000.txt");

    // A folder name longer than a path component may be.
    ASSERT_TRUE(CreateTargetFile(dest, dir.file(std::string(300, 'x')), "b.txt", path));
    EXPECT_EQ(path, dest + "b.txt");

    // A "folder" that is a file.
    touch(dir.file("plain"));
    ASSERT_TRUE(CreateTargetFile(dest, dir.file("plain"), "c.txt", path));
    EXPECT_EQ(path, dest + "c.txt");
}

TEST(OutputTargetFile, NumberedFormNeedsAFolderPart)
{
    std::string made;
    EXPECT_EQ(createNumberedFile("no-slash.txt", made), TargetPathNotFound);
}

TEST(OutputTargetFile, ErrnoMapsToReportedCodes)
{
    EXPECT_EQ(targetErrorFromErrno(EEXIST), 80);
    EXPECT_EQ(targetErrorFromErrno(ENOENT), 3);
    EXPECT_EQ(targetErrorFromErrno(ENOTDIR), 3);
    EXPECT_EQ(targetErrorFromErrno(ENAMETOOLONG), 206);
    EXPECT_EQ(targetErrorFromErrno(EACCES), EACCES);
}

TEST(OutputUniqueFolder, NumbersExistingFolders)
{
    TempDir dir;
    std::string p1 = dir.file("Photos"), p2 = p1, p3 = p1;
    ASSERT_TRUE(MakeUniqueFolder(p1));
    ASSERT_TRUE(MakeUniqueFolder(p2));
    ASSERT_TRUE(MakeUniqueFolder(p3));
    EXPECT_EQ(p1, dir.file("Photos"));
    EXPECT_EQ(p2, dir.file("Photos_000"));
    EXPECT_EQ(p3, dir.file("Photos_001"));
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"Photos", "Photos_000", "Photos_001"}));

    std::string missing = dir.file("no/such");
    EXPECT_FALSE(MakeUniqueFolder(missing));
    EXPECT_EQ(missing, dir.file("no/such"));
}

TEST(OutputSafeName, NamesThatCannotBeLinuxNamesAreReplaced)
{
    struct Case {
        std::u16string name;
        std::string expected;
        bool changed;
    };
    const Case cases[] = {
        {u"report.doc", "report.doc", false},
        {u"a/b.txt", "a_b.txt", true},
        {std::u16string(u"a\0b", 3), "a_b", true},
        {u".", "_", true},
        {u"..", "__", true},
        {u"", "_", true},
        {u"...", "...", false},
        {u"back\\slash:colon", "back\\slash:colon", false},
        {u"Fot\u00f3.jpg", "Fot\xc3\xb3.jpg", false},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(makeSafeFileName(c.name, out), c.changed) << c.expected;
        EXPECT_EQ(out, c.expected);
    }
}

TEST(OutputSizeText, UnitsOf1024WithTwoDecimals)
{
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 Byte"},
        {1023, "1023 Byte"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {5ull << 40, "5120.00 GB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(FormatRecoverSize(bytes), text) << bytes;
}
