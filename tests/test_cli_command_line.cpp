// The command line of brevindel-cli as a user meets it: malformed command lines, --help and
// --version, the manual page and the bash completion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fat_images.h"

using namespace brv::test;

namespace {

struct CliResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the CLI (from `dir` when given) with stdout and stderr kept apart.
CliResult cli(const std::string& args, const std::string& dir = "")
{
    static TempDir errDir;
    const std::string errFile = errDir.file("stderr");
    CliResult r;
    const std::string command = std::string(dir.empty() ? "" : "cd " + shellQuote(dir) + " && ") +
                                shellQuote(BREVINDEL_CLI_PATH) + " " + args + " 2>" + shellQuote(errFile);
    r.code = runShell("sh -c " + shellQuote(command), &r.out);
    const auto bytes = readWholeFile(errFile);
    r.err.assign(bytes.begin(), bytes.end());
    return r;
}

// Each command and the options its help and its completion must offer.
const struct CommandOptions {
    const char* command;
    std::vector<std::string> options;
} kCommands[] = {
    {"devices", {"--json", "--verbose"}},
    {"info", {"--verify", "--verbose"}},
    {"partitions", {"--lost", "--json", "--sector-size", "--verbose"}},
    {"tree",
     {"--offset", "--partition", "--fs", "--json", "--deleted-only", "--include", "--name", "--min-size",
      "--max-size", "--modified-after", "--modified-before", "--created-after", "--created-before",
      "--accessed-after", "--accessed-before", "--state", "--min-picture", "--taken-after", "--taken-before",
      "--sector-size", "--verbose"}},
    {"recover",
     {"--out", "--offset", "--partition", "--fs", "--deleted-only", "--include", "--name", "--min-size",
      "--max-size", "--modified-after", "--modified-before", "--created-after", "--created-before",
      "--accessed-after", "--accessed-before", "--state", "--min-picture", "--taken-after", "--taken-before",
      "--report", "--allow-source", "--name-by", "--map", "--retry-bad-areas", "--sector-size", "--verbose"}},
    {"search",
     {"--partition", "--json", "--build", "--out", "--report", "--save-scan", "--scan-file", "--allow-source",
      "--read-stats", "--name-by", "--map", "--retry-bad-areas", "--sector-size", "--verbose"}},
    {"scan",
     {"--types", "--json", "--check", "--out", "--report", "--allow-source", "--name-by", "--map", "--retry-bad-areas",
      "--resume", "--sector-size", "--verbose"}},
    {"carve",
     {"--types", "--max-size", "--list", "--check", "--json", "--out", "--report", "--allow-source",
      "--min-picture", "--taken-after", "--taken-before", "--name-by", "--map", "--retry-bad-areas", "--sector-size", "--verbose"}},
    {"image", {"--map", "--retry-bad-areas", "--allow-source", "--verbose"}},
};

// The long options a command's --help lists, --help itself left out.
std::set<std::string> helpOptions(const std::string& command)
{
    const CliResult r = cli(command + " --help");
    std::set<std::string> found;
    const std::regex option("^  (?:-h,)?(--[a-z-]+)");
    for (const std::string& l : lines(r.out)) {
        std::smatch m;
        if (std::regex_search(l, m, option) && m[1] != "--help")
            found.insert(m[1]);
    }
    return found;
}

} // namespace

