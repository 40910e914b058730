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
#include <map>
#include <memory>
#include <optional>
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

    // The process that a client is, as the bus knows its connection (its user and process id),
    // so that what one program may hold is bounded over all its connections; the client itself
    // where that cannot be told.
    std::function<std::string(const ClientId&)> clientProcess;

    ClientId caller() const { return callingClient ? callingClient() : ClientId(); }
    std::string processOf(const ClientId& client) const { return clientProcess ? clientProcess(client) : client; }
    CallerDisplay callerDisplay() const { return clientDisplay ? clientDisplay(caller()) : CallerDisplay(); }

    // Puts the view first, keeping it alive while its document is open.
    void bringToFront(AVDocObject* view);
    // Drops the view from the list once its document has closed. The reference goes at the next
    // turn of the event loop, so that a view may forget itself from inside its own methods.
    void forget(AVDocObject* view);

    int count() const { return static_cast<int>(m_views.size()); }
    // How many documents one client process may have open at once, over all its connections and
    // with the opens still under way, so that a program that never closes what it opens cannot
    // take the server's memory and descriptors from the others (each open document holds about
    // 3 descriptors and 1 MiB).
    static constexpr int kDocumentsPerClient = 64;
    int documentsOf(const std::string& process) const;
    // How many documents all clients together may have open: what the descriptor limit leaves
    // after kReservedDescriptors for the server's own connections (bus, displays, printing,
    // inotify), kDescriptorsPerDocument each. Near it, the last eighth is kept for processes that
    // have fewer than kReserveShare open, so that one that holds many cannot shut the others out.
    static constexpr int kDescriptorsPerDocument = 3;
    static constexpr int kReserveShare = 4;
    static constexpr int kReservedDescriptors = 256;
    static int documentCeiling();
    // Why `process` may not open one more document now, naming `path`; nothing when it may.
    std::optional<ServerError> refusesOpen(const std::string& process, const QString& path) const;
    // An open under way for `process`: it counts against the bounds until the answer goes.
    std::shared_ptr<void> openingFor(const std::string& process);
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
    // The opens under way, by process, shared with their tokens (which may outlive the server).
    struct Openings {
        std::map<std::string, int> byProcess;
        int total = 0;
    };
    std::shared_ptr<Openings> m_openings = std::make_shared<Openings>();
    bool m_exitRequested = false;
    bool m_ending = false;
};

} // namespace folio::server
