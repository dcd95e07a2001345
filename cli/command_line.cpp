/*
 * Builds the program's whole command line with CLI11 and runs the chosen command. defineCommands
 * declares every command's arguments and options and binds them by reference into one Parsed
 * value. Each command gets a callback that, once its part of the line is parsed, checks option
 * pairs and stores in Parsed::run a closure calling the matching cmd function. runCommandLine
 * first screens the arguments for the "help" spelling and for unknown commands, then parses them.
 * Any ParseError becomes one line from describeError plus the hand-written usage line
 * UsageFormatter keeps for each command; only after a clean parse are logging set up and run
 * called.
 */
#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "cli/cli_util.h"
#include "cli/commands.h"
#include "cli/file_selection.h"
#include "cli/source_guard.h"
#include "cli/volume_open.h"
#include "common/text.h"
#include "raw/raw_type_table.h"

namespace brv::cli {

namespace {

// Used in every usage line, message and example; wrapUsage also relies on its length to find where
// a usage line's arguments begin.
constexpr const char* kProgram = "brevindel-cli";
// The name of the positional argument(s), as help and usage show it.
constexpr const char* kImageArgument = "<device|image>";

// The usage lines are written by hand: CLI11's generated ones cannot say "either --offset or
// --partition" or "--out goes with --build". The same line heads --help and follows a usage error.
class UsageFormatter : public CLI::Formatter {
  public:
    // Stored by App address; an App with no entry falls back to CLI11's generated usage.
    void setUsage(const CLI::App* app, std::string usage) { m_usage[app] = std::move(usage); }
    // The usage line of a command, or of the program when app is the top level.
    std::string usage(const CLI::App* app) const
    {
        const auto it = m_usage.find(app);
        return it == m_usage.end() ? std::string() : it->second;
    }
    // Called by CLI11 while building help; the hand-written line gets CLI11's "Usage" label and is
    // wrapped to 79 columns.
    std::string make_usage(const CLI::App* app, std::string name) const override
    {
        const std::string text = usage(app);
        if (text.empty())
            return CLI::Formatter::make_usage(app, std::move(name));
        return wrapUsage(get_label("Usage") + ": ", text) + "\n";
    }
    // The main help lists the commands before its own two options.
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override
    {
        // Commands and the Sub mode keep CLI11's normal layout; only the top-level help is
        // rearranged so the command list comes before the option groups.
        if (app->get_parent() || mode == CLI::AppFormatMode::Sub)
            return CLI::Formatter::make_help(app, std::move(name), mode);
        return make_description(app) + make_usage(app, name) + make_subcommands(app, mode) +
               make_groups(app, mode) + "\n" + make_footer(app);
    }

    // Breaks a long usage line between bracketed groups, continuing under the first argument.
    static std::string wrapUsage(const std::string& prefix, const std::string& text, size_t width = 79)
    {
        // The top-level usage already holds its own "or:" lines and is returned as written.
        if (text.find('\n') != std::string::npos)
            return prefix + text;
        // Indent is the prefix plus the offset of the space after the command name, plus one.
        // Example: prefix "usage: " (7) and "brevindel-cli search <device|image>...": the search
        // starts at 14, finds the space at 20, so indent is 28, the column where "<device|image>"
        // begins.
        const size_t indent = prefix.size() + text.find(' ', std::strlen(kProgram) + 1) + 1;
        std::string out = prefix;
        size_t column = prefix.size();
        // depth counts open brackets so a space inside "[--offset SECTORS | --partition N]" does
        // not split it; a bracketed group stays whole even when it is wider than width.
        int depth = 0;
        size_t start = 0;
        // i runs one past the end so the last word is flushed by the same code as the others.
        for (size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && (text[i] != ' ' || depth > 0)) {
                depth += text[i] == '[' ? 1 : text[i] == ']' ? -1 : 0;
                continue;
            }
            const std::string word = text.substr(start, i - start);
            // Words after the first go on the same line behind a space when they fit within width,
            // otherwise on a new line indented to indent; the first word is never moved.
            if (start > 0 && column + 1 + word.size() > width) {
                out += "\n" + std::string(indent, ' ');
                column = indent;
            } else if (start > 0) {
                out += ' ';
                ++column;
            }
            out += word;
            column += word.size();
            // The next word begins after the space just passed.
            start = i + 1;
        }
        return out;
    }

