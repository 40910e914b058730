// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/engine/MuPdfWork.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <type_traits>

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

// The account of the contexts cloned from the pool's base: the engine's own.
struct SharedAccount {
    MemoryAccount& account;
    bool mayTake(std::size_t size) { return account.bytes.load(std::memory_order_relaxed) + size <= account.limit; }
    void change(std::ptrdiff_t bytes)
    {
        account.bytes.fetch_add(static_cast<std::size_t>(bytes), std::memory_order_relaxed);
    }
    static constexpr bool kKeeps = false;
    static constexpr std::size_t kKeptLargest = 0;
    static void* reuse(std::size_t) { return nullptr; }
    static bool keep(void*, std::size_t) { return false; }
};

// Whether a context of its own keeps the small blocks it frees for itself. AddressSanitizer would
// no longer see a block used after MuPDF freed it, so its builds hand every block back.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
#else
constexpr bool kKeepBlocks = true;
#endif

// The account of a context of its own: it takes from the engine's account in chunks, so that
// threads that allocate all the time (reading text does) do not each change the one counter that
// every core reads, at every block.
struct LocalAccount {
    MemoryAccount& shared;
    std::size_t taken = 0; // from the shared account
    std::size_t used = 0; // by this context's blocks

    static constexpr std::size_t kChunk = 1u << 20;

    bool mayTake(std::size_t size)
    {
        if (used + size <= taken)
            return true;
        // A whole chunk where it fits, else just what is needed, so that the bound stays exact.
        const std::size_t need = used + size - taken;
        for (const std::size_t more : {std::max(need, kChunk), need}) {
            if (shared.bytes.load(std::memory_order_relaxed) + more <= shared.limit) {
                shared.bytes.fetch_add(more, std::memory_order_relaxed);
                taken += more;
                return true;
            }
        }
        return false;
    }
    void change(std::ptrdiff_t bytes)
    {
        used += static_cast<std::size_t>(bytes);
        if (used > taken) {
            shared.bytes.fetch_add(used - taken, std::memory_order_relaxed);
            taken = used;
        } else if (taken - used > 2 * kChunk) {
            const std::size_t back = taken - used - kChunk;
            shared.bytes.fetch_sub(back, std::memory_order_relaxed);
            taken -= back;
        }
    }
    // Small blocks that the context freed, kept for its next allocations of their size, in lists
    // by their size in steps of 8 bytes (a block kept serves any size up to its own). One thread
    // at a time uses the context, so they are taken without a lock, where the threads of all the
    // contexts would otherwise meet at the allocator's heap (the server keeps one for all threads)
    // for every object MuPDF reads. They count as the context's until they are handed back.
    static constexpr bool kKeeps = kKeepBlocks;
    static constexpr std::size_t kKeptLargest = 4096 + 64;
    static constexpr std::size_t kKeptBytes = 2u << 20;
    std::array<void*, kKeptLargest / 8 + 3> kept{};
    std::size_t keptBytes = 0;

    void* reuse(std::size_t size)
    {
        if (!kKeepBlocks || size > kKeptLargest)
            return nullptr;
        const std::size_t first = (size + 7) / 8;
        for (std::size_t i = first; i <= first + 1; ++i) {
            if (void* block = kept[i]) {
                kept[i] = *static_cast<void**>(block);
                keptBytes -= malloc_usable_size(block);
                return block;
            }
        }
        return nullptr;
    }
    bool keep(void* block, std::size_t usable)
    {
        if (!kKeepBlocks || usable < sizeof(void*) || usable / 8 >= kept.size() || keptBytes + usable > kKeptBytes)
            return false;
        const std::size_t i = usable / 8;
        *static_cast<void**>(block) = kept[i];
        kept[i] = block;
        keptBytes += usable;
        return true;
    }
    // Hands the kept blocks back, and what it took, once its context is gone.
    ~LocalAccount()
    {
        for (void*& list : kept) {
            while (void* block = list) {
                list = *static_cast<void**>(block);
                used -= malloc_usable_size(block);
                std::free(block);
            }
        }
        shared.bytes.fetch_sub(taken, std::memory_order_relaxed);
    }
};

SharedAccount accountOf(MemoryAccount* account) { return {*account}; }
LocalAccount& accountOf(LocalAccount* account) { return *account; }

