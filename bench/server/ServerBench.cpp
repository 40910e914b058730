// SPDX-License-Identifier: AGPL-3.0-or-later
// Whole-path figures of the document server, each as a ratio to a reference measured in the same
// run (see bench/README.md):
//
//   bench_server open [FILE] [RUNS]     open + first page painted in a host window, against MuPDF
//                                       alone opening the file and rendering that page at that size,
//                                       both from cold (a new engine, a new context)
//   bench_server reopen [FILE] [RUNS]   the same in a running server and a kept MuPDF context
//   bench_server flip [FILE] [STEPS]    a page step to an already rendered neighbour, until painted
//   bench_server memory [FILE] [PAGES]  peak memory after paging through PAGES pages, against the
//                                       cache bound and the memory after the first page
//   bench_server zoom [FILE] [ROUNDS]   fit visible width from fit page, and back, on a page that has
//                                       been on show for a moment, until painted; against a page
//                                       step to a drawn neighbour in the same run
//   bench_server search [FILE] [RUNS]   a search for a word on the last page only, from the call to the
//                                       hit painted, and for a word on no page, until the answer;
//                                       against pdftotext and mutool draw -F txt extracting the whole
//                                       document's text (FILE: by default a generated manual of 2,000
//                                       pages with the word Zebrafish on its last page)
//   bench_server cancel [ROUNDS]        a page change to a page not drawn yet while a long search
//                                       runs (which it ends), until painted and until the search's
//                                       answer; against the same change without a search
//   bench_server select [STEPS]         a drag over a page of text at fit width: from each pointer
//                                       motion to the highlight painted, against one frame (16.7 ms)
//   bench_server reload [FILE] [RUNS]   a copy of the file on show rewritten in place, from the end
//                                       of the write to the new file's page painted; against MuPDF
//                                       alone opening the file and drawing that page
//
// They need an X display (run them under scripts/with-harness). What is on screen is read back
// from the X server, as the viewer's user would see it.

#include "bench/common/Stats.h"
#include "server/document/DocumentSession.h"
#include "server/view/HostWindow.h"
#include "server/view/Zoom.h"
#include "tests/fixtures/TextPdf.h"
#include "tests/server/OpenInSession.h"
#include "tests/server/XHost.h"

#include <mupdf/fitz.h>

#include <QCoreApplication>
#include <QTimer>

#include <xcb/xcb.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace folio::server;
using Clock = std::chrono::steady_clock;
using folio::bench::Median;
using folio::bench::Ms;
using folio::bench::Percentile;

const char* kDefaultFile = "/usr/share/R/doc/manual/fullrefman.pdf";
const QSize kHostSize(800, 600);

