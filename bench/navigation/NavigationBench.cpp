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
//
// link needs an X display (run it under scripts/with-harness).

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
#include <functional>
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
    std::fprintf(stderr, "usage: bench_navigation link [ROUNDS] | png [FILE] [PAGE] [WIDTH] [COUNT]\n");
    return 2;
}
