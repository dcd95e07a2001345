// brevindel-cli: command-line face of the recovery engine.
#include "cli/command_line.h"

int main(int argc, char** argv)
{
    return brv::cli::runCommandLine(argc, argv);
}
