#pragma once
// The interactive process's crash handler: on SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT it
// writes crash<N>.txt (signal, faulting address, backtrace) into a folder, tells the
// watchdog through a pipe, and lets the signal's default action end the process.
#include <csignal>
#include <string>

namespace brv::shell {

// The environment variable through which the watchdog hands its crash pipe to the child.
inline constexpr const char* kCrashPipeVariable = "BREVINDEL_CRASH_FD";

// Takes the crash pipe the watchdog left in the environment: the variable is removed, and
// the descriptor is kept only when it is a pipe open for writing (it then stops being
// inherited by further children). -1 when there is none.
int takeCrashPipeFromEnvironment();

// Installs the handler on an alternate signal stack. folder: where crash files go; notifyFd:
// the watchdog's pipe or -1. False when a signal action could not be set.
bool installCrashHandler(const std::string& folder, int notifyFd);

// Writes the next crash file for this signal; async-signal-safe. Numbers count from 0 per
// process. False when the file could not be created or written.
bool writeCrashFile(int signal, const siginfo_t* info);

} // namespace brv::shell
