#include "platform/linux/own_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brv {

int openOwnFile(const char* path, mode_t mode, uid_t alsoOurs)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    // No O_TRUNC: the file is only emptied once it is known to be ours. O_NONBLOCK keeps a
    // FIFO planted under the name from blocking the open.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    const bool ours =
        st.st_uid == ::geteuid() || (alsoOurs != static_cast<uid_t>(-1) && st.st_uid == alsoOurs);
    if (!S_ISREG(st.st_mode) || !ours || st.st_nlink != 1) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // An empty file is left as it is: truncating it anyway makes ext4 flush it on close,
    // which costs a save of many small files most of its time.
    if ((st.st_size != 0 && ::ftruncate(fd, 0) != 0) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool folderIsPrivate(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace brv