  private:
    // Keyed by App address; the Apps belong to the top-level App in runCommandLine, which outlives
    // every lookup.
    std::map<const CLI::App*, std::string> m_usage;
};

// RAW type codes from "all" or a comma-separated list of short names (jpg,png,...; any case).
bool selectTypes(const std::string& typeList, std::vector<int32_t>& codes, std::string& error)
{
    // Codes come from RawFileTypeTable, the same table typeNamesText lists in the help.
    const auto& table = RawFileTypeTable::Get();
    if (typeList == "all") {
        codes = table.AllCodes();
        return true;
    }
    // Cleared so a given list replaces the defaults addTypes put in the target instead of adding
    // to them.
    codes.clear();
    size_t pos = 0;
    // pos reaches size + 1 only after the last piece, which ends the loop, so a last piece with no
    // comma after it is still read.
    while (pos <= typeList.size()) {
        const size_t comma = std::min(typeList.find(',', pos), typeList.size());
        const std::string name = typeList.substr(pos, comma - pos);
        pos = comma + 1;
        // Empty pieces are skipped, so "jpg,,png," gives two types; a list of only commas, or an
        // empty one, ends with "no file types given".
        if (name.empty())
            continue;
        const RawFileTypeInfo* row = table.FindByShortName(asciiToU16(name));
        if (!row) {
            error = "unknown file type '" + name + "'";
            return false;
        }
        // Each code is kept once, at its first mention, so the order of codes is the order of
        // first mention.
        if (std::find(codes.begin(), codes.end(), row->typeCode) == codes.end())
            codes.push_back(row->typeCode);
    }
    if (codes.empty()) {
        error = "no file types given";
        return false;
    }
    return true;
}

// "3gp asf au ...", wrapped, for the help of the commands that take --types.
std::string typeNamesText()
{
    // Footer text for scan and carve, built from the live table so it always lists what --types
    // accepts.
    std::string text = "File types for --types (any case):";
    size_t lineStart = 0;
    for (int32_t code : RawFileTypeTable::Get().AllCodes()) {
        std::string name = toUtf8(RawFileTypeTable::Get().GetShortName(code));
        // ASCII capitals only are lowered.
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        // Wraps so no line passes 78 columns counted from lineStart; each new line begins with a
        // space, and lineStart points at that space so it counts in the width.
        if (text.size() - lineStart + 1 + name.size() > 78) {
            text += "\n ";
            lineStart = text.size() - 1;
        }
        text += " " + name;
    }
    return text;
}

// Validators here return an empty string to accept and a message to refuse, as CLI11 expects; this
// one accepts any whole number above zero, so "0" and "x" are both refused with the given wording.
CLI::Validator positiveNumber(std::string what)
{
    return CLI::Validator(
        [what](std::string& s) -> std::string {
            const auto v = parseU64(s);
            return v && *v > 0 ? std::string() : "'" + s + "' is not " + what;
        },
        "", "positive number");
}

// Accepts zero, unlike positiveNumber, since sector 0 is a valid volume start for --offset.
CLI::Validator sectorNumber()
{
    return CLI::Validator(
        [](std::string& s) -> std::string {
            return parseU64(s) ? std::string() : "'" + s + "' is not a sector number (0, 1, ...)";
        },
        "", "sector number");
}

// Refuses only the empty string; any other text, spaces included, passes.
CLI::Validator notEmpty()
{
    return CLI::Validator([](std::string& s) -> std::string { return s.empty() ? "must not be empty" : ""; },
                          "", "not empty");
}

// Exact, case-sensitive match; the refusal lists every choice, e.g. "'EXIF' is not one of exif,
// type".
CLI::Validator oneOf(std::vector<std::string> choices)
{
    return CLI::Validator(
        [choices](std::string& s) -> std::string {
            if (std::find(choices.begin(), choices.end(), s) != choices.end())
                return {};
            std::string list;
            for (const auto& c : choices)
                list += (list.empty() ? "" : ", ") + c;
            return "'" + s + "' is not one of " + list;
        },
        "", "choice");
}

// Runs selectTypes into throwaway codes only for its verdict and error text; the real parse is
// done by addTypes' function.
CLI::Validator typeList()
{
    return CLI::Validator(
        [](std::string& s) -> std::string {
            std::vector<int32_t> codes;
            std::string error;
            return selectTypes(s, codes, error) ? std::string() : error;
        },
        "", "file types");
}

// A whole number option: checked by `check`, stored as a number.
CLI::Option* addNumber(CLI::App* app, const std::string& name, std::optional<uint64_t>& target,
                       const std::string& text, const std::string& description, CLI::Validator check)
{
    // CLI11 validates before calling the function, so parseU64 only sees text the check has
    // accepted and target always gets a number.
    return app
        ->add_option_function<std::string>(
            name, [&target](const std::string& s) { target = parseU64(s); }, description)
        ->option_text(text)
        ->check(std::move(check));
}

// The text counterpart of addNumber; empty text is refused, so a set target always holds
// something.
CLI::Option* addText(CLI::App* app, const std::string& name, std::optional<std::string>& target,
                     const std::string& text, const std::string& description)
{
    return app
        ->add_option_function<std::string>(
            name, [&target](const std::string& s) { target = s; }, description)
        ->option_text(text)
        ->check(notEmpty());
}

CLI::Option* addTypes(CLI::App* app, std::vector<int32_t>& target)
{
    // Every type is the default, so leaving out --types looks for all of them; a given list
    // replaces it.
    target = RawFileTypeTable::Get().AllCodes();
    return app
        ->add_option_function<std::string>(
            "--types",
            [&target](const std::string& s) {
                std::string error;
                // The result is not checked because typeList has already refused any list
                // selectTypes would reject.
                selectTypes(s, target, error);
            },
            "file types to look for (default: all)")
        ->option_text("jpg,png,...|all")
        ->check(typeList());
}

// The positional's help line shows its name alone: no "TEXT ... REQUIRED" after it.
CLI::Option* addImages(CLI::App* app, std::vector<std::string>& target, const std::string& description)
{
    // required() makes CLI11 raise a RequiredError naming <device|image> when none is given, which
    // describeError turns into "a device or image is needed".
    return app->add_option(kImageArgument, target, description)
        ->option_text(" ")
        ->required()
        ->check(notEmpty());
}

// The one-device form, for commands that read a single disk or image.
CLI::Option* addImage(CLI::App* app, std::string& target)
{
    return app->add_option(kImageArgument, target, "a disk, a partition or a disk image")
        ->option_text(" ")
        ->required()
        ->check(notEmpty());
}

// One store for every command's options; CLI11 writes into these fields by reference, so the value
// must stay at one address through both parse and run.
struct Parsed {
    bool devicesJson = false;
    std::string infoPath;
    bool infoVerify = false;
    PartitionsOptions partitions;
    TreeOptions tree;
    RecoverOptions recover;
    SearchOptions search;
    ScanOptions scan;
    CarveOptions carve;
    ImageOptions image;
    bool verbose = false;
    // Set only by the callback of the command that was parsed; left empty, runCommandLine returns
    // the usage status.
    std::function<int()> run;
};

const char* const kImagesHelp = "disks or disk images (same order, same numbers)";
const char* const kPartitionHelp = "volume N as `partitions` numbers it";
const char* const kAllowSourceHelp = "save even when DIR is on the device being read";
const char* const kReportHelp = "also write a JSON record of each file saved (status, SHA-256, source "
                                "sectors) to FILE";

// IsMember limits the value to the four sizes listed; anything else is a validation error.
void addSectorSizeOption(CLI::App* cmd, MapOptions& map)
{
    cmd->add_option("--sector-size", map.sectorSize,
                    "the disk's logical sector size, for an image that does not show it (default: the "
                    "device's own, or learned from the partition table)")
        ->option_text("512|1024|2048|4096")
        ->check(CLI::IsMember({512u, 1024u, 2048u, 4096u}));
}

void addMapOptions(CLI::App* cmd, MapOptions& map)
{
    addText(
        cmd, "--map", map.path, "FILE",
        "keep what is learned of bad sectors in FILE, a GNU ddrescue mapfile (read first when it exists)");
    cmd->add_flag("--retry-bad-areas", map.retryBadAreas,
                  "read the sectors left unread inside bad areas once more, one at a time");
}

void addVolumeOptions(CLI::App* cmd, VolumeOptions& volume)
{
    auto* offset = addNumber(cmd, "--offset", volume.offset, "SECTORS",
                             "first sector of the volume on the one disk", sectorNumber());
    auto* partition = addNumber(cmd, "--partition", volume.partition, "N", kPartitionHelp,
                                positiveNumber("a volume number (1, 2, ...)"));
    // Giving both is a CLI11 error, shown as a usage error.
    offset->excludes(partition);
    cmd->add_option("--fs", volume.fs, "file system to read it as (default: auto)")
        ->option_text("auto|fat|ntfs|exfat")
        ->check(oneOf(fileSystemChoices()));
}

// The options that choose files by what they hold (read from each file's headers), shared
// by `tree`, `recover` and `carve`.
void addContentOptions(CLI::App* cmd, FileSelection& select, const char* group)
{
    // Stored as the parsed size; the check refuses text parsePictureSize cannot read, so a given
    // option always leaves a size.
    cmd->add_option_function<std::string>(
           "--min-picture", [&select](const std::string& s) { select.minPicture = parsePictureSize(s); },
           "pictures of at least WIDTHxHEIGHT, either way round (other files and videos pass)")
        ->option_text("WxH")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                return parsePictureSize(s) ? std::string()
                                           : "'" + s + "' is not a picture size (e.g. 800x600)";
            },
            "", "picture size"))
        ->group(group);
    // One validator shared by --taken-after and --taken-before.
    const CLI::Validator time(
        [](std::string& s) -> std::string {
            return parseUtcTime(s) ? std::string()
                                   : "'" + s + "' is not a time (YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS])";
        },
        "", "time");
    cmd->add_option_function<std::string>(
           "--taken-after", [&select](const std::string& s) { select.takenAfter = parseUtcTime(s); },
           "photos and videos taken at or after TIME, the camera's clock (files without a date never pass)")
        ->option_text("TIME")
        ->check(time)
        ->group(group);
    cmd->add_option_function<std::string>(
           "--taken-before", [&select](const std::string& s) { select.takenBefore = parseUtcTime(s); },
           "taken at or before TIME")
        ->option_text("TIME")
        ->check(time)
        ->group(group);
}

