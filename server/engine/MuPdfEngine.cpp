// SPDX-License-Identifier: AGPL-3.0-or-later
// The MuPDF backend of the engine interface.
//
// Threading follows MuPDF's model: one base context with lock callbacks, one clone of it for every
// thread that calls in, and a mutex per document around everything that parses the file (loading a
// page, building its display list, reading metadata). Display lists are then drawn without that
// mutex, so several pages of one document render in parallel. fz_try blocks use setjmp/longjmp, so
// no C++ object with a destructor lives inside one.
//
// Every call runs as one piece of Work (server/engine/MuPdfWork.h); the file is read as MuPdfFile.h says.

#include "server/engine/Engine.h"
#include "server/engine/MuPdfContent.h"
#include "server/engine/MuPdfEdit.h"
#include "server/engine/MuPdfFile.h"
#include "server/engine/MuPdfWork.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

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

using namespace mupdf;

// What every state of one document shares: MuPDF's document, the mutex around everything that
// parses or changes it, and which state of it is the current one. Each edit makes a new state
// (a MuPdfDocument of its own, with its own page count and caches); the states before it fail.
struct DocumentCore {
    DocumentCore(std::shared_ptr<ContextPool> pool, fz_document* doc, FileOrigin origin = {})
        : pool(std::move(pool)), doc(doc), origin(origin)
    {
    }
    ~DocumentCore()
    {
        fz_context* ctx = pool->current();
        fz_drop_page(ctx, keptPage);
        fz_drop_document(ctx, doc);
        for (TextOpening& opening : openings) {
            if (opening.ctx) {
                fz_drop_document(opening.ctx, opening.doc);
                ContextPool::dropSeparate(opening.ctx);
            }
        }
        if (origin.fd >= 0)
            ::close(origin.fd);
    }
    DocumentCore(const DocumentCore&) = delete;
    DocumentCore& operator=(const DocumentCore&) = delete;

    // Lets go of the page kept loaded: MuPDF would hand it out again for its number after the
    // page tree has changed. Called with the mutex held.
    void dropKeptPage(fz_context* ctx)
    {
        fz_drop_page(ctx, keptPage);
        keptPage = nullptr;
        keptIndex = -1;
    }

    std::shared_ptr<ContextPool> pool;
    fz_document* doc;
    std::mutex mutex;
    // Written under the mutex; read without it where only the file as first opened is read.
    std::atomic<std::uint64_t> generation{0};
    fz_page* keptPage = nullptr;
    int keptIndex = -1;

    // Further openings of the file, for reading pages' text while the document's own opening is
    // busy: MuPDF interprets one document's pages one at a time, so a search through a long
    // document would read one page at a time however many threads it has. Each is opened when
    // first needed, read by one thread at a time (the one that took it), and counts against the
    // engine's memory as every allocation of MuPDF's does. Only the file as it was opened is read
    // this way: a document changed in memory is no longer what the file holds.
    struct TextOpening {
        fz_context* ctx = nullptr;
        fz_document* doc = nullptr; // not opened yet while null
        bool busy = false;
    };
    static constexpr std::size_t kTextOpenings = 3;
    FileOrigin origin; // no file (a document made in memory) while its descriptor is -1
    std::mutex openingsMutex;
    std::array<TextOpening, kTextOpenings> openings;
    bool openingsRefused = false; // the file would not open again as it did
};

class MuPdfDocument final : public EngineDocument {
public:
    MuPdfDocument(std::shared_ptr<ContextPool> pool, std::shared_ptr<DocumentCore> core, int pageCount)
        : m_pool(std::move(pool)), m_core(std::move(core)), m_doc(m_core->doc), m_mutex(m_core->mutex),
          m_generation(m_core->generation), m_pageCount(pageCount)
    {
    }

    ~MuPdfDocument() override
    {
        m_pool->charge(-static_cast<std::ptrdiff_t>(m_textBytes));
        fz_context* ctx = m_pool->current();
        for (auto& entry : m_lists)
            fz_drop_display_list(ctx, entry.list);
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
        return withList<PageRect>(page, cancel, [&](fz_context* ctx, Work& work, const CachedList& list) -> Result<PageRect, EngineError> {
            const fz_rect origin = list.bounds;
            fz_rect box = fz_empty_rect;
            fz_device* dev = nullptr;
            bool failed = false;
            fz_var(failed);
            fz_var(dev);
            fz_try(ctx)
            {
                dev = fz_new_bbox_device(ctx, &box);
                fz_run_display_list(ctx, list.list, dev, fz_identity, fz_infinite_rect, &work.cookie);
                fz_close_device(ctx, dev);
            }
            fz_always(ctx)
            {
                fz_drop_device(ctx, dev);
                fz_drop_display_list(ctx, list.list);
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
        });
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
        return withList<Done>(page, cancel, [&](fz_context* ctx, Work& work, const CachedList& list) -> Result<Done, EngineError> {
            const fz_rect origin = list.bounds;
            const fz_matrix ctm = fz_concat(fz_translate(-origin.x0, -origin.y0), fz_scale(static_cast<float>(scale), static_cast<float>(scale)));
            fz_pixmap* pix = nullptr;
            fz_device* dev = nullptr;
            bool failed = false;
            fz_var(failed);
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
                fz_run_display_list(ctx, list.list, dev, ctm, fz_rect_from_irect(area), &work.cookie);
                fz_close_device(ctx, dev);
            }
            fz_always(ctx)
            {
                fz_drop_device(ctx, dev);
                fz_drop_pixmap(ctx, pix);
                fz_drop_display_list(ctx, list.list);
            }
            fz_catch(ctx) { failed = true; }
            if (failed)
                return caughtError(ctx, work, EngineErrc::Failed);
            if (work.stop.load() != Stop::None)
                return stoppedError(work);
            return Done {};
        });
    }

