#pragma once
// The launcher's second life: it starts the interactive application as a child, moves the
// child's log from the shared buffer into the log file, and starts the crash reporter when
// the child crashes. SIGUSR1 asks it to restart the application.
#include <string>
#include <vector>

namespace brv::shell {

struct WatchdogOptions {
    std::string executable = "/proc/self/exe"; // the same program, even if replaced on disk
    std::string logPath;                       // the collected log
    std::string mappingName, mutexName;        // the shared log buffer
    int flushIntervalMs = 5000;
    // How long a child that reported a crash may take to end before it is killed.
    int crashGraceMs = 5000;
    // How long a child asked to end for a restart may take before it is killed.
    int restartGraceMs = 10000;
    // Passed to the application after its role: an image file to open.
    std::vector<std::string> childArguments;
};

// Returns when the child has ended or the crash reporter has been started: 0, or 1 when
// the application could not be started.
int runWatchdog(const WatchdogOptions& options);

// Whether a child ended by this signal crashed. The polite ways a session ends a program
// (SIGTERM, SIGINT, SIGHUP) are not crashes.
bool isCrashSignal(int signal);

} // namespace brv::shell
