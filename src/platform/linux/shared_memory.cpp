/*
 * Backs named shared memory with POSIX shm objects and builds a cross-process lock on a robust,
 * process-shared pthread mutex stored in one of them. Every open, map and unlink goes through
 * shmObjectName, so equal texts reach the same object. CSharedLock::Open races other processes to
 * create the object: the winner sizes it, sets up the mutex and then stores a ready word, while
 * the others wait up to a second for both the size and that word. Acquire and Release lock and
 * unlock the mapped mutex; the destructor only unmaps and closes.
 */
#include "platform/linux/shared_memory.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brv {

namespace {

constexpr uint32_t kReadyMagic = 0x4B434F4C; // set once the mutex is initialised

// Adds the timeout to the monotonic clock and carries once: 1500 ms at 800000000 ns gives +1 s and
// 1300000000 ns, carried to +2 s and 300000000 ns.
timespec monotonicDeadline(int timeoutMs)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeoutMs / 1000;
    ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool beforeDeadline(const timespec& deadline)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec < deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec < deadline.tv_nsec);
}

// Sleeps one millisecond between polls.
void shortSleep()
{
    timespec ts{0, 1000000L};
    nanosleep(&ts, nullptr);
}

} // namespace

std::string shmObjectName(const std::string& name)
{
    // One leading '/' and every other '/' turned into '_': "a/b" becomes "/a_b".
    std::string out = "/";
    for (char c : name)
        out.push_back(c == '/' ? '_' : c);
    return out;
}

uint8_t* shmMapNamed(const std::string& name, size_t size, bool create, int& fd)
{
    fd = -1;
    const std::string shm = shmObjectName(name);
    int f = create ? shm_open(shm.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                   : shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (f < 0)
        return nullptr;
    struct stat st {};
    if (create) {
        // ftruncate sets the size exactly, growing or shrinking an object that already exists.
        if (ftruncate(f, static_cast<off_t>(size)) != 0) {
            close(f);
            return nullptr;
        }
    } else if (fstat(f, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) {
        // A smaller object would fault on access past its end.
        close(f);
        return nullptr;
    }
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
    if (view == MAP_FAILED) {
        close(f);
        return nullptr;
    }
    // The descriptor stays open and goes back to the caller, who passes it to shmUnmap with the
    // view.
    fd = f;
    return static_cast<uint8_t*>(view);
}

void shmUnmap(uint8_t* view, size_t size, int fd)
{
    if (view)
        munmap(view, size);
    if (fd >= 0)
        close(fd);
}

void shmRemove(const std::string& name)
{
    shm_unlink(shmObjectName(name).c_str());
}

struct CSharedLock::Block {
    // Holds kReadyMagic only after the mutex is set up; openers read it before they touch the
    // mutex.
    uint32_t ready;
    pthread_mutex_t mutex;
};

CSharedLock* CSharedLock::Open(const std::string& name)
{
    const std::string shm = shmObjectName(name);
    const timespec deadline = monotonicDeadline(1000);
    for (;;) {
        // O_EXCL lets exactly one process create the object and become the one that sets it up.
        int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool creator = fd >= 0;
        if (!creator) {
            if (errno != EEXIST)
                return nullptr;
            fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (fd < 0) {
                if (errno == ENOENT && beforeDeadline(deadline))
                    continue; // removed between the two opens
                return nullptr;
            }
            // The creator may not have sized it yet.
            struct stat st {};
            // The object exists before ftruncate sizes it, so an opener polls the size until the
            // deadline; st starts zeroed, so a failed fstat reads as too small.
            while (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) < sizeof(Block) &&
                   beforeDeadline(deadline))
                shortSleep();
            if (static_cast<size_t>(st.st_size) < sizeof(Block)) {
                close(fd);
                return nullptr;
            }
        } else if (ftruncate(fd, sizeof(Block)) != 0) {
            close(fd);
            // The half-made object is unlinked so later openers do not wait on it.
            shm_unlink(shm.c_str());
            return nullptr;
        }
        void* view = mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) {
            close(fd);
            return nullptr;
        }
        auto* block = static_cast<Block*>(view);
        if (creator) {
            pthread_mutexattr_t attr;
            pthread_mutexattr_init(&attr);
            pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
            const int rc = pthread_mutex_init(&block->mutex, &attr);
            pthread_mutexattr_destroy(&attr);
            if (rc != 0) {
                munmap(view, sizeof(Block));
                close(fd);
                shm_unlink(shm.c_str());
                return nullptr;
            }
            // The release store pairs with the acquire loads below, so an opener that sees the
            // word also sees the set-up mutex.
            __atomic_store_n(&block->ready, kReadyMagic, __ATOMIC_RELEASE);
        } else {
            while (__atomic_load_n(&block->ready, __ATOMIC_ACQUIRE) != kReadyMagic &&
                   beforeDeadline(deadline))
                shortSleep();
            if (__atomic_load_n(&block->ready, __ATOMIC_ACQUIRE) != kReadyMagic) {
                munmap(view, sizeof(Block));
                close(fd);
                return nullptr;
            }
        }
        // The caller owns the returned object and must delete it.
        auto* lock = new CSharedLock();
        lock->m_block = block;
        lock->m_fd = fd;
        lock->m_name = shm;
        return lock;
    }
}

CSharedLock::~CSharedLock()
{
    if (m_block)
        munmap(m_block, sizeof(Block));
    if (m_fd >= 0)
        close(m_fd);
}

bool CSharedLock::Acquire(int timeoutMs)
{
    const timespec deadline = monotonicDeadline(timeoutMs);
    // The deadline is on CLOCK_MONOTONIC, so a change of wall-clock time does not stretch the
    // wait; a timeout returns false.
    int rc = pthread_mutex_clocklock(&m_block->mutex, CLOCK_MONOTONIC, &deadline);
    if (rc == EOWNERDEAD) {
        // The previous holder died; the guarded data is plain text and a length, take over.
        pthread_mutex_consistent(&m_block->mutex);
        rc = 0;
    }
    return rc == 0;
}

void CSharedLock::Release()
{
    // Must follow a successful Acquire on the same thread, since the mutex belongs to the thread
    // that locked it.
    pthread_mutex_unlock(&m_block->mutex);
}

void CSharedLock::Unlink()
{
    shm_unlink(m_name.c_str());
}

} // namespace brv
