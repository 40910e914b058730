// The MuPDF backend of the engine interface.
//
// Threading follows MuPDF's model: one base context with lock callbacks, one clone of it for every
// thread that calls in, and a mutex per document around everything that parses the file (loading a
// page, building its display list, reading metadata). Display lists are then drawn without that
// mutex, so several pages of one document render in parallel. fz_try blocks use setjmp/longjmp, so
// no C++ object with a destructor lives inside one.
//
// Every call runs as one piece of Work with a deadline and a memory allowance. MuPDF learns that
// work must stop in three ways, whichever it meets first: the cookie's abort flag (checked as it
// interprets and draws), a read from the file (the file stream fails once the work is past its
// deadline), and an allocation (the allocator refuses once the work or the engine as a whole is
// past its bytes).

#include "server/Engine.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace folio::server {

PixelRect pagePixelRect(const PageRect& bounds, double scale)
{
    // The same rounding as MuPDF's fz_round_rect, so that a full-page region is exactly the pixmap
    // the engine would make for the page.
    const auto side = [scale](double points) {
        const double pixels = std::ceil(points * scale - 0.001);
        if (!(pixels >= 1))
            return 1;
        return pixels >= kMaxPixelSide ? kMaxPixelSide : static_cast<int>(pixels);
    };
    return {0, 0, side(bounds.width()), side(bounds.height())};
}

namespace {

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
thread_local Work* t_work = nullptr;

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

// MuPDF's allocator: the system's, with every block counted against the engine's bound and the
// current work's allowance. A refusal makes MuPDF empty its store and try once more, then fail
// with FZ_ERROR_MEMORY; the work is stopped as well, since its page cannot be drawn whole.
void* countedMalloc(void* user, std::size_t size)
{
    auto* account = static_cast<MemoryAccount*>(user);
    Work* work = t_work;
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

class ContextPool {
public:
    explicit ContextPool(const EngineLimits& limits) : m_limits(limits)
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

    ~ContextPool()
    {
        for (auto& [id, ctx] : m_perThread)
            fz_drop_context(ctx);
        if (m_base)
            fz_drop_context(m_base);
    }

    ContextPool(const ContextPool&) = delete;
    ContextPool& operator=(const ContextPool&) = delete;

    bool valid() const { return m_base != nullptr; }
    const EngineLimits& limits() const { return m_limits; }
    Watchdog& watchdog() { return m_watchdog; }

    // The calling thread's own context.
    fz_context* current()
    {
        const std::lock_guard guard(m_mapMutex);
        auto& ctx = m_perThread[std::this_thread::get_id()];
        if (!ctx)
            ctx = fz_clone_context(m_base);
        return ctx;
    }

private:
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

// Whether the first kilobyte holds the "%PDF-" header; readers accept it anywhere in there.
bool looksLikePdf(int fd)
{
    char head[1024];
    const ssize_t n = pread(fd, head, sizeof head, 0);
    if (n < 5)
        return false;
    return memmem(head, static_cast<std::size_t>(n), "%PDF-", 5) != nullptr;
}

// Where the file's content ends once the zeros after it are left out, found within `budget`.
// Readers look for the end of a PDF in its last kilobyte; zeros appended to a document (a sparse
// file, a disk image's slack) would otherwise send MuPDF to repair it from the first byte on,
// reading all of them. Holes are stepped over without reading them; past the budget, the file's
// size stands.
std::int64_t contentEnd(int fd, std::int64_t size, Clock::time_point budget)
{
    // The file's data as the file system stores it, in order: runs of data between holes.
    struct Run {
        std::int64_t begin, end;
    };
    std::vector<Run> runs;
    std::int64_t at = 0;
    for (int i = 0; i < 4096 && at < size; ++i) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno != ENXIO)
                runs.push_back({at, size}); // no hole support: all of it is data
            break;
        }
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || hole > size)
            hole = static_cast<off_t>(size);
        runs.push_back({data, hole});
        at = hole;
        if (i == 4095 && at < size)
            runs.push_back({at, size});
    }
    std::vector<unsigned char> chunk(1 << 20);
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        std::int64_t end = run->end;
        while (end > run->begin) {
            if (Clock::now() >= budget)
                return size;
            const std::int64_t begin = std::max(run->begin, end - static_cast<std::int64_t>(chunk.size()));
            const ssize_t n = pread(fd, chunk.data(), static_cast<std::size_t>(end - begin), begin);
            if (n != end - begin)
                return size;
            for (std::int64_t i = n; i > 0; --i) {
                if (chunk[static_cast<std::size_t>(i - 1)] != 0)
                    return begin + i;
            }
            end = begin;
        }
    }
    return size;
}

