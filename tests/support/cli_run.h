#pragma once
// Runs the command-line program of this build with arguments, keeping its exit status and
// everything it printed (stdout and stderr together).
#include <string>

#include "support/shell.h"

namespace brv::test {

struct CliRun {
    int code = -1;
    std::string out;
};

inline CliRun cli(const std::string& args)
{
    CliRun r;
    r.code = runShell(shellQuote(BREVINDEL_CLI_PATH) + " " + args, &r.out);
    return r;
}

} // namespace brv::test
