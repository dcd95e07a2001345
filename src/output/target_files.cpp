/*
 * Creates the folders and files a save writes into, never opening over an existing entry: a taken
 * name gets a "_NNN" number, and a file whose own folder is missing or whose path is too long goes
 * into the destination folder instead. Names are made to fit first: makeSafeFileName removes
 * slashes and control bytes, makePortableName the characters some file systems refuse, and
 * markedName shortens with a hash mark. Everything created is handed to the owner set by
 * SetSavedFileOwner, when one is set.
 */
#include "output/target_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/log.h"
#include "common/text.h"

namespace brv {

namespace {

constexpr int kNumberedNames = 1000;
// The longest ending after a dot that is kept as the file's type when a name is shortened.
constexpr size_t kExtensionMax = 16;

// The largest cut at or before `cut` that does not split a UTF-8 sequence.
size_t utf8Boundary(const std::string& text, size_t cut)
{
    cut = std::min(cut, text.size());
    // Steps back over UTF-8 continuation bytes (10xxxxxx): for "é" (C3 A9) a cut at 1 lands on A9
    // and moves to 0. A cut at the end is kept.
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// path with suffix put in at split (a position in its last component); the start of that
// component loses bytes when the component would grow past kNameMax.
std::string withSuffix(const std::string& path, size_t split, const std::string& suffix)
{
    const size_t slash = path.rfind('/');
    const size_t begin = slash == std::string::npos ? 0 : slash + 1;
    const size_t length = path.size() - begin + suffix.size();
    std::string stem = path.substr(0, split);
    // Only the part of the last component before split is cut, keeping its first `keep` bytes, so
    // the suffix and the part after split survive; with split at the component's start nothing can
    // be cut.
    if (length > kNameMax && split > begin) {
        const size_t excess = length - kNameMax;
        const size_t keep = split - begin > excess ? split - begin - excess : 0;
        stem = path.substr(0, begin + utf8Boundary(path.substr(begin, split - begin), keep));
    }
    // Example: "/d/photo.jpg" with split at the dot and suffix "_000" gives "/d/photo_000.jpg".
    return stem + suffix + path.substr(split);
}

// Set once at start-up, before any save runs; read by the savers after.
std::optional<SavedFileOwner> g_savedOwner;

// 0 or the target error code; the file is never opened over an existing one.
int createNewFile(const std::string& path)
{
    // O_EXCL makes an existing entry fail with EEXIST (mapped to TargetExists), which drives the
    // numbering; O_NOFOLLOW keeps a link in the last component from being followed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return targetErrorFromErrno(errno);
    // A failed hand-over is logged there but does not fail the creation.
    giveToSavedOwner(fd);
    ::close(fd);
    return 0;
}

bool missingOrTooLong(int err)
{
    return err == TargetPathNotFound || err == TargetNameTooLong;
}

} // namespace

void SetSavedFileOwner(std::optional<SavedFileOwner> owner)
{
    g_savedOwner = owner;
}

std::optional<SavedFileOwner> GetSavedFileOwner()
{
    return g_savedOwner;
}

bool giveToSavedOwner(int fd)
{
    // With no owner set, files keep the process's owner and this counts as success.
    if (!g_savedOwner)
        return true;
    if (::fchown(fd, g_savedOwner->uid, g_savedOwner->gid) == 0)
        return true;
    LogWriteA(3, "cannot give a saved file to user %u: %s", static_cast<unsigned>(g_savedOwner->uid),
              std::strerror(errno));
    return false;
}

bool givePathToSavedOwner(const std::string& path)
{
    if (!g_savedOwner)
        return true;
    if (::fchownat(AT_FDCWD, path.c_str(), g_savedOwner->uid, g_savedOwner->gid, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    LogWriteA(3, "cannot give %s to user %u: %s", path.c_str(), static_cast<unsigned>(g_savedOwner->uid),
              std::strerror(errno));
    return false;
}

bool makeSavedFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0777) != 0)
        return false;
    // Called only after mkdir succeeded, so on failure errno still holds mkdir's error, which
    // MakeUniqueFolder tests for EEXIST.
    givePathToSavedOwner(path);
    return true;
}

int targetErrorFromErrno(int err)
{
    switch (err) {
    case EEXIST:
        return TargetExists;
    case ENOENT:
    case ENOTDIR:
        return TargetPathNotFound;
    case ENAMETOOLONG:
        return TargetNameTooLong;
    default:
        // Any other code passes through unchanged, so callers can still test for EINVAL.
        return err;
    }
}

bool makeSafeFileName(std::u16string_view name, std::string& out)
{
    out = toUtf8(name);
    bool changed = false;
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '/' || b < 0x20 || b == 0x7F) {
            c = '_';
            changed = true;
        }
    }
    // Names that would mean the folder itself or its parent, or nothing, become underscores: "" to
    // "_", "." to "_", ".." to "__".
    if (out.empty() || out == "." || out == "..") {
        out.assign(out.empty() ? 1 : out.size(), '_');
        changed = true;
    }
    return changed;
}