// The document's file as a MuPDF stream of its own: read with pread through a descriptor the
// stream owns, ending where the content ends, and failing every read once the current work is over
// so that no file (however large, however slow) holds a thread past its bound.
struct FileStream {
    int fd = -1;
    std::int64_t length = 0;
    std::int64_t offset = 0;
    unsigned char buffer[64 * 1024];

    static int next(fz_context* ctx, fz_stream* stm, std::size_t)
    {
        auto* state = static_cast<FileStream*>(stm->state);
        // A failed read of an object makes MuPDF repair the document's cross-reference table,
        // which a failing stream leaves half done: only work past a bound, whose document is
        // hostile anyway, fails its reads. Cancelled work reads on; its cookie stops it.
        if (Work* work = t_work; work && work->over() && work->stop.load(std::memory_order_relaxed) != Stop::Cancelled)
            fz_throw(ctx, FZ_ERROR_GENERIC, "reading stopped");
        const std::int64_t left = state->length - state->offset;
        if (left <= 0)
            return EOF;
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof state->buffer));
        ssize_t n;
        do
            n = pread(state->fd, state->buffer, want, state->offset);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            fz_throw(ctx, FZ_ERROR_GENERIC, "read error: %s", std::strerror(errno));
        if (n == 0)
            return EOF; // the file was made shorter since it was opened
        state->offset += n;
        stm->pos = state->offset;
        stm->rp = state->buffer;
        stm->wp = state->buffer + n;
        return *stm->rp++;
    }

    static void seek(fz_context* ctx, fz_stream* stm, std::int64_t offset, int whence)
    {
        auto* state = static_cast<FileStream*>(stm->state);
        std::int64_t to = whence == SEEK_END ? state->length + offset : offset;
        if (to < 0)
            fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek before the start of the file");
        state->offset = std::min(to, state->length);
        stm->pos = state->offset;
        stm->rp = stm->wp = state->buffer;
    }

    static void drop(fz_context*, void* state)
    {
        auto* self = static_cast<FileStream*>(state);
        ::close(self->fd);
        delete self;
    }
};

// Counts the pages that the page tree really holds, as MuPDF's page lookup walks it, up to `most`:
// the /Count a file declares is only a claim. Loops and shared subtrees end the walk; so does a
// budget of nodes.
int countPages(fz_context* ctx, pdf_document* pdf, int most)
{
    // Plain C state only: the walk runs inside fz_try. The nodes on the current path are marked,
    // which is how a loop shows; a failure halfway must unmark them, or MuPDF's own lookups would
    // take them for a loop later.
    struct Walk {
        fz_context* ctx;
        int most;
        int pages = 0;
        long budget = 4'000'000;
        int depth = 0;
        pdf_obj* path[64] {};

        static bool isNode(fz_context* ctx, pdf_obj* obj)
        {
            pdf_obj* type = pdf_dict_get(ctx, obj, PDF_NAME(Type));
            if (type)
                return pdf_name_eq(ctx, type, PDF_NAME(Pages));
            return pdf_dict_get(ctx, obj, PDF_NAME(Kids)) && !pdf_dict_get(ctx, obj, PDF_NAME(MediaBox));
        }

        void visit(pdf_obj* node)
        {
            if (depth == 64 || pdf_mark_obj(ctx, node))
                return;
            path[depth++] = node;
            pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
            const int n = pdf_array_len(ctx, kids);
            for (int i = 0; i < n && pages < most && --budget > 0; ++i) {
                pdf_obj* kid = pdf_array_get(ctx, kids, i);
                if (isNode(ctx, kid))
                    visit(kid);
                else if (pdf_is_dict(ctx, kid))
                    ++pages;
            }
            pdf_unmark_obj(ctx, path[--depth]);
        }
    };
    Walk walk {ctx, most};
    fz_var(walk);
    fz_try(ctx)
    {
        if (pdf_obj* root = pdf_dict_getp(ctx, pdf_trailer(ctx, pdf), "Root/Pages"))
            walk.visit(root);
    }
    fz_catch(ctx)
    {
        while (walk.depth > 0)
            pdf_unmark_obj(ctx, walk.path[--walk.depth]);
    }
    return walk.pages;
}

