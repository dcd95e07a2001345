#pragma once
// A fixed set of tasks run together, again and again: the scan's controllers and its
// read-ahead, once per block, on the calling thread and a few helper threads.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brv {

class TaskBatch {
  public:
    // threads: how many threads run the tasks, the caller's included (0: one per core).
    // Never more threads than tasks.
    TaskBatch(std::vector<std::function<void()>> tasks, unsigned threads);
    ~TaskBatch();
    TaskBatch(const TaskBatch&) = delete;
    TaskBatch& operator=(const TaskBatch&) = delete;

    // Runs every task once and returns when all have finished; what they did is then visible
    // to the caller. The task that took longest last time starts first, so the slowest
    // tasks do not end up queued behind the quick ones. A task must not throw.
    void Run();
    unsigned Threads() const { return static_cast<unsigned>(m_helpers.size()) + 1; }

  private:
    void helperLoop();
    void work();

    std::vector<std::function<void()>> m_tasks;
    std::vector<double> m_lastSeconds;
    std::vector<size_t> m_order;
    std::vector<std::thread> m_helpers;

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    // Counts the batches started; changed under m_lock, read without it while helpers poll.
    std::atomic<uint64_t> m_generation{0};
    bool m_stop = false;
    size_t m_active = 0; // helpers inside work(); guarded by m_lock
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_done{0};
};

} // namespace brv
