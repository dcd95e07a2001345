// brevindel-cli: command-line face of the recovery engine.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/config.h"
#include "cli/commands.h"

namespace {

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* usage;
};

const Command kCommands[] = {
    {"devices", brv::cli::cmdDevices, "devices [--json]"},
    {"info", brv::cli::cmdInfo, "info <device|image>"},
    {"partitions", brv::cli::cmdPartitions, "partitions <device|image>... [--lost] [--json]"},
    {"tree", brv::cli::cmdTree,
     "tree <device|image>... [--offset SECTORS | --partition N] [--fs auto|fat|ntfs|exfat] [--json]"},
    {"recover", brv::cli::cmdRecover,
     "recover <device|image>... --out DIR [--offset SECTORS | --partition N] [--fs auto|fat|ntfs|exfat] "
     "[--deleted-only] [--include GLOB]..."},
    {"search", brv::cli::cmdSearch,
     "search <device|image>... [--partition N] [--json] [--build N [--out DIR]]"},
    {"scan", brv::cli::cmdScan, "scan <device|image> [--types jpg,png,...|all] [--json] [--out DIR]"},
    {"carve", brv::cli::cmdCarve,
     "carve <device|image> [--types jpg,png,...|all] [--max-size BYTES] [--list] --out DIR"},
};

void printUsage(FILE* out)
{
    std::fprintf(out, "usage: brevindel-cli <command> [options]\n       brevindel-cli --help | --version\ncommands:\n");
    for (const auto& c : kCommands)
        std::fprintf(out, "  brevindel-cli %s\n", c.usage);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        printUsage(stderr);
        return brv::cli::kExitUsage;
    }
    if (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "help")) {
        printUsage(stdout);
        return 0;
    }
    if (!std::strcmp(argv[1], "--version")) {
        std::printf("brevindel-cli %s\n", brv::BuildVersionText());
        return 0;
    }
    for (const auto& c : kCommands) {
        if (std::strcmp(argv[1], c.name) == 0)
            return c.run(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "brevindel-cli: unknown command '%s'\n", argv[1]);
    printUsage(stderr);
    return brv::cli::kExitUsage;
}
