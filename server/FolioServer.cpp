/*
 * Keeps a counted reference to each view with an open document, frontmost first, and defers
 * releases and exit to the event loop so that callers can finish first.
 */
#include "server/FolioServer.h"

#include "server/AVDocObject.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>

namespace folio::server {

FolioServer::FolioServer(DocumentServices& services) : m_services(services) {}

FolioServer::~FolioServer()
{
    closeAll();
}

void FolioServer::bringToFront(AVDocObject* view)
{
    // Taken before the erase, which may drop the list's own reference to this view.
    com::ComPtr<AVDocObject> keep(view);
    std::erase(m_views, keep);
    m_views.insert(m_views.begin(), keep);
    if (onViewsChanged)
        onViewsChanged();
}

void FolioServer::forget(AVDocObject* view)
{
    auto it = std::find(m_views.begin(), m_views.end(), com::ComPtr<AVDocObject>(view));
    // An unlisted view changes nothing, so no notification is sent.
    if (it == m_views.end())
        return;
    com::ComPtr<AVDocObject> last = std::move(*it);
    m_views.erase(it);
    QTimer::singleShot(0, qApp, [last = std::move(last)] {});
    if (onViewsChanged)
        onViewsChanged();
}

com::ComPtr<AVDocObject> FolioServer::at(int index) const
{
    if (index < 0 || index >= count())
        return nullptr;
    return m_views[static_cast<std::size_t>(index)];
}

void FolioServer::closeAll()
{
    // Iterates over a copy, because a closing view may call forget(), which erases from m_views
    // and would invalidate the iteration.
    const auto views = m_views;
    for (const auto& view : views)
        view->closeDocument();
}

void FolioServer::setVisible(bool visible)
{
    for (const auto& view : m_views)
        view->session().setVisible(visible);
}

void FolioServer::requestExit()
{
    QTimer::singleShot(0, qApp, [this] {
        closeAll();
        if (onExit)
            onExit();
    });
}

} // namespace folio::server
