// SPDX-License-Identifier: AGPL-3.0-or-later
// What a flood of X events sent to a view window by another X client costs the server: its
// resident memory and another client's calls. A document of 300 pages is shown in a window of
// the benchmark's own with the keyboard on the view; then a second X connection sends the view's
// window, as any program on the display can, one of these floods:
//
//   keys      XEmbed messages of every opcode (0 to 20 and two huge ones), then 20,000 synthetic
//             key presses and releases of Page Down and Page Up mixed with 5,000 XEmbed messages
//   embedded  the same keys, after the benchmark's window has embedded the view (XEmbed) and given
//             it the focus, so that the view takes every forwarded key as an embedder's
//   xembed    20,000 XEmbed messages naming some other window as the view's embedder each
//   pointer   20,000 synthetic pointer motions, button presses and releases, exposures and
//             configure notifications
//   expose    real exposures: a window of its own mapped over the view and unmapped again, 5,000
//             times, each time the X server tells the view to draw what was covered
//
// Meanwhile another bus client pages the document with GoTo_, each call timed; the same client's
// calls before the flood are the reference. The server's resident memory is sampled every 2 ms.
//
//   bench_event_flood [--flood keys|embedded|xembed|pointer|expose] [--calls N] [--rounds N] [--after-ms N]
//
// (300 calls alone; paging goes on for 2000 ms after the flood is sent.)
//
// It runs inside the private test environment (scripts/with-harness), whose bus starts the
// server. Exit status 0 when the flood raised the server's memory by at most 64 MiB, no call
// during it waited more than 100 ms and no call failed.

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/harness/Harness.h"

#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace com;
using namespace folio;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kAvDocIid = "{9B4CD3E8-4981-101B-9CA8-9240CE2738AE}";

std::string className(REFCLSID clsid) { return bus::ClassBusName(clsid); }
std::string classPath(REFCLSID clsid) { return bus::ClassObjectPath(clsid); }

// Resident memory of a process in KiB ("VmRSS", or the peak so far, "VmHWM").
long memoryOf(pid_t pid, const char* field = "VmRSS")
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field) + 1);
    return -1;
}

// The processor time a process has used so far, in milliseconds.
double cpuOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the command's name, which is in parentheses and may hold spaces.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::atol(field.c_str());
    }
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Server {
    std::string unique;
    pid_t pid = 0;
};

Server serverOf(sd_bus* connection, const std::string& name)
{
    Server server;
    sd_bus_creds* creds = nullptr;
    const char* owner = nullptr;
    if (sd_bus_get_name_creds(connection, name.c_str(), SD_BUS_CREDS_UNIQUE_NAME | SD_BUS_CREDS_PID, &creds) >= 0) {
        if (sd_bus_creds_get_unique_name(creds, &owner) >= 0)
            server.unique = owner;
        sd_bus_creds_get_pid(creds, &server.pid);
    }
    sd_bus_creds_unref(creds);
    return server;
}

struct Figures {
    double median = 0, p99 = 0, worst = 0;
    int calls = 0, failed = 0;
};

Figures figuresOf(std::vector<double> times, int failed)
{
    Figures figures;
    figures.failed = failed;
    figures.calls = static_cast<int>(times.size());
    if (times.empty())
        return figures;
    std::sort(times.begin(), times.end());
    figures.median = times[times.size() / 2];
    figures.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    figures.worst = times.back();
    return figures;
}

double timedGoTo(sd_bus* connection, const Server& server, const std::string& pages, int page, bool* failed)
{
    sd_bus_message* reply = nullptr;
    const auto start = Clock::now();
    const int r = sd_bus_call_method(connection, server.unique.c_str(), pages.c_str(), "Folio.CFolioAVPageView",
                                     "GoTo_", nullptr, &reply, "i", page);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    sd_bus_message_unref(reply);
    *failed = r < 0;
    return ms;
}