// Runs the event loop as the server's own does, asleep until something happens, until `done`.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto until = Clock::now() + timeout;
    QTimer tick;
    tick.start(2);
    while (!done()) {
        if (Clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Waits until `view` has painted its sharp page once more than `before` and the X server has
// carried out that painting.
bool waitForSharpFrame(ViewWindow* view, int before)
{
    if (!pumpUntil([&] { return view->sharpFrames() > before; }))
        return false;
    view->sync();
    return true;
}

// Whether the window shows the page's content: pixels that are neither the background nor white
// paper (a scanned page's grey words are not much darker than the background).
bool showsInk(test::XHost& x, std::uint32_t window)
{
    const auto pixels = x.pixels(window);
    return std::any_of(pixels.begin(), pixels.end(), [](std::uint32_t p) {
        const std::uint32_t rgb = p & 0xffffff;
        return rgb != 0xffffff && rgb != (kViewBackground & 0xffffff);
    });
}

// MuPDF on its own, as a program that keeps its context: it opens the file and draws the first
// page at the size the view gives it.
double mupdfFirstPage(fz_context* ctx, const std::string& file, QSize window, double dpi)
{
    const auto start = Clock::now();
    fz_document* doc = fz_open_document(ctx, file.c_str());
    fz_page* page = fz_load_page(ctx, doc, 0);
    const fz_rect bounds = fz_bound_page(ctx, page);
    const double scale = zoomScale(Zoom {ZoomType::FitPage, 100}, {0, 0, bounds.x1 - bounds.x0, bounds.y1 - bounds.y0}, {},
                                   {window.width(), window.height()}, dpi);
    fz_pixmap* pix = fz_new_pixmap_from_page(ctx, page, fz_scale(static_cast<float>(scale), static_cast<float>(scale)), fz_device_bgr(ctx), 1);
    const double elapsed = Ms(Clock::now() - start);
    fz_drop_pixmap(ctx, pix);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
    return elapsed;
}

// The server opens a document, from the call to the first page on the X server. `fresh`: with a
// new engine and new threads each time, as at the first open after the server has started, against
// MuPDF with a new context; otherwise a running server, as at every later open, against MuPDF
// keeping its context. A fresh document each time on both sides.
int benchOpen(const std::string& file, int runs, bool fresh)
{
    test::XHost x;
    std::unique_ptr<DocumentServices> running = fresh ? nullptr : std::make_unique<DocumentServices>();
    fz_context* ctx = nullptr;
    std::vector<double> ours, reference;
    for (int run = -1; run < runs; ++run) {
        std::unique_ptr<DocumentServices> started = fresh ? std::make_unique<DocumentServices>() : nullptr;
        DocumentServices& services = fresh ? *started : *running;
        if (!ctx || fresh) {
            if (ctx)
                fz_drop_context(ctx);
            ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
            fz_register_document_handlers(ctx);
        }
        const std::uint32_t host = x.createWindow(kHostSize);
        // The resolution the view shows the page at, as the server finds it for this host.
        const double dpi = [&] {
            auto watched = HostWindow::watch(host);
            return watched ? watched.value()->dotsPerInch() : kDefaultDotsPerInch;
        }();
        // The two take turns at going first, so that neither profits more from the other's
        // warming of caches. Run -1 warms both and is not counted.
        double theirs = 0;
        if (run % 2)
            theirs = mupdfFirstPage(ctx, file, kHostSize, dpi);
        {
            DocumentSession session(services);
            const auto start = Clock::now();
            auto opened = test::openIn(session, {QString::fromStdString(file), host, 0, 1, 100});
            if (!opened) {
                std::fprintf(stderr, "open failed: %s\n", opened.error().description.toUtf8().constData());
                return 1;
            }
            if (!waitForSharpFrame(session.view(), 0)) {
                std::fprintf(stderr, "the first page never showed\n");
                return 1;
            }
            const double mine = Ms(Clock::now() - start);
            if (!showsInk(x, session.view()->windowId())) {
                std::fprintf(stderr, "the first page shows no ink\n");
                return 1;
            }
            // The neighbours are drawn next, as in the viewer; the next open finds the server idle.
            pumpUntil([] { return false; }, std::chrono::milliseconds(250));
            if (run >= 0)
                ours.push_back(mine);
        }
        if (run % 2 == 0)
            theirs = mupdfFirstPage(ctx, file, kHostSize, dpi);
        if (run >= 0)
            reference.push_back(theirs);
        x.destroyWindow(host);
    }
    fz_drop_context(ctx);
    // Neighbouring measurements share the machine's load of the moment, so the figure is the
    // median of the ratios of each pair rather than the ratio of two medians.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i)
        ratios.push_back(ours[i] / reference[i]);
    std::printf("%s + first page painted, %dx%d, fit page, %d runs: median %.1f ms; MuPDF alone %.1f ms; median ratio %.2f (target <= 1.25)\n",
                fresh ? "first open in a new server" : "open in a running server", kHostSize.width(), kHostSize.height(), runs,
                Median(ours), Median(reference), Median(ratios));
    return 0;
}

int benchFlip(const std::string& file, int steps)
{
    test::XHost x;
    const std::uint32_t host = x.createWindow(kHostSize);
    DocumentServices services;
    DocumentSession session(services);
    if (!test::openIn(session, {QString::fromStdString(file), host, 0, 1, 100})) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    ViewWindow* view = session.view();
    std::vector<double> times;
    for (int step = 0; step < steps && session.view()->page() + 1 < session.view()->pageCount(); ++step) {
        // Let the neighbour render, as it does while the user reads the page on show.
        pumpUntil([&] { return false; }, std::chrono::milliseconds(150));
        const auto before = x.pixels(view->windowId());
        const int frames = view->sharpFrames();
        const auto start = Clock::now();
        view->winKey(WinKey::PageDown, false);
        if (!waitForSharpFrame(view, frames)) {
            std::fprintf(stderr, "page %d never showed\n", session.view()->page());
            return 1;
        }
        times.push_back(Ms(Clock::now() - start));
        if (x.pixels(view->windowId()) == before) {
            std::fprintf(stderr, "page %d looks like the one before\n", session.view()->page());
            return 1;
        }
    }
    std::printf("page step to a rendered neighbour, %dx%d, fit page, %zu steps: median %.1f ms, p90 %.1f ms; one frame 16.7 ms; ratio %.2f (target <= 1.0)\n",
                kHostSize.width(), kHostSize.height(), times.size(), Median(times), Percentile(times, 0.9), Median(times) / 16.7);
    return 0;
}

// Runs a command line of a peer, its output thrown away; its time in milliseconds, or -1.
double timedCommand(const std::string& command)
{
    const auto start = Clock::now();
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status == 0 ? Ms(Clock::now() - start) : -1;
}

int benchSearch(std::string file, int runs, const char* word)
{
    // A file of someone else's has no word known to be on its last page only: only the search
    // for a word on no page is timed there.
    const bool generated = file.empty();
    if (generated) {
        file = "/tmp/folio-bench-manual-2000.pdf";
        if (!std::ifstream(file)) {
            std::ofstream out(file, std::ios::binary);
            out << folio::fixtures::makeProse(2000, word);
        }
    }
    test::XHost x;
    std::vector<double> found, missing, poppler, mutool;
    for (int run = -1; run < runs; ++run) {
        // The peers first, then the server with empty caches, as each one sees the file anew.
        const double p = timedCommand("pdftotext '" + file + "' -");
        const double m = timedCommand("mutool draw -q -F txt -o - '" + file + "'");
        for (const bool present : {true, false}) {
            if (present && !generated)
                continue;
            const std::uint32_t host = x.createWindow(kHostSize);
            DocumentServices services;
            DocumentSession session(services);
            if (!test::openIn(session, {QString::fromStdString(file), host, 0, 1, 100})) {
                std::fprintf(stderr, "open failed\n");
                return 1;
            }
            ViewWindow* view = session.view();
            pumpUntil([&] { return view->isSharp(); });
            std::optional<ViewWindow::SearchEnd> end;
            const int frames = view->sharpFrames();
            const auto start = Clock::now();
            view->find({QString::fromUtf8(present ? word : "Nowhereword"), false, false}, true, std::chrono::seconds(120),
                       [&](ViewWindow::SearchEnd e) { end = e; });
            pumpUntil([&] { return end.has_value(); }, std::chrono::seconds(120));
            if (present && (end != ViewWindow::SearchEnd::Found || !waitForSharpFrame(view, frames))) {
                std::fprintf(stderr, "the word was not found and shown\n");
                return 1;
            }
            const double t = Ms(Clock::now() - start);
            if (run >= 0)
                (present ? found : missing).push_back(t);
        }
        if (run >= 0) {
            poppler.push_back(p);
            mutool.push_back(m);
        }
    }
    const double f = found.empty() ? 0 : Median(found), n = Median(missing), p = Median(poppler), m = Median(mutool);
    std::printf("search of %s, %d runs (medians): found on the last page and painted %.0f ms, not found %.0f ms; "
                "pdftotext %.0f ms, mutool draw -F txt %.0f ms\n",
                file.c_str(), runs, f, n, p, m);
    std::printf("ratios (target <= 0.5): found/pdftotext %.2f, found/mutool %.2f, not found/pdftotext %.2f, not found/mutool %.2f\n",
                f / p, f / m, n / p, n / m);
    return 0;
}

int benchCancel(int rounds)
{
    const std::string file = "/tmp/folio-bench-manual-2000.pdf";
    if (!std::ifstream(file)) {
        std::ofstream out(file, std::ios::binary);
        out << folio::fixtures::makeProse(2000);
    }
    test::XHost x;
    const std::uint32_t host = x.createWindow(kHostSize);
    DocumentServices services;
    DocumentSession session(services);
    if (!test::openIn(session, {QString::fromStdString(file), host, 0, 1, 100})) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    ViewWindow* view = session.view();
    pumpUntil([&] { return view->isSharp(); });
    // Each round goes to a page that was never on show, once while a search for a word on no page
    // runs and once without one, in turns, so that both meet the same load of the moment.
    std::vector<double> searching, quiet, answered;
    int target = 100;
    for (int round = -1; round < rounds; ++round) {
        for (const bool search : {true, false}) {
            pumpUntil([] { return false; }, std::chrono::milliseconds(150));
            std::optional<Clock::time_point> answer;
            if (search) {
                view->find({QStringLiteral("Nowhereword"), false, false}, true, std::chrono::seconds(120),
                           [&](ViewWindow::SearchEnd) { answer = Clock::now(); });
                // Until the render threads are all at the search's pages.
                pumpUntil([] { return false; }, std::chrono::milliseconds(40));
                if (answer) {
                    std::fprintf(stderr, "the search ended before the page change\n");
                    return 1;
                }
            }
            target = 100 + (target - 100 + 37) % 1800;
            const int frames = view->sharpFrames();
            const auto start = Clock::now();
            view->goTo(target);
            if (!waitForSharpFrame(view, frames) || view->page() != target) {
                std::fprintf(stderr, "page %d never showed\n", target);
                return 1;
            }
            const double painted = Ms(Clock::now() - start);
            if (search && !answer) {
                std::fprintf(stderr, "the search went on after the page change\n");
                return 1;
            }
            if (round < 0)
                continue;
            (search ? searching : quiet).push_back(painted);
            if (search)
                answered.push_back(Ms(*answer - start));
        }
    }
    std::printf(
        "page change to a page not drawn yet, %dx%d, fit page, %d rounds, generated manual of 2,000 pages: during a "
        "search painted median %.1f ms, p90 %.1f ms (the search's answer p90 %.2f ms); without a search median %.1f "
        "ms, "
        "p90 %.1f ms; ratio of the p90s %.2f (target <= 1.10)\n",
        kHostSize.width(), kHostSize.height(), rounds, Median(searching), Percentile(searching, 0.9),
        Percentile(answered, 0.9), Median(quiet), Percentile(quiet, 0.9),
        Percentile(searching, 0.9) / Percentile(quiet, 0.9));
    return 0;
}

int benchSelect(int steps)
{
    const std::string file = "/tmp/folio-bench-manual-20.pdf";
    {
        std::ofstream out(file, std::ios::binary);
        out << folio::fixtures::makeProse(20);
    }
    test::XHost x;
    const std::uint32_t host = x.createWindow(kHostSize);
    DocumentServices services;
    DocumentSession session(services);
    if (!test::openIn(session, {QString::fromStdString(file), host, 0, static_cast<int>(ZoomType::FitWidth), 100})) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    ViewWindow* view = session.view();
    pumpUntil([&] { return view->isSharp(); });
    // The page's text comes after its pixels.
    pumpUntil([] { return false; }, std::chrono::milliseconds(500));
    const double scale = kHostSize.width() / 595.0;
    const auto px = [&](double points) { return static_cast<int>(points * scale); };
    std::vector<double> times;
    view->winPressed(WinButton::Left, px(74), px(76));
    for (int step = 0; step < steps; ++step) {
        // Down the page's lines and along each, as a hand drags.
        const int line = step % 20;
        const auto start = Clock::now();
        view->winMoved(px(100 + 15 * (step % 25)), px(76 + 18 * line));
        view->sync();
        times.push_back(Ms(Clock::now() - start));
        pumpUntil([] { return false; }, std::chrono::milliseconds(5));
    }
    view->winReleased(WinButton::Left, px(100), px(76));
    if (view->selection().empty()) {
        std::fprintf(stderr, "the drag selected nothing\n");
        return 1;
    }
    std::printf("selecting by a drag, %dx%d, fit width, %zu motions: median %.1f ms, p90 %.1f ms; one frame 16.7 ms; "
                "ratio p90 %.2f (target <= 1.0)\n",
                kHostSize.width(), kHostSize.height(), times.size(), Median(times), Percentile(times, 0.9),
                Percentile(times, 0.9) / 16.7);
    return 0;
}

// A reader opens a document, pages to a page, looks at it for a while, then zooms to the width of
// its content and back. Each round has a server of its own (a new engine with empty caches), as
// when the peer benchmark starts the viewer anew. The window is about the viewer's page panel in a
// 1200x700 window, as there.
int zoomAfterMs()
{
    const char* value = std::getenv("FOLIO_BENCH_ZOOM_AFTER_MS");
    return value && std::atoi(value) >= 0 ? std::atoi(value) : 700;
}

int benchZoom(const std::string& file, int rounds)
{
    test::XHost x;
    const QSize hostSize(1184, 600);
    std::vector<double> wide, back, step, calls;
    int repaints = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::uint32_t host = x.createWindow(hostSize);
        DocumentServices services;
        DocumentSession session(services);
        if (!test::openIn(session, {QString::fromStdString(file), host, 0, 1, 100})) {
            std::fprintf(stderr, "open failed\n");
            return 1;
        }
        ViewWindow* view = session.view();
        // Until the new scale is known (fit visible width needs the content's box first) the view
        // shows the old one, sharp; what counts is the first sharp frame at another scale.
        const auto timed = [&](const std::function<void()>& act) {
            const int percent = view->effectivePercent();
            const int page = session.view()->page();
            const int frames = view->sharpFrames();
            const auto start = Clock::now();
            act();
            // A sharp image at the new page or scale, painted (a sharp frame at the old scale may
            // come first, but not after it).
            if (!pumpUntil([&] {
                    return view->isSharp() && (view->effectivePercent() != percent || session.view()->page() != page)
                        && view->sharpFrames() > frames;
                }))
                return -1.0;
            view->sync();
            return Ms(Clock::now() - start);
        };
        const int page = std::min(30 + round, session.view()->pageCount() - 2);
        // There by twenty steps 50 ms apart, as in the peer benchmark.
        for (int p = std::max(page - 20, 1); p < page; ++p) {
            session.view()->goTo(p);
            pumpUntil([&] { return false; }, std::chrono::milliseconds(50));
        }
        pumpUntil([&] { return view->isSharp(); });
        pumpUntil([&] { return false; }, std::chrono::milliseconds(300));
        double called = 0;
        const double stepped = timed([&] {
            const auto t = Clock::now();
            session.view()->goTo(page);
            called = Ms(Clock::now() - t);
        });
        calls.push_back(called);
        // How long the page is on show before the zoom; FOLIO_BENCH_ZOOM_AFTER_MS for a zoom right
        // after the step (the view draws ahead for it only once the page has been on show a while).
        pumpUntil([&] { return false; }, std::chrono::milliseconds(zoomAfterMs()));
        const double widened = timed([&] { session.view()->setZoom({ZoomType::FitVisibleWidth, 100}); });
        // Painting the page again once it shows sharp would change the screen for nothing.
        const int framesWide = view->sharpFrames();
        pumpUntil([&] { return false; }, std::chrono::milliseconds(700));
        repaints += view->sharpFrames() - framesWide;
        const double narrowed = timed([&] { session.view()->setZoom({ZoomType::FitPage, 100}); });
        if (stepped < 0 || widened < 0 || narrowed < 0) {
            std::fprintf(stderr, "page %d never showed sharp\n", page);
            return 1;
        }
        if (std::getenv("FOLIO_BENCH_VERBOSE"))
            std::fprintf(stderr, "page %d: step %.1f ms, fit visible width %.1f ms, fit page %.1f ms\n", page + 1, stepped, widened, narrowed);
        step.push_back(stepped);
        wide.push_back(widened);
        back.push_back(narrowed);
        session.close();
        x.destroyWindow(host);
    }
    std::printf("zoom on a page on show, %dx%d, %zu rounds: fit visible width median %.1f ms (p90 %.1f), back to fit page median %.1f ms (p90 %.1f); "
                "page step to a drawn neighbour median %.1f ms (the call itself %.2f ms); sharp frames painted after a zoom showed sharp: %d\n",
                hostSize.width(), hostSize.height(), wide.size(), Median(wide), Percentile(wide, 0.9), Median(back), Percentile(back, 0.9),
                Median(step), Median(calls), repaints);
    return 0;
}

long statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    }
    return 0;
}

