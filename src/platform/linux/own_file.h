#pragma once
// Files the programs write for themselves (logs, crash files, reports, scan files) may sit in a
// folder another user can touch, and under sudo the process can write anywhere: a file is only
// written when it is a plain file of ours, never through a symlink or a second hard link.
#include <string>
#include <sys/types.h>

namespace brv {

// Opens path for writing, creating it with mode when missing and emptying it when it exists
// and is ours: a regular file owned by the effective user with one link. A symlink, a device,
// a FIFO or another user's file is left as it is: -1 with errno set (ELOOP, EPERM). Uses only
// async-signal-safe calls, so a crash handler may use it.
// alsoOurs names one more owner whose files count as ours (the user a sudo run saves for).
int openOwnFile(const char* path, mode_t mode, uid_t alsoOurs = static_cast<uid_t>(-1));

// True when path is a real folder (not a symlink) of the effective user that no one else may
// write to: a folder the programs keep their own files in.
bool folderIsPrivate(const std::string& path);

} // namespace brv
