// SPDX-License-Identifier: AGPL-3.0-or-later
// folio-remote goto against a running viewer: from the command's start to the page's pixels in the
// viewer's panel, and until the command has exited, next to the floor of any command-line
// controller measured in the same run: busctl starting, connecting to the bus and making one call
// (what zathura's "busctl call ... GotoPage" costs besides zathura's own work). Pages are asked for
// two ways: the next page, which the view has drawn ahead, and a page far away, which it draws on
// the call. Run inside the test environment, with the service files of the build it measures:
//
//   FOLIO_BUILD_DIR=build-release scripts/with-harness build-release/bench/remote/bench_remote [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/Stats.h"
#include "tests/e2e/ViewerDriver.h"

extern char** environ;

using namespace folio;
using folio::bench::Median;
using folio::bench::Ms;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

pid_t Spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // What the commands write is not the benchmark's output.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int r = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    return r == 0 ? pid : -1;
}

bool Exited(pid_t pid, bool wait)
{
    int status = 0;
    return waitpid(pid, &status, wait ? 0 : WNOHANG) == pid;
}

// One row of the view through the page marks: cheap enough to poll without slowing the view.
bool RowShows(test::ViewerDriver& d, xcb_connection_t* c, int row, int width, int page)
{
    uint32_t view = d.ViewWindow();
    if (!view)
        return false;
    test::Pixels pixels(c, view, {0, row, width, 1});
    if (pixels.Empty())
        return false;
    int n = 0;
    for (int x = 0; x < width; ++x)
        n += pixels.At(x, 0) == fixtures::pageMark(page).colour;
    return n >= 8;
}

// Whether the view shows the ring that marks a forward search's place (ViewPaint's colour).
bool ShowsRing(test::ViewerDriver& d, xcb_connection_t* c, int width, int height)
{
    uint32_t view = d.ViewWindow();
    if (!view)
        return false;
    test::Pixels pixels(c, view, {0, 0, width, height});
    return !pixels.Empty() && pixels.Count(fixtures::Rgb {0xe8, 0x59, 0x0c}) >= 8;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    if (!test::inHarness()) {
        std::fprintf(stderr, "run inside scripts/with-harness\n");
        return 2;
    }
    const std::string remote = std::string(FOLIO_REMOTE);
    test::ScratchDir dir;
    const std::string path = dir.file("long.pdf");
    fixtures::writeFixture(path, {.pages = 300, .title = "Long"});

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    test::ViewerDriver::EndServer();
    test::ViewerDriver driver;
    if (!driver.Start() || !driver.Open(path) || !driver.ShowsPage(1))
        return 1;
    const testing_x::Geometry box = driver.MarkBox(1);
    const int row = box.y + box.height / 2;
    const int width = driver.X().GetGeometry(driver.ViewWindow()).width;

    std::vector<double> nearPainted, nearExited, farPainted, farExited, floor;
    int page = 1;
    for (int run = 0; run < runs; ++run) {
        for (bool far : {false, true}) {
            // A far page is 97 pages on (it has not been drawn); the next one was drawn ahead.
            page = far ? (page + 96) % 300 + 1 : page % 300 + 1;
            const auto t0 = Clock::now();
            const pid_t pid = Spawn({remote, "goto", std::to_string(page)});
            if (pid < 0)
                return 1;
            bool exited = false;
            double exitedAt = 0;
            while (!RowShows(driver, c, row, width, page) && Clock::now() - t0 < 5s) {
                if (!exited && (exited = Exited(pid, false)))
                    exitedAt = Ms(Clock::now() - t0);
            }
            const double painted = Ms(Clock::now() - t0);
            if (!exited) {
                Exited(pid, true);
                exitedAt = Ms(Clock::now() - t0);
            }
            (far ? farPainted : nearPainted).push_back(painted);
            (far ? farExited : nearExited).push_back(exitedAt);
            std::this_thread::sleep_for(200ms);  // the neighbours are drawn ahead meanwhile
        }
        const auto b0 = Clock::now();
        const pid_t pid = Spawn({"busctl", "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetId"});
        if (pid < 0)
            return 1;
        Exited(pid, true);
        floor.push_back(Ms(Clock::now() - b0));
    }
    // goto with a place: from the command to the place's ring painted, on a page not drawn yet.
    const int height = driver.X().GetGeometry(driver.ViewWindow()).height;
    std::vector<double> atPainted;
    for (int run = 0; run < runs; ++run) {
        page = (page + 96) % 300 + 1;
        // The ring of the last place goes first (1.5 s), so that the next one is a new one.
        while (ShowsRing(driver, c, width, height))
            std::this_thread::sleep_for(20ms);
        const auto t0 = Clock::now();
        const pid_t pid = Spawn({remote, "goto", std::to_string(page), "--at", "100,400"});
        if (pid < 0)
            return 1;
        while (!(ShowsRing(driver, c, width, height) && RowShows(driver, c, row, width, page)) && Clock::now() - t0 < 5s) {
        }
        atPainted.push_back(Ms(Clock::now() - t0));
        Exited(pid, true);
    }
    std::printf("%-28s %10s %10s %10s %8s\n", "folio-remote goto", "painted", "exited", "busctl", "ratio");
    std::printf("%-28s %10.1f %10.1f %10.1f %8.2f\n", "next page (drawn ahead)", Median(nearPainted),
                Median(nearExited), Median(floor), Median(nearPainted) / Median(floor));
    std::printf("%-28s %10.1f %10.1f %10.1f %8.2f\n", "page 97 on (drawn on call)", Median(farPainted),
                Median(farExited), Median(floor), Median(farPainted) / Median(floor));
    std::printf("%-28s %10.1f %10s %10.1f %8.2f\n", "--at X,Y, ring painted", Median(atPainted), "-", Median(floor),
                Median(atPainted) / Median(floor));
    driver.Stop();
    test::ViewerDriver::EndServer();
    xcb_disconnect(c);
    return 0;
}
