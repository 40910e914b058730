// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/automation/FolioServer.h"

#include "server/automation/AVDocObject.h"
#include "server/automation/PDDocObject.h"
#include "server/automation/PageViewObject.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <limits>

#include <sys/resource.h>

namespace folio::server {

// Keeps the list of views with an open document, decides whether a process may open one more, and
// ends the server once a requested exit finds it unused. Views enter the list through bringToFront
// and leave through forget, and both then call viewsChanged, which retries a pending exit. Opens
// under way are counted through the tokens of openingFor, and refusesOpen adds them to the listed
// views. An exit goes from requestExit to endIfUnused, which checks again on a later turn of the
// event loop before it calls onExit.
FolioServer::FolioServer(DocumentServices& services) : m_services(services) {}

FolioServer::~FolioServer()
{
    closeAll();
}

// Each view's owner is mapped to its process first, so two connections of one process with 2 views
// each and one open under way count as 5.
int FolioServer::documentsOf(const std::string& process) const
{
    const auto opening = m_openings->byProcess.find(process);
    return static_cast<int>(std::count_if(m_views.begin(), m_views.end(),
                                          [&](const auto& view) { return processOf(view->owner()) == process; })) +
        (opening == m_openings->byProcess.end() ? 0 : opening->second);
}

int FolioServer::documentCeiling()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<int>::max();
    // A soft limit of 1024 leaves 768 descriptors, which is 256 documents. A limit below 259 would
    // give zero or less, so the clamp raises it to 1.
    const auto available = static_cast<long long>(limit.rlim_cur) - kReservedDescriptors;
    return static_cast<int>(std::clamp<long long>(available / kDescriptorsPerDocument, 1, std::numeric_limits<int>::max()));
}

std::optional<ServerError> FolioServer::refusesOpen(const std::string& process, const QString& path) const
{
    const int mine = documentsOf(process);
    if (mine >= kDocumentsPerClient)
        return makeError(ServerErrc::TooManyDocuments, path, {QString::number(kDocumentsPerClient)});
    const int ceiling = documentCeiling();
    const long long all = static_cast<long long>(count()) + m_openings->total;
    // With a ceiling of 256 the reserve is 32: a process holding 4 or more documents is refused
    // from 224 on, one holding fewer only at 256.
    const int reserve = std::max(kReserveShare, ceiling / 8);
    if (all >= ceiling || (mine >= kReserveShare && all >= static_cast<long long>(ceiling) - reserve))
        return makeError(ServerErrc::ServerAtCapacity, path, {QString::number(ceiling)});
    return std::nullopt;
}

std::shared_ptr<void> FolioServer::openingFor(const std::string& process)
{
    ++m_openings->byProcess[process];
    ++m_openings->total;
    // The pointer is null but its deleter still runs when the last copy goes, which is what takes
    // the open off both counts. It holds the counts themselves and not the server.
    return std::shared_ptr<void>(nullptr, [openings = m_openings, process](void*) {
        --openings->total;
        if (auto it = openings->byProcess.find(process); it != openings->byProcess.end() && --it->second <= 0)
            openings->byProcess.erase(it);
    });
}

void FolioServer::bringToFront(AVDocObject* view)
{
    // Taken before the erase, which may drop the list's only reference to the view. Erasing first
    // also keeps a view from being listed twice.
    com::ComPtr<AVDocObject> keep(view);
    std::erase(m_views, keep);
    m_views.insert(m_views.begin(), keep);
    viewsChanged();
}

void FolioServer::forget(AVDocObject* view)
{
    auto it = std::find(m_views.begin(), m_views.end(), com::ComPtr<AVDocObject>(view));
    if (it == m_views.end())
        return;
    // Moved out before the erase, so that removing the entry does not destroy the view while its
    // own method may still be running.
    com::ComPtr<AVDocObject> last = std::move(*it);
    m_views.erase(it);
    QTimer::singleShot(0, qApp, [last = std::move(last)] {});
    viewsChanged();
}

com::ComPtr<AVDocObject> FolioServer::at(int index, const ClientId& client) const
{
    if (index < 0 || index >= count())
        return nullptr;
    // For a list of A1, B1, A2, client B sees B1, A1, A2. Both passes together take every view
    // once, so the check against count() covers the index.
    std::vector<com::ComPtr<AVDocObject>> ordered;
    ordered.reserve(m_views.size());
    for (const auto& view : m_views)
        if (view->owner() == client)
            ordered.push_back(view);
    for (const auto& view : m_views)
        if (view->owner() != client)
            ordered.push_back(view);
    return ordered[static_cast<std::size_t>(index)];
}

// A null object, or one of any other kind, answers false.
bool FolioServer::spent(com::IUnknown* object)
{
    if (const auto* view = dynamic_cast<const AVDocObject*>(object))
        return view->spent();
    if (const auto* document = dynamic_cast<const PDDocObject*>(object))
        return document->shown().spent();
    if (const auto* pageView = dynamic_cast<const PageViewObject*>(object))
        return pageView->shown().spent();
    return false;
}

void FolioServer::closeAll(const ClientId& client)
{
    // The loop runs over a copy that holds its own references, because a view that closes may call
    // forget and change m_views.
    const auto views = m_views;
    for (const auto& view : views)
        if (view->owner() == client)
            view->closeDocument();
}

void FolioServer::closeAll()
{
    const auto views = m_views;
    for (const auto& view : views)
        view->closeDocument(AVDocObject::CloseReason::ServerEnding);
}

void FolioServer::setVisible(const ClientId& client, bool visible)
{
    for (const auto& view : m_views)
        if (ViewWindow* window = view->session().view(); window && view->owner() == client)
            window->setShown(visible);
}

void FolioServer::clientLeft(const ClientId& client)
{
    closeAll(client);
}

void FolioServer::requestExit(const ClientId& client)
{
    // Closing and releasing come before the flag is set, so that a first request reaches
    // endIfUnused only when both are done. The flag stays set: if another client still holds
    // something, referencesChanged or viewsChanged ends the server later.
    closeAll(client);
    if (releaseClient)
        releaseClient(client);
    m_exitRequested = true;
    endIfUnused();
}

void FolioServer::referencesChanged()
{
    if (m_exitRequested)
        endIfUnused();
}

void FolioServer::viewsChanged()
{
    if (onViewsChanged)
        onViewsChanged();
    if (m_exitRequested)
        endIfUnused();
}

// Without a transport to count references, the view list alone decides.
bool FolioServer::unused() const
{
    return m_views.empty() && (!remoteReferences || remoteReferences() == 0);
}

void FolioServer::endIfUnused()
{
    if (m_ending || !unused())
        return;
    // The answer to the call that got here goes out first; a client that arrives meanwhile keeps
    // the server.
    m_ending = true;
    QTimer::singleShot(0, qApp, [this] {
        // Cleared before the second check, so that when the server is in use again a later change
        // can schedule another attempt.
        m_ending = false;
        if (!unused())
            return;
        closeAll();
        if (onExit)
            onExit();
    });
}

} // namespace folio::server