// --name-by on the commands that save.
void addNameBy(CLI::App* cmd, SaveNaming& naming)
{
    cmd->add_option_function<std::string>(
           "--name-by",
           [&naming](const std::string& s) {
               // Any value other than "exif" becomes ByType; the oneOf check has already limited
               // it to those two.
               naming = s == "exif" ? SaveNaming::ByDateTaken : SaveNaming::ByType;
           },
           "exif: save photos and videos found by their content as YYYY/YYYY-MM-DD/YYYY-MM-DD HH.MM.SS "
           "[Camera].ext by their date taken (the others keep their names); type: as found (default)")
        ->option_text("exif|type")
        ->check(oneOf({"exif", "type"}));
}

// The options that choose files, shared by `tree` and `recover`; each has its own heading in
// the help. `check` runs once the command line is read, for what needs two options together.
void addSelectionOptions(CLI::App* cmd, FileSelection& select)
{
    // Every option below is put in this group, so the help shows them under one heading.
    const char* group = "Choosing files (every option given must pass)";
    cmd->add_flag("--deleted-only", select.deletedOnly, "only deleted files and files in deleted folders")
        ->group(group);
    cmd->add_option("--include", select.includes, "only files whose name matches (path, if GLOB has '/')")
        ->option_text("GLOB")
        ->take_all()
        ->group(group);
    cmd->add_option_function<std::string>(
           "--name", [&select](const std::string& s) { select.name = s; },
           "names holding TEXT in any case; * any run, ? one character")
        ->option_text("TEXT")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                return HasForbiddenNameCharacter(fromUtf8(s)) ? "'" + s + "' holds one of \\ / : \" < > |"
                                                              : std::string();
            },
            "", "name"))
        ->group(group);
    const CLI::Validator size(
        [](std::string& s) -> std::string {
            return parseByteSize(s) ? std::string() : "'" + s + "' is not a size (bytes, or with K, M or G)";
        },
        "", "size");
    cmd->add_option_function<std::string>(
           "--min-size", [&select](const std::string& s) { select.minSize = parseByteSize(s); },
           "files of at least this size (a K, M or G after it: KiB, MiB, GiB)")
        ->option_text("BYTES")
        ->check(size)
        ->group(group);
    cmd->add_option_function<std::string>(
           "--max-size", [&select](const std::string& s) { select.maxSize = parseByteSize(s); },
           "files of at most this size")
        ->option_text("BYTES")
        ->check(size)
        ->group(group);
    const CLI::Validator time(
        [](std::string& s) -> std::string {
            return parseUtcTime(s) ? std::string()
                                   : "'" + s + "' is not a UTC time (YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS])";
        },
        "", "time");
    // Index i ties each name to after[i] and before[i]; checkSelection names its errors from the
    // same order, so the two tables must agree. Example: i == 1 makes --created-after, which
    // writes select.after[1].
    static const char* const kKinds[3] = {"modified", "created", "accessed"};
    for (int i = 0; i < 3; ++i) {
        const std::string kind = kKinds[i];
        cmd->add_option_function<std::string>(
               "--" + kind + "-after", [&select, i](const std::string& s) { select.after[i] = parseUtcTime(s); },
               kind + " at or after TIME (UTC" + (i == 0 ? "; files without the time never pass)" : ")"))
            ->option_text("TIME")
            ->check(time)
            ->group(group);
        cmd->add_option_function<std::string>(
               "--" + kind + "-before", [&select, i](const std::string& s) { select.before[i] = parseUtcTime(s); },
               kind + " at or before TIME")
            ->option_text("TIME")
            ->check(time)
            ->group(group);
    }
    cmd->add_option_function<std::vector<std::string>>(
           "--state",
           [&select](const std::vector<std::string>& words) {
               std::string error;
               // Each word, from repeated --state options or comma lists, is parsed into
               // select.states; errors are not checked here since the validator below has already
               // refused bad words.
               for (const auto& w : words)
                   parseStates(w, select.states, error);
           },
           "live, deleted (or in a deleted folder), lost, raw; repeat or list")
        ->option_text("live|deleted|lost|raw")
        ->take_all()
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                // Parses into throwaway bits only for the verdict.
                uint32_t bits = 0;
                std::string error;
                return parseStates(s, bits, error) ? std::string() : error;
            },
            "", "states"))
        ->group(group);
    addContentOptions(cmd, select, group);
}

