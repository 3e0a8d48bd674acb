// The worker pool behind the parallel semantic search, and the address map
// its workers read.
#include "core/address_map.hpp"
#include "core/thread_pool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

using qv::core::ThreadPool;

namespace {

// Runs n tasks on `threads` threads; each task adds 1 to its own counter and
// notes its thread. Returns the threads seen.
std::set<std::thread::id> run_counting(ThreadPool& pool, std::size_t n, unsigned threads,
                                       std::vector<int>& counts, std::size_t& ran) {
    // Resetting to n zeros means a task that runs twice or never shows up as a count other than 1.
    counts.assign(n, 0);
    std::mutex m;
    std::set<std::thread::id> seen;
    auto task = [&](std::size_t i) {
        // No lock is taken here because each index belongs to one task. Only the shared set needs
        // the mutex.
        ++counts[i];   // each index goes to one thread only
        std::lock_guard<std::mutex> hold(m);
        seen.insert(std::this_thread::get_id());
        return true;
    };
    // run returns how many tasks were run, which callers compare with n.
    ran = pool.run(n, threads, task);
    return seen;
}

TEST(ThreadPool, EveryTaskRunsOnceWhateverTheThreads) {
    ThreadPool pool;
    // Zero threads is included; the bound below treats it like one thread.
    for (unsigned threads : {0u, 1u, 2u, 3u, 8u, 17u})
        for (std::size_t n : {0u, 1u, 2u, 5u, 64u, 1000u}) {
            std::vector<int> counts;
            std::size_t ran = 0;
            const auto seen = run_counting(pool, n, threads, counts, ran);
            EXPECT_EQ(ran, n);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(counts[i], 1) << "task " << i << " of " << n << " on " << threads;
            EXPECT_LE(seen.size(), std::max(1u, threads));
        }
    // The caller counts as one of the threads, so asking for 17 threads adds at most 16 workers.
    EXPECT_LE(pool.workers(), 16u);
}

TEST(ThreadPool, SpreadsOverTheThreadsAskedFor) {
    // Each task waits until all four threads have arrived: it can only end
    // when the job really runs on four threads at once.
    ThreadPool pool;
    std::atomic<int> arrived{0};
    std::atomic<bool> timed_out{false};
    auto task = [&](std::size_t) {
        arrived.fetch_add(1);
        // The 20-second deadline turns a pool that runs fewer than four tasks at once into a
        // timed_out failure instead of a hang.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived.load() < 4)
            if (std::chrono::steady_clock::now() > until) {
                timed_out = true;
                break;
            }
        return true;
    };
    EXPECT_EQ(pool.run(4, 4, task), 4u);
    EXPECT_FALSE(timed_out.load());
    // Four threads means the caller plus three workers.
    EXPECT_EQ(pool.workers(), 3u);
}

TEST(ThreadPool, AFailedTaskStopsTheHandingOut) {
    ThreadPool pool;
    constexpr std::size_t n = 2000;
    // vector(n) value-initializes, so every flag starts at 0.
    std::vector<std::atomic<int>> done(n);
    auto task = [&](std::size_t i) {
        if (i == 3)
            return false;
        // The sleep keeps tasks slow, so the failure at index 3 stops the handing out while most
        // of the 2000 tasks are still unclaimed. That is what the n / 2 bound below relies on.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        done[i].store(1);
        return true;
    };
    const std::size_t ran = pool.run(n, 4, task);
    // Tasks are handed out in order, so every one before the failure ran.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(done[i].load(), 1);
    std::size_t finished = 0;
    for (auto& d : done)
        finished += d.load();
    // ran also counts the task that returned false, which never set its flag.
    EXPECT_EQ(finished + 1, ran);
    EXPECT_LT(ran, n / 2);
    // The pool takes the next job as usual.
    std::vector<int> counts;
    std::size_t again = 0;
    // The same pool runs a second job after the failed one.
    run_counting(pool, 100, 4, counts, again);
    EXPECT_EQ(again, 100u);
}

TEST(ThreadPool, WritesOfEveryTaskAreSeenByTheCaller) {
    ThreadPool pool;
    // A fixed seed makes the sizes, salts and thread counts repeat on every run.
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 1 + rng() % 300;
        std::vector<std::uint64_t> out(n, 0);
        const std::uint64_t salt = rng();
        auto task = [&](std::size_t i) {
            // Each value depends on the index and on the round's salt, so a write to the wrong
            // slot or one left over from an earlier round is caught. The product wraps modulo
            // 2^64.
            out[i] = salt ^ (i * 0x9E3779B97F4A7C15ull);
            return true;
        };
        // Thread counts cycle through 1 to 6.
        ASSERT_EQ(pool.run(n, 1 + round % 6, task), n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(out[i], salt ^ (i * 0x9E3779B97F4A7C15ull));
    }
}

TEST(ThreadPool, ASecondCallerRunsItsJobAlone) {
    ThreadPool pool;
    std::atomic<bool> release{false};
    std::atomic<bool> first_running{false};
    std::thread first([&] {
        // The first job's tasks spin until release is set, so the pool stays busy until the second
        // job has finished.
        auto slow = [&](std::size_t) {
            first_running = true;
            while (!release.load())
                std::this_thread::yield();
            return true;
        };
        pool.run(4, 4, slow);
    });
    // This waits until the first job is really running before the second job starts.
    while (!first_running.load())
        std::this_thread::yield();
    std::vector<int> counts;
    std::size_t ran = 0;
    const auto seen = run_counting(pool, 50, 4, counts, ran);
    release = true;
    first.join();
    EXPECT_EQ(ran, 50u);
    // Every task of the second job ran on the calling thread.
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen.begin(), std::this_thread::get_id());
}