    bool drawsFasterInBands(int page, const CancelFlag* cancel) override
    {
        if (page < 0 || page >= m_pageCount)
            return false;
        {
            const std::lock_guard guard(m_mutex);
            if (auto known = m_pages.find(page); known != m_pages.end() && known->second.bands)
                return *known->second.bands;
        }
        auto drawn = withList<DrawnContent>(page, cancel, [&](fz_context* ctx, Work& work, const CachedList& list) {
            auto counted = countContent(ctx, work, list.list);
            fz_drop_display_list(ctx, list.list);
            return counted;
        });
        // An answer from a pass that was stopped halfway would not be the page's.
        if (!drawn)
            return false;
        // Every band decodes the images it crosses on its own, so pages with images are drawn
        // whole; so are pages of few paths (text), where the bands' threads would only wait on
        // each other's glyph cache.
        const bool bands = drawn.value().images == 0 && drawn.value().paths >= kBandPaths;
        const std::lock_guard guard(m_mutex);
        m_pages[page].bands = bands;
        return bands;
    }

    Result<std::shared_ptr<const PageText>, EngineError> pageText(int page, const CancelFlag* cancel) override
    {
        if (page < 0 || page >= m_pageCount)
            return EngineError {EngineErrc::PageOutOfRange, {}};
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().pageTime, cancel);
        fz_context* ctx = m_pool->current();
        if (stale())
            return EngineError {EngineErrc::FileChanged, {}};
        if (auto known = knownText(page))
            return *known;
        // A further opening of the file where there is one to be had, so that the document's
        // own stays free for drawing and pages are read in parallel; else the document's own.
        const int opening = takeOpening();
        std::unique_lock lock(m_mutex, std::defer_lock);
        if (opening < 0)
            lock.lock();
        Result<PageText, EngineError> read = EngineError{EngineErrc::Failed, {}};
        if (opening >= 0) {
            const DocumentCore::TextOpening& taken = m_core->openings[static_cast<std::size_t>(opening)];
            read = work.over() ? stoppedError(work) : textRead(taken.ctx, work, nullptr, {}, taken.doc, nullptr, page);
            giveBack(opening);
        } else {
            if (stale())
                return EngineError{EngineErrc::FileChanged, {}};
            if (auto known = m_pages.find(page); known != m_pages.end() && known->second.broken)
                return *known->second.broken;
            if (work.over())
                return stoppedError(work);
            // A page drawn lately has its display list, which is read without the document's
            // mutex; any other page is read from its content, which needs the mutex, and its list
            // is not kept: a search through the document would push the pages on show out of the
            // lists.
            fz_display_list* list = nullptr;
            fz_rect bounds{};
            for (const auto& entry : m_lists) {
                if (entry.page == page) {
                    list = fz_keep_display_list(ctx, entry.list);
                    bounds = entry.bounds;
                    lock.unlock();
                    break;
                }
            }
            fz_page* loaded = !list && m_core->keptPage && m_core->keptIndex == page ? takePage(ctx, page) : nullptr;
            read = textRead(ctx, work, list, bounds, list ? nullptr : m_doc, loaded, page);
            if (lock.owns_lock())
                lock.unlock();
        }
        if (!read) {
            if (read.error().code == EngineErrc::TooComplex) {
                const std::lock_guard guard(m_textMutex);
                m_brokenTexts.emplace(page, read.error());
            }
            return read.error();
        }
        auto text = std::make_shared<PageText>(std::move(read).value());
        text->chars.shrink_to_fit();
        std::shared_ptr<const PageText> kept = std::move(text);
        const std::lock_guard guard(m_textMutex);
        // Another thread may have read the same page meanwhile: one copy is kept.
        for (const auto& [known, text] : m_texts)
            if (known == page)
                return text;
        // The texts kept count among what the engine holds, against its bound.
        m_texts.emplace_front(page, kept);
        m_textBytes += kept->bytes();
        m_pool->charge(static_cast<std::ptrdiff_t>(kept->bytes()));
        while (m_textBytes > kTextBytesKept && m_texts.size() > 1) {
            const std::size_t dropped = m_texts.back().second->bytes();
            m_textBytes -= dropped;
            m_pool->charge(-static_cast<std::ptrdiff_t>(dropped));
            m_texts.pop_back();
        }
        return kept;
    }

    bool mayPrint() override
    {
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().pageTime, nullptr);
        const std::lock_guard guard(m_mutex);
        fz_context* ctx = m_pool->current();
        int allowed = 1;
        fz_var(allowed);
        fz_try(ctx) { allowed = fz_has_permission(ctx, m_doc, FZ_PERMISSION_PRINT); }
        fz_catch(ctx) { allowed = 1; }
        return allowed != 0;
    }

    std::string metadata(const std::string& key) override
    {
        const std::string name = "info:" + key;
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().pageTime, nullptr);
        const std::lock_guard guard(m_mutex);
        if (stale())
            return {};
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

    Result<PageLinks, EngineError> links(int page, const CancelFlag* cancel) override
    {
        if (page < 0 || page >= m_pageCount)
            return EngineError{EngineErrc::PageOutOfRange, {}};
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().pageTime, cancel);
        const std::lock_guard guard(m_mutex);
        if (stale())
            return EngineError{EngineErrc::FileChanged, {}};
        if (auto known = m_pages.find(page); known != m_pages.end() && known->second.links)
            return *known->second.links;
        fz_context* ctx = m_pool->current();
        fz_page* p = nullptr;
        fz_link* first = nullptr;
        fz_rect bounds{};
        bool failed = false;
        fz_var(p);
        fz_var(first);
        fz_var(bounds);
        fz_var(failed);
        fz_try(ctx)
        {
            p = m_core->keptPage && m_core->keptIndex == page ? fz_keep_page(ctx, m_core->keptPage) : fz_load_page(ctx, m_doc, page);
            bounds = placed(fz_bound_page(ctx, p));
            first = fz_load_links(ctx, p);
        }
        fz_catch(ctx) { failed = true; }
        if (failed) {
            fz_drop_link(ctx, first);
            fz_drop_page(ctx, p);
            return caughtError(ctx, work, EngineErrc::Damaged);
        }
        PageLinks found;
        for (fz_link* link = first; link && found.size() < kMaxLinks; link = link->next) {
            const fz_rect r = fz_intersect_rect(link->rect, bounds);
            if (fz_is_empty_rect(r) || !link->uri)
                continue;
            LinkTarget target = resolve(ctx, work, link->uri);
            if (target.internal() || !target.uri.empty())
                found.push_back({held(PageRect{r.x0 - bounds.x0, r.y0 - bounds.y0, r.x1 - bounds.x0, r.y1 - bounds.y0}),
                                 std::move(target)});
        }
        fz_drop_link(ctx, first);
        fz_drop_page(ctx, p);
        if (work.stop.load() != Stop::None)
            return stoppedError(work);
        m_pages[page].links = found;
        return found;
    }

    Result<Outline, EngineError> outline() override
    {
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().pageTime, nullptr);
        const std::lock_guard guard(m_mutex);
        if (stale())
            return EngineError{EngineErrc::FileChanged, {}};
        fz_context* ctx = m_pool->current();
        fz_outline* root = nullptr;
        bool failed = false;
        fz_var(root);
        fz_var(failed);
        fz_try(ctx) { root = fz_load_outline(ctx, m_doc); }
        fz_catch(ctx) { failed = true; }
        if (failed)
            return caughtError(ctx, work, EngineErrc::Damaged);
        // Depth first without recursion: a file may nest its outline as deep as it likes.
        Outline entries;
        std::vector<std::pair<fz_outline*, int>> pending;
        if (root)
            pending.emplace_back(root, 1);
        while (!pending.empty() && entries.size() < kMaxOutlineEntries && work.stop.load() == Stop::None) {
            auto [item, level] = pending.back();
            pending.pop_back();
            if (item->next)
                pending.emplace_back(item->next, level);
            OutlineEntry entry;
            entry.title = item->title ? item->title : "";
            entry.level = level;
            if (item->uri && fz_is_external_link(ctx, item->uri))
                entry.target.uri = item->uri;
            else if (item->uri)
                entry.target = resolve(ctx, work, item->uri);
            entries.push_back(std::move(entry));
            if (item->down && level < kMaxOutlineLevels)
                pending.emplace_back(item->down, level + 1);
        }
        fz_drop_outline(ctx, root);
        if (work.stop.load() != Stop::None)
            return stoppedError(work);
        return entries;
    }

    // Editing and saving.
    Result<std::shared_ptr<EngineDocument>, EngineError> edit(const DocumentEdit& change) override
    {
        MuPdfDocument* source = nullptr;
        if (const auto* insert = std::get_if<edit::InsertPages>(&change))
            source = insert->source ? dynamic_cast<MuPdfDocument*>(insert->source->backend()) : nullptr;
        else if (const auto* replace = std::get_if<edit::ReplacePages>(&change))
            source = replace->source ? dynamic_cast<MuPdfDocument*>(replace->source->backend()) : nullptr;
        const bool needsSource = std::holds_alternative<edit::InsertPages>(change) || std::holds_alternative<edit::ReplacePages>(change);
        if (needsSource && !source)
            return EngineError {EngineErrc::Failed, "the pages come from a document of another engine"};

        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().editTime, nullptr);
        fz_context* ctx = m_pool->current();
        std::unique_lock mine(m_mutex, std::defer_lock);
        std::unique_lock theirs(source ? source->m_mutex : m_mutex, std::defer_lock);
        if (source && source->m_core != m_core)
            std::lock(mine, theirs);
        else
            mine.lock();
        if (stale() || (source && source->stale()))
            return EngineError {EngineErrc::FileChanged, {}};
        pdf_document* pdf = pdf_specifics(ctx, m_doc);
        pdf_document* from = source ? pdf_specifics(ctx, source->m_doc) : nullptr;
        if (!pdf || (source && !from))
            return EngineError {EngineErrc::Failed, "only PDF documents can be changed"};
        if (!inRange(change, source))
            return EngineError {EngineErrc::PageOutOfRange, {}};

        m_core->dropKeptPage(ctx);
        if (source)
            source->m_core->dropKeptPage(ctx);
        int pages = 0;
        if (!applied(ctx, pdf, from, change, &pages))
            return caughtError(ctx, work, EngineErrc::Failed);
        ++m_core->generation;
        return std::shared_ptr<EngineDocument>(std::make_shared<MuPdfDocument>(m_pool, m_core, pages));
    }

    Result<Done, EngineError> write(int fd, const WriteOptions& options) override
    {
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().editTime, nullptr);
        fz_context* ctx = m_pool->current();
        const std::lock_guard guard(m_mutex);
        if (stale())
            return EngineError {EngineErrc::FileChanged, {}};
        pdf_document* pdf = pdf_specifics(ctx, m_doc);
        if (!pdf)
            return EngineError {EngineErrc::Failed, "only PDF documents can be written"};
        int error = 0;
        fz_output* out = nullptr;
        bool failed = false;
        fz_var(out);
        fz_var(failed);
        fz_try(ctx)
        {
            out = newDescriptorOutput(ctx, fd, &error);
            writeDocument(ctx, pdf, out, options);
        }
        fz_always(ctx) { fz_drop_output(ctx, out); }
        fz_catch(ctx) { failed = true; }
        if (failed) {
            EngineError why = caughtError(ctx, work, EngineErrc::Failed);
            if (error != 0) {
                why.code = EngineErrc::WriteFailed;
                why.systemError = error;
            }
            return why;
        }
        return Done {};
    }

    Result<DocumentFacts, EngineError> facts() override
    {
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().pageTime, nullptr);
        fz_context* ctx = m_pool->current();
        const std::lock_guard guard(m_mutex);
        pdf_document* pdf = pdf_specifics(ctx, m_doc);
        if (!pdf)
            return DocumentFacts {};
        DocumentFacts facts;
        bool failed = false;
        fz_var(failed);
        fz_try(ctx) { facts = documentFacts(ctx, pdf); }
        fz_catch(ctx) { failed = true; }
        if (failed)
            return caughtError(ctx, work, EngineErrc::Failed);
        return facts;
    }

    Result<PageFacts, EngineError> pageFacts(int page) override
    {
        if (page < 0 || page >= m_pageCount)
            return EngineError {EngineErrc::PageOutOfRange, {}};
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().pageTime, nullptr);
        fz_context* ctx = m_pool->current();
        const std::lock_guard guard(m_mutex);
        if (stale())
            return EngineError {EngineErrc::FileChanged, {}};
        pdf_document* pdf = pdf_specifics(ctx, m_doc);
        if (!pdf)
            return EngineError {EngineErrc::Failed, "only PDF documents have page objects"};
        PageFacts facts;
        bool failed = false;
        fz_var(failed);
        fz_try(ctx) { facts = mupdf::pageFacts(ctx, pdf, page); }
        fz_catch(ctx) { failed = true; }
        if (failed)
            return caughtError(ctx, work, EngineErrc::Damaged);
        return facts;
    }

