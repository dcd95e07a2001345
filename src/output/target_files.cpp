#include "output/target_files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/log.h"
#include "common/text.h"

namespace brv {

namespace {

constexpr int kNumberedNames = 1000;

// 0 or the target error code; the file is never opened over an existing one.
int createNewFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return targetErrorFromErrno(errno);
    ::close(fd);
    return 0;
}

bool missingOrTooLong(int err)
{
    return err == TargetPathNotFound || err == TargetNameTooLong;
}

} // namespace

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
        return err;
    }
}

bool makeSafeFileName(std::u16string_view name, std::string& out)
{
    out = toUtf8(name);
    bool changed = false;
    for (char& c : out) {
        if (c == '/' || c == '\0') {
            c = '_';
            changed = true;
        }
    }
    if (out.empty() || out == "." || out == "..") {
        out.assign(out.empty() ? 1 : out.size(), '_');
        changed = true;
    }
    return changed;
}

std::string joinPath(std::string_view folder, std::string_view name)
{
    std::string path(folder);
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    path.append(name);
    return path;
}

bool MakeUniqueFolder(std::string& path)
{
    if (::mkdir(path.c_str(), 0777) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    for (unsigned n = 0;; ++n) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%03u", n);
        const std::string candidate = path + suffix;
        if (::mkdir(candidate.c_str(), 0777) == 0) {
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
    const size_t split = (dot != std::string::npos && dot > slash) ? dot : path.size();
    const std::string stem = path.substr(0, split);
    const std::string extension = path.substr(split);
    int err = TargetExists;
    for (int n = 0; n < kNumberedNames && err == TargetExists; ++n) {
        char number[8];
        std::snprintf(number, sizeof number, "_%03d", n);
        const std::string candidate = stem + number + extension;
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

bool CreateTargetFile(const std::string& destination, const std::string& folder, const std::string& name,
                      std::string& path, int* error)
{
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
    if (error)
        *error = err;
    if (err != 0) {
        LogWriteA(3, "Error code:%d", err);
        return false;
    }
    return true;
}

} // namespace brv
