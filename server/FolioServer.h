#pragma once

// The server as its automation objects see it: the shared document services and the document
// views that have a document open, most recently opened or brought to front first.

#include "platform/com/com.h"
#include "server/DocumentServices.h"

#include <functional>
#include <vector>

namespace folio::server {

class AVDocObject;

class FolioServer {
public:
    explicit FolioServer(DocumentServices& services);
    ~FolioServer();

    DocumentServices& services() { return m_services; }

    // Puts the view first, keeping it alive while its document is open.
    void bringToFront(AVDocObject* view);
    // Drops the view from the list once its document has closed. The reference goes at the next
    // turn of the event loop, so that a view may forget itself from inside its own methods.
    void forget(AVDocObject* view);

    int count() const { return static_cast<int>(m_views.size()); }
    // The view at `index`, or null past the end.
    com::ComPtr<AVDocObject> at(int index) const;

    void closeAll();
    void setVisible(bool visible);

    // Answers at once; everything is closed and onExit called from the event loop afterwards.
    void requestExit();
    std::function<void()> onExit;
    // Called whenever the number of views with an open document changes.
    std::function<void()> onViewsChanged;

private:
    DocumentServices& m_services;
    std::vector<com::ComPtr<AVDocObject>> m_views;
};

} // namespace folio::server
