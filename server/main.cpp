// SPDX-License-Identifier: AGPL-3.0-or-later
// folio-server: serves the document server's classes on the session bus and shows documents
// inside the windows its callers hand over.

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"
#include "platform/com/com.h"
#include "server/BusPump.h"
#include "server/automation/AppObject.h"
#include "server/automation/FolioServer.h"
#include "server/document/DocumentEditing.h"
#include "server/document/DocumentServices.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace folio;
using namespace folio::server;

// A server the bus started for its callers ends this long after the last of them has let go of
// its objects and no document is open, so that a crashed viewer does not leave it behind.
// FOLIO_SERVER_IDLE_MS sets another time (tests use a short one).
int idleExitMs()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("FOLIO_SERVER_IDLE_MS", &ok);
    return ok && value >= 0 ? value : 10'000;
}

// The bounds on opening a document, on one page's work and on a search; FOLIO_SERVER_OPEN_MS,
// FOLIO_SERVER_PAGE_MS and FOLIO_SERVER_SEARCH_MS set others (tests use short ones).
ServerLimits serverLimits()
{
    ServerLimits limits;
    bool ok = false;
    if (const int open = qEnvironmentVariableIntValue("FOLIO_SERVER_OPEN_MS", &ok); ok && open > 0)
        limits.openTime = std::chrono::milliseconds(open);
    if (const int page = qEnvironmentVariableIntValue("FOLIO_SERVER_PAGE_MS", &ok); ok && page > 0)
        limits.pageTime = std::chrono::milliseconds(page);
    if (const int search = qEnvironmentVariableIntValue("FOLIO_SERVER_SEARCH_MS", &ok); ok && search > 0)
        limits.searchTime = std::chrono::milliseconds(search);
    return limits;
}

// TERM (the session ending, a service manager stopping the server) ends the server the way Exit
// does once no client is left: its names go first, then its documents and views. The handler only
// writes a byte; the event loop reads it and quits.
int g_termWrite = -1;

void onTerm(int)
{
    const char byte = 1;
    (void)!::write(g_termWrite, &byte, 1);
}

std::unique_ptr<QSocketNotifier> quitOnTerm(QCoreApplication& app)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return nullptr;
    g_termWrite = fds[1];
    auto notifier = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &app, [&app, fd = fds[0]] {
        char byte = 0;
        while (::read(fd, &byte, 1) > 0) {
        }
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    return notifier;
}