bool makePortableName(std::string& name)
{
    bool changed = false;
    for (char& c : name) {
        switch (c) {
        case ':':
        case '?':
        case '*':
        case '<':
        case '>':
        case '|':
        case '"':
        case '\\':
            c = '_';
            changed = true;
            break;
        default:
            break;
        }
    }
    return changed;
}

bool shortenName(std::string& name, size_t maxBytes)
{
    if (name.size() <= maxBytes)
        return false;
    name = markedName(name, name, maxBytes);
    return true;
}

std::string markedName(const std::string& name, const std::string& hashed, size_t maxBytes)
{
    // The hash is taken over `hashed`, which can differ from name, so two long names sharing the
    // kept prefix still get different marks.
    uint32_t hash = 2166136261u; // FNV-1a
    for (unsigned char c : hashed) {
        hash ^= c;
        hash *= 16777619u;
    }
    char mark[16];
    std::snprintf(mark, sizeof mark, "~%08x", hash);
    // A short ending after the last dot is the type; anything longer is part of the name.
    const size_t dot = name.rfind('.');
    // A dot at position 0 (".bashrc") or an ending longer than kExtensionMax bytes counts as part
    // of the name.
    const bool hasExtension = dot != std::string::npos && dot > 0 && name.size() - dot <= kExtensionMax;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    const size_t stemLength = hasExtension ? dot : name.size();
    // The 9 is the mark's length, "~" plus eight hex digits. Example: a 300-byte name ending
    // ".jpg" with maxBytes 255 keeps 242 bytes, then the mark and ".jpg", 255 in all.
    const size_t room = maxBytes > extension.size() + 9 ? maxBytes - extension.size() - 9 : 0;
    return name.substr(0, utf8Boundary(name, std::min(stemLength, room))) + mark + extension;
}

std::string joinPath(std::string_view folder, std::string_view name)
{
    std::string path(folder);
    // An empty folder gives "/" followed by name.
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    path.append(name);
    return path;
}

bool MakeUniqueFolder(std::string& path)
{
    if (makeSavedFolder(path))
        return true;
    if (errno != EEXIST)
        return false;
    // Tries path_000, path_001 and so on with no upper bound, until one is made or mkdir fails for
    // a reason other than EEXIST; path changes only on success.
    for (unsigned n = 0;; ++n) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%03u", n);
        const std::string candidate = withSuffix(path, path.size(), suffix);
        if (makeSavedFolder(candidate)) {
            path = candidate;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
}

int createNumberedFile(const std::string& path, std::string& made)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return TargetPathNotFound;
    const size_t dot = path.rfind('.');
    // The number goes before the last dot of the last component: "a.tar.gz" becomes
    // "a.tar_000.gz", while "/x.y/file" becomes "/x.y/file_000".
    const size_t split = (dot != std::string::npos && dot > slash) ? dot : path.size();
    int err = TargetExists;
    // Tries _000 to _999, stopping at the first result other than TargetExists; when all are taken
    // TargetExists is returned.
    for (int n = 0; n < kNumberedNames && err == TargetExists; ++n) {
        char number[8];
        std::snprintf(number, sizeof number, "_%03d", n);
        const std::string candidate = withSuffix(path, split, number);
        err = createNewFile(candidate);
        if (err == 0)
            made = candidate;
    }
    return err;
}

int createFreeFile(const std::string& path, std::string& made)
{
    const int err = createNewFile(path);
    if (err == 0) {
        made = path;
        return 0;
    }
    if (err != TargetExists)
        return err;
    return createNumberedFile(path, made);
}

namespace {

int createTarget(const std::string& destination, const std::string& folder, const std::string& name,
                 std::string& path)
{
    // Order: folder/name; a missing folder or too long a path falls back to destination/name; a
    // taken name is numbered in folder, and that numbered path falls back to the destination as
    // well. Other errors are returned as they are.
    const std::string first = joinPath(folder, name);
    int err = createNewFile(first);
    if (err == 0)
        path = first;
    else if (missingOrTooLong(err))
        err = createFreeFile(joinPath(destination, name), path);
    else if (err == TargetExists) {
        err = createNumberedFile(first, path);
        if (missingOrTooLong(err))
            err = createFreeFile(joinPath(destination, name), path);
    }
    return err;
}

} // namespace

bool CreateTargetFile(const std::string& destination, const std::string& folder, const std::string& name,
                      std::string& path, int* error, bool* renamed)
{
    int err = createTarget(destination, folder, name, path);
    // FAT, exFAT and Windows-named NTFS refuse these characters (an NTFS stream's
    // "file:stream" among them); everything else on Linux keeps the name as it is.
    std::string portable = name;
    // The retry happens only when the portable name differs; renamed is set only when that retry
    // succeeds, and *error always gets the final code.
    if (err == EINVAL && makePortableName(portable)) {
        LogWriteA(2, "name \"%s\" is not a valid file name here, saved as \"%s\"", name.c_str(),
                  portable.c_str());
        err = createTarget(destination, folder, portable, path);
        if (err == 0 && renamed)
            *renamed = true;
    }
    if (error)
        *error = err;
    if (err != 0) {
        LogWriteA(3, "Error code:%d", err);
        return false;
    }
    return true;
}

} // namespace brv