// The X connection that sends the flood: another program on the same display.
class Flooder {
public:
    Flooder(xcb_window_t view, xcb_window_t root) : m_view(view), m_root(root)
    {
        m_c = xcb_connect(nullptr, nullptr);
        const char* name = "_XEMBED";
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        m_xembed = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_c);
        m_next = firstCode(symbols, XK_Next);
        m_prior = firstCode(symbols, XK_Prior);
        xcb_key_symbols_free(symbols);
    }
    ~Flooder() { xcb_disconnect(m_c); }

    void xembed(std::uint32_t opcode, std::uint32_t detail, std::uint32_t data1)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = m_view;
        event.type = m_xembed;
        event.data.data32[0] = XCB_CURRENT_TIME;
        event.data.data32[1] = opcode;
        event.data.data32[2] = detail;
        event.data.data32[3] = data1;
        send(&event);
    }

    void key(bool press, bool down)
    {
        xcb_key_press_event_t event{};
        event.response_type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
        event.detail = down ? m_next : m_prior;
        event.root = m_root;
        event.event = m_view;
        event.event_x = event.event_y = 60;
        event.same_screen = 1;
        send(&event);
    }

    void pointer(int i)
    {
        xcb_motion_notify_event_t motion{};
        motion.response_type = XCB_MOTION_NOTIFY;
        motion.root = m_root;
        motion.event = m_view;
        motion.event_x = static_cast<std::int16_t>(i % 300);
        motion.event_y = static_cast<std::int16_t>(i % 200);
        motion.state = XCB_BUTTON_MASK_1;
        motion.same_screen = 1;
        send(&motion);
        if (i % 10 == 0) {
            xcb_button_press_event_t press{};
            press.response_type = i % 20 == 0 ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE;
            press.detail = i % 40 < 20 ? 1 : 5;
            press.root = m_root;
            press.event = m_view;
            press.event_x = 50;
            press.event_y = 50;
            press.same_screen = 1;
            send(&press);
        }
        if (i % 10 == 5) {
            xcb_expose_event_t expose{};
            expose.response_type = XCB_EXPOSE;
            expose.window = m_view;
            expose.width = 400;
            expose.height = 500;
            send(&expose);
        }
        if (i % 100 == 50) {
            xcb_configure_notify_event_t configure{};
            configure.response_type = XCB_CONFIGURE_NOTIFY;
            configure.event = configure.window = m_view;
            configure.width = static_cast<std::uint16_t>(1000 + i % 3000);
            configure.height = static_cast<std::uint16_t>(1000 + i % 2000);
            send(&configure);
        }
    }

    // A window of the flooder's own over the view, mapped and unmapped `times` times: each unmap
    // has the X server itself tell the view to draw what was covered.
    void cover(int times)
    {
        const xcb_window_t over = xcb_generate_id(m_c);
        const std::uint32_t values[] = {1};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, over, m_root, 0, 0, 400, 500, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
        for (int i = 0; i < times; ++i) {
            xcb_map_window(m_c, over);
            xcb_unmap_window(m_c, over);
            if (i % 200 == 0)
                flush();
        }
        xcb_destroy_window(m_c, over);
    }

    // Until the X server has taken every request sent so far.
    void flush() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

private:
    static xcb_keycode_t firstCode(xcb_key_symbols_t* symbols, xcb_keysym_t symbol)
    {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, symbol);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        return code;
    }

    template <class Event>
    void send(const Event* event)
    {
        // No event mask: the event goes to the window's maker, the server.
        static_assert(sizeof(Event) <= 32);
        char bytes[32] = {};
        std::memcpy(bytes, event, sizeof(Event));
        xcb_send_event(m_c, 0, m_view, XCB_EVENT_MASK_NO_EVENT, bytes);
        if (++m_sent % 500 == 0)
            xcb_flush(m_c);
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_view;
    xcb_window_t m_root;
    xcb_atom_t m_xembed = XCB_NONE;
    xcb_keycode_t m_next = 0, m_prior = 0;
    long m_sent = 0;
};