private:
    // Bounds on what one page's links and the outline may hold, against files made to be endless.
    static constexpr std::size_t kMaxLinks = 10000;
    static constexpr std::size_t kMaxOutlineEntries = 100000;
    static constexpr int kMaxOutlineLevels = 64;

    // Where a link's address leads: an address outside the document as it is, a place inside it
    // (a named destination looked up) as a page and a point in that page's space. Called with
    // m_mutex held.
    LinkTarget resolve(fz_context* ctx, Work& work, const char* uri)
    {
        LinkTarget target;
        if (fz_is_external_link(ctx, uri)) {
            target.uri = uri;
            return target;
        }
        fz_link_dest dest = fz_make_link_dest_none();
        int page = -1;
        bool failed = false;
        fz_var(dest);
        fz_var(page);
        fz_var(failed);
        fz_try(ctx)
        {
            dest = fz_resolve_link_dest(ctx, m_doc, uri);
            page = fz_page_number_from_location(ctx, m_doc, dest.loc);
        }
        fz_catch(ctx) { failed = true; }
        if (failed || page < 0 || page >= m_pageCount)
            return target;
        target.page = page;
        const bool hasX = !std::isnan(dest.x), hasY = !std::isnan(dest.y);
        if ((hasX || hasY) && dest.type != FZ_LINK_DEST_FIT && dest.type != FZ_LINK_DEST_FIT_B) {
            auto bounds = loadBounds(ctx, work, page);
            if (bounds) {
                const fz_rect b = bounds.value();
                const auto within = [](double v, double length) { return std::clamp(v, 0.0, std::max(length, 0.0)); };
                target.at = PagePoint{hasX ? within(dest.x - b.x0, b.x1 - b.x0) : 0.0,
                                      hasY ? within(dest.y - b.y0, b.y1 - b.y0) : 0.0};
            }
        }
        return target;
    }

    // The characters of the engine's structured text, as the rest of the server reads them.
    static PageText readText(const fz_stext_page* stext)
    {
        PageText text;
        const fz_rect page = stext->mediabox;
        // Counted first, so that each list is allocated once: the render threads share one heap.
        std::size_t chars = 0, lines = 0, blocks = 0;
        for (const fz_stext_block* block = stext->first_block; block; block = block->next) {
            if (block->type != FZ_STEXT_BLOCK_TEXT)
                continue;
            ++blocks;
            for (const fz_stext_line* line = block->u.t.first_line; line; line = line->next, ++lines)
                for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next)
                    ++chars;
        }
        text.chars.reserve(chars);
        text.lines.reserve(lines);
        text.blocks.reserve(blocks);
        for (const fz_stext_block* block = stext->first_block; block; block = block->next) {
            if (block->type != FZ_STEXT_BLOCK_TEXT)
                continue;
            TextBlock b {static_cast<int>(text.lines.size()), 0, {}};
            for (const fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
                TextLine l {static_cast<int>(text.chars.size()), 0, {}};
                for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
                    const fz_rect box = fz_rect_from_quad(ch->quad);
                    if (ch->c <= 0 || !std::isfinite(box.x0) || !std::isfinite(box.y0) || !std::isfinite(box.x1) || !std::isfinite(box.y1))
                        continue;
                    // Characters wholly outside the page are nobody's to see.
                    if (box.x1 <= page.x0 || box.x0 >= page.x1 || box.y1 <= page.y0 || box.y0 >= page.y1)
                        continue;
                    const PageRect r = held(PageRect {box.x0, box.y0, box.x1, box.y1});
                    text.chars.push_back({static_cast<char32_t>(ch->c), r});
                    l.box = l.first == static_cast<int>(text.chars.size()) - 1 ? r
                        : PageRect {std::min(l.box.x0, r.x0), std::min(l.box.y0, r.y0), std::max(l.box.x1, r.x1), std::max(l.box.y1, r.y1)};
                }
                l.end = static_cast<int>(text.chars.size());
                if (l.end == l.first)
                    continue;
                b.box = b.firstLine == static_cast<int>(text.lines.size()) ? l.box
                    : PageRect {std::min(b.box.x0, l.box.x0), std::min(b.box.y0, l.box.y0), std::max(b.box.x1, l.box.x1),
                                std::max(b.box.y1, l.box.y1)};
                text.lines.push_back(l);
            }
            b.endLine = static_cast<int>(text.lines.size());
            if (b.endLine != b.firstLine)
                text.blocks.push_back(b);
        }
        return text;
    }

    struct PageState {
        std::optional<fz_rect> bounds;
        std::optional<PageLinks> links;
        std::optional<PageRect> content;
        std::optional<bool> bands; // whether it draws faster in bands
        // Set once the page's content went past a bound: asking again would only spend the same
        // time or memory once more.
        std::optional<EngineError> broken;
    };
    // Whether every page that the change names is one of the documents'.
    bool inRange(const DocumentEdit& change, const MuPdfDocument* source) const
    {
        const int n = m_pageCount;
        const auto range = [](int first, int last, int count) { return first >= 0 && first <= last && last < count; };
        if (const auto* e = std::get_if<edit::DeletePages>(&change))
            return range(e->first, e->last, n) && e->last - e->first + 1 < n;
        if (const auto* e = std::get_if<edit::InsertPages>(&change))
            return e->after >= -1 && e->after < std::max(n, 1) && e->count > 0 && range(e->first, e->first + e->count - 1, source->m_pageCount);
        if (const auto* e = std::get_if<edit::ReplacePages>(&change))
            return e->count > 0 && range(e->start, e->start + e->count - 1, n) && range(e->first, e->first + e->count - 1, source->m_pageCount);
        if (const auto* e = std::get_if<edit::MovePage>(&change))
            return e->after >= -1 && e->after < n && e->page >= 0 && e->page < n;
        if (const auto* e = std::get_if<edit::CropPages>(&change))
            return range(e->first, e->last, n);
        if (const auto* e = std::get_if<edit::RotatePage>(&change))
            return e->page >= 0 && e->page < n;
        if (const auto* e = std::get_if<edit::CreateThumbs>(&change))
            return range(e->first, e->last, n);
        if (const auto* e = std::get_if<edit::DeleteThumbs>(&change))
            return range(e->first, e->last, n);
        return true;
    }

    // Makes the change and counts the pages it leaves; false when MuPDF failed (its error is the
    // context's). A function of its own, so that no local of the caller lives across the setjmp.
    static bool applied(fz_context* ctx, pdf_document* pdf, pdf_document* source, const DocumentEdit& change, int* pages)
    {
        fz_try(ctx)
        {
            apply(ctx, pdf, source, change);
            *pages = pdf_count_pages(ctx, pdf);
        }
        fz_catch(ctx) { return false; }
        return true;
    }

    // Makes the change; throws MuPDF's error. No C++ object with a destructor lives here, since
    // MuPDF's errors jump out of it.
    static void apply(fz_context* ctx, pdf_document* pdf, pdf_document* source, const DocumentEdit& change)
    {
        if (const auto* e = std::get_if<edit::DeletePages>(&change)) {
            deletePages(ctx, pdf, e->first, e->last);
        } else if (const auto* e = std::get_if<edit::InsertPages>(&change)) {
            insertPages(ctx, pdf, e->after + 1, source, e->first, e->count);
            if (e->outline)
                copyOutline(ctx, pdf, e->after + 1, source, e->first, e->count);
        } else if (const auto* e = std::get_if<edit::ReplacePages>(&change)) {
            // Pages taken from the document itself are taken before the old ones go.
            insertPages(ctx, pdf, e->start + e->count, source, e->first, e->count);
            if (e->mergeTextAnnotations) {
                for (int i = 0; i < e->count; ++i)
                    moveTextAnnotations(ctx, pdf, e->start + i, e->start + e->count + i);
            }
            deletePages(ctx, pdf, e->start, e->start + e->count - 1);
        } else if (const auto* e = std::get_if<edit::MovePage>(&change)) {
            movePage(ctx, pdf, e->after, e->page);
        } else if (const auto* e = std::get_if<edit::CropPages>(&change)) {
            for (int page = e->first; page <= e->last; ++page) {
                const bool even = (page + 1) % 2 == 0;
                if (e->parity == edit::Parity::All || (e->parity == edit::Parity::Even) == even)
                    cropPage(ctx, pdf, page, e->box);
            }
        } else if (const auto* e = std::get_if<edit::RotatePage>(&change)) {
            rotatePage(ctx, pdf, e->page, e->degrees);
        } else if (const auto* e = std::get_if<edit::SetInfo>(&change)) {
            setInfo(ctx, pdf, e->key.c_str(), e->value.c_str());
        } else if (const auto* e = std::get_if<edit::CreateThumbs>(&change)) {
            for (int page = e->first; page <= e->last; ++page)
                createThumb(ctx, pdf, page);
        } else if (const auto* e = std::get_if<edit::DeleteThumbs>(&change)) {
            for (int page = e->first; page <= e->last; ++page)
                deleteThumb(ctx, pdf, page);
        }
    }

    // The page's text if it was read lately, or why it cannot be read.
    std::optional<Result<std::shared_ptr<const PageText>, EngineError>> knownText(int page)
    {
        const std::lock_guard guard(m_textMutex);
        for (auto it = m_texts.begin(); it != m_texts.end(); ++it) {
            if (it->first == page) {
                m_texts.splice(m_texts.begin(), m_texts, it);
                return it->second;
            }
        }
        if (auto broken = m_brokenTexts.find(page); broken != m_brokenTexts.end())
            return broken->second;
        return std::nullopt;
    }

    // A further opening of the file that no other thread reads now, opened here when none is
    // free yet; -1 when there is none to be had (a document made or changed in memory, a file
    // changed since or that does not open again as it did, all of them busy).
    int takeOpening()
    {
        DocumentCore& core = *m_core;
        if (core.origin.fd < 0 || m_generation != 0 || stale())
            return -1;
        std::unique_lock guard(core.openingsMutex);
        if (core.openingsRefused)
            return -1;
        int free = -1;
        for (std::size_t i = 0; i < core.openings.size(); ++i) {
            if (core.openings[i].busy)
                continue;
            if (core.openings[i].doc) {
                core.openings[i].busy = true;
                return static_cast<int>(i);
            }
            if (free < 0)
                free = static_cast<int>(i);
        }
        if (free < 0)
            return -1;
        DocumentCore::TextOpening& opening = core.openings[static_cast<std::size_t>(free)];
        opening.busy = true;
        guard.unlock();
        // Each opening has a context of its own, so that its allocations do not wait on the
        // others' (MuPDF locks every allocation of a context and its clones). It is work of its
        // own, so that the page's time stays the page's, and a short one: a file that takes long
        // to open (one repaired, say) is not worth opening again, and is read as before.
        fz_context* ctx = m_pool->separate(m_pool->limits().storeBytes / 8);
        std::optional<Result<fz_document*, EngineError>> opened;
        if (ctx) {
            Work work;
            const WorkScope scope(*m_pool, work, m_pool->limits().pageTime / 4, nullptr);
            opened = reopenPdf(ctx, work, core.origin, m_pageCount);
        }
        guard.lock();
        if (!opened || !*opened) {
            ContextPool::dropSeparate(ctx);
            opening.busy = false;
            // A file that would not open again as it did (or not in time, or not in the memory
            // left) is read through the document's own opening from now on.
            core.openingsRefused = true;
            return -1;
        }
        opening.ctx = ctx;
        opening.doc = opened->value();
        return free;
    }

    void giveBack(int opening)
    {
        const std::lock_guard guard(m_core->openingsMutex);
        m_core->openings[static_cast<std::size_t>(opening)].busy = false;
    }

    // The page's text: from its display list when there is one, else from the page `taken` (which
    // it drops) or else loaded from `doc`, in the context `ctx`.
    static Result<PageText, EngineError> textRead(fz_context* ctx, Work& work, fz_display_list* list, fz_rect bounds,
                                                  fz_document* doc, fz_page* taken, int page)
    {
        fz_stext_page* stext = nullptr;
        const bool failed = !readStext(ctx, work, list, bounds, doc, taken, page, &stext);
        if (failed || work.stop.load() != Stop::None) {
            fz_drop_stext_page(ctx, stext);
            return failed ? caughtError(ctx, work, EngineErrc::Damaged) : stoppedError(work);
        }
        PageText text = readText(stext);
        fz_drop_stext_page(ctx, stext);
        return text;
    }

    // Reads the page's structured text into `*out`: from its display list when there is one, else
    // from the page `taken` (which it drops) or else loaded from `doc`. False when MuPDF failed
    // (its error is the context's). A function of its own, so that no C++ object lives across
    // MuPDF's setjmp.
    static bool readStext(fz_context* ctx, Work& work, fz_display_list* list, fz_rect bounds, fz_document* doc,
                          fz_page* taken, int page, fz_stext_page** out)
    {
        fz_page* p = taken;
        fz_stext_page* stext = nullptr;
        fz_device* dev = nullptr;
        bool failed = false;
        fz_var(p);
        fz_var(stext);
        fz_var(dev);
        fz_var(bounds);
        fz_var(failed);
        fz_try(ctx)
        {
            if (!list) {
                if (!p)
                    p = fz_load_page(ctx, doc, page);
                bounds = placed(fz_bound_page(ctx, p));
            }
            // Ligatures come apart into their letters (a search for "fi" finds the ligature).
            // Characters outside the page are left out by readText: MuPDF's own clipping bounds
            // every glyph's outline, which took a quarter of a page's reading.
            fz_stext_options options{};
            stext = fz_new_stext_page(ctx, fz_make_rect(0, 0, bounds.x1 - bounds.x0, bounds.y1 - bounds.y0));
            dev = fz_new_stext_device(ctx, stext, &options);
            const fz_matrix ctm = fz_translate(-bounds.x0, -bounds.y0);
            if (list)
                fz_run_display_list(ctx, list, dev, ctm, fz_infinite_rect, &work.cookie);
            else
                fz_run_page(ctx, p, dev, ctm, &work.cookie);
            fz_close_device(ctx, dev);
        }
        fz_always(ctx)
        {
            fz_drop_device(ctx, dev);
            fz_drop_page(ctx, p);
            fz_drop_display_list(ctx, list);
        }
        fz_catch(ctx) { failed = true; }
        *out = stext;
        return !failed;
    }

    // From this many paths on, a page without images is drawn in bands.
    static constexpr int kBandPaths = 1000;
    struct CachedList {
        int page;
        fz_display_list* list;
        fz_rect bounds;
    };
    // Display lists of the pages drawn last: the page on show, its neighbours and one render in
    // flight. Each holds the fonts and the images (still compressed, megabytes for a photo) that its
    // page uses, so no more are kept.
    static constexpr std::size_t kListsKept = 4;

    // Whether an edit has made another state of the document the current one. Called with
    // m_mutex held.
    bool stale() const { return m_core->generation != m_generation; }

    // Called with m_mutex held.
    Result<fz_rect, EngineError> loadBounds(fz_context* ctx, Work& work, int page)
    {
        if (stale())
            return EngineError {EngineErrc::FileChanged, {}};
        PageState& state = m_pages[page];
        if (state.bounds)
            return *state.bounds;
        fz_page* p = nullptr;
        fz_rect bounds {};
        bool failed = false;
        fz_var(failed);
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
        fz_drop_page(ctx, m_core->keptPage);
        m_core->keptPage = p;
        m_core->keptIndex = page;
        state.bounds = bounds;
        return bounds;
    }

    // The loaded page, from the last measuring if it was this page, else loaded now. Called with
    // m_mutex held; the caller drops it.
    fz_page* takePage(fz_context* ctx, int page)
    {
        if (m_core->keptPage && m_core->keptIndex == page) {
            fz_page* p = m_core->keptPage;
            m_core->keptPage = nullptr;
            m_core->keptIndex = -1;
            return p;
        }
        return fz_load_page(ctx, m_doc, page);
    }

    // Runs `use` as one piece of work within the page time, with a reference to the page's display
    // list that it drops.
    template <class T, class Use>
    Result<T, EngineError> withList(int page, const CancelFlag* cancel, Use&& use)
    {
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().pageTime, cancel);
        fz_context* ctx = m_pool->current();
        auto list = displayList(ctx, work, page);
        if (!list)
            return list.error();
        return use(ctx, work, list.value());
    }

    // The page's display list with a reference for the caller, built under the document's mutex.
    Result<CachedList, EngineError> displayList(fz_context* ctx, Work& work, int page)
    {
        const std::lock_guard guard(m_mutex);
        if (stale())
            return EngineError {EngineErrc::FileChanged, {}};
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
    std::shared_ptr<DocumentCore> m_core;
    fz_document* m_doc;
    std::mutex& m_mutex;
    // The state of the document that this object shows.
    const std::uint64_t m_generation;
    const int m_pageCount;
    // Only pages that somebody asked about: the page count is the file's word and sizes nothing.
    std::unordered_map<int, PageState> m_pages;
    std::list<CachedList> m_lists;
    // Texts of the pages read last, newest first, within kTextBytesKept (at least the newest):
    // enough for the pages a user selects on and some hundred pages of a search run again.
    // Guarded by their own mutex, since pages' texts are read while the document's is held.
    static constexpr std::size_t kTextBytesKept = 16u << 20;
    std::mutex m_textMutex;
    std::list<std::pair<int, std::shared_ptr<const PageText>>> m_texts;
    std::size_t m_textBytes = 0;
    // Pages whose text went past a bound: asking again would only spend the same once more.
    std::unordered_map<int, EngineError> m_brokenTexts;
};

