#pragma once
// Named shared memory and a named cross-process lock over POSIX shm.
#include <cstddef>
#include <cstdint>
#include <string>

namespace brv {

// A valid shm object name for any text: one leading '/', no other '/'.
std::string shmObjectName(const std::string& name);

// Maps a named shared-memory object read-write. create: make it (or take an existing one)
// with exactly `size` bytes; otherwise open an existing one of at least `size` bytes.
// Returns the view or nullptr; fd receives the object's descriptor.
uint8_t* shmMapNamed(const std::string& name, size_t size, bool create, int& fd);
void shmUnmap(uint8_t* view, size_t size, int fd);
void shmRemove(const std::string& name);

// A process-shared robust mutex living in its own shm object, created on first use and
// opened by later users. Robust so that a holder that crashes does not lock the others
// out for good: the next owner takes the lock over.
class CSharedLock {
  public:
    // nullptr when the object cannot be created or opened.
    static CSharedLock* Open(const std::string& name);
    ~CSharedLock();
    CSharedLock(const CSharedLock&) = delete;
    CSharedLock& operator=(const CSharedLock&) = delete;

    bool Acquire(int timeoutMs);
    void Release();
    // Removes the name; current users keep their lock.
    void Unlink();

  private:
    CSharedLock() = default;
    struct Block;
    Block* m_block = nullptr;
    int m_fd = -1;
    std::string m_name;
};

} // namespace brv