// A time range given backwards selects nothing; it is more likely a slip than a wish.
void checkSelection(const FileSelection& select)
{
    static const char* const kKinds[3] = {"modified", "created", "accessed"};
    // Equal times pass; only a start later than its end is refused, as it could select nothing.
    for (int i = 0; i < 3; ++i)
        if (select.after[i] && select.before[i] && *select.after[i] > *select.before[i])
            throw CLI::ValidationError(std::string("--") + kKinds[i] + "-after",
                                       std::string("is later than --") + kKinds[i] + "-before");
    // The same check for the camera times of the content options.
    if (select.takenAfter && select.takenBefore && *select.takenAfter > *select.takenBefore)
        throw CLI::ValidationError("--taken-after", "is later than --taken-before");
}

// example({"a", "b"}) gives "Example:" followed by the lines "  brevindel-cli a" and "
// brevindel-cli b".
std::string example(std::initializer_list<const char*> lines)
{
    std::string text = "Example:";
    for (const char* l : lines)
        text += std::string("\n  ") + kProgram + " " + l;
    return text;
}

// Builds the whole command line; every command stores into `parsed` and sets `parsed.run`.
void defineCommands(CLI::App& app, UsageFormatter& usage, Parsed& parsed)
{
    // Each command's usage line is registered with the formatter when it is made, keyed by its
    // App, so help and error output can find it.
    auto command = [&](const char* name, const char* description, const std::string& usageLine) {
        CLI::App* cmd = app.add_subcommand(name, description);
        usage.setUsage(cmd, std::string(kProgram) + " " + usageLine);
        return cmd;
    };

    CLI::App* devices = command("devices", "list the disks and the volumes on them", "devices [--json]");
    devices->add_flag("--json", parsed.devicesJson, "print one JSON document");
    devices->footer(example({"devices", "devices --json"}));
    // Callbacks run only for the command named on the line; the closure reads parsed when run,
    // after the parse has filled it.
    devices->callback([&] { parsed.run = [&] { return cmdDevices(parsed.devicesJson); }; });

    CLI::App* info =
        command("info", "sector count, device type, a block device's description", "info <device|image> [--verify]");
    addImage(info, parsed.infoPath);
    info->add_flag("--verify", parsed.infoVerify,
                   "read the whole disk of an E01 image and compare it with the hashes stored in it");
    info->footer(example({"info /dev/sdb", "info evidence.E01 --verify"}));
    info->callback([&] { parsed.run = [&] { return cmdInfo(parsed.infoPath, parsed.infoVerify); }; });

    CLI::App* partitions = command("partitions", "list the volumes on the disks, numbered for --partition",
                                   "partitions <device|image>... [--lost] [--json]");
    addImages(partitions, parsed.partitions.images, kImagesHelp);
    partitions->add_flag("--lost", parsed.partitions.lost,
                         "also search for partitions whose entries are gone");
    partitions->add_flag("--json", parsed.partitions.json, "print one JSON document");
    addSectorSizeOption(partitions, parsed.partitions.map);
    partitions->footer(example({"partitions card.img --lost", "partitions disk2.img disk1.img disk3.img"}));
    partitions->callback([&] { parsed.run = [&] { return cmdPartitions(parsed.partitions); }; });

    CLI::App* tree =
        command("tree", "list the folder tree of a volume, deleted entries included",
                "tree <device|image>... [--offset SECTORS | --partition N] [--fs auto|fat|ntfs|exfat] "
                "[--json] [CHOOSING FILES]");
    addImages(tree, parsed.tree.images, kImagesHelp);
    addVolumeOptions(tree, parsed.tree.volume);
    tree->add_flag("--json", parsed.tree.json, "print JSON with times, flags and data runs");
    addSelectionOptions(tree, parsed.tree.select);
    addSectorSizeOption(tree, parsed.tree.map);
    tree->footer(example({"tree card.img", "tree disk2.img disk1.img disk3.img --partition 2 --json",
                          "tree card.img --state deleted --name '*.jpg' --min-size 1M"}) +
                 "\n\nWith options that choose files, only the files that pass are listed, with the folders\n"
                 "on their paths; exit status 1 when none does.");
    // checkSelection throws a CLI11 ValidationError, which the parse in runCommandLine catches and
    // reports as a usage error.
    tree->callback([&] {
        checkSelection(parsed.tree.select);
        parsed.run = [&] { return cmdTree(parsed.tree); };
    });

    CLI::App* recover = command("recover", "save a volume's files with their folders and times",
                                "recover <device|image>... --out DIR [--offset SECTORS | --partition N] "
                                "[--fs auto|fat|ntfs|exfat] [CHOOSING FILES] [--report FILE]");
    addImages(recover, parsed.recover.images, kImagesHelp);
    recover
        ->add_option("--out", parsed.recover.out,
                     "the folder to save into (made when missing); never overwrites")
        ->option_text("DIR")
        ->required()
        ->check(notEmpty());
    addVolumeOptions(recover, parsed.recover.volume);
    addSelectionOptions(recover, parsed.recover.select);
    addText(recover, "--report", parsed.recover.report, "FILE", kReportHelp);
    recover->add_flag("--allow-source", parsed.recover.allowSource, kAllowSourceHelp);
    addNameBy(recover, parsed.recover.nameBy);
    addMapOptions(recover, parsed.recover.map);
    addSectorSizeOption(recover, parsed.recover.map);
    recover->footer(example({"recover card.img --partition 1 --out saved/ --include '*.jpg'",
                             "recover card.img --out saved/ --state deleted,lost --modified-after 2024-06-01",
                             "recover card.img --out saved/ --report saved/report.json"}));
    recover->callback([&] {
        checkSelection(parsed.recover.select);
        parsed.run = [&] { return cmdRecover(parsed.recover); };
    });

    CLI::App* search = command("search", "scan a disk once; list the volumes that are or were on it",
                               "search <device|image>... [--partition N] [--json] "
                               "[--save-scan FILE | --scan-file FILE] [--build N [--out DIR [--report FILE]]]");
    addImages(search, parsed.search.images, kImagesHelp);
    addNumber(search, "--partition", parsed.search.partition, "N", kPartitionHelp,
              positiveNumber("a volume number (1, 2, ...)"));
    search->add_flag("--json", parsed.search.json, "print JSON");
    // Kept so --out can require it.
    auto* build = addNumber(search, "--build", parsed.search.build, "N", "list candidate N's rebuilt tree",
                            positiveNumber("a candidate number (1, 2, ...)"));
    // --out needs --build and --report needs --out, so a report is only asked for when something
    // is saved.
    auto* searchOut = addText(search, "--out", parsed.search.out, "DIR",
                              "save candidate N's tree into DIR (made when missing)")
                          ->needs(build);
    addText(search, "--report", parsed.search.report, "FILE", kReportHelp)->needs(searchOut);
    search->add_flag("--allow-source", parsed.search.allowSource, kAllowSourceHelp);
    addNameBy(search, parsed.search.nameBy);
    addMapOptions(search, parsed.search.map);
    addSectorSizeOption(search, parsed.search.map);
    auto* saveScan = addText(search, "--save-scan", parsed.search.saveScan, "FILE",
                             "also write what the scan found to FILE (never replaced), for --scan-file");
    // Reading a saved scan and writing a new one cannot be asked for together.
    addText(search, "--scan-file", parsed.search.scanFile, "FILE",
            "read the scan saved in FILE instead of scanning the device again (it must be the same device)")
        ->excludes(saveScan);
    search->add_flag("--read-stats", parsed.search.readStats, "print the bytes read from the device (on stderr)");
    search->footer(example({"search card.img", "search card.img --build 1 --out saved/",
                            "search card.img --save-scan card.scan",
                            "search card.img --scan-file card.scan --build 1 --out saved/"}));
    search->callback([&] { parsed.run = [&] { return cmdSearch(parsed.search); }; });

    CLI::App* scan = command("scan", "one full scan, then the rebuilt trees, listed or saved",
                             "scan <device|image> [--types jpg,png,...|all] [--check] [--json] [--out DIR [--report FILE]] "
                             "[--resume FILE]");
    addImage(scan, parsed.scan.image);
    addTypes(scan, parsed.scan.types);
    scan->add_flag("--json", parsed.scan.json, "print one JSON document");
    // Kept so --out below can be excluded by it.
    auto* scanCheck = scan->add_flag("--check", parsed.scan.check,
                                     "decode every file listed (pictures, archives, documents, audio and video) "
                                     "and say if it is intact");
    auto* scanOut =
        addText(scan, "--out", parsed.scan.out, "DIR", "save everything found into DIR (made when missing)");
    addText(scan, "--report", parsed.scan.report, "FILE", kReportHelp)->needs(scanOut);
    // A save grades what it wrote in its report; --check is for the listing.
    scanCheck->excludes(scanOut);
    scan->add_flag("--allow-source", parsed.scan.allowSource, kAllowSourceHelp);
    addNameBy(scan, parsed.scan.nameBy);
    addMapOptions(scan, parsed.scan.map);
    addText(scan, "--resume", parsed.scan.resume, "FILE",
            "go on with the scan FILE keeps, when it holds one; a scan stopped by Ctrl-C or by the "
            "device disappearing keeps where it was in FILE");
    addSectorSizeOption(scan, parsed.scan.map);
    scan->footer(example({"scan card.img --types jpg,png --out saved/", "scan card.img --check --json",
                          "scan card.img --resume card.resume"}) +
                 "\n\n" + typeNamesText());
    scan->callback([&] { parsed.run = [&] { return cmdScan(parsed.scan); }; });

    CLI::App* carve = command(
        "carve", "find files by their content; list them or save them",
        "carve <device|image> [--types jpg,png,...|all] [--max-size BYTES] [--list [--check] [--json]] "
        "--out DIR [--report FILE]");
    addImage(carve, parsed.carve.image);
    addTypes(carve, parsed.carve.types);
    addNumber(carve, "--max-size", parsed.carve.maxSize, "BYTES", "the largest file to measure, in bytes",
              positiveNumber("a number of bytes (1, 2, ...)"));
    carve->add_flag("--list", parsed.carve.list, "list start sector, length and type; save nothing");
    carve->add_flag("--check", parsed.carve.check,
                    "with --list: decode every file (JPEG, PNG, GZIP, ZIP and its kin) and say if it is intact");
    carve->add_flag("--json", parsed.carve.json, "with --list: print the list as one JSON document");
    auto* carveOut =
        addText(carve, "--out", parsed.carve.out, "DIR", "save the files found into DIR (made when missing)");
    addText(carve, "--report", parsed.carve.report, "FILE", kReportHelp)->needs(carveOut);
    carve->add_flag("--allow-source", parsed.carve.allowSource, kAllowSourceHelp);
    addContentOptions(carve, parsed.carve.select, "Choosing files by what they hold");
    addNameBy(carve, parsed.carve.nameBy);
    addMapOptions(carve, parsed.carve.map);
    addSectorSizeOption(carve, parsed.carve.map);
    carve->footer(example({"carve card.img --types jpg --out saved/", "carve card.img --list",
                           "carve card.img --types jpg,png --list --check --json",
                           "carve card.img --types jpg --min-picture 800x600 --name-by exif --out saved/"}) +
                  "\n\n" + typeNamesText());
    // Rules needs and excludes cannot express: --out is required only without --list, and --check
    // and --json only with --list; both throw as usage errors.
    carve->callback([&] {
        if (!parsed.carve.list && !parsed.carve.out)
            throw CLI::RequiredError("--out DIR is needed unless --list is given",
                                     CLI::ExitCodes::RequiredError);
        if (!parsed.carve.list && (parsed.carve.check || parsed.carve.json))
            throw CLI::RequiredError(std::string(parsed.carve.check ? "--check" : "--json") + " needs --list",
                                     CLI::ExitCodes::RequiredError);
        checkSelection(parsed.carve.select);
        parsed.run = [&] { return cmdCarve(parsed.carve); };
    });

    CLI::App* image = command("image", "rescue a failing device into an image file, good areas first",
                              "image <device|image> OUT.img [--map FILE] [--retry-bad-areas]");
    addImage(image, parsed.image.device);
    // The second positional, after the device.
    image
        ->add_option("OUT.img", parsed.image.out,
                     "the image file to write (made when missing, never cut short)")
        ->option_text(" ")
        ->required()
        ->check(notEmpty());
    addMapOptions(image, parsed.image.map);
    image->add_flag("--allow-source", parsed.image.allowSource,
                    "write even when OUT.img is on the device being read");
    image->footer(
        example({"image /dev/sdb card.img --map card.map"}) +
        "\n\nWith --map, a rescue stopped by Ctrl-C goes on where it left when run again; exit status 1\n"
        "when sectors stayed unreadable (zeros in the image, listed in the map).");
    image->callback([&] { parsed.run = [&] { return cmdImage(parsed.image); }; });
}

