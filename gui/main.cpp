// brevindel: the GUI. One executable in three roles (see roles.h).
#include <cstring>
#include <initializer_list>
#include <sys/stat.h>

#include "roles.h"

int main(int argc, char** argv)
{
    if (argc < 2)
        return brv::gui::runLauncher(argc, argv);
    // One image file or device node to open on the device page.
    struct stat st {};
    if (argc == 2 && argv[1][0] != '-' && ::stat(argv[1], &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return brv::gui::runLauncher(argc, argv);
    const char* role = argv[1];
    if (std::strcmp(role, "-run") == 0)
        return brv::gui::runInteractive(argc, argv);
    if (std::strcmp(role, "-report") == 0)
        return brv::gui::runReporter(argc, argv);
    for (const char* option : {"-h", "-?", "--help", "--help-all", "-v", "--version"}) {
        if (std::strcmp(role, option) == 0)
            return brv::gui::runCommandLineHelp(argc, argv);
    }
    return brv::gui::rejectArgument();
}
