// SPDX-License-Identifier: AGPL-3.0-or-later
// Navigation's figures, each against a reference measured in the same run (see bench/README.md):
//
//   bench_navigation link [ROUNDS]        a click on a link to another page, from the release to the
//                                         destination painted, against GoTo_ to the same page from
//                                         the same place, alternating round by round
//   bench_navigation png [FILE] [PAGE] [WIDTH] [COUNT]
//                                         the page drawn into a PNG file (RenderPageToPNG's work),
//                                         against mutool draw of the same page at the same width,
//                                         COUNT times each, per picture
//   bench_navigation continuous [FILE] [NOTCHES] [NOTCHES_A_FRAME]
//                                         the continuous mode on text pages: a wheel notch from the
//                                         event to the window painted and carried out, against a
//                                         notch in the single-page mode; a fast scroll
//                                         (NOTCHES_A_FRAME, 1 unless told) through 100 pages, the longest time a
//                                         page on show was not drawn; the cache's bytes against its
//                                         bound
//
// link and continuous need an X display (run it under scripts/with-harness).

#include "bench/common/Stats.h"
#include "server/document/DocumentSession.h"
#include "server/document/PageImageFile.h"
#include "tests/fixtures/NavigationPdf.h"
#include "tests/server/OpenInSession.h"
#include "tests/server/XHost.h"

#include <QCoreApplication>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace folio::server;
using Clock = std::chrono::steady_clock;
using folio::bench::Median;
using folio::bench::Ms;
using folio::bench::Percentile;

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto until = Clock::now() + timeout;
    QTimer tick;
    tick.start(1);
    while (!done()) {
        if (Clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// From the call to the page painted sharp and carried out by the X server.
double timeToPainted(ViewWindow* view, int page, const std::function<void()>& act)
{
    const int before = view->sharpFrames();
    const auto start = Clock::now();
    act();
    if (!pumpUntil([&] { return view->page() == page && view->isSharp() && view->sharpFrames() > before; }))
        return -1;
    view->sync();
    return Ms(Clock::now() - start);
}

int link(int rounds)
{
    test::XHost x;
    if (!x.connected()) {
        std::fprintf(stderr, "bench_navigation link needs an X display\n");
        return 2;
    }
    const std::string path = "/tmp/folio-bench-navigation-" + std::to_string(::getpid()) + ".pdf";
    folio::fixtures::writeNavigationPdf(path);
    DocumentServices services;
    DocumentSession session(services);
    const std::uint32_t host = x.createWindow({600, 800});
    if (!test::openIn(session, {QString::fromStdString(path), host, 0, static_cast<int>(ZoomType::FitPage), 100}).ok())
        return 1;
    ViewWindow* view = session.view();
    const auto& target = folio::fixtures::navigationLinks().front(); // to page 3
    pumpUntil([&] { return view->isSharp(); });
    const PixelRect r = view->layout().windowRectOf(0, {target.x0, target.y0, target.x1, target.y1});
    const int cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    pumpUntil([&] { return view->linkAt(cx, cy) != nullptr; });
    std::vector<double> clicks, gotos;
    for (int i = 0; i < rounds; ++i) {
        // The link: press and release as the window system tells them.
        view->winPressed(WinButton::Left, cx, cy);
        clicks.push_back(timeToPainted(view, target.page, [&] { view->winReleased(WinButton::Left, cx, cy); }));
        view->goBack();
        pumpUntil([&] { return view->page() == 0 && view->isSharp() && view->linkAt(cx, cy); });
        gotos.push_back(timeToPainted(view, target.page, [&] { view->goTo(target.page); }));
        view->goTo(0);
        pumpUntil([&] { return view->page() == 0 && view->isSharp() && view->linkAt(cx, cy); });
    }
    std::remove(path.c_str());
    const double click = Median(clicks), go = Median(gotos);
    std::printf("link to page %d, %d rounds: median %.2f ms (p90 %.2f), GoTo_ median %.2f ms (p90 %.2f), ratio %.2f\n", target.page + 1,
                rounds, click, Percentile(clicks, 0.9), go, Percentile(gotos, 0.9), go > 0 ? click / go : 0);
    return 0;
}

int png(const std::string& file, int page, int width, int count)
{
    DocumentServices services;
    auto opened = DocumentFile::open(services, QString::fromStdString(file));
    if (!opened) {
        std::fprintf(stderr, "cannot open %s\n", file.c_str());
        return 1;
    }
    const std::string dir = "/tmp/folio-bench-png-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    // Once each first, so that neither pays for the file's first read.
    (void)writePageImage(services.engine(), *opened.value(), page, width, QString::fromStdString(dir + "/warm.png"));
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // A new document each time, as a host asks for one picture of a document it does not show.
        auto fresh = DocumentFile::open(services, QString::fromStdString(file));
        if (!fresh || !writePageImage(services.engine(), *fresh.value(), page, width, QString::fromStdString(dir + "/folio.png")).ok())
            return 1;
    }
    const double ours = Ms(Clock::now() - start) / count;
    // mutool draw: one process per picture, as a host would run it.
    const std::string command = std::string(FOLIO_MUTOOL) + " draw -q -w " + std::to_string(width) + " -o " + dir + "/mutool.png " + file + " "
        + std::to_string(page + 1);
    if (std::system(command.c_str()) != 0)
        return 1;
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (std::system(command.c_str()) != 0)
            return 1;
    }
    const double theirs = Ms(Clock::now() - start) / count;
    std::filesystem::remove_all(dir);
    std::printf("page %d of %s at %d px, %d each: RenderPageToPNG %.2f ms, mutool draw %.2f ms, ratio %.2f\n", page + 1, file.c_str(), width,
                count, ours, theirs, ours / theirs);
    return 0;
}

