#pragma once
// One running copy per user: an flock()ed file that the kernel releases when the holder
// ends, however it ends, so a crash never leaves a stale lock behind.
#include <string>

namespace brv::shell {

class CInstanceLock {
  public:
    enum class State { Held, Busy, Failed };

    // Takes the lock on `path` without waiting. The descriptor is close-on-exec, so child
    // processes do not keep the lock alive after the holder is gone.
    explicit CInstanceLock(const std::string& path);
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    State state() const { return m_state; }

  private:
    int m_fd = -1;
    State m_state = State::Failed;
};

} // namespace brv::shell