void sendFlood(const std::string& kind, xcb_window_t view, xcb_window_t root)
{
    Flooder flooder(view, root);
    if (kind == "keys" || kind == "embedded") {
        // Every opcode the protocol has and some it has not, naming the root as the embedder.
        for (std::uint32_t opcode = 0; opcode <= 20; ++opcode)
            flooder.xembed(opcode, opcode, root);
        flooder.xembed(0x7fffffff, 0xffffffff, 0xffffffff);
        flooder.xembed(0xffffffff, 0x7fffffff, root);
        for (int i = 0; i < 10000; ++i) {
            // Runs of 50 pages down, then 50 up, so that each key turns a page.
            const bool down = (i / 50) % 2 == 0;
            flooder.key(true, down);
            flooder.key(false, down);
            if (i % 2 == 0)
                flooder.xembed(static_cast<std::uint32_t>(i % 21), 0, static_cast<std::uint32_t>(i));
        }
    } else if (kind == "xembed") {
        for (int i = 0; i < 20000; ++i)
            flooder.xembed(0, 0, i % 2 ? root : static_cast<std::uint32_t>(0x200000 + i));
    } else if (kind == "pointer") {
        for (int i = 0; i < 20000; ++i)
            flooder.pointer(i);
    } else {
        flooder.cover(5000);
    }
    flooder.flush();
}

} // namespace

