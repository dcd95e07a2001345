#pragma once
// Runs the command-line program of this build with arguments, keeping its exit status and
// everything it printed (stdout and stderr together).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

// Saved files below dir by their file name (names are unique in the fixtures that use it).
inline std::map<std::string, std::string> savedByName(const std::string& dir)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file())
            files[e.path().filename().string()] = e.path().string();
    return files;
}

} // namespace brv::test
