// SPDX-License-Identifier: AGPL-3.0-or-later
// A small server for the transport's tests: it serves the document server's classes with fake
// objects, through the same calls the real server uses. The document object's GetInfo doubles as a
// control channel: "pid", "id" (the object's own), "refs", "error", "crash", "sleep:<ms>" and
// "later:<ms>" (answered <ms> later through DeferCall, the loop serving other calls meanwhile).
//
// With --client it is instead a client that takes references on the server's objects, says
// "ready" on stdout and waits to be killed.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>
#include <cstring>
#include <ctime>
#include <string>

#include "Imports/Folio_TLB.h"
#include <systemd/sd-bus.h>

#include "platform/com/Bus.h"
#include "platform/com/BusHandles.h"

using namespace com;
using namespace folio;

namespace {

bool g_exit = false;
bus::SessionTransport* g_transport = nullptr;

// Deferred calls, each resumed by the loop once it is due; and how often each call was invoked.
struct Later {
    std::chrono::steady_clock::time_point due;
    std::function<void()> resume;
};
std::vector<Later> g_later;
std::map<std::uint64_t, int> g_invocations;

// Every method answers success with an empty result unless a class below overrides it.
template <class R>
R Empty()
{
    return R{};
}
#define DEFAULT_METHOD(I, N, R, P, A) \
    HRESULT N FOLIO_TLB_APPEND(R* pResult, P) override { return *pResult = Empty<R>(), S_OK; }

template <class I>
class Defaults;
#define DEFAULTS(I)                                      \
    template <>                                          \
    class Defaults<I> : public Object<I> {               \
    public:                                              \
        FOLIO_TLB_##I(DEFAULT_METHOD)                    \
    }
DEFAULTS(CFolioApp);
DEFAULTS(CFolioAVDoc);
DEFAULTS(CFolioAVPageView);
DEFAULTS(CFolioPDDoc);

class Document final : public Defaults<CFolioPDDoc> {
public:
    HRESULT GetNumPages(LONG* n) override { return *n = 10, S_OK; }
    HRESULT GetInfo(BSTR key, BSTR* result) override
    {
        std::u16string k(BstrView(key));
        std::string answer;
        if (k == u"pid") {
            answer = std::to_string(getpid());
        } else if (k == u"id") {
            answer = std::to_string(reinterpret_cast<std::uintptr_t>(this));
        } else if (k == u"refs") {
            answer = std::to_string(g_transport->RemoteReferenceCount());
        } else if (k == u"error") {
            return ReportError(MakeHResult(0x80041234),
                               ErrorFields{u"Folio.Test", u"ファイルを開けません: 壊れています。", u"folio.hlp", 42});
        } else if (k == u"crash") {
            _exit(3);
        } else if (k.rfind(u"later:", 0) == 0) {
            const long ms = std::stol(ToUtf8(k.substr(6)));
            const std::uint64_t call = bus::CurrentCallId();
            const int invoked = ++g_invocations[call];
            if (invoked == 1) {
                if (auto resume = bus::DeferCall()) {
                    g_later.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(resume)});
                    return E_PENDING;
                }
            }
            answer = "later:" + std::to_string(ms) + " invoked " + std::to_string(invoked) + " times as call " +
                     std::to_string(call);
        } else if (k.rfind(u"sleep:", 0) == 0) {
            const long ms = std::stol(ToUtf8(k.substr(6)));
            timespec t{ms / 1000, (ms % 1000) * 1'000'000L};
            nanosleep(&t, nullptr);
        } else {
            answer = "echo:" + ToUtf8(k);
        }
        *result = BStr(FromUtf8(answer)).Detach();
        return S_OK;
    }
};

class DocumentView final : public Defaults<CFolioAVDoc> {
public:
    HRESULT GetPDDoc(IDispatch** result) override
    {
        return static_cast<CFolioPDDoc*>(document_.Get())->QueryInterface(IID_OF<IDispatch>, reinterpret_cast<void**>(result));
    }
    HRESULT GetTitle(BSTR* result) override { return *result = SysAllocString(u"テスト文書"), S_OK; }

private:
    ComPtr<Document> document_ = Make<Document>();
};

class App final : public Defaults<CFolioApp> {
public:
    HRESULT GetAVDoc(LONG index, IDispatch** result) override
    {
        *result = nullptr;
        if (index != 0)
            return S_OK;  // past the end: no object
        return static_cast<CFolioAVDoc*>(view_.Get())->QueryInterface(IID_OF<IDispatch>, reinterpret_cast<void**>(result));
    }
    HRESULT Exit(VARIANT_BOOL* result) override
    {
        g_exit = true;
        return *result = VARIANT_TRUE, S_OK;
    }

private:
    ComPtr<DocumentView> view_ = Make<DocumentView>();
};

