#pragma once
// The program's three roles, picked by its first argument: none starts the launcher and
// watchdog, "-run" the interactive application, "-report" the crash reporter.

namespace brv::gui {

int runLauncher(int argc, char** argv);
int runInteractive(int argc, char** argv);
int runReporter(int argc, char** argv);
// --help, --version and their short forms.
int runCommandLineHelp(int argc, char** argv);
// Any other first argument.
int rejectArgument();

// Set to 1 for tests and scripts: messages go to stderr instead of message boxes, and the
// crash reporter writes its archive, prints its path and ends without asking.
inline constexpr const char* kUnattendedVariable = "BREVINDEL_UNATTENDED";
bool isUnattended();

} // namespace brv::gui