int serve(QCoreApplication& app)
{
    RegisterFolioInterfaces();
    auto& transport = com::bus::UseSessionBus();
    if (com::FAILED(transport.Open())) {
        std::fprintf(stderr, "folio-server: cannot connect to the session bus\n");
        return 1;
    }

    DocumentServices services(serverLimits());
    FolioServer server(services);
    auto application = com::Make<AppObject>(server);

    const struct {
        com::CLSID clsid;
        ClassFactory::Kind kind;
    } classes[] = {
        {CLASS_FolioApp, ClassFactory::Kind::App},
        {CLASS_FolioAVDoc, ClassFactory::Kind::AVDoc},
        {CLASS_FolioPDDoc, ClassFactory::Kind::PDDoc},
        {CLASS_FolioAVPageView, ClassFactory::Kind::PageView},
        {CLASS_FolioRect, ClassFactory::Kind::Rect},
        {CLASS_FolioPoint, ClassFactory::Kind::Point},
    };
    std::vector<com::DWORD> cookies;
    for (const auto& c : classes) {
        com::DWORD cookie = 0;
        auto factory = com::Make<ClassFactory>(server, c.kind, application);
        const com::HRESULT hr = com::CoRegisterClassObject(c.clsid, static_cast<com::IClassFactory*>(factory.Get()),
                                                           com::CLSCTX_LOCAL_SERVER, com::REGCLS_MULTIPLEUSE, &cookie);
        if (com::FAILED(hr)) {
            std::fprintf(stderr, "folio-server: cannot serve class %s (0x%08x)\n", com::GuidToString(c.clsid).c_str(),
                         static_cast<unsigned>(hr));
            return 1;
        }
        cookies.push_back(cookie);
    }
    com::DWORD activeCookie = 0;
    com::RegisterActiveObject(static_cast<CFolioApp*>(application.Get()), CLASS_FolioApp, com::ACTIVEOBJECT_STRONG, &activeCookie);

    server.callingClient = [&transport] { return transport.CallingClient(); };
    server.clientProcess = [&transport](const ClientId& client) { return transport.ClientProcess(client); };
    server.remoteReferences = [&transport] { return transport.RemoteReferenceCount(); };
    server.releaseClient = [&transport](const ClientId& client) { transport.ReleaseClient(client); };
    server.clientDisplay = [&transport](const ClientId& client) {
        return CallerDisplay {transport.ClientEnvironment(client, "DISPLAY"), transport.ClientEnvironment(client, "XAUTHORITY")};
    };
    callerLanguage() = [&transport] {
        const std::string client = transport.CallingClient();
        return client.empty() ? Language::Japanese : languageOf(transport.ClientEnvironment(client, "LANG"));
    };
    transport.SetClientLeft([&server](const std::string& client) { server.clientLeft(client); });

    BusPump pump(transport);
    pump.onLost = [&app] { app.quit(); };
    server.onExit = [&app] { app.quit(); };
    const auto term = quitOnTerm(app);

    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(idleExitMs());
    const bool exitWhenIdle = com::bus::SessionTransport::StartedByBus();
    // A closing document hands its memory back (DocumentServices::releaseMemory); what clients'
    // objects leave when they are let go is handed back once no view is open and the references
    // have settled for half a second.
    QTimer trim;
    trim.setSingleShot(true);
    trim.setInterval(500);
    QObject::connect(&trim, &QTimer::timeout, &app, [&] {
        if (server.count() == 0)
            malloc_trim(0);
    });
    auto checkIdle = [&] {
        server.referencesChanged();
        if (server.count() != 0)
            trim.stop();
        else
            trim.start();
        if (exitWhenIdle && transport.RemoteReferenceCount() == 0 && server.count() == 0)
            idle.start();
        else
            idle.stop();
    };
    QObject::connect(&idle, &QTimer::timeout, &app, [&] {
        if (transport.RemoteReferenceCount() == 0 && server.count() == 0)
            app.quit();
    });
    transport.SetReferencesChanged(checkIdle);
    // Objects kept for callers whose connections last one call each go once their document has.
    server.onViewsChanged = [&] {
        transport.ReleaseKept(&FolioServer::spent);
        checkIdle();
    };
    checkIdle();

    const int status = app.exec();

    // New callers go to a new server from here on; calls that reached this one meanwhile are
    // refused so that their callers retry there. The answer to Exit may still be queued; it goes
    // out too, before the objects go.
    transport.StopServing();
    transport.Process();
    server.closeAll();
    com::RevokeActiveObject(activeCookie, nullptr);
    for (com::DWORD cookie : cookies)
        com::CoRevokeClassObject(cookie);
    transport.SetReferencesChanged(nullptr);
    transport.SetClientLeft(nullptr);
    transport.Process();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // Drawn pages, decoded images and display lists are blocks of megabytes that come and go as a
    // document is paged through. After the first such block is freed glibc would raise its mmap
    // threshold and serve the next ones from its heaps, which keep what is freed; with the
    // threshold held, each large block is mapped on its own and goes back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // One heap for every thread. glibc gives each thread that allocates while another holds a
    // heap's lock a heap of its own (up to eight per processor), and each keeps what its thread
    // freed; the render threads' small blocks (glyphs, paths, the objects of display lists) then
    // sit in four or more heaps. Measured with bench_server memory (1,000 pages of the manual,
    // 110 photo and vector pages): peak 62-65 / 57-60 / 44-46 MiB with one heap against 69-72 /
    // 77-88 / 66-71 with glibc's default, and paging no slower (3.7-4.4 / 47-50 / 167-201 ms a
    // page against 3.7-4.2 / 49-53 / 173-215).
    mallopt(M_ARENA_MAX, 1);
    // Descriptors: every open document holds some, so the soft limit (often 1,024) is raised to
    // the hard one, and the documents of all clients are bounded below it (FolioServer).
    if (struct rlimit limit {}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // A printing system or display that goes away while being written to must fail that write,
    // not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    // The server binds to no display of its own: each caller's window call opens (or shares) a
    // connection to the display that caller is on (server/view/XDisplay.h). Qt Core drives the
    // event loop: the bus, the X connections and the timers are its sockets and timers.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("folio-server"));
    // A save that a killed server left half done left a temporary file beside its target; the
    // target itself is whole either way.
    folio::server::removeUnfinishedSaves();

    com::OleInitialize(nullptr);
    const int status = serve(app);
    com::OleUninitialize();
    return status;
}
