// folio-server: serves the document server's four classes on the session bus and shows documents
// inside the windows its callers hand over.

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"
#include "platform/com/com.h"
#include "server/BusPump.h"
#include "server/automation/AppObject.h"
#include "server/automation/FolioServer.h"
#include "server/document/DocumentServices.h"
#include "server/view/HostWindow.h"
#include "server/view/ViewWindow.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <malloc.h>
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

// The bounds on opening a document and on one page's work; FOLIO_SERVER_OPEN_MS and
// FOLIO_SERVER_PAGE_MS set others (tests use short ones).
ServerLimits serverLimits()
{
    ServerLimits limits;
    bool ok = false;
    if (const int open = qEnvironmentVariableIntValue("FOLIO_SERVER_OPEN_MS", &ok); ok && open > 0)
        limits.openTime = std::chrono::milliseconds(open);
    if (const int page = qEnvironmentVariableIntValue("FOLIO_SERVER_PAGE_MS", &ok); ok && page > 0)
        limits.pageTime = std::chrono::milliseconds(page);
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

std::unique_ptr<QSocketNotifier> quitOnTerm(QGuiApplication& app)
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

int serve(QGuiApplication& app)
{
    RegisterFolioInterfaces();
    auto& transport = com::bus::UseSessionBus();
    if (com::FAILED(transport.Open())) {
        std::fprintf(stderr, "folio-server: cannot connect to the session bus\n");
        return 1;
    }

    DocumentServices services(serverLimits());
    // The connection that watches host windows is opened now rather than at the first open, so
    // that the first open does not wait for it.
    HostWindow::prepare();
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
    server.remoteReferences = [&transport] { return transport.RemoteReferenceCount(); };
    server.releaseClient = [&transport](const ClientId& client) { transport.ReleaseClient(client); };
    server.clientDisplay = [&transport](const ClientId& client) { return transport.ClientEnvironment(client, "DISPLAY"); };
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
    server.onViewsChanged = checkIdle;
    checkIdle();
    // The calls that came while the server looked for its display are served now.
    transport.ReleaseHeldCalls();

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

// A server the bus started without an X display (a bus whose activation environment has none)
// shows its views on the display of the client whose call started it. Qt's xcb platform talks to
// one display for the life of the process, so the display is learnt from that first call before
// the application object is made; the call itself waits, held, until the server can serve it.
void adoptFirstClientsDisplay()
{
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !com::bus::SessionTransport::StartedByBus())
        return;
    qunsetenv("DISPLAY");
    auto& transport = com::bus::UseSessionBus();
    const auto client = transport.AwaitFirstClient({CLASS_FolioApp, CLASS_FolioAVDoc, CLASS_FolioPDDoc, CLASS_FolioAVPageView}, 10'000);
    if (!client)
        return;
    if (auto display = client->find("DISPLAY"); display != client->end())
        qputenv("DISPLAY", QByteArray::fromStdString(display->second));
    // The key to that display, unless the server has one of its own.
    if (auto key = client->find("XAUTHORITY"); key != client->end() && qEnvironmentVariableIsEmpty("XAUTHORITY"))
        qputenv("XAUTHORITY", QByteArray::fromStdString(key->second));
}

int main(int argc, char** argv)
{
    // Drawn pages, decoded images and display lists are blocks of megabytes that come and go as a
    // document is paged through. After the first such block is freed glibc would raise its mmap
    // threshold and serve the next ones from its heaps, which keep what is freed; with the
    // threshold held, each large block is mapped on its own and goes back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // A printing system or display that goes away while being written to must fail that write,
    // not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    adoptFirstClientsDisplay();
    // Views live inside X windows; without a display the server still answers, and every open
    // fails because the window it is given cannot be found.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // Qt waits 5 ms after an update request by default, to gather more; a view asks for an
    // update only when the picture has changed, and a page step should show in the next frame.
    if (qEnvironmentVariableIsEmpty("QT_QPA_UPDATE_IDLE_TIME"))
        qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    // What the toolkit would start for a desktop application and a server that shows page pixels
    // in another program's window does not use; each is on the way to the first answer the bus
    // waits for. The view takes page keys, never text, so no input method (the default one loads
    // a plugin and its tables; a desktop's may connect to a bus of its own).
    qputenv("QT_IM_MODULE", "none");
    // No desktop theme plugin: on a desktop that has one it would load that desktop's whole
    // toolkit, for colours and fonts that the view does not draw with.
    QGuiApplication::setDesktopSettingsAware(false);
    // The accessibility bridge connects to the session bus a second time and waits there for an
    // answer as the event loop starts. The server's windows show page images inside the viewer's
    // panel and have nothing for assistive tools to read; the viewer keeps its own bridge.
    QAccessible::installRootObjectHandler([](QObject*) {});
    useDevicePixels();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("folio-server"));
    QGuiApplication::setQuitOnLastWindowClosed(false);

    com::OleInitialize(nullptr);
    const int status = serve(app);
    com::OleUninitialize();
    return status;
}
