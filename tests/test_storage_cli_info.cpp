/*
 * Runs the built command-line tool through the shell and checks its info command. One test checks
 * the sector count, byte size and kind it prints for an image file. The other checks the exit code
 * and message for a missing path, a directory and wrong arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "test_tempdir.h"

using brvtest::TempDir;
using brvtest::writeFile;

namespace {

struct RunResult {
    int exitCode = -1;
    std::string out; // stdout and stderr together
};

std::string quote(const std::string& s)
{
    // Wraps the string in single quotes for the shell, turning each quote inside into close-quote,
    // escaped quote, reopen, so a path with a space stays one argument.
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

RunResult runCli(const std::string& args)
{
    RunResult r;
    // Redirecting stderr into the pipe lets error messages be checked in the same text as normal
    // output.
    const std::string cmd = quote(BREVINDEL_CLI_PATH) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    // exitCode stays -1 when popen fails or the tool did not exit normally, as when a signal ends
    // it.
    const int status = pclose(p);
    if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    return r;
}

} // namespace

TEST(CliInfo, PrintsSizeOfAnImage)
{
    TempDir dir;
    const std::string image = dir.file("card image.img");
    // 2048 sectors plus 100 bytes is 1048676 bytes, which is 2049 sectors counting the partial one
    // and just over 1.0 MiB.
    ASSERT_TRUE(writeFile(image, std::string(2048 * 512 + 100, 'x')));
    const RunResult r = runCli("info " + quote(image));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("sectors: 2049\n"), std::string::npos) << r.out;
    // The size is the file's, not its sectors' (the last one is partial).
    EXPECT_NE(r.out.find("size: 1048676 bytes (1.0 MiB)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kind: image file\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("device type: 0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("vendor:"), std::string::npos) << r.out;
}

TEST(CliInfo, FailuresAndUsageErrors)
{
    TempDir dir;
    // Exit code 1 marks a path that cannot be opened and 2 a usage error; an empty path ('')
    // counts as a usage error.
    const struct {
        std::string args;
        int exitCode;
        const char* message;
    } cases[] = {
        {"info " + quote(dir.file("missing.img")), 1, "No such file or directory"},
        {"info " + quote(dir.path()), 1, "not a block device or regular file"},
        {"info", 2, "usage: brevindel-cli info"},
        {"info a b", 2, "usage: brevindel-cli info"},
        {"info ''", 2, "usage: brevindel-cli info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = runCli(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        if (c.exitCode == 1) {
            // One line naming the path.
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
            EXPECT_EQ(r.out.rfind("brevindel-cli: cannot open '", 0), 0u) << r.out;
        }
    }
}