TEST(ThreadPool, WorkersReceiveNoSignals) {
    ThreadPool pool;
    std::atomic<int> blocked_on_worker{0};
    std::atomic<int> on_worker{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<int> arrived{0};
    auto task = [&](std::size_t) {
        arrived.fetch_add(1);
        // Holding all three tasks until they have all arrived forces two of them onto workers at
        // the same time.
        while (arrived.load() < 3)
            std::this_thread::yield();
        if (std::this_thread::get_id() != caller) {
            sigset_t cur;
            // SIG_BLOCK with a null set changes nothing and only reads the current mask.
            pthread_sigmask(SIG_BLOCK, nullptr, &cur);
            on_worker.fetch_add(1);
            blocked_on_worker.fetch_add(sigismember(&cur, SIGINT) && sigismember(&cur, SIGTERM) ? 1 : 0);
        }
        return true;
    };
    pool.run(3, 3, task);
    // Of the three tasks, two ran on workers, and both had SIGINT and SIGTERM blocked.
    EXPECT_EQ(on_worker.load(), 2);
    EXPECT_EQ(blocked_on_worker.load(), 2);
    // The caller's own mask is as it was.
    sigset_t cur;
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    EXPECT_FALSE(sigismember(&cur, SIGINT));
}

TEST(ThreadPool, UsableCoresFollowsTheAffinityMask) {
    const unsigned all = qv::core::usable_cores();
    EXPECT_GE(all, 1u);
    if (all < 2)
        GTEST_SKIP() << "one processor";
    unsigned seen = 0;
    // A separate thread is used because sched_setaffinity with pid 0 changes only the calling
    // thread, so the test's main thread keeps its mask.
    std::thread t([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        cpu_set_t two;
        CPU_ZERO(&two);
        int kept = 0;
        // This keeps the first two CPUs that are allowed in the current mask.
        for (int c = 0; c < CPU_SETSIZE && kept < 2; ++c)
            if (CPU_ISSET(c, &set)) {
                CPU_SET(c, &two);
                ++kept;
            }
        // A failing ASSERT here returns only from the lambda.
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        seen = qv::core::usable_cores();
    });
    t.join();
    EXPECT_EQ(seen, 2u);
}

TEST(ThreadPool, AForkedChildGetsAPoolOfItsOwn) {
    ThreadPool* parent = qv::core::process_pool();
    ASSERT_NE(parent, nullptr);
    std::vector<int> counts;
    std::size_t ran = 0;
    // The parent pool runs a job before the fork so that its workers exist.
    run_counting(*parent, 64, 4, counts, ran);
    ASSERT_GE(parent->workers(), 1u);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The parent's workers do not exist here; a job on its pool would
        // wait for them forever. The child's pool is new and works.
        ThreadPool* mine = qv::core::process_pool();
        std::atomic<int> sum{0};
        auto task = [&](std::size_t i) {
            sum.fetch_add(static_cast<int>(i));
            return true;
        };
        // The child's pool starts with no workers. It sums 0 to 99, which is 4950, and ends with 3
        // workers after a 4-thread job.
        const bool ok = mine && mine != parent && mine->workers() == 0 && mine->run(100, 4, task) == 100 &&
                        sum.load() == 4950 && mine->workers() == 3;
        // _exit ends the child without running gtest's or atexit teardown.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The fork leaves the parent's pool unchanged.
    EXPECT_EQ(qv::core::process_pool(), parent);
}

TEST(AddressMap, MatchesAStandardMap) {
    std::mt19937_64 rng(3);
    qv::core::AddressMap map;
    std::unordered_map<std::uintptr_t, std::uint64_t> ref;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 5000; ++i) {
            // Object-like addresses: 16-byte aligned, clustered.
            const std::uintptr_t a = 0x7f0000000000ull + ((rng() % 20000) << 4);
            const std::uint64_t v = rng();
            map.put(a, v);
            ref[a] = v;
            // size counts distinct keys, so putting an address a second time overwrites its value
            // without growing the map.
            ASSERT_EQ(map.size(), ref.size());
        }
        for (int i = 0; i < 40000; ++i) {
            const std::uintptr_t a = 0x7f0000000000ull + ((rng() % 40000) << 4);
            const std::uint64_t* got = map.find(a);
            auto want = ref.find(a);
            ASSERT_EQ(got != nullptr, want != ref.end());
            if (got)
                ASSERT_EQ(*got, want->second);
        }
        // The same map is cleared and refilled over four rounds, which tests reuse after clear.
        map.clear();
        ref.clear();
        EXPECT_TRUE(map.empty());
        EXPECT_EQ(map.find(0x7f0000000000ull), nullptr);
    }
}

}  // namespace