class MuPdfDocument final : public EngineDocument {
public:
    MuPdfDocument(std::shared_ptr<ContextPool> pool, fz_document* doc, int pageCount)
        : m_pool(std::move(pool)), m_doc(doc), m_pageCount(pageCount)
    {
    }

    ~MuPdfDocument() override
    {
        fz_context* ctx = m_pool->current();
        for (auto& entry : m_lists)
            fz_drop_display_list(ctx, entry.list);
        fz_drop_page(ctx, m_keptPage);
        fz_drop_document(ctx, m_doc);
    }

    int pageCount() const override { return m_pageCount; }

    Result<PageRect, EngineError> pageBounds(int page, const CancelFlag* cancel) override
    {
        if (page < 0 || page >= m_pageCount)
            return EngineError {EngineErrc::PageOutOfRange, {}};
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().pageTime, cancel);
        const std::lock_guard guard(m_mutex);
        auto bounds = loadBounds(m_pool->current(), work, page);
        if (!bounds)
            return bounds.error();
        return normalised(bounds.value());
    }

    Result<PageRect, EngineError> contentBounds(int page, const CancelFlag* cancel) override
    {
        if (page < 0 || page >= m_pageCount)
            return EngineError {EngineErrc::PageOutOfRange, {}};
        {
            const std::lock_guard guard(m_mutex);
            if (auto known = m_pages.find(page); known != m_pages.end() && known->second.content)
                return *known->second.content;
        }
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().pageTime, cancel);
        fz_context* ctx = m_pool->current();
        auto list = displayList(ctx, work, page);
        if (!list)
            return list.error();
        const fz_rect origin = list.value().bounds;
        fz_rect box = fz_empty_rect;
        fz_device* dev = nullptr;
        bool failed = false;
        fz_var(dev);
        fz_try(ctx)
        {
            dev = fz_new_bbox_device(ctx, &box);
            fz_run_display_list(ctx, list.value().list, dev, fz_identity, fz_infinite_rect, &work.cookie);
            fz_close_device(ctx, dev);
        }
        fz_always(ctx)
        {
            fz_drop_device(ctx, dev);
            fz_drop_display_list(ctx, list.value().list);
        }
        fz_catch(ctx) { failed = true; }
        if (failed || work.stop.load() != Stop::None)
            return failed ? caughtError(ctx, work, EngineErrc::Failed) : stoppedError(work);

        box = fz_intersect_rect(box, origin);
        PageRect content = fz_is_empty_rect(box) || !std::isfinite(box.x0) || !std::isfinite(box.y1)
            ? normalised(origin)
            : held(PageRect {box.x0 - origin.x0, box.y0 - origin.y0, box.x1 - origin.x0, box.y1 - origin.y0});
        const std::lock_guard guard(m_mutex);
        m_pages[page].content = content;
        return content;
    }

    Result<Done, EngineError> render(int page, double scale, const PixelRect& region, const PixelBuffer& out,
                                     const CancelFlag* cancel) override
    {
        if (page < 0 || page >= m_pageCount)
            return EngineError {EngineErrc::PageOutOfRange, {}};
        if (region.isEmpty() || out.width != region.width || out.height != region.height || !out.data)
            return EngineError {EngineErrc::Failed, "the pixel buffer does not match the region"};
        if (!(scale > 0) || !std::isfinite(scale) || region.x < 0 || region.y < 0
            || static_cast<long long>(region.x) + region.width > kMaxPixelSide
            || static_cast<long long>(region.y) + region.height > kMaxPixelSide)
            return EngineError {EngineErrc::Failed, "the region is not one of the page's"};
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().pageTime, cancel);
        fz_context* ctx = m_pool->current();
        auto list = displayList(ctx, work, page);
        if (!list)
            return list.error();

        const fz_rect origin = list.value().bounds;
        const fz_matrix ctm = fz_concat(fz_translate(-origin.x0, -origin.y0), fz_scale(static_cast<float>(scale), static_cast<float>(scale)));
        fz_pixmap* pix = nullptr;
        fz_device* dev = nullptr;
        bool failed = false;
        fz_var(pix);
        fz_var(dev);
        fz_try(ctx)
        {
            pix = fz_new_pixmap_with_data(ctx, fz_device_bgr(ctx), out.width, out.height, nullptr, 1,
                                          static_cast<int>(out.stride), out.data);
            pix->x = region.x;
            pix->y = region.y;
            fz_clear_pixmap_with_value(ctx, pix, 0xff);
            dev = fz_new_draw_device(ctx, fz_identity, pix);
            const fz_irect area = fz_make_irect(region.x, region.y, region.x + region.width, region.y + region.height);
            fz_run_display_list(ctx, list.value().list, dev, ctm, fz_rect_from_irect(area), &work.cookie);
            fz_close_device(ctx, dev);
        }
        fz_always(ctx)
        {
            fz_drop_device(ctx, dev);
            fz_drop_pixmap(ctx, pix);
            fz_drop_display_list(ctx, list.value().list);
        }
        fz_catch(ctx) { failed = true; }
        if (failed)
            return caughtError(ctx, work, EngineErrc::Failed);
        if (work.stop.load() != Stop::None)
            return stoppedError(work);
        return Done {};
    }

    std::string metadata(const std::string& key) override
    {
        const std::string name = "info:" + key;
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().pageTime, nullptr);
        const std::lock_guard guard(m_mutex);
        fz_context* ctx = m_pool->current();
        std::vector<char> buffer(512);
        // The lookup's setjmp sits in a function of its own, so that the loop's variables are not
        // live across it.
        const auto lookup = [&]() {
            int needed = -1;
            fz_var(needed);
            fz_try(ctx) { needed = fz_lookup_metadata(ctx, m_doc, name.c_str(), buffer.data(), static_cast<int>(buffer.size())); }
            fz_catch(ctx) { needed = -1; }
            return needed;
        };
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int needed = lookup();
            if (needed <= 0)
                return {};
            if (static_cast<std::size_t>(needed) <= buffer.size())
                return std::string(buffer.data());
            if (needed > (1 << 20))
                return {};
            buffer.resize(static_cast<std::size_t>(needed) + 1);
        }
        return {};
    }