// MuPDF's allocator: the system's, with every block counted against the engine's bound and the
// current work's allowance. A refusal makes MuPDF empty its store and try once more, then fail
// with FZ_ERROR_MEMORY; the work is stopped as well, since its page cannot be drawn whole.
template <class Account>
void* countedMalloc(void* user, std::size_t size)
{
    auto&& account = accountOf(static_cast<Account*>(user));
    Work* work = t_work;
    if (pastDeadline(work, size))
        return nullptr;
    if (work && work->bytes + static_cast<std::ptrdiff_t>(size) > static_cast<std::ptrdiff_t>(work->allowance)) {
        work->halt(Stop::Memory);
        return nullptr;
    }
    if (void* kept = account.reuse(size)) {
        if (work)
            work->bytes += static_cast<std::ptrdiff_t>(malloc_usable_size(kept));
        return kept;
    }
    if (!account.mayTake(size)) {
        if (work)
            work->halt(Stop::Memory);
        return nullptr;
    }
    void* block = std::malloc(size);
    if (!block)
        return nullptr;
    const std::size_t got = malloc_usable_size(block);
    account.change(static_cast<std::ptrdiff_t>(got));
    if (work)
        work->bytes += static_cast<std::ptrdiff_t>(got);
    return block;
}

template <class Account>
void countedFree(void* user, void* block)
{
    if (!block)
        return;
    auto&& account = accountOf(static_cast<Account*>(user));
    const std::size_t size = malloc_usable_size(block);
    if (Work* work = t_work)
        work->bytes -= static_cast<std::ptrdiff_t>(size);
    if (account.keep(block, size))
        return;
    account.change(-static_cast<std::ptrdiff_t>(size));
    std::free(block);
}

template <class Account>
void* countedRealloc(void* user, void* old, std::size_t size)
{
    if (!old)
        return countedMalloc<Account>(user, size);
    if (size == 0) {
        countedFree<Account>(user, old);
        return nullptr;
    }
    auto&& account = accountOf(static_cast<Account*>(user));
    Work* work = t_work;
    const std::size_t before = malloc_usable_size(old);
    // A small block of a context that keeps its blocks grows into another of them (MuPDF grows a
    // text one glyph at a time), and stays as it is when it shrinks.
    using Kind = std::remove_reference_t<decltype(account)>;
    if constexpr (Kind::kKeeps) {
        if (size <= Kind::kKeptLargest && before <= Kind::kKeptLargest) {
            if (size <= before)
                return old;
            void* block = countedMalloc<Account>(user, size);
            if (!block)
                return nullptr;
            std::memcpy(block, old, before);
            countedFree<Account>(user, old);
            return block;
        }
    }
    const std::ptrdiff_t growth = static_cast<std::ptrdiff_t>(size) - static_cast<std::ptrdiff_t>(before);
    if (growth > 0) {
        if (pastDeadline(work, size))
            return nullptr;
        if (work && work->bytes + growth > static_cast<std::ptrdiff_t>(work->allowance)) {
            work->halt(Stop::Memory);
            return nullptr;
        }
        if (!account.mayTake(static_cast<std::size_t>(growth))) {
            if (work)
                work->halt(Stop::Memory);
            return nullptr;
        }
    }
    void* block = std::realloc(old, size);
    if (!block)
        return nullptr;
    const std::ptrdiff_t change = static_cast<std::ptrdiff_t>(malloc_usable_size(block)) - static_cast<std::ptrdiff_t>(before);
    account.change(change);
    if (work)
        work->bytes += change;
    return block;
}

} // namespace

ContextPool::ContextPool(const EngineLimits& limits) : m_limits(limits)
{
    m_account.limit = std::max(limits.memoryBytes, limits.storeBytes);
    m_alloc = {&m_account, countedMalloc<MemoryAccount>, countedRealloc<MemoryAccount>, countedFree<MemoryAccount>};
    m_locks.user = this;
    m_locks.lock = [](void* user, int lock) { static_cast<ContextPool*>(user)->m_mutexes[lock].lock(); };
    m_locks.unlock = [](void* user, int lock) { static_cast<ContextPool*>(user)->m_mutexes[lock].unlock(); };
    m_base = fz_new_context(&m_alloc, &m_locks, limits.storeBytes);
    prepare(m_base);
}

void ContextPool::prepare(fz_context* ctx)
{
    if (!ctx)
        return;
    fz_register_document_handlers(ctx);
    // Failures come back to the caller as EngineError; MuPDF's own chatter about repairs and
    // recoverable faults would only fill the bus's log.
    fz_set_warning_callback(
        ctx, [](void*, const char*) {}, nullptr);
    fz_set_error_callback(
        ctx, [](void*, const char*) {}, nullptr);
}

fz_context* ContextPool::separate(std::size_t storeBytes)
{
    // No locks: one thread at a time uses it, and it shares nothing with the other contexts.
    auto* account = new LocalAccount{m_account};
    const fz_alloc_context alloc{account, countedMalloc<LocalAccount>, countedRealloc<LocalAccount>,
                                 countedFree<LocalAccount>};
    fz_context* ctx = fz_new_context(&alloc, nullptr, storeBytes);
    if (!ctx) {
        delete account;
        return nullptr;
    }
    prepare(ctx);
    return ctx;
}

void ContextPool::dropSeparate(fz_context* ctx)
{
    if (!ctx)
        return;
    auto* account = static_cast<LocalAccount*>(ctx->alloc.user);
    fz_drop_context(ctx);
    delete account;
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
