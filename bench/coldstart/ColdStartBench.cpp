// SPDX-License-Identifier: AGPL-3.0-or-later
// Cold start: from nothing running to the first page of a long document settled on screen.
//   ours:  a host window of this process; CoCreateInstance of the document view (the bus starts
//          folio-server) and OpenInWindowEx into the host window;
//   peer:  mupdf's own X11 viewer started as a process on the same file.
// Both are watched from outside on the X server: a thread reads the window's pixels over and
// over, and the page has settled at the last change before they stayed the same for a second.
// Run inside the test environment with the service files of the build measured:
//
//   FOLIO_BUILD_DIR=build-release scripts/with-harness
//       build-release/bench/coldstart/bench_coldstart [file.pdf] [runs]
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"
#include "bench/common/Stats.h"
#include "tests/harness/Harness.h"

using namespace com;
using namespace folio;
using folio::bench::Median;
using folio::bench::Ms;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1024, kHeight = 768;

// Watches a window until its pixels have stayed the same for a second and are not all one colour;
// answers when they last changed, counted from `start`.
class SettleWatch {
public:
    SettleWatch(std::function<uint32_t()> window, Clock::time_point start)
        : window_(std::move(window)), start_(start), thread_([this] { Run(); })
    {
    }
    ~SettleWatch() { thread_.join(); }
    double Wait()
    {
        thread_.join();
        thread_ = std::thread([] {});
        return settled_;
    }

private:
    void Run()
    {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        std::size_t last = 0;
        Clock::time_point changed = start_;
        while (Clock::now() - start_ < 60s) {
            uint32_t w = window_();
            std::size_t hash = 0;
            bool varied = false;
            if (w) {
                auto* r = xcb_get_image_reply(
                    c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, kWidth / 2, kHeight / 2, ~0u), nullptr);
                if (r) {
                    const auto* data = reinterpret_cast<const char*>(xcb_get_image_data(r));
                    int n = xcb_get_image_data_length(r);
                    hash = std::hash<std::string_view>()(std::string_view(data, n));
                    for (int i = 4; i < n && !varied; i += 4)
                        varied = data[i] != data[0] || data[i + 1] != data[1] || data[i + 2] != data[2];
                    std::free(r);
                }
            }
            auto now = Clock::now();
            if (hash != last) {
                last = hash;
                changed = now;
            } else if (varied && now - changed > 1s) {
                settled_ = Ms(changed - start_);
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        xcb_disconnect(c);
    }

    std::function<uint32_t()> window_;
    Clock::time_point start_;
    double settled_ = -1;
    std::thread thread_;
};

bool NameHasOwner(const std::string& name)
{
    return test::shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.NameHasOwner string:" + name + " 2>/dev/null")
               .find("boolean true") != std::string::npos;
}

uint32_t HostWindow(xcb_connection_t* c)
{
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    uint32_t w = xcb_generate_id(c);
    uint32_t values[] = {screen->white_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(c, w);
    xcb_flush(c);
    return w;
}

double Ours(const std::string& path)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    uint32_t host = HostWindow(c);
    std::this_thread::sleep_for(300ms);  // mapped and framed before the clock starts
    auto start = Clock::now();
    SettleWatch watch([host] { return host; }, start);
    ComPtr<CFolioAVDoc> view;
    HRESULT hr = CoCreateInstance(CLASS_FolioAVDoc, nullptr, CLSCTX_LOCAL_SERVER, IID_OF<CFolioAVDoc>,
                                  view.ReleaseAndGetVoidAddressOf());
    VARIANT_BOOL ok = 0;
    if (SUCCEEDED(hr)) {
        BStr file(FromUtf8(path));
        hr = view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok);
    }
    double settled = watch.Wait();
    if (FAILED(hr))
        std::fprintf(stderr, "open failed: %08x\n", static_cast<unsigned>(hr));
    // Ends the server, so that the next run starts from nothing again.
    ComPtr<IUnknown> unknown;
    ComPtr<CFolioApp> app;
    if (SUCCEEDED(GetActiveObject(CLASS_FolioApp, nullptr, unknown.ReleaseAndGetAddressOf())) &&
        SUCCEEDED(unknown.As(&app))) {
        VARIANT_BOOL r;
        app->Exit(&r);
    }
    view.Reset();
    app.Reset();
    unknown.Reset();
    test::waitUntil([] { return !NameHasOwner(bus::ClassBusName(CLASS_FolioApp)); }, 10s);
    xcb_destroy_window(c, host);
    xcb_disconnect(c);
    return FAILED(hr) ? -1 : settled;
}

// The viewer's window: mupdf's X11 viewer sets no _NET_WM_PID, so it is found by its class.
uint32_t WindowOfClass(xcb_connection_t* c, uint32_t parent, std::string_view cls)
{
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
    if (!tree)
        return 0;
    uint32_t found = 0;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto* p = xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
        if (p) {
            std::string value(static_cast<const char*>(xcb_get_property_value(p)), xcb_get_property_value_length(p));
            std::transform(value.begin(), value.end(), value.begin(), [](unsigned char ch) { return std::tolower(ch); });
            if (value.find(cls) != std::string::npos)
                found = children[i];
            std::free(p);
        }
        if (!found)
            found = WindowOfClass(c, children[i], cls);
    }
    std::free(tree);
    return found;
}

double Peer(const std::string& path)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto start = Clock::now();
    test::ChildProcess mupdf({"mupdf", path});
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    SettleWatch watch([&] { return WindowOfClass(c, screen->root, "mupdf"); }, start);
    double settled = watch.Wait();
    mupdf.stop();
    xcb_disconnect(c);
    return settled;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string path = argc > 1 ? argv[1] : "/usr/share/R/doc/manual/fullrefman.pdf";
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (!test::inHarness()) {
        std::fprintf(stderr, "run inside scripts/with-harness\n");
        return 2;
    }
    OleInitialize(nullptr);
    RegisterFolioInterfaces();
    bus::UseSessionBus();
    std::vector<double> ours, peer;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(Ours(path));
        peer.push_back(Peer(path));
        std::printf("run %d: folio %.0f ms, mupdf %.0f ms\n", i + 1, ours.back(), peer.back());
    }
    double a = Median(ours), b = Median(peer);
    std::printf("cold start to first page settled (median of %d): folio %.0f ms, mupdf %.0f ms, ratio %.2f\n", runs, a,
                b, a / b);
    OleUninitialize();
    return 0;
}
