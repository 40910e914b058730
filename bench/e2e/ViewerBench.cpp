// SPDX-License-Identifier: AGPL-3.0-or-later
// From confirming the open dialog to the first page's pixels in Panel1, and from a click on Button3
// to the next page's pixels, for a small document and a 300-page one, each next to the engine
// opening and drawing the same page at the same size in this process. Run inside the test
// environment, with the service files of the build it measures:
//
//   FOLIO_BUILD_DIR=build-release scripts/with-harness build-release/bench/e2e/bench_viewer [runs]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "server/engine/Engine.h"
#include "bench/common/Stats.h"
#include "tests/e2e/ViewerDriver.h"

using namespace folio;
using folio::bench::Median;
using folio::bench::Ms;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One row of the view, through the middle of the page marks; far cheaper to read than the whole
// view, so that polling it does not slow down what is measured.
class MarkRow {
public:
    MarkRow(test::ViewerDriver& d, xcb_connection_t* c) : d_(d), c_(c) {}

    bool Calibrate()
    {
        view_ = d_.ViewWindow();
        if (!view_)
            return false;
        testing_x::Geometry box = d_.MarkBox(1);
        width_ = d_.X().GetGeometry(view_).width;
        row_ = box.y + box.height / 2;
        return box.width > 0;
    }
    // Whether the row shows page `page`'s colour; looks the view up again when it changed.
    bool Shows(int page)
    {
        uint32_t view = d_.ViewWindow();
        if (!view)
            return false;
        test::Pixels pixels(c_, view, {0, row_, width_, 1});
        int n = 0;
        auto colour = fixtures::pageMark(page).colour;
        if (pixels.Empty())
            return false;
        for (int x = 0; x < width_; ++x)
            n += pixels.At(x, 0) == colour;
        return n >= 8;
    }

private:
    test::ViewerDriver& d_;
    xcb_connection_t* c_;
    uint32_t view_ = 0;
    int width_ = 0;
    int row_ = 0;
};

struct Figures {
    std::vector<double> open, rawOpen, next, rawNext;
};

// The engine opening `path` and drawing `page` to fit `width` x `height`, as the view does at its
// first showing (the whole page in the window).
double RawRender(server::Engine& engine, const std::string& path, int page, int width, int height, bool withOpen)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto t0 = Clock::now();
    auto doc = engine.open(fd);
    ::close(fd);
    if (!doc)
        return -1;
    auto t1 = Clock::now();
    auto bounds = (*doc)->pageBounds(page);
    double scale = std::min(width / bounds->width(), height / bounds->height());
    server::PixelRect rect = server::pagePixelRect(*bounds, scale);
    std::vector<std::uint8_t> pixels(static_cast<size_t>(rect.width) * rect.height * 4);
    (*doc)->render(page, scale, rect, {pixels.data(), rect.width, rect.height, rect.width * 4});
    return Ms(Clock::now() - (withOpen ? t0 : t1));
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const int steps = 10;
    if (!test::inHarness()) {
        std::fprintf(stderr, "run inside scripts/with-harness\n");
        return 2;
    }
    test::ScratchDir dir;
    struct Doc {
        const char* name;
        int pages;
    } docs[] = {{"small.pdf", 12}, {"long.pdf", 300}};
    for (auto& d : docs)
        fixtures::writeFixture(dir.file(d.name), {.pages = d.pages, .title = d.name});

    auto engine = server::createMuPdfEngine();
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    test::ViewerDriver::EndServer();
    test::ViewerDriver driver;
    if (!driver.Start())
        return 1;
    std::printf("%-10s %10s %10s %8s %10s | %10s %10s\n", "document", "open ms", "raw ms", "ratio", "limit ms",
                "next ms", "raw ms");
    for (auto& d : docs) {
        const std::string path = dir.file(d.name);
        Figures f;
        MarkRow row(driver, c);
        // A first open, untimed, starts the server and finds where the marks are drawn.
        if (!driver.Open(path) || !driver.ShowsPage(1) || !row.Calibrate())
            return 1;
        testing_x::Geometry panel = driver.X().GetGeometry(driver.Panel(1));
        for (int run = 0; run < runs; ++run) {
            uint32_t dialog = driver.BeginOpen(path);
            if (!dialog)
                return 1;
            auto t0 = Clock::now();
            driver.PressReturn();
            while (!row.Shows(1) && Clock::now() - t0 < 10s) {
            }
            f.open.push_back(Ms(Clock::now() - t0));
            f.rawOpen.push_back(RawRender(*engine, path, 0, panel.width, panel.height, true));
            std::this_thread::sleep_for(300ms);  // the neighbours are drawn ahead meanwhile
            for (int page = 2; page <= steps + 1; ++page) {
                auto s0 = Clock::now();
                driver.Click(3);
                while (!row.Shows(page) && Clock::now() - s0 < 5s) {
                }
                f.next.push_back(Ms(Clock::now() - s0));
                f.rawNext.push_back(RawRender(*engine, path, page - 1, panel.width, panel.height, false));
                std::this_thread::sleep_for(150ms);
            }
        }
        double open = Median(f.open), raw = Median(f.rawOpen);
        std::printf("%-10s %10.1f %10.1f %8.2f %10.1f | %10.1f %10.1f\n", d.name, open, raw, open / raw,
                    1.5 * raw + 50, Median(f.next), Median(f.rawNext));
    }
    driver.Stop();
    test::ViewerDriver::EndServer();
    xcb_disconnect(c);
    return 0;
}
