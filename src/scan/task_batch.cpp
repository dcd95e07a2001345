/*
 * Runs a fixed list of tasks on the calling thread plus helper threads that stay alive between
 * batches. Run resets the shared counters and bumps m_generation under m_lock. Helpers watch the
 * generation: they spin for up to kSpin, then sleep on m_wake. Every thread, the caller included,
 * claims task slots from m_next in work(). The caller returns once m_done reaches the task count.
 * Each task's measured time sets the order of the next batch. The destructor sets m_stop and bumps
 * the generation, so both spinning and sleeping helpers leave.
 */
#include "scan/task_batch.h"

#include <algorithm>
#include <chrono>
#include <numeric>

namespace brv {

namespace {

// How long a helper polls for the next batch before it sleeps: a block takes well under a
// millisecond, and waking a sleeping thread costs a good part of that.
constexpr auto kSpin = std::chrono::microseconds(200);

// Eases each round of a spin-wait: the pause instruction on x86, elsewhere a yield to the
// scheduler.
inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

} // namespace

TaskBatch::TaskBatch(std::vector<std::function<void()>> tasks, unsigned threads)
    : m_tasks(std::move(tasks)), m_lastSeconds(m_tasks.size(), 0.0), m_order(m_tasks.size())
{
    std::iota(m_order.begin(), m_order.end(), size_t{0});
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    // The caller is one of the threads, so helpers = min(threads, tasks) - 1, and 0 with no tasks:
    // 8 threads and 3 tasks give 2 helpers, 4 threads and 10 tasks give 3.
    const size_t helpers = std::min<size_t>(threads, m_tasks.size()) - std::min<size_t>(1, m_tasks.size());
    for (size_t i = 0; i < helpers; ++i)
        m_helpers.emplace_back([this] { helperLoop(); });
}

TaskBatch::~TaskBatch()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
        // Bumping the generation also ends a helper's spin loop, not only its sleep; the wait
        // predicate then sees m_stop.
        m_generation.fetch_add(1, std::memory_order_release);
    }
    m_wake.notify_all();
    for (auto& t : m_helpers)
        t.join();
}

void TaskBatch::work()
{
    const size_t n = m_tasks.size();
    // Each fetch_add hands out a distinct slot, and a thread leaves once its slot is past n; slot
    // i runs task m_order[i].
    for (size_t i = m_next.fetch_add(1, std::memory_order_acq_rel); i < n;
         i = m_next.fetch_add(1, std::memory_order_acq_rel)) {
        const size_t task = m_order[i];
        const auto t0 = std::chrono::steady_clock::now();
        m_tasks[task]();
        m_lastSeconds[task] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Only the thread that completes the n-th task wakes the caller.
        if (m_done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
            // Taking the lock orders this notify after the caller's check of m_done.
            std::lock_guard lock(m_lock);
            m_finished.notify_all();
        }
    }
}

void TaskBatch::helperLoop()
{
    uint64_t seen = 0;
    for (;;) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        // Reads the clock only every 64 pauses, so the clock does not dominate the polling.
        for (unsigned i = 1; m_generation.load(std::memory_order_acquire) == seen; ++i) {
            relax();
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until)
                break;
        }
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [&] { return m_stop || m_generation.load(std::memory_order_relaxed) != seen; });
            if (m_stop)
                return;
            seen = m_generation.load(std::memory_order_relaxed);
            // m_active rises under the lock before work(), so Run's wait for zero covers this
            // helper until it has left work().
            ++m_active;
        }
        work();
        std::lock_guard lock(m_lock);
        if (--m_active == 0)
            m_finished.notify_all();
    }
}

void TaskBatch::Run()
{
    const size_t n = m_tasks.size();
    if (n == 0)
        return;
    // With no helpers, tasks run in list order and are not timed, so the order never changes.
    if (m_helpers.empty()) {
        for (auto& task : m_tasks)
            task();
        return;
    }
    {
        // A helper that woke too late for the last batch leaves it before this one starts.
        std::unique_lock lock(m_lock);
        m_finished.wait(lock, [&] { return m_active == 0; });
        // Stable sort, longest first, ties keeping their previous order: times 0.2, 1.5, 0.7 for
        // tasks 0, 1, 2 give the order 1, 2, 0.
        std::stable_sort(m_order.begin(), m_order.end(),
                         [&](size_t a, size_t b) { return m_lastSeconds[a] > m_lastSeconds[b]; });
        m_next.store(0, std::memory_order_relaxed);
        m_done.store(0, std::memory_order_relaxed);
        // The release publishes the reset m_next and m_done to any helper that acquires the new
        // generation.
        m_generation.fetch_add(1, std::memory_order_release);
    }
    m_wake.notify_all();
    work();
    std::unique_lock lock(m_lock);
    m_finished.wait(lock, [&] { return m_done.load(std::memory_order_acquire) == n; });
}

} // namespace brv
