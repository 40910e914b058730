/*
 * Ties one open file to one view inside a host window. Opening first does all the steps that can
 * fail, using local variables, and only then closes the old document and installs the new one.
 * Navigation, zoom and visibility calls go straight to the view, and without one they return a
 * fallback or do nothing. The destructor, a replacing open and the host's destruction all tear
 * down through close().
 */
#include "server/DocumentSession.h"

#include <algorithm>
#include <utility>

namespace folio::server {

DocumentSession::DocumentSession(DocumentServices& services) : m_services(services) {}

DocumentSession::~DocumentSession()
{
    close();
}

Result<Done, ServerError> DocumentSession::open(const OpenRequest& request)
{
    auto zoom = makeZoom(request.zoomType, request.zoomPercent);
    if (!zoom)
        return makeError(ServerErrc::BadZoom, request.path, {QString::number(request.zoomType), QString::number(request.zoomPercent)});

    auto opened = DocumentFile::open(m_services, request.path);
    if (!opened)
        return opened.error();
    std::shared_ptr<DocumentFile> file = std::move(opened).value();

    auto host = HostWindow::watch(request.hostWindow);
    if (!host) {
        // Window 44040199 becomes "0x02A00007": padded to eight digits and upper-cased, then the
        // prefix's X is put back to lower case.
        const QString handle = QStringLiteral("0x%1").arg(request.hostWindow, 8, 16, QLatin1Char('0')).toUpper().replace(u'X', u'x');
        return makeError(ServerErrc::NotAWindow, request.path, {handle});
    }

    // The first page's geometry is found here, so that the view lays it out and asks for its
    // pixels at once; nobody else uses the document yet.
    const int pages = file->pageCount();
    // The clamp needs at least one page, which the engine ensures by refusing documents without
    // any. With 10 pages, a request for 99 gives 9 and -3 gives 0.
    const int page = std::clamp(request.page, 0, pages - 1);
    ViewDocument viewDocument {file->engine(), file->serial(), pages, {}};
    viewDocument.geometry.resize(static_cast<std::size_t>(pages));
    auto bounds = file->engine()->pageBounds(page);
    if (!bounds)
        return DocumentFile::engineError(bounds.error(), request.path);
    PageGeometry geometry {bounds.value(), std::nullopt};
    // Only this zoom type pays for interpreting the page's content here. A failure is tolerated
    // and leaves the content box unset.
    if (zoom->type == ZoomType::FitVisibleWidth) {
        if (auto content = file->engine()->contentBounds(page))
            geometry.content = content.value();
    }
    viewDocument.geometry[static_cast<std::size_t>(page)] = geometry;

    // Every error return lies above this line, so a failed request leaves the old document on
    // show.
    close();
    m_view = ViewWindow::open({m_services.scheduler(), m_services.cache(), m_services.dotsPerInch()},
                              std::move(viewDocument), std::move(host), page, *zoom,
                              ViewCorner {request.left, request.top});
    m_view->onHostDestroyed = [this] {
        close();
        if (onClosedByHost)
            onClosedByHost();
    };
    m_title = file->title();
    m_file = std::move(file);
    return Done {};
}

void DocumentSession::close()
{
    // The view goes before the file it shows, and the serial is read before the file is released.
    // Calling this with nothing open is harmless.
    m_view.reset();
    if (m_file)
        m_services.cache().dropDocument(m_file->serial());
    m_file.reset();
    m_title.clear();
}

int DocumentSession::pageCount() const
{
    return m_view ? m_view->pageCount() : -1;
}

int DocumentSession::currentPage() const
{
    return m_view ? m_view->page() : -1;
}

bool DocumentSession::goTo(int page)
{
    return m_view && m_view->goTo(page);
}

bool DocumentSession::zoomTo(int type, int percent)
{
    const auto zoom = makeZoom(type, percent);
    return m_view && zoom && m_view->setZoom(*zoom);
}

bool DocumentSession::scrollTo(int x, int y)
{
    return m_view && m_view->scrollToPoint(x, y);
}

bool DocumentSession::readPageDown()
{
    return m_view && m_view->readPageDown();
}

bool DocumentSession::readPageUp()
{
    return m_view && m_view->readPageUp();
}

Zoom DocumentSession::zoom() const
{
    return m_view ? m_view->zoom() : Zoom {};
}

int DocumentSession::zoomPercent() const
{
    return m_view ? m_view->effectivePercent() : 0;
}

bool DocumentSession::setTitle(const QString& title)
{
    if (!m_view)
        return false;
    // Lasts until the next open or close, and also names print jobs.
    m_title = title;
    return true;
}

Result<int, ServerError> DocumentSession::print(const PrintRequest& request)
{
    if (!m_file)
        return makeError(ServerErrc::NoDocument);
    auto job = preparePrintJob(request, m_file->pageCount());
    if (!job)
        return job.error();
    // The job gets the descriptor opened with the document, not its path, so another file renamed
    // onto that path since does not get printed.
    return submitPrintJob(m_file->fd(), m_title.toStdString(), job.value());
}

void DocumentSession::setVisible(bool visible)
{
    if (m_view)
        m_view->setVisible(visible);
}

void DocumentSession::raise()
{
    if (m_view)
        m_view->raise();
}

} // namespace folio::server
