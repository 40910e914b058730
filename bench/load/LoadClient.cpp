// SPDX-License-Identifier: AGPL-3.0-or-later
// One client of the load benchmark: a process of its own (so a bus connection of its own) that
// does what a viewer does, over and over for a given time, in a window of its own: open a
// document, page through it, zoom, close it; at the end it shuts down as the viewer does. It
// prints one line: "calls N failures F p50 US p99 US max US first TEXT".
//
//   folio-load-client SECONDS PDF...

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"
#include "platform/com/com.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace com;
using namespace folio;
using Clock = std::chrono::steady_clock;

namespace {

// Runs open, page, zoom and close rounds against the server until the time is up, passing the
// calls of each round through one Tally, which times them and reports whether they succeeded. A
// failed connect, open or lookup abandons the round, and the next one moves on to the next file.
// The opener and the application pointer live across rounds, while the other interface pointers
// are dropped at the end of each. After the shut-down calls the collected times are sorted and
// reduced to the one printed line.
struct Tally {
    std::vector<double> micros;
    long failures = 0;
    std::string first;

    // Times one call; a failure is counted with its description.
    template <class F>
    bool operator()(const char* what, F&& call)
    {
        const auto start = Clock::now();
        const HRESULT hr = call();
        // Recorded before the result is looked at, so failed calls count in the number of calls
        // and in the percentiles too.
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (SUCCEEDED(hr))
            return true;
        ++failures;
        // Only the first failure is described; later ones just raise the count.
        if (first.empty()) {
            ErrorFields fields;
            char code[16];
            std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(hr));
            first = std::string(what) + " " + code;
            // The description is optional: without error information the text is just the call's
            // name and the code as eight hex digits.
            if (TakeErrorInfo(&fields)) {
                first += ' ';
                first += ToUtf8(fields.description);
            }
        }
        return false;
    }
};

// A null dispatch becomes E_POINTER, so a getter that succeeds without handing out an object is
// still tallied as a failure, at the cast.
template <class I>
HRESULT cast(const ComPtr<IDispatch>& dispatch, ComPtr<I>* out)
{
    return dispatch ? dispatch.As(out) : E_POINTER;
}

// The viewer's attach-or-start.
template <class I>
HRESULT connect(REFCLSID clsid, ComPtr<I>* out)
{
    ComPtr<IUnknown> unknown;
    // An instance that is already running is preferred; one is created only when none can be
    // reached.
    HRESULT hr = GetActiveObject(clsid, nullptr, unknown.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_OF<IUnknown>,
                              unknown.ReleaseAndGetVoidAddressOf());
    return SUCCEEDED(hr) ? unknown.As(out) : hr;
}