private:
    struct PageState {
        std::optional<fz_rect> bounds;
        std::optional<PageRect> content;
        // Set once the page's content went past a bound: asking again would only spend the same
        // time or memory once more.
        std::optional<EngineError> broken;
    };
    struct CachedList {
        int page;
        fz_display_list* list;
        fz_rect bounds;
    };
    // Display lists of the pages drawn last; enough for the page on show, its neighbours and a few
    // renders in flight. Each holds the fonts and images its page uses.
    static constexpr std::size_t kListsKept = 8;

    static PageRect held(const PageRect& r)
    {
        const auto clamp = [](double v) { return std::clamp(v, 0.0, kMaxPagePoints); };
        return {clamp(r.x0), clamp(r.y0), clamp(r.x1), clamp(r.y1)};
    }
    // The page's size from (0, 0), at least a point and at most kMaxPagePoints each way.
    static PageRect normalised(const fz_rect& r)
    {
        const auto side = [](double v) { return std::isfinite(v) ? std::clamp(v, 1.0, kMaxPagePoints) : 1.0; };
        return {0, 0, side(static_cast<double>(r.x1) - r.x0), side(static_cast<double>(r.y1) - r.y0)};
    }
    // Where MuPDF places the page, held so that moving it to (0, 0) stays a finite transform.
    static fz_rect placed(fz_rect r)
    {
        const float most = static_cast<float>(kMaxPagePoints);
        const auto clamp = [most](float v) { return std::isfinite(v) ? std::clamp(v, -most, most) : 0.0f; };
        r = {clamp(r.x0), clamp(r.y0), clamp(r.x1), clamp(r.y1)};
        if (!(r.x1 > r.x0))
            r.x1 = r.x0 + 1;
        if (!(r.y1 > r.y0))
            r.y1 = r.y0 + 1;
        return r;
    }

    // Called with m_mutex held.
    Result<fz_rect, EngineError> loadBounds(fz_context* ctx, Work& work, int page)
    {
        PageState& state = m_pages[page];
        if (state.bounds)
            return *state.bounds;
        fz_page* p = nullptr;
        fz_rect bounds {};
        bool failed = false;
        fz_var(p);
        fz_var(bounds);
        fz_try(ctx)
        {
            p = fz_load_page(ctx, m_doc, page);
            bounds = fz_bound_page(ctx, p);
        }
        fz_catch(ctx) { failed = true; }
        if (failed) {
            fz_drop_page(ctx, p);
            return caughtError(ctx, work, EngineErrc::Damaged);
        }
        bounds = placed(bounds);
        // A page is usually measured just before it is drawn; loading it (its links, its
        // annotations) once is enough.
        fz_drop_page(ctx, m_keptPage);
        m_keptPage = p;
        m_keptIndex = page;
        state.bounds = bounds;
        return bounds;
    }

    // The loaded page, from the last measuring if it was this page, else loaded now. Called with
    // m_mutex held; the caller drops it.
    fz_page* takePage(fz_context* ctx, int page)
    {
        if (m_keptPage && m_keptIndex == page) {
            fz_page* p = m_keptPage;
            m_keptPage = nullptr;
            m_keptIndex = -1;
            return p;
        }
        return fz_load_page(ctx, m_doc, page);
    }

    // The page's display list with a reference for the caller, built under the document's mutex.
    Result<CachedList, EngineError> displayList(fz_context* ctx, Work& work, int page)
    {
        const std::lock_guard guard(m_mutex);
        for (auto it = m_lists.begin(); it != m_lists.end(); ++it) {
            if (it->page == page) {
                m_lists.splice(m_lists.begin(), m_lists, it);
                return CachedList {page, fz_keep_display_list(ctx, it->list), it->bounds};
            }
        }
        if (auto known = m_pages.find(page); known != m_pages.end() && known->second.broken)
            return *known->second.broken;
        // Work that waited for the mutex may be over already.
        if (work.over())
            return stoppedError(work);
        fz_page* p = nullptr;
        fz_display_list* list = nullptr;
        fz_device* dev = nullptr;
        fz_rect bounds {};
        bool failed = false;
        fz_var(p);
        fz_var(list);
        fz_var(dev);
        fz_var(bounds);
        fz_var(failed);
        fz_try(ctx)
        {
            p = takePage(ctx, page);
            bounds = placed(fz_bound_page(ctx, p));
            list = fz_new_display_list(ctx, bounds);
            dev = fz_new_list_device(ctx, list);
            fz_run_page(ctx, p, dev, fz_identity, &work.cookie);
            fz_close_device(ctx, dev);
        }
        fz_always(ctx)
        {
            fz_drop_device(ctx, dev);
            fz_drop_page(ctx, p);
        }
        fz_catch(ctx) { failed = true; }
        if (failed || work.stop.load() != Stop::None) {
            // A list that was stopped halfway would draw half a page.
            fz_drop_display_list(ctx, list);
            const EngineError error = failed ? caughtError(ctx, work, EngineErrc::Damaged) : stoppedError(work);
            if (error.code == EngineErrc::TooComplex)
                m_pages[page].broken = error;
            return error;
        }
        m_pages[page].bounds = bounds;
        m_lists.push_front({page, list, bounds});
        while (m_lists.size() > kListsKept) {
            fz_drop_display_list(ctx, m_lists.back().list);
            m_lists.pop_back();
        }
        return CachedList {page, fz_keep_display_list(ctx, list), bounds};
    }

    std::shared_ptr<ContextPool> m_pool;
    fz_document* m_doc;
    const int m_pageCount;
    std::mutex m_mutex;
    // Only pages that somebody asked about: the page count is the file's word and sizes nothing.
    std::unordered_map<int, PageState> m_pages;
    std::list<CachedList> m_lists;
    fz_page* m_keptPage = nullptr;
    int m_keptIndex = -1;
};

