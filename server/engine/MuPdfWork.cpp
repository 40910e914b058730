// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/engine/MuPdfWork.h"

#include <algorithm>
#include <cstdlib>
#include <malloc.h>

namespace folio::server::mupdf {

thread_local Work* t_work = nullptr;

namespace {

// Whether an allocation for `work` must be refused because the work is past its deadline. Work
// that goes on without a read or an operator between (one text operator of megabytes, say) still
// allocates; looking at the clock every 64th time, and for every large block, keeps that cheap.
// Cancelled work is not refused: its cookie stops it where MuPDF can stop cleanly.
bool pastDeadline(Work* work, std::size_t size)
{
    if (!work || ((++work->allocations & 63) != 0 && size < (64u << 10)))
        return false;
    return work->over() && work->stop.load(std::memory_order_relaxed) != Stop::Cancelled;
}

// MuPDF's allocator: the system's, with every block counted against the engine's bound and the
// current work's allowance. A refusal makes MuPDF empty its store and try once more, then fail
// with FZ_ERROR_MEMORY; the work is stopped as well, since its page cannot be drawn whole.
void* countedMalloc(void* user, std::size_t size)
{
    auto* account = static_cast<MemoryAccount*>(user);
    Work* work = t_work;
    if (pastDeadline(work, size))
        return nullptr;
    if (work && work->bytes + static_cast<std::ptrdiff_t>(size) > static_cast<std::ptrdiff_t>(work->allowance)) {
        work->halt(Stop::Memory);
        return nullptr;
    }
    if (account->bytes.load(std::memory_order_relaxed) + size > account->limit) {
        if (work)
            work->halt(Stop::Memory);
        return nullptr;
    }
    void* block = std::malloc(size);
    if (!block)
        return nullptr;
    const std::size_t got = malloc_usable_size(block);
    account->bytes.fetch_add(got, std::memory_order_relaxed);
    if (work)
        work->bytes += static_cast<std::ptrdiff_t>(got);
    return block;
}

void countedFree(void* user, void* block)
{
    if (!block)
        return;
    auto* account = static_cast<MemoryAccount*>(user);
    const std::size_t size = malloc_usable_size(block);
    account->bytes.fetch_sub(size, std::memory_order_relaxed);
    if (Work* work = t_work)
        work->bytes -= static_cast<std::ptrdiff_t>(size);
    std::free(block);
}

void* countedRealloc(void* user, void* old, std::size_t size)
{
    if (!old)
        return countedMalloc(user, size);
    if (size == 0) {
        countedFree(user, old);
        return nullptr;
    }
    auto* account = static_cast<MemoryAccount*>(user);
    Work* work = t_work;
    const std::size_t before = malloc_usable_size(old);
    const std::ptrdiff_t growth = static_cast<std::ptrdiff_t>(size) - static_cast<std::ptrdiff_t>(before);
    if (growth > 0) {
        if (pastDeadline(work, size))
            return nullptr;
        if (work && work->bytes + growth > static_cast<std::ptrdiff_t>(work->allowance)) {
            work->halt(Stop::Memory);
            return nullptr;
        }
        if (account->bytes.load(std::memory_order_relaxed) + static_cast<std::size_t>(growth) > account->limit) {
            if (work)
                work->halt(Stop::Memory);
            return nullptr;
        }
    }
    void* block = std::realloc(old, size);
    if (!block)
        return nullptr;
    const std::ptrdiff_t change = static_cast<std::ptrdiff_t>(malloc_usable_size(block)) - static_cast<std::ptrdiff_t>(before);
    account->bytes.fetch_add(static_cast<std::size_t>(change), std::memory_order_relaxed);
    if (work)
        work->bytes += change;
    return block;
}

} // namespace

ContextPool::ContextPool(const EngineLimits& limits) : m_limits(limits)
{
    m_account.limit = std::max(limits.memoryBytes, limits.storeBytes);
    m_alloc = {&m_account, countedMalloc, countedRealloc, countedFree};
    m_locks.user = this;
    m_locks.lock = [](void* user, int lock) { static_cast<ContextPool*>(user)->m_mutexes[lock].lock(); };
    m_locks.unlock = [](void* user, int lock) { static_cast<ContextPool*>(user)->m_mutexes[lock].unlock(); };
    m_base = fz_new_context(&m_alloc, &m_locks, limits.storeBytes);
    if (m_base) {
        fz_register_document_handlers(m_base);
        // Failures come back to the caller as EngineError; MuPDF's own chatter about repairs
        // and recoverable faults would only fill the bus's log.
        fz_set_warning_callback(m_base, [](void*, const char*) {}, nullptr);
        fz_set_error_callback(m_base, [](void*, const char*) {}, nullptr);
    }
}

ContextPool::~ContextPool()
{
    for (auto& [id, ctx] : m_perThread)
        fz_drop_context(ctx);
    if (m_base)
        fz_drop_context(m_base);
}

fz_context* ContextPool::current()
{
    const std::lock_guard guard(m_mapMutex);
    auto& ctx = m_perThread[std::this_thread::get_id()];
    if (!ctx)
        ctx = fz_clone_context(m_base);
    return ctx;
}

// The failure of work that MuPDF gave up on, or that was stopped: why it stopped counts over what
// MuPDF says, since a stopped work fails wherever MuPDF happened to be.
EngineError stoppedError(Work& work)
{
    switch (work.stop.load()) {
    case Stop::Time: return {EngineErrc::TooComplex, "the work took longer than its time bound"};
    case Stop::Memory: return {EngineErrc::TooComplex, "the work needed more memory than its bound"};
    case Stop::Cancelled: return {EngineErrc::Cancelled, {}};
    case Stop::None: break;
    }
    return {EngineErrc::Failed, {}};
}

EngineError caughtError(fz_context* ctx, Work& work, EngineErrc otherwise)
{
    if (work.stop.load() != Stop::None)
        return stoppedError(work);
    const int code = fz_caught(ctx);
    return {code == FZ_ERROR_MEMORY ? EngineErrc::OutOfMemory : otherwise, fz_caught_message(ctx)};
}

} // namespace folio::server::mupdf
