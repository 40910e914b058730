// The MuPDF backend of the engine interface.
//
// Threading follows MuPDF's model: one base context with lock callbacks, one clone of it for every
// thread that calls in, and a mutex per document around everything that parses the file (loading a
// page, building its display list, reading metadata). Display lists are then drawn without that
// mutex, so several pages of one document render in parallel. fz_try blocks use setjmp/longjmp, so
// no C++ object with a destructor lives inside one.

#include "server/Engine.h"

#include <mupdf/fitz.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace folio::server {

PixelRect pagePixelRect(const PageRect& bounds, double scale)
{
    // The same rounding as MuPDF's fz_round_rect, so that a full-page region is exactly the pixmap
    // the engine would make for the page.
    const int w = static_cast<int>(std::ceil(bounds.width() * scale - 0.001));
    const int h = static_cast<int>(std::ceil(bounds.height() * scale - 0.001));
    return {0, 0, std::max(w, 1), std::max(h, 1)};
}

namespace {

class ContextPool {
public:
    explicit ContextPool(std::size_t storeBytes)
    {
        m_locks.user = this;
        m_locks.lock = [](void* user, int lock) { static_cast<ContextPool*>(user)->m_mutexes[lock].lock(); };
        m_locks.unlock = [](void* user, int lock) { static_cast<ContextPool*>(user)->m_mutexes[lock].unlock(); };
        m_base = fz_new_context(nullptr, &m_locks, storeBytes);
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
    fz_locks_context m_locks {};
    std::array<std::mutex, FZ_LOCK_MAX> m_mutexes;
    fz_context* m_base = nullptr;
    std::mutex m_mapMutex;
    std::unordered_map<std::thread::id, fz_context*> m_perThread;
};

EngineError caughtError(fz_context* ctx, EngineErrc otherwise)
{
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

class MuPdfDocument final : public EngineDocument {
public:
    MuPdfDocument(std::shared_ptr<ContextPool> pool, fz_document* doc, std::FILE* file, int pageCount)
        : m_pool(std::move(pool)), m_doc(doc), m_file(file), m_pageCount(pageCount), m_pages(pageCount)
    {
    }

    ~MuPdfDocument() override
    {
        fz_context* ctx = m_pool->current();
        for (auto& entry : m_lists)
            fz_drop_display_list(ctx, entry.list);
        fz_drop_page(ctx, m_keptPage);
        fz_drop_document(ctx, m_doc);
        std::fclose(m_file);
    }

    int pageCount() const override { return m_pageCount; }

    Result<PageRect, EngineError> pageBounds(int page) override
    {
        if (page < 0 || page >= m_pageCount)
            return EngineError {EngineErrc::PageOutOfRange, {}};
        const std::lock_guard guard(m_mutex);
        auto bounds = loadBounds(m_pool->current(), page);
        if (!bounds)
            return bounds.error();
        return normalised(bounds.value());
    }

    Result<PageRect, EngineError> contentBounds(int page) override
    {
        if (page < 0 || page >= m_pageCount)
            return EngineError {EngineErrc::PageOutOfRange, {}};
        {
            const std::lock_guard guard(m_mutex);
            if (m_pages[page].content)
                return *m_pages[page].content;
        }
        fz_context* ctx = m_pool->current();
        auto list = displayList(ctx, page);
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
            fz_run_display_list(ctx, list.value().list, dev, fz_identity, fz_infinite_rect, nullptr);
            fz_close_device(ctx, dev);
        }
        fz_always(ctx)
        {
            fz_drop_device(ctx, dev);
            fz_drop_display_list(ctx, list.value().list);
        }
        fz_catch(ctx) { failed = true; }
        if (failed)
            return caughtError(ctx, EngineErrc::Failed);

        box = fz_intersect_rect(box, origin);
        PageRect content = fz_is_empty_rect(box)
            ? normalised(origin)
            : PageRect {box.x0 - origin.x0, box.y0 - origin.y0, box.x1 - origin.x0, box.y1 - origin.y0};
        const std::lock_guard guard(m_mutex);
        m_pages[page].content = content;
        return content;
    }

    Result<Done, EngineError> render(int page, double scale, const PixelRect& region, const PixelBuffer& out) override
    {
        if (page < 0 || page >= m_pageCount)
            return EngineError {EngineErrc::PageOutOfRange, {}};
        if (region.isEmpty() || out.width != region.width || out.height != region.height || !out.data)
            return EngineError {EngineErrc::Failed, "the pixel buffer does not match the region"};
        fz_context* ctx = m_pool->current();
        auto list = displayList(ctx, page);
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
            fz_run_display_list(ctx, list.value().list, dev, ctm, fz_rect_from_irect(area), nullptr);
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
            return caughtError(ctx, EngineErrc::Failed);
        return Done {};
    }

    std::string metadata(const std::string& key) override
    {
        const std::string name = "info:" + key;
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
            buffer.resize(static_cast<std::size_t>(needed) + 1);
        }
        return {};
    }

private:
    struct PageState {
        std::optional<fz_rect> bounds;
        std::optional<PageRect> content;
    };
    struct CachedList {
        int page;
        fz_display_list* list;
        fz_rect bounds;
    };
    // Display lists of the pages drawn last; enough for the page on show, its neighbours and a few
    // renders in flight. Each holds the fonts and images its page uses.
    static constexpr std::size_t kListsKept = 8;