// Finds the option whose name, followed by a colon, begins the error message; options without long
// names, the positionals, are skipped.
const CLI::Option* optionNamedIn(const std::string& what, const CLI::App& at)
{
    for (const CLI::Option* opt : at.get_options())
        if (!opt->get_lnames().empty() && what.rfind(opt->get_name() + ":", 0) == 0)
            return opt;
    return nullptr;
}

// One line saying what is wrong, in words that name the argument as it was typed.
std::string describeError(const CLI::ParseError& e, const CLI::App& at)
{
    const std::string what = e.what();
    // CLI11 checks what is missing before what is left over; the left-over argument is usually
    // the cause ("recover img -out dir": -out was meant), so it is named first.
    const auto rest = at.remaining();
    // The left-over word is looked at only for extras and required errors; other errors go on to
    // the cases below.
    if (!rest.empty() &&
        (dynamic_cast<const CLI::ExtrasError*>(&e) || dynamic_cast<const CLI::RequiredError*>(&e))) {
        std::string arg = rest.front();
        const std::string where = at.get_parent() ? " for " + at.get_name() : "";
        // A word starting with '-' is an option; "--out=dir" is cut at '=' so only the name is
        // shown. A lone "-" counts as an argument.
        if (arg.size() > 1 && arg[0] == '-') {
            if (const auto eq = arg.find('='); eq != std::string::npos)
                arg.resize(eq);
            return "unknown option '" + arg + "'" + where;
        }
        // At the top level a word that is not an option is taken as a command name.
        if (!at.get_parent())
            return "unknown command '" + arg + "'";
        return "unexpected argument '" + arg + "'" + where;
    }
    // The option is named as declared, with "needs a value", instead of CLI11's wording.
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
        if (const CLI::Option* opt = optionNamedIn(what, at))
            return opt->get_name() + " needs a value";
    }
    if (dynamic_cast<const CLI::ConversionError*>(&e)) {
        // The only conversions left to CLI11 are those of flags: "--json=x".
        for (const CLI::Option* opt : at.get_options())
            if (opt->get_expected_max() == 0 && what.find(" " + opt->get_name() + " ") != std::string::npos)
                return opt->get_name() + " takes no value";
    }
    // At the top level the only required thing is the command, since require_subcommand(1) is set;
    // in a command, a missing image is named in plain words.
    if (dynamic_cast<const CLI::RequiredError*>(&e)) {
        if (!at.get_parent())
            return "a command is needed";
        if (what.rfind(kImageArgument, 0) == 0)
            return "a device or image is needed";
    }
    // The image's validator message begins with "<device|image>: "; skipping the name and those
    // two characters keeps the reason, e.g. "a device or image name must not be empty".
    if (dynamic_cast<const CLI::ValidationError*>(&e) &&
        what.rfind(std::string(kImageArgument) + ":", 0) == 0)
        return "a device or image name " + what.substr(std::strlen(kImageArgument) + 2);
    // Any error not matched above is shown as CLI11 wrote it.
    return what;
}

} // namespace

