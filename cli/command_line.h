#pragma once
// The command line of brevindel-cli: its commands, their options and arguments, --help and
// --version, and one way of reporting a command line that is wrong.

namespace brv::cli {

// Parses argv, runs the command it names and returns the process exit code: the command's own,
// 0 after --help or --version, kExitUsage after "brevindel-cli: <what is wrong>" and the command's
// usage line on stderr.
int runCommandLine(int argc, char** argv);

} // namespace brv::cli
