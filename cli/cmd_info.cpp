#include <cstdio>

#include "cli/commands.h"

namespace brv::cli {

// Filled in with the device layer.
int cmdInfo(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: brevindel-cli info <device|image>\n");
        return kExitUsage;
    }
    std::fprintf(stderr, "brevindel-cli: cannot open '%s'\n", argv[1]);
    return kExitFailure;
}

} // namespace brv::cli