int runCommandLine(int argc, char** argv)
{
    CLI::App app(std::string(BuildDescriptionText()) + ", read-only.", kProgram);
    // Shared so the same formatter also supplies the usage lines printed after errors below.
    auto formatter = std::make_shared<UsageFormatter>();
    formatter->label("Positionals", "Arguments");
    formatter->column_width(28);
    app.formatter(formatter);
    // Given twice, an option takes its last value, as it always has here.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Commands take their help flag from here, before their own options.
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("--version", std::string(kProgram) + " " + BuildVersionText(),
                         "print the version and exit");
    // Exactly one command; none at all gives a RequiredError at the top level.
    app.require_subcommand(1);
    // This usage holds its own line breaks, so wrapUsage returns it as written.
    formatter->setUsage(&app, std::string(kProgram) + " COMMAND [ARGUMENTS] [OPTIONS]\n  or:  " + kProgram +
                                  " COMMAND --help\n  or:  " + kProgram + " --version");
    app.footer("Each command's --help lists its options, with an example.\n\n"
               "Exit status: 0 success; 1 failure, nothing recovered, or some file failed or was saved\n"
               "only in part; 2 usage error; 130 interrupted by Ctrl-C, 143 by SIGTERM, 129 by SIGHUP.");

    Parsed parsed;
    defineCommands(app, *formatter, parsed);
    // --verbose is added to each command after defineCommands made them, and all write the same
    // parsed.verbose.
    for (CLI::App* cmd : app.get_subcommands({})) {
        cmd->group("Commands");
        cmd->add_flag("--verbose", parsed.verbose, "write the log to stderr instead of the state folder");
    }

    // "help" and "help COMMAND" are kept as the spellings of --help they always were.
    std::vector<std::string> args(argv + 1, argv + argc);
    // "help recover" becomes "recover --help", and "help" alone becomes "--help".
    if (!args.empty() && args[0] == "help") {
        args.erase(args.begin());
        args.emplace_back("--help");
    }
    // An unknown command is a usage error whatever follows it: "image --help" must not print
    // the general help and succeed.
    if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
        // Only a first word not starting with '-' is checked, so --help and --version are still
        // left to CLI11.
        const auto commands = app.get_subcommands({});
        const bool known = std::any_of(commands.begin(), commands.end(),
                                       [&](const CLI::App* cmd) { return cmd->check_name(args[0]); });
        if (!known) {
            const std::string usage = UsageFormatter::wrapUsage("usage: ", formatter->usage(&app));
            std::fprintf(stderr, "%s: unknown command '%s'\n%s\nTry '%s --help' for the list of commands.\n",
                         kProgram, printableText(args[0]).c_str(), usage.c_str(), kProgram);
            return kExitUsage;
        }
    }
    // CLI11's parse taking a vector reads it from the back, so the arguments are reversed into
    // that order.
    std::reverse(args.begin(), args.end());

    try {
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        // --help and --version arrive as ParseErrors with the success code; app.exit prints what
        // they ask for and returns that code.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return app.exit(e); // --help, --version
        const std::vector<CLI::App*> chosen = app.get_subcommands();
        // The error is described from the last command chosen, so its options and usage line are
        // the ones shown.
        const CLI::App& at = chosen.empty() ? app : *chosen.back();
        std::fprintf(stderr, "%s: %s\n", kProgram, describeError(e, at).c_str());
        const std::string usage = UsageFormatter::wrapUsage("usage: ", formatter->usage(&at));
        // Only the top-level usage adds the hint about the command list.
        if (&at == &app)
            std::fprintf(stderr, "%s\nTry '%s --help' for the list of commands.\n", usage.c_str(), kProgram);
        else
            std::fprintf(stderr, "%s\n", usage.c_str());
        return kExitUsage;
    }
    // Logging and the sudo user are set up only after a clean parse, so usage errors touch
    // neither.
    setUpLog(parsed.verbose);
    adoptSudoUser();
    const int rc = parsed.run ? parsed.run() : kExitUsage;
    // A listing that did not reach its reader (a full disk, a closed pipe) is not a success.
    errno = 0;
    // errno is cleared first so an older value is not reported; when the flush fails without
    // setting errno, EIO is shown.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: cannot write the output: %s\n", kProgram,
                     std::strerror(errno ? errno : EIO));
        // A failed write turns success into failure but keeps any other status, such as an
        // interrupt code.
        return rc == kExitOk ? kExitFailure : rc;
    }
    return rc;
}

} // namespace brv::cli
