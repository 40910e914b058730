// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/document/DocumentSession.h"

#include "server/render/ThreadQueue.h"

#include <QtGlobal>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <utility>

namespace folio::server {

namespace {

// How long the file must be left alone before it is read anew after a change that was not the end
// of a write (a writer still at it, or one that never says it is done): a writer's burst of writes
// is one change. The end of a write (its close, or a rename into place) is read at once. A reader
// that came too soon, or found a writer still holding the file, tries again a little later, a few
// times.
constexpr int kSettleMs = 40;
constexpr int kRetryMs = 250;
constexpr int kRetries = 20;

} // namespace

DocumentSession::DocumentSession(DocumentServices& services)
    : m_services(services), m_self(std::make_shared<DocumentSession*>(this))
{
    m_reloadTimer.setSingleShot(true);
    QObject::connect(&m_reloadTimer, &QTimer::timeout, [this] { startReload(); });
}

DocumentSession::~DocumentSession()
{
    *m_self = nullptr;
    close();
}

namespace {

// A document read and its first page measured, ready to be shown.
struct Prepared {
    std::shared_ptr<DocumentFile> file;
    int page = 0;
    PageGeometry geometry;
};

Result<Prepared, ServerError> prepare(DocumentServices& services, const QString& path, int page, bool wantContent)
{
    auto opened = DocumentFile::open(services, path);
    if (!opened)
        return opened.error();
    Prepared prepared {std::move(opened).value(), 0, {}};
    prepared.page = std::clamp(page, 0, prepared.file->pageCount() - 1);
    auto bounds = prepared.file->engine()->pageBounds(prepared.page);
    if (!bounds)
        return DocumentFile::engineError(bounds.error(), path);
    prepared.geometry.bounds = bounds.value();
    if (wantContent) {
        if (auto content = prepared.file->engine()->contentBounds(prepared.page))
            prepared.geometry.content = content.value();
    }
    return prepared;
}

} // namespace

struct DocumentSession::Opening {
    OpenRequest request;
    CallerDisplay caller;
    std::optional<Zoom> zoom;
    std::future<Result<Prepared, ServerError>> reading;
    std::optional<HostRefusal> refusal;
    ViewWindowPtr view;
    // The host is watched once the caller's display is connected, when the call is answered.
    bool watchLater = false;
};

std::shared_ptr<DocumentSession::Opening> DocumentSession::beginOpen(const OpenRequest& request, const CallerDisplay& caller,
                                                                     std::function<void()> whenRead)
{
    auto opening = std::make_shared<Opening>();
    opening->request = request;
    opening->caller = caller;
    opening->zoom = makeZoom(request.zoomType, request.zoomPercent);
    if (!opening->zoom) {
        if (whenRead)
            whenRead();
        return opening;
    }
    // The file is read on a thread of its own while the window is made here; neither needs the
    // other until the page is shown. A call that is answered later (whenRead) also waits for its
    // display off this thread, when the server is not connected to it yet: a display that is slow
    // to answer, or never does, holds up nobody else. It goes on once both are done.
    std::function<void()> whenDone;
    if (whenRead) {
        auto left = std::make_shared<std::atomic<int>>(2);
        whenDone = [left, whenRead = std::move(whenRead)] {
            if (left->fetch_sub(1) == 1)
                whenRead();
        };
    }
    const bool wantContent = opening->zoom->type == ZoomType::FitVisibleWidth;
    opening->reading = m_services.reader().run([&services = m_services, path = request.path, page = request.page, wantContent,
                                                whenDone] {
        auto prepared = prepare(services, path, page, wantContent);
        if (whenDone)
            whenDone();
        return prepared;
    });
    // A display that the server is connected to already needs no wait: the window is made now,
    // while the file is read.
    if (whenDone && !HostWindow::displayConnected(caller)) {
        opening->watchLater = true;
        HostWindow::prepare(caller, whenDone);
        return opening;
    }
    watchHost(*opening);
    if (whenDone)
        whenDone();
    return opening;
}

void DocumentSession::watchHost(Opening& opening)
{
    opening.watchLater = false;
    auto host = HostWindow::watch(opening.request.hostWindow, opening.caller);
    if (host) {
        opening.view = ViewWindow::create({m_services.scheduler(), m_services.cache()}, std::move(host).value());
        // A display that went away between the watch and the window, or that has no visual a
        // view can draw in.
        if (!opening.view)
            opening.refusal = HostRefusal::NoDisplay;
    } else {
        opening.refusal = host.error();
    }
}

Result<Done, ServerError> DocumentSession::finishOpen(Opening& opening)
{
    const OpenRequest& request = opening.request;
    if (!opening.zoom)
        return makeError(ServerErrc::BadZoom, request.path, {QString::number(request.zoomType), QString::number(request.zoomPercent)});
    if (opening.watchLater)
        watchHost(opening);
    auto prepared = opening.reading.get();
    if (!prepared)
        return prepared.error();
    // A host destroyed while the file was read cannot hold the view any more.
    if (opening.view && opening.view->hostGone())
        opening.view.reset();
    ViewWindowPtr view = std::move(opening.view);
    if (!view) {
        const QString handle = QStringLiteral("0x%1").arg(request.hostWindow, 8, 16, QLatin1Char('0')).toUpper().replace(u'X', u'x');
        switch (opening.refusal.value_or(HostRefusal::NotAWindow)) {
        case HostRefusal::NotAWindow: break;
        case HostRefusal::Root: return makeError(ServerErrc::WindowIsRoot, request.path, {handle});
        case HostRefusal::InputOnly: return makeError(ServerErrc::WindowInputOnly, request.path, {handle});
        case HostRefusal::OtherScreen: return makeError(ServerErrc::WindowOtherScreen, request.path, {handle});
        case HostRefusal::NoDisplay: {
            const std::string display = HostWindow::displayFor(opening.caller.name);
            if (display.empty())
                return makeError(ServerErrc::NoDisplay, request.path, {});
            return makeError(ServerErrc::DisplayUnavailable, request.path, {QString::fromStdString(display)});
        }
        }
        return makeError(ServerErrc::NotAWindow, request.path, {handle});
    }

    std::shared_ptr<DocumentFile> file = std::move(prepared.value().file);
    const int pages = file->pageCount();
    ViewDocument viewDocument {file->engine(), file->serial(), pages, {}};
    viewDocument.geometry.emplace(prepared.value().page, prepared.value().geometry);

    close();
    view->onHostDestroyed = [this] {
        close();
        if (onClosedByHost)
            onClosedByHost();
    };
    view->onSelectionChanged = [this] {
        if (onSelectionChanged)
            onSelectionChanged();
    };
    view->onLaidOut = [this] {
        if (onShownChanged)
            onShownChanged();
    };
    view->onLinkActivated = [this](const std::string& uri) {
        if (onLinkActivated)
            onLinkActivated(uri);
    };
    view->onInverseSearch = [this](int page, PagePoint at) {
        if (onInverseSearch)
            onInverseSearch(page, at);
    };
    view->show(std::move(viewDocument), prepared.value().page, *opening.zoom, ViewCorner {request.left, request.top});
    m_view = std::move(view);
    m_title = file->title();
    m_file = std::move(file);
    m_services.documentOpened();
    m_retries = 0;
    m_watch = m_services.watcher().watch(m_file->path(), [this](FileWatcher::Change change) { fileChanged(change); });
    return Done {};
}

void DocumentSession::close()
{
    m_watch.reset();
    m_reloadTimer.stop();
    // A new read of the file still under way is of this document's file: its answer must find
    // nothing, else it would show that file in place of the document opened next.
    if (m_reading) {
        *m_self = nullptr;
        m_self = std::make_shared<DocumentSession*>(this);
        m_reading = false;
    }
    m_changedAgain = false;
    m_view.reset();
    if (m_file) {
        m_services.cache().dropDocument(m_file->serial());
        m_services.documentClosed();
    }
    m_file.reset();
    m_title.clear();
}

bool DocumentSession::fileMoved() const
{
    // What a save of this server left at the path is the document on show already.
    const auto now = FileIdentity::at(m_file->path());
    return now && now != m_file->onDisk();
}

void DocumentSession::showEdited(std::shared_ptr<DocumentFile> file, int page)
{
    Q_ASSERT(m_view);
    page = std::clamp(page, 0, std::max(file->pageCount() - 1, 0));
    ViewDocument document {file->engine(), file->serial(), file->pageCount(), {}};
    if (auto bounds = file->engine()->pageBounds(page))
        document.geometry.emplace(page, PageGeometry {bounds.value(), std::nullopt});
    std::shared_ptr<DocumentFile> old = std::exchange(m_file, std::move(file));
    m_view->reload(std::move(document), page);
    m_services.cache().dropDocument(old->serial());
    if (onEdited)
        onEdited();
    if (onShownChanged)
        onShownChanged();
}

void DocumentSession::saved(const QString& pathBefore)
{
    if (m_file && m_file->path() != pathBefore)
        m_watch = m_services.watcher().watch(m_file->path(), [this](FileWatcher::Change change) { fileChanged(change); });
}

void DocumentSession::fileChanged(FileWatcher::Change change)
{
    if (!m_file)
        return;
    m_retries = 0;
    m_writeEnded = change == FileWatcher::Change::WriteEnded;
    m_reloadTimer.start(m_writeEnded ? 0 : kSettleMs);
}

void DocumentSession::startReload()
{
    if (!m_file || !m_view)
        return;
    if (m_reading) {
        m_changedAgain = true;
        return;
    }
    // A name removed with nothing in its place leaves the document as it was (the server still
    // holds it open); a file that comes back at that name is read then. Changes not saved yet are
    // never dropped for the file: a save then refuses to replace it unless told to.
    if (!fileMoved() || m_file->changed())
        return;
    m_reading = true;
    m_changedAgain = false;
    m_services.reader().run([&services = m_services, path = m_file->path(), self = std::weak_ptr<DocumentSession*>(m_self)] {
        auto read = DocumentFile::openWritten(services, path);
        ThreadQueue::postToMain([self, read = std::move(read)]() mutable {
            if (auto alive = self.lock(); alive && *alive)
                (*alive)->finishReload(std::move(read));
        });
        return 0;
    });
}

void DocumentSession::finishReload(Result<std::shared_ptr<DocumentFile>, ServerError> read)
{
    m_reading = false;
    if (!m_file || !m_view)
        return;
    if (m_changedAgain) {
        // What was read may be older than the file now: read it again.
        m_reloadTimer.start(m_writeEnded ? 0 : kSettleMs);
        return;
    }
    if (read && read.value()->identity() == m_file->identity())
        return; // read anew already (a print did)
    if (!read || !showReloaded(std::move(read).value())) {
        // Half written, or not a document (yet): the last good one stays on show.
        if (m_retries++ < kRetries)
            m_reloadTimer.start(kRetryMs);
    }
}

bool DocumentSession::showReloaded(std::shared_ptr<DocumentFile> file)
{
    const int page = std::clamp(m_view->page(), 0, file->pageCount() - 1);
    auto bounds = file->engine()->pageBounds(page);
    if (!bounds)
        return false;
    ViewDocument document {file->engine(), file->serial(), file->pageCount(), {}};
    document.geometry.emplace(page, PageGeometry {bounds.value(), std::nullopt});
    std::shared_ptr<DocumentFile> old = std::exchange(m_file, std::move(file));
    // A title set by a client stays; the file's own follows the file.
    if (m_title == old->title())
        m_title = m_file->title();
    m_view->reload(std::move(document), page);
    m_services.cache().dropDocument(old->serial());
    if (m_watch)
        m_watch->rewatchFile();
    m_retries = 0;
    if (onReloaded)
        onReloaded();
    if (onShownChanged)
        onShownChanged();
    return true;
}

Result<DocumentSession::PrintWork, ServerError> DocumentSession::preparePrint(const PrintRequest& request)
{
    Q_ASSERT(m_file);
    // The file was rewritten in place and not yet read anew: its bytes are not the document on
    // show any more. It is read now, here, so that the request is checked against what then shows.
    if (!m_file->unchanged() && !m_file->changed()) {
        auto read = DocumentFile::openWritten(m_services, m_file->path());
        if (!read || !showReloaded(std::move(read).value()))
            return makeError(ServerErrc::PrintFileChanged, m_file->path());
    }
    // A printing system given such a document prints nothing and reports the job done; the
    // request is refused before anything is sent.
    if (!m_file->engine()->mayPrint())
        return makeError(ServerErrc::PrintForbidden, m_file->path());
    auto job = preparePrintJob(request, m_file->pageCount());
    if (!job)
        return job.error();
    std::shared_ptr<const int> written;
    if (m_file->edited()) {
        const int fd = ::memfd_create("folio-print", MFD_CLOEXEC);
        if (fd < 0)
            return makeError(ServerErrc::PrintNothingSent, m_file->path());
        written = std::shared_ptr<const int>(new int(fd), [](const int* owned) {
            ::close(*owned);
            delete owned;
        });
        if (!m_file->engine()->write(fd, WriteOptions {false, false}))
            return makeError(ServerErrc::PrintFileChanged, m_file->path());
    }
    return PrintWork {m_file, std::move(written), m_title.toStdString(), std::move(job).value(), &m_services.printCanceller(),
                      PrintDeadline::startingNow()};
}

Result<int, ServerError> DocumentSession::PrintWork::submit() const
{
    if (written)
        return submitPrintJob(*written, title, job, *canceller, deadline);
    // Every byte sent must be the document that was shown: a file written to while it was sent
    // fails the print before the job is let go.
    const auto whole = [file = file]() -> std::optional<ServerError> {
        if (!file->unchanged())
            return makeError(ServerErrc::PrintFileChanged, file->path());
        return std::nullopt;
    };
    if (auto changed = whole())
        return *changed;
    return submitPrintJob(file->fd(), title, job, *canceller, deadline, {}, whole);
}

} // namespace folio::server