// The longest stretch of frames, and its time, in which some page on show was not drawn at its
// scale, during a scroll of `perFrame` notches a frame through `pages` pages; and the most bytes the cache held.
struct FastScroll {
    int frames = 0;
    int longestBlankFrames = 0;
    double longestBlankMs = 0;
    std::size_t mostCacheBytes = 0;
};

FastScroll fastScroll(ViewWindow* view, RenderCache& cache, int pages, int perFrame)
{
    constexpr auto kFrame = std::chrono::microseconds(16667);
    FastScroll out;
    const int last = std::min(view->pageCount() - 1, view->page() + pages);
    // When the stretch of frames with a page not drawn began; none while every page is drawn.
    Clock::time_point blankSince {};
    bool blank = false;
    int blankFrames = 0;
    auto next = Clock::now();
    while (view->page() < last && out.frames < 100000) {
        view->winWheel(0, -120 * perFrame);
        next += kFrame;
        // The frame's time: whatever the event loop brings (pages drawn, paints) until it is up.
        while (Clock::now() < next)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        view->sync();
        ++out.frames;
        out.mostCacheBytes = std::max(out.mostCacheBytes, cache.bytes());
        if (view->isSharp()) {
            blank = false;
            blankFrames = 0;
            continue;
        }
        if (!blank)
            blankSince = Clock::now() - kFrame;
        blank = true;
        ++blankFrames;
        out.longestBlankFrames = std::max(out.longestBlankFrames, blankFrames);
        out.longestBlankMs = std::max(out.longestBlankMs, Ms(Clock::now() - blankSince));
    }
    return out;
}

// From a notch of the wheel to the window painted with every page on show drawn, and carried out
// by the X server; each notch once the one before is drawn and the pages ahead are.
std::vector<double> notches(ViewWindow* view, int count)
{
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        pumpUntil([&] { return view->isSharp(); });
        // What is drawn ahead lands first: the notch meets the view at rest.
        const auto rest = Clock::now() + std::chrono::milliseconds(30);
        pumpUntil([&] { return Clock::now() > rest; });
        const int before = view->frames();
        const auto start = Clock::now();
        view->winWheel(0, -120);
        if (!pumpUntil([&] { return view->frames() > before && view->isSharp(); }))
            return {};
        view->sync();
        times.push_back(Ms(Clock::now() - start));
    }
    return times;
}

