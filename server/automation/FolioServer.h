// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The server as its automation objects see it: the shared document services, the document views
// that have a document open (most recently opened or brought to front first), and the clients on
// whose behalf they were opened. Several clients may share one server; what one of them does at
// its shut-down never closes another's documents.

#include "platform/com/com.h"
#include "server/document/DocumentServices.h"
#include "server/view/HostWindow.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace folio::server {

class AVDocObject;

// A client of the server: its connection's name on the bus, empty for a caller in this process.
using ClientId = std::string;

class FolioServer {
public:
    explicit FolioServer(DocumentServices& services);
    ~FolioServer();

    DocumentServices& services() { return m_services; }

    // What the transport that carries the calls tells about clients; without one (in-process use)
    // every caller is the same client, which holds no remote references.
    std::function<ClientId()> callingClient;
    std::function<std::size_t()> remoteReferences;
    std::function<void(const ClientId&)> releaseClient;
    // The X display a client is on and its key file, as it told the transport; empty when unknown.
    std::function<CallerDisplay(const ClientId&)> clientDisplay;

    ClientId caller() const { return callingClient ? callingClient() : ClientId(); }
    CallerDisplay callerDisplay() const { return clientDisplay ? clientDisplay(caller()) : CallerDisplay(); }

    // Puts the view first, keeping it alive while its document is open.
    void bringToFront(AVDocObject* view);
    // Drops the view from the list once its document has closed. The reference goes at the next
    // turn of the event loop, so that a view may forget itself from inside its own methods.
    void forget(AVDocObject* view);

    int count() const { return static_cast<int>(m_views.size()); }
    // How many documents one client may have open at once, so that a client that never closes
    // what it opens cannot take the server's memory and descriptors from the others (each open
    // document holds about 2 descriptors and 1 MiB).
    static constexpr int kDocumentsPerClient = 64;
    int documentsOf(const ClientId& client) const;
    // The view at `index` as `client` sees the list: its own views first, then the others', each
    // most recent first; null past the end. So a client that has just opened a document finds it
    // at index 0 even when another client opened one in between.
    com::ComPtr<AVDocObject> at(int index, const ClientId& client) const;

    // Whether an automation object of this server has spoken for a document that has closed
    // since (a document view whose document closed, a document or page view of a closed view's
    // document): it will never speak for one again, so what was kept of it for a caller goes.
    static bool spent(com::IUnknown* object);

    // Closes every document of one client, or of all as the server ends.
    void closeAll(const ClientId& client);
    void closeAll();
    void setVisible(const ClientId& client, bool visible);

    // A client that has left the bus: its views close at once.
    void clientLeft(const ClientId& client);

    // The client's Exit: its documents close and its references go; the process ends once no
    // client holds a reference or shows a view any more (at once when the caller was the last),
    // with onExit called from the event loop.
    void requestExit(const ClientId& client);
    // To be called whenever the remote references change, so that a pending exit happens.
    void referencesChanged();
    std::function<void()> onExit;
    // Called whenever the number of views with an open document changes.
    std::function<void()> onViewsChanged;

private:
    bool unused() const;
    void endIfUnused();
    void viewsChanged();

    DocumentServices& m_services;
    std::vector<com::ComPtr<AVDocObject>> m_views;
    bool m_exitRequested = false;
    bool m_ending = false;
};

} // namespace folio::server