int benchMemory(const std::string& file, int pages)
{
    test::XHost x;
    const std::uint32_t host = x.createWindow(kHostSize);
    DocumentServices services;
    DocumentSession session(services);
    if (!test::openIn(session, {QString::fromStdString(file), host, 0, 1, 100})) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    pumpUntil([&] { return session.view()->isSharp(); });
    pumpUntil([&] { return false; }, std::chrono::milliseconds(200));
    const double first = statusKiB("VmRSS:") / 1024.0;
    const int last = std::min(pages, session.view()->pageCount());
    const auto start = Clock::now();
    for (int page = 1; page < last; ++page) {
        session.view()->goTo(page);
        pumpUntil([&] { return session.view()->isSharp(); });
    }
    const double paging = Ms(Clock::now() - start);
    pumpUntil([&] { return false; }, std::chrono::milliseconds(200));
    const double peak = statusKiB("VmHWM:") / 1024.0;
    // What stays once paging has stopped, and how long the pages took: the allocator's arenas
    // (MALLOC_ARENA_MAX) trade one against the other.
    std::printf("resident after paging %.0f MiB; paging took %.0f ms, %.2f ms a page\n", statusKiB("VmRSS:") / 1024.0, paging,
                paging / std::max(last - 1, 1));
    const double bound = services.limits().cacheBound() / 1048576.0;
    const double allowed = bound + 1.5 * first;
    std::printf("peak memory after paging %d pages: %.0f MiB; first page %.0f MiB; cache bound %.0f MiB; allowed %.0f MiB; ratio %.2f (target <= 1.0)\n",
                last, peak, first, bound, allowed, peak / allowed);
    return 0;
}

