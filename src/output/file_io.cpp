/*
 * Owns a POSIX descriptor and loops reads and writes until done, retrying on EINTR.
 */
#include "output/file_io.h"

#include <cerrno>
#include <unistd.h>

namespace brv {

void FileHandle::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

bool FileHandle::close()
{
    if (m_fd < 0)
        return false;
    const int rc = ::close(m_fd);
    // The descriptor is dropped whatever close returned, so the destructor never closes it a
    // second time.
    m_fd = -1;
    return rc == 0;
}

bool writeFull(int fd, const void* data, size_t size)
{
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t readFull(int fd, void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // End of file: the short count is returned for the caller to compare with what it asked
        // for.
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

} // namespace brv
