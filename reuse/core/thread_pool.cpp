#include "core/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_PAUSE() _mm_pause()
#else
#define QV_PAUSE() ((void)0)
#endif

namespace qv::core {
namespace {

// How long a waiting thread spins before it sleeps: a worker long enough to
// catch the next job of a caller that asks again at once, the caller long
// enough for workers finishing their last task.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
constexpr auto kCallerSpin = std::chrono::microseconds(200);

// Waits until `a` no longer holds `old`: spinning for `spin`, then asleep.
void await_change(const std::atomic<std::uint32_t>& a, std::uint32_t old, std::chrono::microseconds spin) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + spin;
    for (int i = 0; a.load(std::memory_order_acquire) == old; ++i) {
        QV_PAUSE();
        if ((i & 15) == 15 && Clock::now() >= until) {
            a.wait(old, std::memory_order_acquire);
            return;
        }
    }
}

// The most workers one pool starts.
constexpr unsigned kMaxWorkers = 1023;

constexpr std::uint64_t kClosed = std::uint64_t{1} << 31;
constexpr std::uint64_t kJoined = kClosed - 1;
constexpr std::uint64_t kJob = std::uint64_t{1} << 32;

}  // namespace

struct ThreadPool::Worker {
    alignas(64) std::atomic<std::uint32_t> wake{0};   // raised once per job (and to quit)
    std::thread thread;
};

ThreadPool::ThreadPool() noexcept = default;

ThreadPool::~ThreadPool() {
    std::lock_guard<std::mutex> hold(run_mutex_);
    quit_.store(true, std::memory_order_release);
    for (auto& w : workers_) {
        w->wake.fetch_add(1, std::memory_order_release);
        w->wake.notify_one();
    }
    for (auto& w : workers_)
        if (w->thread.joinable())
            w->thread.join();
}

unsigned ThreadPool::workers() const noexcept { return started_.load(std::memory_order_relaxed); }

// Starts workers until there are `wanted` (called with run_mutex_ held);
// returns how many there are.
unsigned ThreadPool::grow(unsigned wanted) noexcept {
    wanted = std::min(wanted, kMaxWorkers);
    while (workers_.size() < wanted) {
        // The new thread inherits the signal mask: block everything around
        // its start so that no signal is ever delivered to it.
        sigset_t all, old;
        sigfillset(&all);
        if (pthread_sigmask(SIG_SETMASK, &all, &old) != 0)
            break;
        bool ok = true;
        try {
            workers_.push_back(std::make_unique<Worker>());
            Worker* w = workers_.back().get();
            w->thread = std::thread([this, w] { loop(*w); });
            pthread_setname_np(w->thread.native_handle(), "qv-pool");
        } catch (...) {   // std::bad_alloc, std::system_error
            if (!workers_.empty() && !workers_.back()->thread.joinable())
                workers_.pop_back();
            ok = false;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!ok)
            break;
        started_.store(static_cast<unsigned>(workers_.size()), std::memory_order_relaxed);
    }
    return static_cast<unsigned>(workers_.size());
}

std::size_t ThreadPool::work() noexcept {
    std::size_t ran = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= n_tasks_)
            break;
        ++ran;
        if (!fn_(ctx_, i)) {
            stop_.store(true, std::memory_order_relaxed);
            break;
        }
    }
    return ran;
}

void ThreadPool::loop(Worker& w) noexcept {
    std::uint32_t seen = 0;
    for (;;) {
        await_change(w.wake, seen, kWorkerSpin);
        seen = w.wake.load(std::memory_order_acquire);
        if (quit_.load(std::memory_order_acquire))
            return;
        // Join the job unless the caller has closed it already.
        std::uint64_t e = entry_.load(std::memory_order_acquire);
        while (!(e & kClosed) && !entry_.compare_exchange_weak(e, e + 1, std::memory_order_acq_rel))
            ;
        if (e & kClosed)
            continue;
        ran_.fetch_add(work(), std::memory_order_relaxed);
        done_.fetch_add(1, std::memory_order_acq_rel);
        done_.notify_one();
    }
}

std::size_t ThreadPool::run_erased(std::size_t n_tasks, unsigned threads, TaskFn fn, void* ctx) noexcept {
    std::unique_lock<std::mutex> hold(run_mutex_, std::try_to_lock);
    unsigned helpers = 0;
    if (hold.owns_lock() && threads > 1 && n_tasks > 1) {
        const std::size_t wanted = std::min<std::size_t>(threads - 1, n_tasks - 1);
        helpers = std::min<unsigned>(grow(static_cast<unsigned>(wanted)), static_cast<unsigned>(wanted));
    }
    if (helpers == 0) {
        for (std::size_t i = 0; i < n_tasks; ++i)
            if (!fn(ctx, i))
                return i + 1;
        return n_tasks;
    }
    fn_ = fn;
    ctx_ = ctx;
    n_tasks_ = n_tasks;
    next_.store(0, std::memory_order_relaxed);
    stop_.store(false, std::memory_order_relaxed);
    ran_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    entry_.store((entry_.load(std::memory_order_relaxed) & ~(kJob - 1)) + kJob, std::memory_order_release);
    for (unsigned k = 0; k < helpers; ++k) {
        workers_[k]->wake.fetch_add(1, std::memory_order_release);
        workers_[k]->wake.notify_one();
    }
    const std::size_t mine = work();
    const std::uint32_t joined =
        static_cast<std::uint32_t>(entry_.fetch_or(kClosed, std::memory_order_acq_rel) & kJoined);
    for (std::uint32_t d; (d = done_.load(std::memory_order_acquire)) != joined;)
        await_change(done_, d, kCallerSpin);
    return mine + ran_.load(std::memory_order_relaxed);
}

unsigned usable_cores() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

std::mutex g_pool_mutex;
ThreadPool* g_pool = nullptr;
ThreadPool* g_abandoned = nullptr;   // pools of parent processes, kept reachable

void abandon_after_fork() noexcept {
    // The child runs alone here: no lock is needed, and none may be taken
    // (a parent's thread may have held one at the fork).
    if (g_pool) {
        g_pool->abandoned_next = g_abandoned;
        g_abandoned = g_pool;
        g_pool = nullptr;
    }
    new (&g_pool_mutex) std::mutex;
}

}  // namespace

ThreadPool* process_pool() noexcept {
    std::lock_guard<std::mutex> hold(g_pool_mutex);
    static const bool registered = pthread_atfork(nullptr, nullptr, abandon_after_fork) == 0;
    if (!registered)
        return nullptr;   // a child could not tell its pool has no threads
    if (!g_pool)
        g_pool = new (std::nothrow) ThreadPool;
    return g_pool;
}

}  // namespace qv::core