// The file on show is rewritten in place, as pdflatex writes its output: from the end of the write
// to the page of the new file painted (the watch's settling time, the new read, the page drawn).
// MuPDF alone, with a context it keeps, opening the file and drawing that page is the reference.
int benchReload(const std::string& file, int runs)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char folder[] = "/tmp/folio-bench-reload.XXXXXX";
    if (bytes.empty() || !mkdtemp(folder)) {
        std::fprintf(stderr, "cannot read %s or make a scratch folder\n", file.c_str());
        return 1;
    }
    const std::string copy = std::string(folder) + "/rewritten.pdf";
    const auto rewrite = [&] {
        std::FILE* f = std::fopen(copy.c_str(), "wb");
        const bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (f)
            std::fclose(f);
        return ok;
    };
    if (!rewrite())
        return 1;
    test::XHost x;
    const std::uint32_t host = x.createWindow(kHostSize);
    DocumentServices services;
    DocumentSession session(services);
    int reloads = 0;
    session.onReloaded = [&] { ++reloads; };
    if (!test::openIn(session, {QString::fromStdString(copy), host, 0, 1, 100}) || !waitForSharpFrame(session.view(), 0)) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    ViewWindow* view = session.view();
    const double dpi = view->dotsPerInch();
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    fz_register_document_handlers(ctx);
    std::vector<double> ours, reference;
    for (int run = -1; run < runs; ++run) {
        pumpUntil([] { return false; }, std::chrono::milliseconds(300));
        const int before = reloads, frames = view->sharpFrames();
        if (!rewrite())
            return 1;
        const auto written = Clock::now();
        if (!pumpUntil([&] { return reloads > before && view->isSharp() && view->sharpFrames() > frames; })) {
            std::fprintf(stderr, "the rewritten file never showed\n");
            return 1;
        }
        view->sync();
        const double mine = Ms(Clock::now() - written);
        pumpUntil([] { return false; }, std::chrono::milliseconds(300));
        const double theirs = mupdfFirstPage(ctx, copy, kHostSize, dpi);
        if (run >= 0) {
            ours.push_back(mine);
            reference.push_back(theirs);
        }
    }
    fz_drop_context(ctx);
    std::remove(copy.c_str());
    ::rmdir(folder);
    std::printf("file rewritten in place to its page painted, %dx%d, fit page, %zu runs: median %.1f ms, p90 %.1f ms; MuPDF alone "
                "opening it and drawing the page %.1f ms; ratio %.2f; within one second: %s\n",
                kHostSize.width(), kHostSize.height(), ours.size(), Median(ours), Percentile(ours, 0.9), Median(reference),
                Median(ours) / Median(reference), Percentile(ours, 1.0) < 1000 ? "every run" : "not every run");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_server needs an X display; run it under scripts/with-harness\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string file = argc > 2 && argv[2][0] ? argv[2] : kDefaultFile;
    const int count = argc > 3 ? std::atoi(argv[3]) : 0;
    if (mode == "open")
        return benchOpen(file, count > 0 ? count : 21, true);
    if (mode == "reopen")
        return benchOpen(file, count > 0 ? count : 21, false);
    if (mode == "select")
        return benchSelect(argc > 2 ? std::max(std::atoi(argv[2]), 10) : 200);
    if (mode == "search")
        return benchSearch(argc > 2 ? argv[2] : "", count > 0 ? count : 3, folio::fixtures::kLastWord);
    if (mode == "cancel")
        return benchCancel(argc > 2 ? std::max(std::atoi(argv[2]), 5) : 40);
    if (mode == "flip")
        return benchFlip(file, count > 0 ? count : 45);
    if (mode == "memory")
        return benchMemory(file, count > 0 ? count : 1000);
    if (mode == "zoom")
        return benchZoom(file, count > 0 ? count : 15);
    if (mode == "reload")
        return benchReload(file, count > 0 ? count : 15);
    std::fprintf(
        stderr,
        "usage: bench_server open|reopen|flip|memory|zoom|reload|search [FILE] [COUNT], cancel|select [COUNT]\n");
    return 2;
}