template <class T, class I>
class Factory final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return static_cast<I*>(Make<T>().Get())->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(int) override { return S_OK; }
};

// Raw sd-bus methods of the same shapes as two interface methods, for the benchmarks' reference:
// Pair(ii) -> n like DeletePages, Object(i) -> o like GetAVDoc.
int OnRawPair(sd_bus_message* m, void*, sd_bus_error*)
{
    int a = 0, b = 0;
    sd_bus_message_read(m, "ii", &a, &b);
    return sd_bus_reply_method_return(m, "n", static_cast<int16_t>(-1));
}
int OnRawObject(sd_bus_message* m, void*, sd_bus_error*)
{
    int index = 0;
    sd_bus_message_read(m, "i", &index);
    return sd_bus_reply_method_return(m, "o", "/Folio/Raw/o1");
}
const sd_bus_vtable kRawVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Pair", "ii", "n", OnRawPair, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Object", "i", "o", OnRawObject, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int Serve()
{
    RegisterFolioInterfaces();
    auto& transport = bus::UseSessionBus();
    g_transport = &transport;
    if (FAILED(transport.Open()))
        return 2;
    // A second connection of this process, for the raw reference calls; it is served by the same loop.
    // Owned, so that it is closed on every way out of the loop, a lost bus included.
    bus::Connection rawConnection;
    if (sd_bus_open_user(bus::Out(rawConnection)) < 0)
        return 2;
    sd_bus* raw = rawConnection.get();
    if (
        sd_bus_add_object_vtable(raw, nullptr, "/Folio/Raw", "Folio.Raw", kRawVtable, nullptr) < 0 ||
        sd_bus_request_name(raw, "Folio.Raw", 0) < 0)
        return 2;
    DWORD cookie;
    auto app = Make<App>();
    CoRegisterClassObject(CLASS_FolioApp, Make<Factory<App, CFolioApp>>().Get(), CLSCTX_LOCAL_SERVER,
                          REGCLS_MULTIPLEUSE, &cookie);
    CoRegisterClassObject(CLASS_FolioAVDoc, Make<Factory<DocumentView, CFolioAVDoc>>().Get(), CLSCTX_LOCAL_SERVER,
                          REGCLS_MULTIPLEUSE, &cookie);
    CoRegisterClassObject(CLASS_FolioPDDoc, Make<Factory<Document, CFolioPDDoc>>().Get(), CLSCTX_LOCAL_SERVER,
                          REGCLS_MULTIPLEUSE, &cookie);
    RegisterActiveObject(static_cast<CFolioApp*>(app.Get()), CLASS_FolioApp, ACTIVEOBJECT_STRONG, &cookie);
    while (!g_exit) {
        transport.Process();
        if (g_exit)
            break;
        while (sd_bus_process(raw, nullptr) > 0) {
        }
        pollfd p[2] = {{transport.Fd(), static_cast<short>(transport.Events()), 0},
                       {sd_bus_get_fd(raw), static_cast<short>(sd_bus_get_events(raw)), 0}};
        std::uint64_t until = transport.TimeoutMicroseconds();
        int timeoutMs = -1;
        if (until != UINT64_MAX) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::uint64_t nowUs = std::uint64_t(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
            timeoutMs = until > nowUs ? int((until - nowUs) / 1000) + 1 : 0;
        }
        for (const Later& later : g_later) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(later.due - std::chrono::steady_clock::now());
            const int ms = static_cast<int>(std::max<long long>(0, left.count()) + 1);
            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        }
        if (poll(p, 2, timeoutMs) < 0 && errno != EINTR)
            return 1;
        for (std::size_t i = 0; i < g_later.size();) {
            if (g_later[i].due > std::chrono::steady_clock::now()) {
                ++i;
                continue;
            }
            auto resume = std::move(g_later[i].resume);
            g_later.erase(g_later.begin() + static_cast<std::ptrdiff_t>(i));
            resume();
        }
        if ((p[0].revents | p[1].revents) & (POLLHUP | POLLERR))
            return 1;
    }
    transport.Process();
    return 0;
}

// Takes three references on the server's objects and waits.
int Client()
{
    RegisterFolioInterfaces();
    bus::UseSessionBus();
    static forms::TComponent owner(nullptr);
    auto* app = new TFolioApp(&owner);
    auto view = app->GetAVDoc(0);
    auto doc = forms::IntfCast<CFolioAVDoc>(view.Get());
    static ComPtr<IDispatch> keep1 = view;
    static ComPtr<IDispatch> keep2;
    doc->GetPDDoc(keep2.ReleaseAndGetAddressOf());
    std::printf("ready\n");
    std::fflush(stdout);
    pause();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    OleInitialize(nullptr);
    int rc = argc > 1 && std::strcmp(argv[1], "--client") == 0 ? Client() : Serve();
    OleUninitialize();
    return rc;
}