    static PageRect normalised(const fz_rect& r) { return {0, 0, r.x1 - r.x0, r.y1 - r.y0}; }

    // Called with m_mutex held.
    Result<fz_rect, EngineError> loadBounds(fz_context* ctx, int page)
    {
        if (m_pages[page].bounds)
            return *m_pages[page].bounds;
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
            return caughtError(ctx, EngineErrc::Damaged);
        }
        // A page is usually measured just before it is drawn; loading it (its links, its
        // annotations) once is enough.
        fz_drop_page(ctx, m_keptPage);
        m_keptPage = p;
        m_keptIndex = page;
        m_pages[page].bounds = bounds;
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
    Result<CachedList, EngineError> displayList(fz_context* ctx, int page)
    {
        const std::lock_guard guard(m_mutex);
        for (auto it = m_lists.begin(); it != m_lists.end(); ++it) {
            if (it->page == page) {
                m_lists.splice(m_lists.begin(), m_lists, it);
                return CachedList {page, fz_keep_display_list(ctx, it->list), it->bounds};
            }
        }
        fz_page* p = nullptr;
        fz_display_list* list = nullptr;
        fz_rect bounds {};
        bool failed = false;
        fz_var(p);
        fz_var(list);
        fz_var(bounds);
        fz_try(ctx)
        {
            p = takePage(ctx, page);
            bounds = fz_bound_page(ctx, p);
            list = fz_new_display_list_from_page(ctx, p);
        }
        fz_always(ctx) { fz_drop_page(ctx, p); }
        fz_catch(ctx) { failed = true; }
        if (failed)
            return caughtError(ctx, EngineErrc::Damaged);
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
    std::FILE* m_file;
    const int m_pageCount;
    std::mutex m_mutex;
    std::vector<PageState> m_pages;
    std::list<CachedList> m_lists;
    fz_page* m_keptPage = nullptr;
    int m_keptIndex = -1;
};

class MuPdfEngine final : public Engine {
public:
    explicit MuPdfEngine(const EngineLimits& limits) : m_pool(std::make_shared<ContextPool>(limits.storeBytes)) {}

    Result<std::shared_ptr<EngineDocument>, EngineError> open(int fd) override
    {
        if (!m_pool->valid())
            return EngineError {EngineErrc::OutOfMemory, "cannot create a MuPDF context"};
        if (!looksLikePdf(fd))
            return EngineError {EngineErrc::NotPdf, {}};
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0)
            return EngineError {EngineErrc::Failed, std::strerror(errno)};
        std::FILE* file = fdopen(own, "rb");
        if (!file) {
            close(own);
            return EngineError {EngineErrc::Failed, std::strerror(errno)};
        }
        std::rewind(file);

        fz_context* ctx = m_pool->current();
        fz_stream* stream = nullptr;
        fz_document* doc = nullptr;
        int pages = 0;
        bool failed = false;
        bool locked = false;
        fz_var(pages);
        fz_var(locked);
        fz_var(stream);
        fz_var(doc);
        fz_try(ctx)
        {
            stream = fz_open_file_ptr_no_close(ctx, file);
            doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
            if (fz_needs_password(ctx, doc) && !fz_authenticate_password(ctx, doc, ""))
                locked = true;
            else
                pages = fz_count_pages(ctx, doc);
        }
        fz_always(ctx) { fz_drop_stream(ctx, stream); }
        fz_catch(ctx) { failed = true; }

        std::optional<EngineError> error;
        if (failed)
            error = caughtError(ctx, EngineErrc::Damaged);
        else if (locked)
            error = EngineError {EngineErrc::PasswordProtected, {}};
        else if (pages <= 0)
            error = EngineError {EngineErrc::NoPages, {}};
        if (error) {
            fz_drop_document(ctx, doc);
            std::fclose(file);
            return *error;
        }

        auto document = std::make_shared<MuPdfDocument>(m_pool, doc, file, pages);
        // A document whose first page cannot even be found is beyond repair; catching that here
        // keeps a view from opening onto nothing.
        if (auto first = document->pageBounds(0); !first)
            return EngineError {EngineErrc::Damaged, first.error().detail};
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
