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

// Writes the marker text "old", so a later read can tell an existing file that was left alone from
// the newly created file, which must be empty.
void touch(const std::string& path)
{
    writeFile(path, "old");
}

} // namespace

TEST(OutputTargetFile, NumbersNameWhenTaken)
{
    // One collision case: every entry in existing is created first, then a file called name is
    // asked for, and the result must be folder/expected.
    struct Case {
        std::string folder; // under the temp dir
        std::vector<std::string> existing;
        std::string name;
        std::string expected; // relative to the folder
    };
    // The number goes before the last dot of the file name and counts up from _000 past every
    // taken form. In f2 both a.txt and a_000.txt exist, so a_001.txt is made. In f4, x.tar.gz
    // becomes x.tar_000.gz, not x_000.tar.gz.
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
        // A fresh temporary directory for each case keeps one case's files from colliding with the
        // next.
        TempDir dir;
        const std::string folder = dir.file(c.folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        for (const auto& e : c.existing)
            touch(folder + "/" + e);
        std::string path;
        // Starting at -1 lets the check below prove that a successful call writes 0 into the error
        // code.
        int error = -1;
        // The first argument is the destination with its trailing slash and the second is the
        // folder wanted. The path actually made comes back in path.
        ASSERT_TRUE(CreateTargetFile(dir.path() + "/", folder, c.name, path, &error));
        EXPECT_EQ(error, 0);
        EXPECT_EQ(path, folder + "/" + c.expected);
        EXPECT_EQ(readFile(path), ""); // created new and empty
        for (const auto& e : c.existing)
            EXPECT_EQ(readFile(folder + "/" + e), "old") << "an existing file was touched";
    }
}

// The numbered forms have exactly three digits, _000 to _999. With a.txt and all 1000 of them
// present no name is left, so the call fails with TargetExists and logs 80, the code EEXIST maps
// to below. The directory still holds exactly 1001 entries, so nothing was added.
TEST(OutputTargetFile, AllThousandNamesTakenFailsWithExistsAndLogs)
{
    LogCapture log;
    TempDir dir;
    touch(dir.file("a.txt"));
    for (int n = 0; n < 1000; ++n) {
        char name[32];
        // %03d pads to three digits, giving a_000.txt through a_999.txt.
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

// When the folder cannot hold the file, the file is created in the destination itself, and
// collisions there are numbered as anywhere else. The second call on the missing folder shows that
// this numbering continues.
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

// A bare name with no slash has no folder part, so createNumberedFile refuses it with
// TargetPathNotFound.
TEST(OutputTargetFile, NumberedFormNeedsAFolderPart)
{
    std::string made;
    EXPECT_EQ(createNumberedFile("no-slash.txt", made), TargetPathNotFound);
}

// EEXIST becomes 80, and both ENOENT and ENOTDIR, a missing or non-folder path component, become
// 3. ENAMETOOLONG becomes 206. EACCES, which gets no special code, passes through as its own errno
// value.
TEST(OutputTargetFile, ErrnoMapsToReportedCodes)
{
    EXPECT_EQ(targetErrorFromErrno(EEXIST), 80);
    EXPECT_EQ(targetErrorFromErrno(ENOENT), 3);
    EXPECT_EQ(targetErrorFromErrno(ENOTDIR), 3);
    EXPECT_EQ(targetErrorFromErrno(ENAMETOOLONG), 206);
    EXPECT_EQ(targetErrorFromErrno(EACCES), EACCES);
}

// MakeUniqueFolder rewrites its argument to the folder it actually made. Three calls on the same
// name therefore get Photos, then Photos_000, then Photos_001.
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

    // When the parent does not exist no folder can be made, so the call returns false and leaves
    // the path exactly as it was.
    std::string missing = dir.file("no/such");
    EXPECT_FALSE(MakeUniqueFolder(missing));
    EXPECT_EQ(missing, dir.file("no/such"));
}

// makeSafeFileName converts the UTF-16 name to UTF-8 and returns whether anything had to change. A
// slash, NUL, every code below 0x20 and DEL (0x7f) become '_'. The names "." and ".." become one
// '_' per dot, and the empty name becomes a single '_'. Space, '~', "...", backslash, colon and C1
// characters are kept, which pins both edges of the replaced range.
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
        // Control characters would reach terminals and scripts through the saved name.
        {u"line\nbreak\ttab.txt", "line_break_tab.txt", true},
        {u"\x1b[31mred\x7f", "_[31mred_", true},
        {u"\x1f\x20\x7e", "_ ~", true},
        {u"\u0080\u00a0", "\xc2\x80\xc2\xa0", false}, // C1 and no-break space are kept
    };
    for (const Case& c : cases) {
        std::string out;
        // The expected text is printed on failure so the failing case can be told apart.
        EXPECT_EQ(makeSafeFileName(c.name, out), c.changed) << c.expected;
        EXPECT_EQ(out, c.expected);
    }
}