// Staggers the windows by index: 47 leaves 7 modulo 20, which puts the window at x 210, y 140.
std::uint32_t hostWindow(xcb_connection_t* c, int index)
{
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    // The values must stand in the order of their mask bits, back pixel before override-redirect.
    // Override-redirect keeps a window manager from taking over the window.
    const std::uint32_t values[] = {screen->white_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(30 * (index % 20)),
                      static_cast<std::int16_t>(20 * (index % 20)), 480, 360, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    // Waiting for this reply forces a round trip, so the X server has handled the create and map
    // requests before the window's id is given to another process. The reply is allocated by xcb
    // and has to be freed.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return window;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: folio-load-client SECONDS PDF...\n");
        return 2;
    }
    // Taken before any setup, so the time spent connecting counts against the given seconds.
    const auto until = Clock::now() + std::chrono::duration<double>(std::atof(argv[1]));
    std::vector<std::string> files(argv + 2, argv + argc);
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "folio-load-client: no X display\n");
        return 2;
    }
    // The process id serves as the index, which spreads the windows of clients running at once.
    const std::uint32_t window = hostWindow(x, static_cast<int>(getpid()));

    OleInitialize(nullptr);
    RegisterFolioInterfaces();
    bus::UseSessionBus();
    Tally tally;
    {
        // These pointers sit in an inner block so that they are released before OleUninitialize
        // runs.
        ComPtr<CFolioApp> app;
        ComPtr<CFolioAVDoc> opener;
        // Shared by the calls that return a flag; the tally judges them by their HRESULT alone.
        VARIANT_BOOL ok = 0;
        // The deadline is checked between rounds only, so a round that has begun runs to its end.
        // A round cut short by continue still advances the counter and with it the choice of file.
        for (std::size_t round = 0; Clock::now() < until; ++round) {
            if (!opener && !tally("connect", [&] { return connect(CLASS_FolioAVDoc, &opener); }))
                continue;
            BStr path(FromUtf8(files[round % files.size()]));
            // Closes what the previous round left open; in the first round it is called on an
            // opener that has opened nothing yet.
            tally("Close", [&] { return opener->Close(-1, &ok); });
            if (!tally("OpenInWindowEx", [&] {
                    return opener->OpenInWindowEx(path.Get(), static_cast<LONG>(window), 4, 0, 0, 0, 1, 100, 100, 0, &ok);
                }))
                continue;
            if (!app && !tally("connect", [&] { return connect(CLASS_FolioApp, &app); }))
                continue;
            ComPtr<IDispatch> dispatch;
            ComPtr<CFolioAVDoc> view;
            ComPtr<CFolioPDDoc> doc;
            ComPtr<CFolioAVPageView> pages;
            // The order matters: each getter refills the same dispatch pointer, and the cast after
            // it must take its interface before the next getter replaces it. The first failure
            // skips the remaining calls.
            if (!tally("GetAVDoc", [&] { return app->GetAVDoc(0, dispatch.ReleaseAndGetAddressOf()); }) ||
                !tally("cast", [&] { return cast(dispatch, &view); }) ||
                !tally("GetPDDoc", [&] { return view->GetPDDoc(dispatch.ReleaseAndGetAddressOf()); }) ||
                !tally("cast", [&] { return cast(dispatch, &doc); }) ||
                !tally("GetAVPageView", [&] { return view->GetAVPageView(dispatch.ReleaseAndGetAddressOf()); }) ||
                !tally("cast", [&] { return cast(dispatch, &pages); }))
                continue;
            // As the viewer rebinds its components: the view it opened is the one it holds now.
            opener = view;
            // Starting at 0 means that a failed first GetNumPages leaves the paging loop below
            // without a step.
            LONG count = 0, page = 0;
            BStr title;
            tally("GetPageNum", [&] { return pages->GetPageNum(&page); });
            tally("GetNumPages", [&] { return doc->GetNumPages(&count); });
            tally("GetTitle", [&] { return view->GetTitle(title.ReleaseAndGetAddressOf()); });
            // Steps through at most five pages after page 0 and stops at the last: 12 pages give
            // steps 1 to 5, 3 pages give 1 and 2. The count is read again in each step, so the
            // bound follows the latest answer.
            for (LONG step = 1; step <= 5 && step < count; ++step) {
                tally("GetNumPages", [&] { return doc->GetNumPages(&count); });
                tally("GoTo_", [&] { return pages->GoTo_(step, &ok); });
                tally("GetPageNum", [&] { return pages->GetPageNum(&page); });
            }
            tally("GetNumPages", [&] { return doc->GetNumPages(&count); });
            tally("ZoomTo", [&] { return pages->ZoomTo(0, 100, &ok); });
            tally("GetNumPages", [&] { return doc->GetNumPages(&count); });
            tally("ZoomTo", [&] { return pages->ZoomTo(4, 0, &ok); });
            // Every other round closes the document as the shut-down does; the others leave it to
            // the next open.
            if (round % 2 == 0) {
                tally("Close", [&] { return view->Close(1, &ok); });
                tally("Close", [&] { return doc->Close(&ok); });
            }
        }
        // The viewer's shut-down.
        if (opener)
            tally("Close", [&] { return opener->Close(1, &ok); });
        // If no round got as far as the application object, it is connected here so that the
        // shut-down calls are still made.
        if (app || tally("connect", [&] { return connect(CLASS_FolioApp, &app); })) {
            tally("CloseAllDocs", [&] { return app->CloseAllDocs(&ok); });
            tally("Hide", [&] { return app->Hide(&ok); });
            tally("Exit", [&] { return app->Exit(&ok); });
        }
    }
    OleUninitialize();
    xcb_disconnect(x);

    // Both the percentile lookup and the maximum, taken from the back, rely on this order.
    std::sort(tally.micros.begin(), tally.micros.end());
    auto at = [&](double q) {
        // Scales by the last index and rounds down, so the result is a measured time: with 10
        // samples, 0.5 gives index 4 and 0.99 gives index 8.
        return tally.micros.empty() ? 0.0 : tally.micros[static_cast<std::size_t>(q * static_cast<double>(tally.micros.size() - 1))];
    };
    // The load benchmark reads this line back with sscanf, so its words and order must match
    // there; it takes "-" to mean that nothing failed.
    std::printf("calls %zu failures %ld p50 %.0f p99 %.0f max %.0f first %s\n", tally.micros.size(), tally.failures, at(0.5),
                at(0.99), tally.micros.empty() ? 0.0 : tally.micros.back(), tally.first.empty() ? "-" : tally.first.c_str());
    // Status 1 means that calls failed but the run finished; the load benchmark counts only a
    // higher status as a client that did not finish.
    return tally.failures == 0 ? 0 : 1;
}
