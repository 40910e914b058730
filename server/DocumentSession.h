#pragma once

// One document shown in one host window: what an automation document view stands for. Opening is
// all or nothing: a request that fails leaves the session as it was.

#include "server/DocumentServices.h"
#include "server/Printing.h"
#include "server/Result.h"
#include "server/ServerError.h"
#include "server/ViewWindow.h"
#include "server/Zoom.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace folio::server {

struct OpenRequest {
    QString path;
    std::uint32_t hostWindow = 0;
    int page = 0; // held to the document's pages
    int zoomType = static_cast<int>(ZoomType::FitPage);
    int zoomPercent = 100;
};

class DocumentSession {
public:
    explicit DocumentSession(DocumentServices& services);
    ~DocumentSession();

    DocumentSession(const DocumentSession&) = delete;
    DocumentSession& operator=(const DocumentSession&) = delete;

    // Opens the file read-only and shows it in a new view inside the host window. On success the
    // document shown before, if any, is closed; on failure it stays.
    Result<Done, ServerError> open(const OpenRequest& request);
    void close();

    bool isOpen() const { return m_view != nullptr; }
    int pageCount() const;   // -1 with nothing open
    int currentPage() const; // -1 with nothing open
    bool goTo(int page);
    bool zoomTo(int type, int percent);
    bool scrollTo(int x, int y);
    bool readPageDown();
    bool readPageUp();
    Zoom zoom() const;       // of the view on show, else what the next open starts from
    int zoomPercent() const; // the scale on show as a percentage of the actual size

    QString path() const { return m_path; }
    // The document's title, else its file name; empty with nothing open.
    QString title() const;
    QString metadata(const QString& key) const;

    Result<int, ServerError> print(const PrintRequest& request);

    ViewWindow* view() const { return m_view.get(); }

    // Called after the session has closed itself because its host window was destroyed.
    std::function<void()> onClosedByHost;

private:
    struct Opened;

    DocumentServices& m_services;
    ViewWindowPtr m_view;
    std::shared_ptr<EngineDocument> m_document;
    std::uint64_t m_serial = 0;
    int m_fd = -1;
    QString m_path;
    QString m_title;
};

} // namespace folio::server