int main(int argc, char** argv)
{
    int calls = 300;
    int rounds = 1;
    int afterMs = 2000;
    std::string kind = "keys";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--calls") == 0)
            calls = std::max(50, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--after-ms") == 0)
            afterMs = std::max(0, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--flood") == 0)
            kind = argv[i + 1];
    }
    if (kind != "keys" && kind != "embedded" && kind != "xembed" && kind != "pointer" && kind != "expose") {
        std::fprintf(stderr, "bench_event_flood: --flood is keys, embedded, xembed, pointer or expose\n");
        return 2;
    }
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::fprintf(stderr, "bench_event_flood: run it inside scripts/with-harness\n");
        return 2;
    }
    test::ScratchDir dir;
    const std::string file = dir.file("many.pdf");
    fixtures::writeFixture(file, {.pages = 300, .title = "Many"});

    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const xcb_window_t window = xcb_generate_id(x);
    const std::uint32_t overrideRedirect[] = {1};
    xcb_create_window(x, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 400, 500, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, overrideRedirect);
    xcb_map_window(x, window);
    std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));

    sd_bus* connection = nullptr;
    if (sd_bus_open_user(&connection) < 0) {
        std::fprintf(stderr, "bench_event_flood: no session bus\n");
        return 2;
    }
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string view;
    if (sd_bus_call_method(connection, className(CLASS_FolioAVDoc).c_str(), classPath(CLASS_FolioAVDoc).c_str(),
                           "Folio.COM.ClassObject", "CreateInstance", &error, &reply, "sa{ss}", kAvDocIid, 1, "DISPLAY",
                           std::getenv("DISPLAY")) >= 0) {
        const char* object = nullptr;
        if (sd_bus_message_read(reply, "o", &object) >= 0)
            view = object;
    }
    sd_bus_message_unref(reply);
    reply = nullptr;
    const Server server = serverOf(connection, className(CLASS_FolioAVDoc));
    if (view.empty() || server.pid == 0 ||
        sd_bus_call_method(connection, server.unique.c_str(), view.c_str(), "Folio.CFolioAVDoc", "OpenInWindowEx",
                           &error, &reply, "siiiinninn", file.c_str(), static_cast<int>(window), 4, 0, 0, 0, 1, 100,
                           100, 0) < 0) {
        std::fprintf(stderr, "bench_event_flood: the open failed: %s\n", error.message ? error.message : "?");
        return 1;
    }
    sd_bus_message_unref(reply);
    reply = nullptr;
    int viewWindow = 0;
    const char* pages = nullptr;
    if (sd_bus_call_method(connection, server.unique.c_str(), view.c_str(), "Folio.CFolioAVDoc", "GetWindowHandle",
                           &error, &reply, "") < 0 ||
        sd_bus_message_read(reply, "i", &viewWindow) < 0) {
        std::fprintf(stderr, "bench_event_flood: no view window\n");
        return 1;
    }
    sd_bus_message_unref(reply);
    reply = nullptr;
    if (sd_bus_call_method(connection, server.unique.c_str(), view.c_str(), "Folio.CFolioAVDoc", "GetAVPageView",
                           &error, &reply, "") < 0 ||
        sd_bus_message_read(reply, "o", &pages) < 0) {
        std::fprintf(stderr, "bench_event_flood: no page view\n");
        return 1;
    }
    const std::string pageView = pages;
    sd_bus_message_unref(reply);

    if (kind == "embedded") {
        // The window that holds the view embeds it and gives it the focus, as an XEmbed embedder
        // does; from then on the view takes the keys sent to it as the embedder's.
        Flooder embedder(static_cast<xcb_window_t>(viewWindow), screen->root);
        embedder.xembed(0, 0, window);
        embedder.xembed(4, 0, 0);
        embedder.flush();
    } else {
        // The keyboard on the view, as after a click in it.
        xcb_set_input_focus(x, XCB_INPUT_FOCUS_POINTER_ROOT, static_cast<xcb_window_t>(viewWindow), XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    }

    std::vector<double> quietTimes;
    int quietFailed = 0;
    for (int i = 0; i < calls; ++i) {
        bool failed = false;
        quietTimes.push_back(timedGoTo(connection, server, pageView, i % 10, &failed));
        quietFailed += failed;
    }
    const Figures quiet = figuresOf(quietTimes, quietFailed);

    std::vector<double> floodTimes, firstAfter;
    double cpu = 0;
    int floodFailed = 0;
    long before = memoryOf(server.pid), peak = before;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<bool> sent{false}, stop{false};
        std::atomic<long> roundPeak{memoryOf(server.pid)};
        std::thread sampler([&] {
            while (!stop) {
                roundPeak = std::max(roundPeak.load(), memoryOf(server.pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::thread flood([&] {
            sendFlood(kind, static_cast<xcb_window_t>(viewWindow), screen->root);
            sent = true;
        });
        // Paging while the flood is sent, then the first call after it, then on for a while as
        // the server works through what it was sent.
        const double cpuBefore = cpuOf(server.pid);
        int i = 0;
        while (!sent) {
            bool failed = false;
            floodTimes.push_back(timedGoTo(connection, server, pageView, i++ % 10, &failed));
            floodFailed += failed;
        }
        flood.join();
        bool failed = false;
        firstAfter.push_back(timedGoTo(connection, server, pageView, 5, &failed));
        floodFailed += failed;
        const auto sentAt = Clock::now();
        while (Clock::now() - sentAt < std::chrono::milliseconds(afterMs)) {
            floodTimes.push_back(timedGoTo(connection, server, pageView, i++ % 10, &failed));
            floodFailed += failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        cpu += cpuOf(server.pid) - cpuBefore;
        stop = true;
        sampler.join();
        peak = std::max(peak, roundPeak.load());
    }
    const Figures flooded = figuresOf(floodTimes, floodFailed);
    const Figures after = figuresOf(firstAfter, 0);
    const long settled = memoryOf(server.pid);

    std::printf("flood \"%s\", %d round(s): the server's resident memory (MiB) and another client's GoTo_ (ms)\n",
                kind.c_str(), rounds);
    std::printf("| memory before | peak | after | peak - before |\n|---|---|---|---|\n");
    std::printf("| %.1f | %.1f | %.1f | %.1f |\n", before / 1024.0, peak / 1024.0, settled / 1024.0,
                (peak - before) / 1024.0);
    std::printf("| GoTo_ | calls | median | p99 | worst | failed |\n|---|---|---|---|---|---|\n");
    std::printf("| alone | %d | %.3f | %.3f | %.3f | %d |\n", quiet.calls, quiet.median, quiet.p99, quiet.worst,
                quiet.failed);
    std::printf("| during the flood | %d | %.3f | %.3f | %.3f | %d |\n", flooded.calls, flooded.median, flooded.p99,
                flooded.worst, flooded.failed);
    std::printf("| first after it | %d | %.3f | - | %.3f | - |\n", after.calls, after.median, after.worst);
    std::printf("the server's processor time from the flood's start to %d ms after it was sent: %.0f ms\n", afterMs,
                cpu);
    sd_bus_flush_close_unref(connection);
    xcb_disconnect(x);
    const bool ok = peak - before <= 64 * 1024 && flooded.worst <= 100.0 && flooded.failed == 0 && quiet.failed == 0;
    return ok ? 0 : 1;
}
