// SPDX-License-Identifier: AGPL-3.0-or-later
// What displays that answer badly cost the server's other clients: while callers keep naming
// "displays" that accept a connection and then say nothing (20) or one byte and then nothing
// (20), another client pages a document on the real display, and each of its GoTo_ calls is timed
// from the call to the reply. The same client's calls without the flood, in the same run, are the
// reference.
//
//   bench_display_flood [--calls N]       (1000 calls each, with and without the flood)
//
// It runs inside the private test environment (scripts/with-harness), whose bus starts the
// server. Every client is a plain sd-bus connection, as any program's. Exit status 0 when the
// flood's p99 is at most 5 ms and no call of the paging client failed.

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/harness/Harness.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace com;
using namespace folio;
using Clock = std::chrono::steady_clock;

namespace {

// A "display" on loopback: it takes every connection and answers it nothing, or one byte.
struct FakeDisplay {
    int number = 0;
    int listener = -1;
    bool oneByte = false;
};

FakeDisplay listenAsDisplay(int from, bool oneByte)
{
    FakeDisplay display;
    display.oneByte = oneByte;
    display.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (display.number = from; display.number < from + 400; ++display.number) {
        address.sin_port = htons(static_cast<uint16_t>(6000 + display.number));
        if (bind(display.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            break;
    }
    listen(display.listener, 64);
    return display;
}

// Takes the fake displays' connections and keeps them open, silent after their byte, until stop.
void serveFakes(const std::vector<FakeDisplay>& displays, const std::atomic<bool>& stop)
{
    std::vector<int> open;
    while (!stop) {
        std::vector<pollfd> watched;
        for (const FakeDisplay& d : displays)
            watched.push_back({d.listener, POLLIN, 0});
        if (poll(watched.data(), watched.size(), 20) <= 0)
            continue;
        for (std::size_t i = 0; i < displays.size(); ++i) {
            if (!(watched[i].revents & POLLIN))
                continue;
            const int fd = accept4(displays[i].listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (displays[i].oneByte)
                (void)!send(fd, "\1", 1, MSG_NOSIGNAL);
            open.push_back(fd);
        }
        // Connections that the server gave up on are closed on our side too.
        std::erase_if(open, [](int fd) {
            char drain[64];
            if (recv(fd, drain, sizeof drain, MSG_DONTWAIT) == 0) {
                close(fd);
                return true;
            }
            return false;
        });
    }
    for (int fd : open)
        close(fd);
}

const char* const kAvDocIid = "{9B4CD3E8-4981-101B-9CA8-9240CE2738AE}";

std::string className(REFCLSID clsid) { return bus::ClassBusName(clsid); }
std::string classPath(REFCLSID clsid) { return bus::ClassObjectPath(clsid); }

// A new document view for a client that says it is on `display`.
std::string createView(sd_bus* connection, const std::string& display)
{
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string path;
    if (sd_bus_call_method(connection, className(CLASS_FolioAVDoc).c_str(), classPath(CLASS_FolioAVDoc).c_str(),
                           "Folio.COM.ClassObject", "CreateInstance", &error, &reply, "sa{ss}", kAvDocIid, 1, "DISPLAY",
                           display.c_str())
        >= 0) {
        const char* object = nullptr;
        if (sd_bus_message_read(reply, "o", &object) >= 0)
            path = object;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return path;
}

// The server's unique name, which objects are called at.
std::string ownerOf(sd_bus* connection, const std::string& name)
{
    const char* owner = nullptr;
    sd_bus_creds* creds = nullptr;
    std::string unique;
    if (sd_bus_get_name_creds(connection, name.c_str(), SD_BUS_CREDS_UNIQUE_NAME, &creds) >= 0
        && sd_bus_creds_get_unique_name(creds, &owner) >= 0)
        unique = owner;
    sd_bus_creds_unref(creds);
    return unique;
}

// One caller on a fake display: opens a document into a window there, again and again, each open
// failing once the server has given up on the display.
void flood(const std::string& display, const std::string& file, const std::atomic<bool>& stop)
{
    sd_bus* connection = nullptr;
    if (sd_bus_open_user(&connection) < 0)
        return;
    const std::string server = ownerOf(connection, className(CLASS_FolioAVDoc));
    const std::string view = createView(connection, display);
    while (!stop && !view.empty()) {
        sd_bus_message* reply = nullptr;
        (void)sd_bus_call_method(connection, server.c_str(), view.c_str(), "Folio.CFolioAVDoc", "OpenInWindowEx", nullptr,
                                 &reply, "siiiinninn", file.c_str(), 0x200001, 4, 0, 0, 0, 1, 100, 100, 0);
        sd_bus_message_unref(reply);
        // As a program that tries again does, a moment later.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sd_bus_flush_close_unref(connection);
}

struct Figures {
    double median = 0, p99 = 0, worst = 0;
    int failed = 0;
};

Figures pageRepeatedly(sd_bus* connection, const std::string& server, const std::string& pages, int calls)
{
    std::vector<double> times;
    Figures figures;
    for (int i = 0; i < calls; ++i) {
        sd_bus_message* reply = nullptr;
        const auto start = Clock::now();
        const int r = sd_bus_call_method(connection, server.c_str(), pages.c_str(), "Folio.CFolioAVPageView", "GoTo_",
                                         nullptr, &reply, "i", i % 10);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (r < 0)
            ++figures.failed;
        sd_bus_message_unref(reply);
    }
    std::sort(times.begin(), times.end());
    figures.median = times[times.size() / 2];
    figures.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    figures.worst = times.back();
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    int calls = 1000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--calls") == 0)
            calls = std::max(100, std::atoi(argv[i + 1]));
    const char* realDisplay = std::getenv("DISPLAY");
    if (!realDisplay || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "bench_display_flood: run it inside scripts/with-harness\n");
        return 2;
    }
    test::ScratchDir dir;
    const std::string file = dir.file("ten.pdf");
    fixtures::writeFixture(file, {.pages = 10, .title = "Ten"});

    // The paging client: a document in a window of its own on the real display.
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const xcb_window_t window = xcb_generate_id(x);
    xcb_create_window(x, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 400, 500, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(x, window);
    std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));

    sd_bus* connection = nullptr;
    if (sd_bus_open_user(&connection) < 0) {
        std::fprintf(stderr, "bench_display_flood: no session bus\n");
        return 2;
    }
    const std::string view = createView(connection, realDisplay);
    const std::string server = ownerOf(connection, className(CLASS_FolioAVDoc));
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (view.empty()
        || sd_bus_call_method(connection, server.c_str(), view.c_str(), "Folio.CFolioAVDoc", "OpenInWindowEx", &error, &reply,
                              "siiiinninn", file.c_str(), static_cast<int>(window), 4, 0, 0, 0, 1, 100, 100, 0)
            < 0) {
        std::fprintf(stderr, "bench_display_flood: the open failed: %s\n", error.message ? error.message : "?");
        return 1;
    }
    sd_bus_message_unref(reply);
    reply = nullptr;
    const char* pages = nullptr;
    if (sd_bus_call_method(connection, server.c_str(), view.c_str(), "Folio.CFolioAVDoc", "GetAVPageView", &error, &reply, "")
            < 0
        || sd_bus_message_read(reply, "o", &pages) < 0) {
        std::fprintf(stderr, "bench_display_flood: no page view\n");
        return 1;
    }
    const std::string pageView = pages;
    sd_bus_message_unref(reply);

    const Figures quiet = pageRepeatedly(connection, server, pageView, calls);

    std::vector<FakeDisplay> fakes;
    for (int i = 0; i < 40; ++i)
        fakes.push_back(listenAsDisplay(fakes.empty() ? 200 : fakes.back().number + 1, i >= 20));
    std::atomic<bool> stop {false};
    std::thread fakeServer(serveFakes, std::cref(fakes), std::cref(stop));
    std::vector<std::thread> floods;
    for (const FakeDisplay& fake : fakes)
        floods.emplace_back(flood, "127.0.0.1:" + std::to_string(fake.number), file, std::cref(stop));
    // The flood's first probes are under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Figures flooded = pageRepeatedly(connection, server, pageView, calls);
    stop = true;
    for (std::thread& t : floods)
        t.join();
    fakeServer.join();
    for (const FakeDisplay& fake : fakes)
        close(fake.listener);

    std::printf("GoTo_ from another client, %d calls each (ms)\n", calls);
    std::printf("| | median | p99 | worst | failed |\n|---|---|---|---|---|\n");
    std::printf("| alone | %.3f | %.3f | %.3f | %d |\n", quiet.median, quiet.p99, quiet.worst, quiet.failed);
    std::printf("| 20 silent + 20 one-byte displays being connected to | %.3f | %.3f | %.3f | %d |\n", flooded.median,
                flooded.p99, flooded.worst, flooded.failed);
    std::printf("p99 ratio (flood / alone): %.2f; goal: p99 at most 5 ms\n", flooded.p99 / quiet.p99);
    sd_bus_flush_close_unref(connection);
    xcb_disconnect(x);
    return flooded.p99 <= 5.0 && flooded.failed == 0 && quiet.failed == 0 ? 0 : 1;
}
