#pragma once
// Where recovered files land: folders and files created new under the destination,
// numbered instead of overwriting, with names from disk made safe for Linux.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace brv {

// Error codes the writer reports and logs ("Error code:%d"), mapped from errno so that the
// numbers mean the same whatever platform wrote the log. Other errno values pass through.
enum TargetError : int {
    TargetPathNotFound = 3,  // ENOENT, ENOTDIR
    TargetExists = 80,       // EEXIST
    TargetNameTooLong = 206, // ENAMETOOLONG
};
int targetErrorFromErrno(int err);

// Who owns what a save creates. Run through sudo, the files saved are for the user who
// typed the command: files, folders and reports are given to that user as they are made, so
// that the user can move and delete them. Unset (the default), they keep the process's owner.
struct SavedFileOwner {
    uid_t uid;
    gid_t gid;
};
void SetSavedFileOwner(std::optional<SavedFileOwner> owner);
std::optional<SavedFileOwner> GetSavedFileOwner();
// Gives the open file to the saved files' owner, when one is set; true when none is or it worked.
bool giveToSavedOwner(int fd);
// The same for a folder or file just made, by its path (never through a symlink put in its place).
bool givePathToSavedOwner(const std::string& path);
// mkdir with mode 0777 (less the umask), given to the saved files' owner; errno on failure.
bool makeSavedFolder(const std::string& path);

// Linux limits: bytes in one name, and bytes in a path with its terminating NUL.
inline constexpr size_t kNameMax = 255;
inline constexpr size_t kPathMax = 4096;

// A name from disk as one path component: UTF-8, with control characters (U+0000 to U+001F
// and U+007F) and '/' replaced by '_', and "", "." and ".." (which would name another folder)
// replaced by underscores. Everything else is kept. Returns true when the name had to change.
bool makeSafeFileName(std::u16string_view name, std::string& out);

// The name with each character FAT, exFAT and Windows-named NTFS refuse (: ? * < > | " and
// backslash) replaced by '_', for a destination that refused it as it stands. True when it changed.
bool makePortableName(std::string& name);

// A name longer than maxBytes bytes is cut to fit: its start (never inside a UTF-8 sequence),
// "~", eight hex digits of a hash of the whole name (two long names that share a start still
// differ), then its extension. Returns true when the name was shortened.
bool shortenName(std::string& name, size_t maxBytes = kNameMax);

// The same mark on a name of any length: start, "~hash" and extension, at most maxBytes,
// with the hash taken of hashed: a name that stands for more than itself (a folder folded
// out of a path too deep) is told apart by the whole of what it stands for.
std::string markedName(const std::string& name, const std::string& hashed, size_t maxBytes = kNameMax);

// folder + '/' + name, without doubling a trailing '/'.
std::string joinPath(std::string_view folder, std::string_view name);

// Creates the folder; when it exists, "%s_%03d" for n = 0, 1, 2, ... until one is made
// (path then names it; a name that would grow past kNameMax loses the end of its start). False
// on any other error.
bool MakeUniqueFolder(std::string& path);

// Creates folder/name as a new empty file and closes it. When the folder does not exist
// or the path is too long, the file goes directly into destination (which ends in '/');
// when the name exists, the first free "%s_%03d%s" (stem, n, extension) of n = 0..999.
// A name the destination refuses for its characters (EINVAL: FAT, exFAT) is made once more as
// makePortableName makes it (renamed, when given, is then set). On failure logs "Error code:%d"
// and returns false; error (when given) receives the code.
bool CreateTargetFile(const std::string& destination, const std::string& folder, const std::string& name,
                      std::string& path, int* error = nullptr, bool* renamed = nullptr);

// Creates the first free numbered form "%s_%03d%s" of path (n = 0..999) as a new empty
// file (a name that would grow past kNameMax loses the end of its stem); made receives its path. 0 on
// success, else the target error code (80 when all 1000 names exist, 3 for a path without a folder part).
int createNumberedFile(const std::string& path, std::string& made);
// Creates path itself as a new empty file, or its first free numbered form when it exists.
int createFreeFile(const std::string& path, std::string& made);

} // namespace brv
