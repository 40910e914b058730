// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/engine/MuPdfWork.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <type_traits>
#include <vector>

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
};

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
    // Gives back what it took, once its context is gone.
    ~LocalAccount() { shared.bytes.fetch_sub(taken, std::memory_order_relaxed); }
};

SharedAccount accountOf(MemoryAccount* account) { return {*account}; }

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

// The blocks of a context of its own: the small ones carved from slabs of its own, so that its
// thread allocates without a lock, where the threads of all such contexts would otherwise meet at
// the allocator's one heap (the server keeps one for all threads) for every object MuPDF reads;
// the large ones, and small ones past the slabs' bound, from the system's allocator. Each block
// has a header with its size and where it came from. A small block freed is kept in a list by its
// size (steps of 16 bytes) for the next of its size; the slabs go with the context. They count
// against the engine's bound through the context's account as they are mapped.
struct SlabHeap {
    LocalAccount account;
    struct Header {
        std::size_t usable;
        std::size_t fromSlab; // else from the system's allocator
    };
    static_assert(sizeof(Header) == 16, "blocks stay aligned to 16 bytes");
    // Up to the text's pool (4 KiB at a time, with a header of its own) in steps of 16 bytes; then
    // powers of two up to what a page's streams take at a time (the inflater's window, buffers).
    static constexpr std::size_t kLargestStep = 4096 + 64;
    static constexpr std::size_t kLargestSmall = 64u << 10;
    static constexpr std::size_t kSlabBytes = 256u << 10;
    static constexpr std::size_t kMostSlabBytes = 64u << 20;
    std::array<void*, kLargestStep / 16 + 5> lists{};

    // The size that a block of `size` bytes is given, and its list.
    static std::size_t usableFor(std::size_t size)
    {
        if (size <= kLargestStep)
            return std::max<std::size_t>(16, (size + 15) & ~std::size_t{15});
        std::size_t usable = 8192;
        while (usable < size)
            usable *= 2;
        return usable;
    }
    static std::size_t listOf(std::size_t usable)
    {
        if (usable <= kLargestStep)
            return usable / 16;
        std::size_t list = kLargestStep / 16 + 1;
        for (std::size_t size = 8192; size < usable; size *= 2)
            ++list;
        return list;
    }
    std::vector<void*> slabs;
    unsigned char* next = nullptr;
    std::size_t left = 0;

    explicit SlabHeap(MemoryAccount& shared) : account{shared} { }
    ~SlabHeap()
    {
        for (void* slab : slabs) {
            // The addresses may be mapped for anything else next.
            ASAN_UNPOISON_MEMORY_REGION(slab, kSlabBytes);
            ::munmap(slab, kSlabBytes);
            account.change(-static_cast<std::ptrdiff_t>(kSlabBytes));
        }
    }

    // AddressSanitizer sees the slabs as MuPDF's blocks: only the bytes of a block in use, as many
    // as were asked for, may be touched; headers, free blocks and the rest of a slab may not.
    static Header* headerOf(void* block)
    {
        Header* header = static_cast<Header*>(block) - 1;
        ASAN_UNPOISON_MEMORY_REGION(header, sizeof(Header));
        return header;
    }
    static void hide(Header* header) { ASAN_POISON_MEMORY_REGION(header, sizeof(Header)); }