int continuous(const std::string& file, int count, int perFrame)
{
    test::XHost x;
    if (!x.connected()) {
        std::fprintf(stderr, "bench_navigation continuous needs an X display\n");
        return 2;
    }
    DocumentServices services;
    DocumentSession session(services);
    const std::uint32_t host = x.createWindow({800, 780});
    if (!test::openIn(session, {QString::fromStdString(file), host, 0, static_cast<int>(ZoomType::FitWidth), 100}).ok())
        return 1;
    ViewWindow* view = session.view();
    pumpUntil([&] { return view->isSharp(); });
    // The reference: the same notches in the single-page mode from the same page, each a scroll
    // within the page (fit width makes a text page taller than the window) or, at its edge, the
    // turn to the next one, drawn ahead.
    view->goTo(20);
    const std::vector<double> single = notches(view, count);
    if (single.empty())
        return 1;
    view->goTo(20);
    view->setViewMode(ViewMode::Continuous);
    const std::vector<double> strip = notches(view, count);
    if (strip.empty())
        return 1;
    std::printf("%s, 800 x 780, fit width: a wheel notch painted in the continuous mode, %d notches: median %.2f ms, "
                "p90 %.2f ms; "
                "in the single-page mode: median %.2f ms, p90 %.2f ms; ratio of the p90s %.2f\n",
                file.c_str(), count, Median(strip), Percentile(strip, 0.9), Median(single), Percentile(single, 0.9),
                Percentile(strip, 0.9) / Percentile(single, 0.9));

    // A fast scroll through 100 pages, first as the pages come (drawn on the way), then from the
    // same start once again (what is left of it in the cache, within the bound).
    // From page 101, or as far on as leaves 100 pages to scroll through in a shorter document.
    const int from = std::clamp(view->pageCount() - 101, 0, 100);
    for (const char* pass : {"as it comes", "again"}) {
        view->goTo(from);
        pumpUntil([&] { return view->isSharp(); });
        const auto rest = Clock::now() + std::chrono::milliseconds(300);
        pumpUntil([&] { return Clock::now() > rest; });
        const FastScroll fast = fastScroll(view, services.cache(), 100, perFrame);
        std::printf("%d notch(es) a frame through 100 pages (%s): %d frames, the longest with a page on show not "
                    "drawn: %d frames "
                    "(%.1f ms); the cache held at most %.1f MiB of its %.1f MiB bound\n",
                    perFrame, pass, fast.frames, fast.longestBlankFrames, fast.longestBlankMs,
                    fast.mostCacheBytes / 1048576.0, ServerLimits{}.renderCacheBytes / 1048576.0);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "link")
        return link(argc > 2 ? std::atoi(argv[2]) : 30);
    if (what == "png")
        return png(argc > 2 ? argv[2] : "/usr/share/R/doc/manual/fullrefman.pdf", argc > 3 ? std::atoi(argv[3]) - 1 : 9,
                   argc > 4 ? std::atoi(argv[4]) : 800, argc > 5 ? std::atoi(argv[5]) : 20);
    if (what == "continuous")
        return continuous(argc > 2 ? argv[2] : "/usr/share/R/doc/manual/fullrefman.pdf",
                          argc > 3 ? std::atoi(argv[3]) : 100, argc > 4 ? std::max(1, std::atoi(argv[4])) : 1);
    std::fprintf(stderr, "usage: bench_navigation link [ROUNDS] | png [FILE] [PAGE] [WIDTH] [COUNT] | continuous "
                         "[FILE] [NOTCHES] [NOTCHES_A_FRAME]\n");
    return 2;
}
