// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What every call into MuPDF runs as: one piece of Work with a deadline, a cancel flag and a memory
// allowance, watched by a watchdog thread and charged by the engine's allocator; and the pool of
// per-thread contexts whose allocator does that charging. Only the MuPDF backend includes this.
//
// MuPDF learns that work must stop in three ways, whichever it meets first: the cookie's abort flag
// (checked as it interprets and draws), a read from the file (the file stream fails once the work
// is past its deadline), and an allocation (the allocator refuses once the work is past its
// deadline, or the work or the engine as a whole is past its bytes).

#include "server/engine/Engine.h"

#include <mupdf/fitz.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace folio::server::mupdf {

using Clock = std::chrono::steady_clock;

enum class Stop { None, Time, Memory, Cancelled };

// One call's work: its deadline, its cancel flag, what it has allocated, and the cookie through
// which MuPDF is told to stop.
struct Work {
    fz_cookie cookie {};
    Clock::time_point deadline;
    const CancelFlag* cancel = nullptr;
    std::ptrdiff_t bytes = 0; // allocated on the working thread and not freed yet
    std::size_t allowance = 0;
    unsigned allocations = 0;
    std::atomic<Stop> stop {Stop::None};

    void halt(Stop why)
    {
        Stop none = Stop::None;
        stop.compare_exchange_strong(none, why);
        __atomic_store_n(&cookie.abort, 1, __ATOMIC_RELAXED);
    }
    // Whether the work is over, noticing a passed deadline or a raised flag itself.
    bool over()
    {
        if (stop.load(std::memory_order_relaxed) == Stop::None) {
            if (cancel && cancel->raised())
                halt(Stop::Cancelled);
            else if (Clock::now() >= deadline)
                halt(Stop::Time);
        }
        return stop.load(std::memory_order_relaxed) != Stop::None;
    }
};

// The work the calling thread does now; the allocator and the file stream charge it.
extern thread_local Work* t_work;

// Raises the abort flags of work past its deadline or cancelled, for the parts of MuPDF that look
// only at the cookie. It wakes only while work is under way.
class Watchdog {
public:
    Watchdog()
        : m_thread([this] { run(); })
    {
    }
    ~Watchdog()
    {
        {
            const std::lock_guard guard(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void add(Work* work)
    {
        {
            const std::lock_guard guard(m_mutex);
            m_works.push_back(work);
        }
        m_wake.notify_all();
    }
    void remove(Work* work)
    {
        const std::lock_guard guard(m_mutex);
        std::erase(m_works, work);
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (m_works.empty())
                m_wake.wait(lock);
            else
                m_wake.wait_for(lock, std::chrono::milliseconds(10));
            for (Work* work : m_works)
                work->over();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Work*> m_works;
    bool m_stopping = false;
    std::thread m_thread;
};

// What the engine's allocations add up to, and the bound they keep to.
struct MemoryAccount {
    std::atomic<std::size_t> bytes {0};
    std::size_t limit = 0;
};

class ContextPool {
public:
    explicit ContextPool(const EngineLimits& limits);
    ~ContextPool();

    ContextPool(const ContextPool&) = delete;
    ContextPool& operator=(const ContextPool&) = delete;

    bool valid() const { return m_base != nullptr; }
    const EngineLimits& limits() const { return m_limits; }
    Watchdog& watchdog() { return m_watchdog; }
    // What the engine's allocations add up to now.
    std::size_t heldBytes() const { return m_account.bytes.load(std::memory_order_relaxed); }
    // Counts memory that the engine keeps outside MuPDF's allocations (pages' texts) in the same
    // figure and against the same bound: `bytes` more, or fewer when negative.
    void charge(std::ptrdiff_t bytes)
    {
        m_account.bytes.fetch_add(static_cast<std::size_t>(bytes), std::memory_order_relaxed);
    }

    // The calling thread's own context.
    fz_context* current();
    // A context of its own (its own locks, its own store of `storeBytes`, its small blocks from
    // slabs of its own) whose allocations count as the pool's, for work that one thread at a time
    // does beside the others; nullptr when there is no memory for it. MuPDF takes one lock around
    // every allocation of all the contexts cloned from one, and the server keeps one heap for all
    // threads, so threads that allocate as much as reading text does would wait on each other
    // there. The caller drops it with dropSeparate, while the pool lives.
    fz_context* separate(std::size_t storeBytes);
    static void dropSeparate(fz_context* ctx);

private:
    static void prepare(fz_context* ctx);
    static void dropAccount(void* user);

    const EngineLimits m_limits;
    MemoryAccount m_account;
    fz_alloc_context m_alloc {};
    fz_locks_context m_locks {};
    std::array<std::mutex, FZ_LOCK_MAX> m_mutexes;
    fz_context* m_base = nullptr;
    std::mutex m_mapMutex;
    std::unordered_map<std::thread::id, fz_context*> m_perThread;
    Watchdog m_watchdog;
};

// Makes `work` the calling thread's for as long as it lives, watched by the watchdog.
class WorkScope {
public:
    WorkScope(ContextPool& pool, Work& work, std::chrono::milliseconds time, const CancelFlag* cancel)
        : m_pool(pool), m_work(work), m_outer(t_work)
    {
        work.deadline = Clock::now() + time;
        work.cancel = cancel;
        work.allowance = pool.limits().workBytes;
        t_work = &work;
        pool.watchdog().add(&work);
    }
    ~WorkScope()
    {
        m_pool.watchdog().remove(&m_work);
        t_work = m_outer;
    }
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;

private:
    ContextPool& m_pool;
    Work& m_work;
    Work* m_outer;
};

// The failure of work that MuPDF gave up on, or that was stopped: why it stopped counts over what
// MuPDF says, since a stopped work fails wherever MuPDF happened to be.
EngineError stoppedError(Work& work);
// The failure that a fz_catch block holds, unless the work was stopped.
EngineError caughtError(fz_context* ctx, Work& work, EngineErrc otherwise);

} // namespace folio::server::mupdf