class MuPdfEngine final : public Engine {
public:
    explicit MuPdfEngine(const EngineLimits& limits) : m_pool(std::make_shared<ContextPool>(limits)) {}

    Result<std::shared_ptr<EngineDocument>, EngineError> open(int fd) override
    {
        if (!m_pool->valid())
            return EngineError {EngineErrc::OutOfMemory, "cannot create a MuPDF context"};
        if (!looksLikePdf(fd))
            return EngineError {EngineErrc::NotPdf, {}};
        struct stat info {};
        if (fstat(fd, &info) != 0)
            return EngineError {EngineErrc::Failed, std::strerror(errno)};
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0)
            return EngineError {EngineErrc::Failed, std::strerror(errno)};

        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().openTime, nullptr);
        // A fifth of the open's time at most goes to finding where the content ends.
        const std::int64_t length = contentEnd(own, info.st_size, Clock::now() + m_pool->limits().openTime / 5);

        auto* state = new FileStream;
        state->fd = own;
        state->length = length;
        fz_context* ctx = m_pool->current();
        fz_stream* stream = nullptr;
        fz_document* doc = nullptr;
        int pages = 0;
        int declared = 0;
        bool failed = false;
        bool locked = false;
        fz_var(failed);
        fz_var(pages);
        fz_var(declared);
        fz_var(locked);
        fz_var(stream);
        fz_var(doc);
        fz_try(ctx)
        {
            stream = fz_new_stream(ctx, state, FileStream::next, FileStream::drop);
            stream->seek = FileStream::seek;
            doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
            if (fz_needs_password(ctx, doc) && !fz_authenticate_password(ctx, doc, ""))
                locked = true;
            else {
                declared = fz_count_pages(ctx, doc);
                // Every page is an object of its own: a count beyond the file's objects is a lie,
                // and only then is the tree walked, since walking it loads every page object.
                pdf_document* pdf = pdf_specifics(ctx, doc);
                pages = pdf && declared > pdf_xref_len(ctx, pdf) ? countPages(ctx, pdf, declared) : declared;
            }
        }
        fz_always(ctx) { fz_drop_stream(ctx, stream); }
        fz_catch(ctx) { failed = true; }

        std::optional<EngineError> error;
        if (failed)
            error = caughtError(ctx, work, EngineErrc::Damaged);
        else if (work.stop.load() != Stop::None)
            error = stoppedError(work);
        else if (locked)
            error = EngineError {EngineErrc::PasswordProtected, {}};
        else if (pages <= 0 && declared > 0)
            error = EngineError {EngineErrc::Damaged, "the page tree holds none of the pages it declares"};
        else if (pages <= 0)
            error = EngineError {EngineErrc::NoPages, {}};
        if (error) {
            fz_drop_document(ctx, doc);
            return *error;
        }

        auto document = std::make_shared<MuPdfDocument>(m_pool, doc, pages);
        // A document whose first page cannot even be found is beyond repair; catching that here
        // keeps a view from opening onto nothing.
        if (auto first = document->pageBounds(0, nullptr); !first) {
            if (first.error().code == EngineErrc::TooComplex || first.error().code == EngineErrc::OutOfMemory)
                return first.error();
            return EngineError {EngineErrc::Damaged, first.error().detail};
        }
        return std::shared_ptr<EngineDocument>(std::move(document));
    }

private:
    std::shared_ptr<ContextPool> m_pool;
};

} // namespace

std::unique_ptr<Engine> createMuPdfEngine(const EngineLimits& limits)
{
    return std::make_unique<MuPdfEngine>(limits);
}

} // namespace folio::server