namespace {

// A cut inside a multi-byte sequence shows either as U+FFFD after decoding or as bytes that do not
// survive the round trip through UTF-16.
bool validUtf8(const std::string& s)
{
    return fromUtf8(s).find(u'\uFFFD') == std::u16string::npos && toUtf8(fromUtf8(s)) == s;
}

std::string repeat(const std::string& piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

// shortenName leaves a name of at most kNameMax bytes alone. A longer one keeps its start, gets
// '~' and eight lowercase hex digits, then its extension, and is never cut inside a UTF-8
// character. For example, 252 'a' plus ".jpg" is 256 bytes, so it is shortened, yet it must still
// start with 100 'a' and end in ".jpg".
TEST(OutputShortName, LongNamesKeepTheirStartAndTypeAndAreMarked)
{
    const std::string cjk = "\xe5\x86\x99"; // one CJK character, three bytes
    struct Case {
        const char* what;
        std::string name;
        bool shortened;
        std::string start;     // the shortened name starts with it
        std::string extension; // and ends with it
    };
    // The 100 three-byte characters must keep at least 70 whole characters. A part after a dot
    // counts as the type only when it is short: the 300 'd' after the dot are treated as start. A
    // leading dot is never a type, so these last two cases end in the mark with no extension.
    const Case cases[] = {
        {"fits exactly", std::string(255, 'a'), false, std::string(255, 'a'), ""},
        {"one byte over", std::string(252, 'a') + ".jpg", true, std::string(100, 'a'), ".jpg"},
        {"100 CJK characters", repeat(cjk, 100) + ".txt", true, repeat(cjk, 70), ".txt"},
        {"no extension", std::string(400, 'b'), true, std::string(200, 'b'), ""},
        {"a dot far back is not a type", std::string(10, 'c') + "." + std::string(300, 'd'), true,
         std::string(10, 'c') + ".", ""},
        {"a hidden name", "." + std::string(300, 'e'), true, "." + std::string(200, 'e'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = c.name;
        EXPECT_EQ(shortenName(name), c.shortened);
        EXPECT_LE(name.size(), kNameMax);
        EXPECT_TRUE(validUtf8(name)) << "cut inside a character";
        EXPECT_EQ(name.rfind(c.start, 0), 0u) << name;
        // rfind gives the last place the extension occurs, which must be the size minus the
        // extension's length. For an empty extension rfind returns the size, so the check holds
        // trivially.
        EXPECT_EQ(name.size() - std::min(name.size(), c.extension.size()), name.rfind(c.extension)) << name;
        if (c.shortened) {
            // "~" and eight hex digits mark the shortening, just before the type.
            const size_t mark = name.size() - c.extension.size() - 9;
            EXPECT_EQ(name[mark], '~') << name;
            EXPECT_EQ(name.substr(mark + 1, 8).find_first_not_of("0123456789abcdef"), std::string::npos)
                << name;
        } else {
            EXPECT_EQ(name, c.name);
        }
    }

    // Two long names that share their start stay apart.
    std::string a = std::string(300, 'x') + "1.jpg", b = std::string(300, 'x') + "2.jpg";
    ASSERT_TRUE(shortenName(a));
    ASSERT_TRUE(shortenName(b));
    EXPECT_NE(a, b);
}

// A numbered form never grows a name past what a folder can hold.
TEST(OutputShortName, NumberedFormsStayWithinNameMax)
{
    TempDir dir;
    const std::string name = std::string(251, 'n') + ".txt"; // 255 bytes
    touch(dir.file(name));
    std::string path;
    ASSERT_TRUE(CreateTargetFile(dir.path() + "/", dir.path(), name, path));
    const std::string made = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(made, std::string(247, 'n') + "_000.txt");

    std::string folder = dir.file(std::string(255, 'f'));
    std::string again = folder;
    ASSERT_TRUE(MakeUniqueFolder(folder));
    ASSERT_TRUE(MakeUniqueFolder(again));
    EXPECT_EQ(again, dir.file(std::string(251, 'f') + "_000"));
}

// FormatRecoverSize shows counts below 1024 as whole bytes with "Byte". Above that it divides by
// 1024 per step into KB, MB and GB with two decimals. The unit is chosen from the count before
// rounding, so 1048575 bytes is 1023.999 KB and prints as 1024.00 KB. GB is the top unit, so 5 TiB
// prints as 5120.00 GB.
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
