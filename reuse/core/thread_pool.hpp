// A fixed set of worker threads that help the calling thread through one
// job at a time.
//
// A job is a number of tasks, handed out in increasing order to whichever
// thread is free; the calling thread takes tasks too. A woken worker joins
// the job only while it is open; the caller closes it when no task is left
// for it to take, and then waits for the workers that joined, never for one
// that has not been scheduled yet (on a busy machine the caller may end up
// running every task itself). run() returns only when every thread that
// took part has finished its last task, so a job may use memory on the
// caller's stack, and everything the tasks wrote is visible to the caller
// afterwards (and everything the caller wrote before run() is visible to
// the tasks). A task that returns false stops the job: the tasks not yet
// handed out never run.
//
// Workers are started on demand, never more than asked for, with every
// signal blocked (signals go to the program's own threads), and spin for a
// moment after each job before they sleep. While one job runs, a second
// caller does not wait for the pool: it runs its own job alone.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::core {

class ThreadPool {
public:
    ThreadPool() noexcept;
    ~ThreadPool();   // stops and joins the workers
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Calls task(i) (returning bool, not throwing) for i < n_tasks on at most
    // `threads` threads, the caller being one; returns how many tasks ran.
    // Fewer threads take part when starting a worker fails.
    template <class F>
    std::size_t run(std::size_t n_tasks, unsigned threads, F& task) noexcept {
        return run_erased(
            n_tasks, threads, [](void* f, std::size_t i) noexcept { return (*static_cast<F*>(f))(i); }, &task);
    }

    // Workers started so far.
    unsigned workers() const noexcept;

private:
    using TaskFn = bool (*)(void*, std::size_t) noexcept;
    struct Worker;

    std::size_t run_erased(std::size_t n_tasks, unsigned threads, TaskFn fn, void* ctx) noexcept;
    unsigned grow(unsigned wanted) noexcept;
    void loop(Worker& w) noexcept;
    std::size_t work() noexcept;

    std::mutex run_mutex_;                    // held by the caller of the running job
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<unsigned> started_{0};

    // The running job, written before the workers are woken.
    TaskFn fn_ = nullptr;
    void* ctx_ = nullptr;
    std::size_t n_tasks_ = 0;
    alignas(64) std::atomic<std::size_t> next_{0};
    alignas(64) std::atomic<bool> stop_{false};
    std::atomic<std::size_t> ran_{0};
    // The open job: its number (upper half), whether it is closed (bit 31)
    // and how many workers joined it (the low bits).
    alignas(64) std::atomic<std::uint64_t> entry_{0};
    alignas(64) std::atomic<std::uint32_t> done_{0};   // workers that joined and finished
    std::atomic<bool> quit_{false};

public:
    ThreadPool* abandoned_next = nullptr;   // see process_pool()
};

// How many processors this process may run on (its affinity mask), at least 1.
unsigned usable_cores() noexcept;

// The process's pool, made on first use. After fork() the child's pool has
// no threads behind it: the child abandons it (it is never freed or joined)
// and makes a new one on its next use. Null when memory runs out. Callers
// serialise their calls (the pool itself may be shared).
ThreadPool* process_pool() noexcept;

}  // namespace qv::core