class MuPdfEngine final : public Engine {
public:
    explicit MuPdfEngine(const EngineLimits& limits) : m_pool(std::make_shared<ContextPool>(limits)) {}

    void releaseMemory() override
    {
        if (m_pool->valid())
            fz_empty_store(m_pool->current());
    }

    std::size_t heldBytes() const override { return m_pool->heldBytes(); }

    Result<std::string, EngineError> encodePng(const PixelBuffer& pixels) override
    {
        if (!m_pool->valid())
            return EngineError {EngineErrc::OutOfMemory, "cannot create a MuPDF context"};
        if (!pixels.data || pixels.width <= 0 || pixels.height <= 0)
            return EngineError {EngineErrc::Failed, "no pixels to encode"};
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().pageTime, nullptr);
        fz_context* ctx = m_pool->current();
        fz_pixmap* rgb = nullptr;
        fz_buffer* png = nullptr;
        bool failed = false;
        fz_var(rgb);
        fz_var(png);
        fz_var(failed);
        fz_try(ctx)
        {
            rgb = fz_new_pixmap(ctx, fz_device_rgb(ctx), pixels.width, pixels.height, nullptr, 0);
            // The render's native 0xAARRGGBB words are bytes B, G, R, A.
            for (int y = 0; y < pixels.height; ++y) {
                const std::uint8_t* from = pixels.data + y * pixels.stride;
                unsigned char* to = rgb->samples + static_cast<std::ptrdiff_t>(y) * rgb->stride;
                for (int x = 0; x < pixels.width; ++x, from += 4, to += 3) {
                    to[0] = from[2];
                    to[1] = from[1];
                    to[2] = from[0];
                }
            }
            png = fz_new_buffer_from_pixmap_as_png(ctx, rgb, fz_default_color_params);
        }
        fz_always(ctx) { fz_drop_pixmap(ctx, rgb); }
        fz_catch(ctx) { failed = true; }
        if (failed) {
            fz_drop_buffer(ctx, png);
            return caughtError(ctx, work, EngineErrc::Failed);
        }
        unsigned char* data = nullptr;
        const std::size_t size = fz_buffer_storage(ctx, png, &data);
        std::string bytes(reinterpret_cast<const char*>(data), size);
        fz_drop_buffer(ctx, png);
        return bytes;
    }

    Result<std::shared_ptr<EngineDocument>, EngineError> create() override
    {
        if (!m_pool->valid())
            return EngineError {EngineErrc::OutOfMemory, "cannot create a MuPDF context"};
        Work work;
        const WorkScope scope(*m_pool, work, m_pool->limits().openTime, nullptr);
        fz_context* ctx = m_pool->current();
        pdf_document* pdf = nullptr;
        fz_var(pdf);
        fz_try(ctx) { pdf = pdf_create_document(ctx); }
        fz_catch(ctx) { return caughtError(ctx, work, EngineErrc::Failed); }
        auto core = std::make_shared<DocumentCore>(m_pool, &pdf->super);
        return std::shared_ptr<EngineDocument>(std::make_shared<MuPdfDocument>(m_pool, std::move(core), 0));
    }

    Result<std::shared_ptr<EngineDocument>, EngineError> open(int fd) override
    {
        if (!m_pool->valid())
            return EngineError {EngineErrc::OutOfMemory, "cannot create a MuPDF context"};
        auto opened = openPdf(*m_pool, fd);
        if (!opened)
            return opened.error();
        auto core = std::make_shared<DocumentCore>(m_pool, opened.value().doc, opened.value().origin);
        auto document = std::make_shared<MuPdfDocument>(m_pool, std::move(core), opened.value().pages);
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
