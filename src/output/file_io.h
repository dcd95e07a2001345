#pragma once
// Small POSIX file helpers for the writer: an owning descriptor and whole reads and writes.
#include <cstddef>
#include <sys/types.h>

namespace brv {

class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : m_fd(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset(int fd = -1);
    // Closes now and reports whether the close succeeded (a late write error shows here).
    bool close();

  private:
    int m_fd = -1;
};

// Writes all bytes, resuming after short writes and interruptions.
bool writeFull(int fd, const void* data, size_t size);
// Reads until size bytes or end of file; -1 on error.
ssize_t readFull(int fd, void* data, size_t size);

} // namespace brv
