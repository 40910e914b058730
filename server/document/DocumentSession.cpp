#include "server/document/DocumentSession.h"

#include <QtGlobal>

#include <algorithm>
#include <future>
#include <optional>
#include <utility>

namespace folio::server {

DocumentSession::DocumentSession(DocumentServices& services) : m_services(services) {}

DocumentSession::~DocumentSession()
{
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
    // other until the page is shown.
    const bool wantContent = opening->zoom->type == ZoomType::FitVisibleWidth;
    opening->reading = m_services.reader().run([&services = m_services, path = request.path, page = request.page, wantContent,
                                                whenRead = std::move(whenRead)] {
        auto prepared = prepare(services, path, page, wantContent);
        if (whenRead)
            whenRead();
        return prepared;
    });
    auto host = HostWindow::watch(request.hostWindow, caller);
    if (host) {
        opening->view = ViewWindow::create({m_services.scheduler(), m_services.cache()}, std::move(host).value());
        // A display that went away between the watch and the window, or that has no visual a
        // view can draw in.
        if (!opening->view)
            opening->refusal = HostRefusal::NoDisplay;
    } else {
        opening->refusal = host.error();
    }
    return opening;
}

Result<Done, ServerError> DocumentSession::finishOpen(Opening& opening)
{
    const OpenRequest& request = opening.request;
    if (!opening.zoom)
        return makeError(ServerErrc::BadZoom, request.path, {QString::number(request.zoomType), QString::number(request.zoomPercent)});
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
    view->onLaidOut = [this] {
        if (onShownChanged)
            onShownChanged();
    };
    view->show(std::move(viewDocument), prepared.value().page, *opening.zoom, ViewCorner {request.left, request.top});
    m_view = std::move(view);
    m_title = file->title();
    m_file = std::move(file);
    m_services.documentOpened();
    return Done {};
}

Result<Done, ServerError> DocumentSession::open(const OpenRequest& request, const CallerDisplay& caller)
{
    return finishOpen(*beginOpen(request, caller));
}

void DocumentSession::close()
{
    m_view.reset();
    if (m_file) {
        m_services.cache().dropDocument(m_file->serial());
        m_services.documentClosed();
    }
    m_file.reset();
    m_title.clear();
}

Result<DocumentSession::PrintWork, ServerError> DocumentSession::preparePrint(const PrintRequest& request) const
{
    Q_ASSERT(m_file);
    auto job = preparePrintJob(request, m_file->pageCount());
    if (!job)
        return job.error();
    return PrintWork {m_file, m_title.toStdString(), std::move(job).value(), &m_services.printCanceller(), PrintDeadline::startingNow()};
}

} // namespace folio::server