// Every malformed command line ends with exit 2, one "brevindel-cli: ..." line naming what is
// wrong and the usage of the command it was meant for; nothing is read or written.
TEST(CliCommandLine, MalformedCommandLinesAreUsageErrors)
{
    TempDir dir;
    const std::string img = shellQuote(dir.file("blank.img"));
    ASSERT_TRUE(writeWholeFile(dir.file("blank.img"), std::vector<uint8_t>(512 * 64, 0)));
    const std::string out = shellQuote(dir.path());
    const struct {
        std::string args;
        std::string message; // in the one error line
        std::string usage;   // the usage line that follows
    } cases[] = {
        // no command, an unknown one, an option of no command
        {"", "a command is needed", "COMMAND"},
        {"frob " + img, "unknown command 'frob'", "COMMAND"},
        // whatever follows it, --help too
        {"imagine --help", "unknown command 'imagine'", "COMMAND"},
        {"help imagine", "unknown command 'imagine'", "COMMAND"},
        {"--frob", "unknown option '--frob'", "COMMAND"},
        // unknown options, long and short, also after the images
        {"tree " + img + " --frob", "unknown option '--frob' for tree", "tree"},
        {"tree " + img + " -x", "unknown option '-x' for tree", "tree"},
        {"partitions --bogus=3 " + img, "unknown option '--bogus' for partitions", "partitions"},
        {"recover " + img + " -out " + out, "unknown option '-out' for recover", "recover"},
        // options of another command
        {"tree " + img + " --out " + out, "unknown option '--out' for tree", "tree"},
        {"info " + img + " --json", "unknown option '--json' for info", "info"},
        {"devices --lost", "unknown option '--lost' for devices", "devices"},
        {"info --version", "unknown option '--version' for info", "info"},
        // missing values and missing arguments
        {"tree " + img + " --partition", "--partition needs a value", "tree"},
        {"recover " + img + " --out", "--out needs a value", "recover"},
        {"recover " + img + " --out " + out + " --include", "--include needs a value", "recover"},
        {"tree", "a device or image is needed", "tree"},
        {"info ''", "a device or image name must not be empty", "info"},
        {"recover " + img, "--out is required", "recover"},
        {"carve " + img, "--out DIR is needed unless --list is given", "carve"},
        {"carve " + img + " --out ''", "--out: must not be empty", "carve"},
        // bad numbers
        {"tree " + img + " --partition x", "--partition: 'x' is not a volume number", "tree"},
        {"tree " + img + " --partition 0", "--partition: '0' is not a volume number", "tree"},
        {"tree " + img + " --partition=-1", "--partition: '-1' is not a volume number", "tree"},
        {"tree " + img + " --offset 1.5", "--offset: '1.5' is not a sector number", "tree"},
        {"tree " + img + " --offset 99999999999999999999", "is not a sector number", "tree"},
        {"search " + img + " --build 0", "--build: '0' is not a candidate number", "search"},
        {"search " + img + " --partition 0x10", "--partition: '0x10' is not a volume number", "search"},
        {"carve " + img + " --list --max-size 12k", "--max-size: '12k' is not a number of bytes", "carve"},
        // bad choices
        {"tree " + img + " --fs zfs", "--fs: 'zfs' is not one of auto, fat, ntfs, exfat", "tree"},
        {"scan " + img + " --types jpg,nosuch", "--types: unknown file type 'nosuch'", "scan"},
        {"carve " + img + " --list --types ,", "--types: no file types given", "carve"},
        {"tree " + img + " --json=x", "--json takes no value", "tree"},
        // file choosing values
        {"tree " + img + " --min-size 1X", "--min-size: '1X' is not a size", "tree"},
        {"recover " + img + " --out " + out + " --max-size 99999999999G", "is not a size", "recover"},
        {"tree " + img + " --modified-after 2024-13-01", "--modified-after: '2024-13-01' is not a UTC time",
         "tree"},
        {"tree " + img + " --created-before 2023-02-29", "is not a UTC time", "tree"},
        {"tree " + img + " --accessed-after 2024-01-01T25:00", "is not a UTC time", "tree"},
        {"tree " + img + " --state deleted,gone", "--state: 'gone' is not one of live, deleted, lost, raw",
         "tree"},
        {"tree " + img + " --name a/b", "--name: 'a/b' holds one of", "tree"},
        {"recover " + img + " --out " + out + " --modified-after 2024-02-01 --modified-before 2024-01-31",
         "--modified-after: is later than --modified-before", "recover"},
        // options that exclude or need each other
        {"tree " + img + " --offset 0 --partition 1", "--offset excludes --partition", "tree"},
        {"search " + img + " --out " + out, "--out requires --build", "search"},
        {"search " + img + " --build 1 --report r.json", "--report requires --out", "search"},
        {"search " + img + " --save-scan a.scan --scan-file b.scan", "--save-scan excludes --scan-file",
         "search"},
        {"scan " + img + " --report r.json", "--report requires --out", "scan"},
        {"carve " + img + " --list --report r.json", "--report requires --out", "carve"},
        {"carve " + img + " --out d --check", "--check needs --list", "carve"},
        {"scan " + img + " --out " + out + " --check", "--check excludes --out", "scan"},
        {"carve " + img + " --out d --json", "--json needs --list", "carve"},
        {"recover " + img + " --out " + out + " --report ''", "--report: must not be empty", "recover"},
        // two images where one is expected
        {"info " + img + " " + img, "unexpected argument", "info"},
        {"scan " + img + " " + img, "unexpected argument", "scan"},
        {"carve " + img + " " + img + " --list", "unexpected argument", "carve"},
        {"devices " + img, "unexpected argument", "devices"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const CliResult r = cli(c.args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.out, "") << "nothing on stdout";
        const auto errLines = lines(r.err);
        ASSERT_FALSE(errLines.empty());
        int messages = 0;
        for (const auto& l : errLines)
            messages += l.rfind("brevindel-cli: ", 0) == 0;
        EXPECT_EQ(messages, 1) << r.err;
        EXPECT_EQ(errLines[0].rfind("brevindel-cli: ", 0), 0u) << r.err;
        EXPECT_NE(errLines[0].find(c.message), std::string::npos) << r.err;
        ASSERT_GE(errLines.size(), 2u) << r.err;
        EXPECT_EQ(errLines[1].rfind("usage: brevindel-cli " + c.usage, 0), 0u) << r.err;
    }
    // The image was never taken for anything else: it is still the only file there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Command lines the parser takes but the command cannot: a volume that is not there is a usage
// error; a file where a folder is wanted, an image with nothing on it. Every line on stderr is
// one of the program's own ("brevindel-cli: ..."); what was asked for is read as it is.
TEST(CliCommandLine, CommandsSayWhatIsWrong)
{
    FatImageMaker card;
    ASSERT_TRUE(card.Mkfs("-F 12 -n ONE", 1024));
    ASSERT_TRUE(card.Put("a.txt", patternBytes(100, 1)));
    TempDir dir;
    ASSERT_TRUE(writeWholeFile(dir.file("file"), {'x'}));
    ASSERT_TRUE(writeWholeFile(dir.file("one-byte"), {'x'}));
    ASSERT_TRUE(writeWholeFile(dir.file("empty"), {}));
    ASSERT_TRUE(writeWholeFile(dir.file("zeros"), std::vector<uint8_t>(512 * 256, 0)));
    const std::string img = shellQuote(card.Path());
    const std::string file = shellQuote(dir.file("file"));
    const std::string out = shellQuote(dir.file("out"));
    const struct {
        std::string args;
        int code;
        std::string err; // in stderr
        std::string out; // in stdout
    } cases[] = {
        {"tree " + img + " --partition 99", 2, "brevindel-cli: there is no volume 99 (found 1)\n", ""},
        {"recover " + img + " --partition 99 --out " + out, 2, "there is no volume 99", ""},
        {"search " + img + " --partition 99", 2, "there is no volume 99", ""},
        {"partitions " + img, 0, "", "1   0 "},
        {"recover " + img + " --out " + file, 1, "as output folder: Not a directory\n", ""},
        {"carve " + img + " --out " + file, 1, "as output folder: Not a directory\n", ""},
        {"info " + shellQuote(dir.file("one-byte")), 0, "", "sectors: 1\nsize: 1 byte (1 B)\n"},
        {"info " + shellQuote(dir.file("zeros")), 0, "", "sectors: 256\nsize: 131072 bytes (128.0 KiB)\n"},
        {"carve " + shellQuote(dir.file("zeros")) + " --list", 1, "found 0 file(s)", "start_sector\tlength"},
        {"carve " + shellQuote(dir.file("empty")) + " --list", 1, "brevindel-cli: cannot scan", ""},
        {"tree " + shellQuote(dir.file("empty")), 1, "is empty or unreadable", ""},
        {"tree " + shellQuote(dir.file("zeros")), 1, "brevindel-cli: no volume found", ""},
        {"carve " + img + " --list", 1, "found 0 file(s)", ""},
        // output that cannot be written is an error, not a silent success
        {"tree " + img + " >/dev/full", 1,
         "brevindel-cli: cannot write the output: No space left on device\n", ""},
        {"tree " + img + " --json >/dev/full", 1, "cannot write the output", ""},
        // a saved scan never replaces a file, as a report does not
        {"search " + img + " --save-scan " + file, 1, "exists; a scan file never replaces a file\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const CliResult r = cli(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        for (const auto& l : lines(r.err)) {
            // The counts carve ends with are not errors.
            if (l.rfind("found ", 0) == 0 || l.rfind("unreadable sectors: ", 0) == 0)
                continue;
            EXPECT_EQ(l.rfind("brevindel-cli: ", 0), 0u) << l;
        }
    }
    EXPECT_EQ(readWholeFile(dir.file("file")), std::vector<uint8_t>{'x'}) << "the file given to --save-scan";
}

// An image file the user may not read gets advice about the file (its owner and permissions),
// not about the "disk" group, which opens devices only.
TEST(CliCommandLine, UnreadableImageFileGetsAdviceAboutTheFile)
{
    if (geteuid() != 0 || runShell("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root and setpriv to run as another user";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string image = dir.file("root-only.img");
    ASSERT_TRUE(writeWholeFile(image, std::vector<uint8_t>(512 * 8, 0)));
    ASSERT_EQ(::chmod(image.c_str(), 0600), 0);
    std::string out;
    const int code = runShell("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                  shellQuote(BREVINDEL_CLI_PATH) + " info " + shellQuote(image) + " 2>&1",
                              &out);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("cannot open '" + image + "': Permission denied"), std::string::npos) << out;
    EXPECT_NE(out.find("the image file belongs to root and its permissions (600) do not let you read it"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("\"disk\" group"), std::string::npos) << out;
}

// What the parser accepts: --name=value, options before, between and after the images, the last
// of a repeated option, and "--" before a file name that starts with a dash.
TEST(CliCommandLine, WellFormedVariantsReachTheCommand)
{
    FatImageMaker card;
    ASSERT_TRUE(card.Mkfs("-F 12 -n ARGS", 1024));
    ASSERT_TRUE(card.Put("hello.txt", patternBytes(3000, 5)));
    const std::string img = shellQuote(card.Path());

    for (const std::string& args :
         {"tree " + img, "tree --fs=fat --offset=0 " + img, "tree --json " + img + " --fs fat",
          "tree " + img + " --partition 7 --partition 1"}) {
        SCOPED_TRACE(args);
        const CliResult r = cli(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("hello.txt"), std::string::npos) << r.out;
    }

    TempDir dir;
    ASSERT_TRUE(writeWholeFile(dir.file("-card.img"), card.Bytes()));
    const CliResult dashed = cli("info -- -card.img", dir.path());
    EXPECT_EQ(dashed.code, 0) << dashed.err;
    EXPECT_NE(dashed.out.find("path: -card.img\n"), std::string::npos) << dashed.out;

    // Type names in any case, "all", and an empty list item are all taken (the card holds no
    // picture: nothing found).
    const CliResult types = cli("carve " + img + " --types JPG,,gif --list");
    EXPECT_EQ(types.code, 1) << types.err;
    EXPECT_NE(types.err.find("found 0 file(s)"), std::string::npos) << types.err;
    EXPECT_EQ(types.out.rfind("start_sector\tlength\ttype\tpath\n", 0), 0u) << types.out;
}

TEST(CliCommandLine, HelpAndVersionExitZero)
{
    const CliResult main = cli("--help");
    EXPECT_EQ(main.code, 0) << main.err;
    EXPECT_EQ(main.err, "");
    EXPECT_NE(main.out.find("Usage: brevindel-cli COMMAND"), std::string::npos) << main.out;
    EXPECT_NE(main.out.find("Exit status"), std::string::npos) << main.out;
    for (const auto& c : kCommands)
        EXPECT_TRUE(std::regex_search(main.out, std::regex("\n  " + std::string(c.command) + " +[a-z]")))
            << c.command << "\n"
            << main.out;
    EXPECT_EQ(cli("-h").out, main.out);
    EXPECT_EQ(cli("help").out, main.out);

    for (const auto& c : kCommands) {
        SCOPED_TRACE(c.command);
        const CliResult r = cli(std::string(c.command) + " --help");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(std::string("Usage: brevindel-cli ") + c.command), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("Example:\n  brevindel-cli ") + c.command), std::string::npos)
            << r.out;
        // A line per option, each with words after it.
        EXPECT_EQ(helpOptions(c.command), std::set<std::string>(c.options.begin(), c.options.end())) << r.out;
        // Output folders are made when missing: no help says otherwise.
        EXPECT_EQ(r.out.find("must exist"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("an existing folder"), std::string::npos) << r.out;
        // --help wins over anything else on the line, and "help COMMAND" says the same.
        EXPECT_EQ(cli(std::string(c.command) + " --frob --help").out, r.out);
        EXPECT_EQ(cli(std::string("help ") + c.command).out, r.out);
    }
    // The commands that take --types name the types it takes.
    EXPECT_NE(cli("carve --help").out.find(" jpg "), std::string::npos);
    EXPECT_NE(cli("scan --help").out.find(" png "), std::string::npos);

    // The version is the one project() in CMakeLists.txt gives.
    std::ifstream top(std::string(BREVINDEL_SOURCE_DIR) + "/CMakeLists.txt");
    const std::string cmake((std::istreambuf_iterator<char>(top)), std::istreambuf_iterator<char>());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\(Brevindel VERSION ([0-9.]+))")));
    const CliResult version = cli("--version");
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(version.out, "brevindel-cli " + m[1].str() + "\n");
}

TEST(CliCommandLine, ManualPageRenders)
{
    const std::string page = BREVINDEL_CLI_MAN_PAGE;
    if (page.empty())
        GTEST_SKIP() << "help2man was not found when configuring: no manual page is built";
    ASSERT_TRUE(std::filesystem::exists(page)) << page;
    std::string text;
    ASSERT_EQ(runShell("groff -man -Tutf8 -ww -z " + shellQuote(page) + " && MANWIDTH=80 man -l " +
                           shellQuote(page) + " | col -bx",
                       &text),
              0)
        << text;
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS"})
        EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos) << section << "\n"
                                                                                    << text;
    EXPECT_NE(text.find("brevindel-cli - recover files"), std::string::npos) << text;
    const std::string commands = text.substr(text.find("\nCOMMANDS\n"));
    for (const auto& c : kCommands) {
        SCOPED_TRACE(c.command);
        EXPECT_NE(commands.find(std::string("\n   ") + c.command + "\n"), std::string::npos) << commands;
        // The options as one types them: plain ASCII dashes.
        for (const auto& o : c.options)
            EXPECT_NE(commands.find(" " + o + " "), std::string::npos) << o;
    }
    EXPECT_NE(commands.find("brevindel-cli recover card.img --partition 1 --out saved/"), std::string::npos)
        << commands;
}

TEST(CliCommandLine, BashCompletionOffersCommandsOptionsAndFiles)
{
    TempDir dir;
    ASSERT_TRUE(writeWholeFile(dir.file("card.img"), std::vector<uint8_t>(512, 0)));
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("cards")));
    const std::string script = std::string(BREVINDEL_SOURCE_DIR) + "/data/brevindel-cli.bash-completion";
    // Completes the last word of `line` (an empty last word when it ends with a space).
    auto complete = [&](const std::string& line) {
        std::string out;
        const std::string program =
            "source " + shellQuote(script) + " || exit 9; read -ra COMP_WORDS <<< " + shellQuote(line) +
            "; " + (line.back() == ' ' ? "COMP_WORDS+=(''); " : "") +
            "COMP_WORDS[0]=" + shellQuote(BREVINDEL_CLI_PATH) + "; COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " +
            "complete -p brevindel-cli >/dev/null || exit 8; _brevindel_cli; printf '%s\\n' "
            "\"${COMPREPLY[@]}\" | sort";
        EXPECT_EQ(runShell("cd " + shellQuote(dir.path()) + " && bash -c " + shellQuote(program), &out), 0)
            << out;
        std::set<std::string> words;
        for (const auto& w : lines(out))
            if (!w.empty())
                words.insert(w);
        return words;
    };
    using Words = std::set<std::string>;

    Words commands = {"help"};
    for (const auto& c : kCommands)
        commands.insert(c.command);
    EXPECT_EQ(complete("brevindel-cli "), commands);
    EXPECT_EQ(complete("brevindel-cli s"), (Words{"scan", "search"}));
    EXPECT_EQ(complete("brevindel-cli --"), (Words{"--help", "--version"}));
    EXPECT_EQ(complete("brevindel-cli help ca"), (Words{"carve"}));

    // Each command's options are those its --help lists, whatever comes before.
    for (const auto& c : kCommands) {
        SCOPED_TRACE(c.command);
        Words expected = helpOptions(c.command);
        expected.insert("--help");
        EXPECT_EQ(complete(std::string("brevindel-cli ") + c.command + " card.img --"), expected);
    }

    EXPECT_EQ(complete("brevindel-cli tree card.img --fs "), (Words{"auto", "exfat", "fat", "ntfs"}));
    // "--fs=e" as bash hands it over, split at the '='.
    EXPECT_EQ(complete("brevindel-cli tree card.img --fs = e"), (Words{"exfat"}));
    EXPECT_EQ(complete("brevindel-cli carve card.img --types jp"), (Words{"jpg"}));
    EXPECT_EQ(complete("brevindel-cli scan card.img --types gif,pn"), (Words{"gif,png"}));
    // Images are files; --out wants a folder; numbers get nothing.
    EXPECT_EQ(complete("brevindel-cli info car"), (Words{"card.img", "cards"}));
    EXPECT_EQ(complete("brevindel-cli recover card.img --out car"), (Words{"cards"}));
    EXPECT_EQ(complete("brevindel-cli tree card.img --partition "), Words{});
}