    // A small block of `usable` bytes, or nullptr when the slabs are full or the memory refused.
    void* small(std::size_t usable, Work* work)
    {
        void*& list = lists[listOf(usable)];
        if (void* block = list) {
            ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void*));
            list = *static_cast<void**>(block);
            return block;
        }
        if (left < usable + sizeof(Header)) {
            if (slabs.size() * kSlabBytes >= kMostSlabBytes)
                return nullptr;
            if (!account.mayTake(kSlabBytes)) {
                if (work)
                    work->halt(Stop::Memory);
                return nullptr;
            }
            void* slab = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (slab == MAP_FAILED)
                return nullptr;
            ASAN_POISON_MEMORY_REGION(slab, kSlabBytes);
            slabs.push_back(slab);
            account.change(static_cast<std::ptrdiff_t>(kSlabBytes));
            next = static_cast<unsigned char*>(slab);
            left = kSlabBytes;
        }
        auto* header = reinterpret_cast<Header*>(next);
        ASAN_UNPOISON_MEMORY_REGION(header, sizeof(Header));
        header->usable = usable;
        header->fromSlab = 1;
        hide(header);
        next += usable + sizeof(Header);
        left -= usable + sizeof(Header);
        return header + 1;
    }

    static void* allocate(void* user, std::size_t size)
    {
        auto* heap = static_cast<SlabHeap*>(user);
        Work* work = t_work;
        if (pastDeadline(work, size))
            return nullptr;
        if (work && work->bytes + static_cast<std::ptrdiff_t>(size) > static_cast<std::ptrdiff_t>(work->allowance)) {
            work->halt(Stop::Memory);
            return nullptr;
        }
        const std::size_t rounded = size <= kLargestSmall ? usableFor(size) : size;
        void* block = size <= kLargestSmall ? heap->small(rounded, work) : nullptr;
        std::size_t usable = rounded;
        if (!block) {
            if (!heap->account.mayTake(size + sizeof(Header))) {
                if (work)
                    work->halt(Stop::Memory);
                return nullptr;
            }
            auto* header = static_cast<Header*>(std::malloc(size + sizeof(Header)));
            if (!header)
                return nullptr;
            header->usable = usable = size;
            header->fromSlab = 0;
            hide(header);
            heap->account.change(static_cast<std::ptrdiff_t>(size + sizeof(Header)));
            block = header + 1;
        }
        ASAN_UNPOISON_MEMORY_REGION(block, size);
        if (work)
            work->bytes += static_cast<std::ptrdiff_t>(usable);
        return block;
    }

    static void release(void* user, void* block)
    {
        if (!block)
            return;
        auto* heap = static_cast<SlabHeap*>(user);
        Header* header = headerOf(block);
        if (Work* work = t_work)
            work->bytes -= static_cast<std::ptrdiff_t>(header->usable);
        if (header->fromSlab) {
            void*& list = heap->lists[listOf(header->usable)];
            ASAN_POISON_MEMORY_REGION(block, header->usable);
            hide(header);
            ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void*));
            *static_cast<void**>(block) = list;
            ASAN_POISON_MEMORY_REGION(block, sizeof(void*));
            list = block;
            return;
        }
        heap->account.change(-static_cast<std::ptrdiff_t>(header->usable + sizeof(Header)));
        std::free(header);
    }

    static void* reallocate(void* user, void* old, std::size_t size)
    {
        if (!old)
            return allocate(user, size);
        if (size == 0) {
            release(user, old);
            return nullptr;
        }
        auto* heap = static_cast<SlabHeap*>(user);
        Header* header = headerOf(old);
        const std::size_t before = header->usable;
        if (size <= before) {
            hide(header);
            ASAN_UNPOISON_MEMORY_REGION(old, size);
            return old;
        }
        if (!header->fromSlab && size > kLargestSmall) {
            // A large block grows where the system's allocator can make it grow.
            Work* work = t_work;
            const std::size_t growth = size - before;
            if (pastDeadline(work, size))
                return nullptr;
            if (work &&
                work->bytes + static_cast<std::ptrdiff_t>(growth) > static_cast<std::ptrdiff_t>(work->allowance)) {
                work->halt(Stop::Memory);
                return nullptr;
            }
            if (!heap->account.mayTake(growth)) {
                if (work)
                    work->halt(Stop::Memory);
                return nullptr;
            }
            auto* grown = static_cast<Header*>(std::realloc(header, size + sizeof(Header)));
            if (!grown)
                return nullptr;
            grown->usable = size;
            hide(grown);
            heap->account.change(static_cast<std::ptrdiff_t>(growth));
            if (work)
                work->bytes += static_cast<std::ptrdiff_t>(growth);
            return grown + 1;
        }
        hide(header);
        void* block = allocate(user, size);
        if (!block)
            return nullptr;
        // The whole of the old block: its caller may have asked for less than it holds.
        ASAN_UNPOISON_MEMORY_REGION(old, before);
        std::memcpy(block, old, before);
        release(user, old);
        return block;
    }
};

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
    const fz_alloc_context alloc{new SlabHeap{m_account}, SlabHeap::allocate, SlabHeap::reallocate, SlabHeap::release};
    fz_context* ctx = fz_new_context(&alloc, nullptr, storeBytes);
    if (!ctx) {
        dropAccount(alloc.user);
        return nullptr;
    }
    prepare(ctx);
    return ctx;
}

void ContextPool::dropAccount(void* user) { delete static_cast<SlabHeap*>(user); }

void ContextPool::dropSeparate(fz_context* ctx)
{
    if (!ctx)
        return;
    void* account = ctx->alloc.user;
    fz_drop_context(ctx);
    dropAccount(account);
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
