#pragma once
// Where the program keeps its files on Linux: the collected log, crash files, the crash-report
// archive and the lock files. Nothing goes next to the executable, which is not writable.
#include <string>

namespace brv::shell {

// $XDG_STATE_HOME/brevindel, else ~/.local/state/brevindel. A relative XDG_STATE_HOME is
// ignored, as the XDG base directory rules say.
std::string stateFolder();
// $XDG_RUNTIME_DIR/brevindel for lock files; the state folder when there is no runtime dir.
std::string runtimeFolder();
// Creates the folder and its missing parents (mode 0700); true when it exists afterwards.
bool ensureFolder(const std::string& path);

// The log the watchdog collects from the shared buffer.
std::string collectedLogPath();
// The plain file log of the processes that are not the interactive application.
std::string defaultLogPath();

// A shared-memory name for this user and this state folder: two users, or two test runs
// with different folders, never share a log buffer.
std::string sharedObjectName(const char* base);

} // namespace brv::shell
