// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// One document shown in one host window: what an automation document view stands for. Opening is
// all or nothing: a request that fails leaves the session as it was.
//
// The document follows its file: when the file at its path is rewritten in place or replaced, the
// session reads it anew once it is whole and shows it at the same zoom and page (held to the new
// count). Until then the view keeps what it has drawn; nothing is drawn from a file that changed
// under the document on show (DocumentFile).

#include "server/document/DocumentFile.h"
#include "server/document/DocumentServices.h"
#include "server/document/Printing.h"
#include "server/document/ServerError.h"
#include "server/engine/Result.h"
#include "server/view/ViewWindow.h"
#include "server/view/Zoom.h"

#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace folio::server {

struct OpenRequest {
    QString path;
    std::uint32_t hostWindow = 0;
    int page = 0; // held to the document's pages
    int zoomType = static_cast<int>(ZoomType::FitPage);
    int zoomPercent = 100;
    // The point of the page, in points from its top left corner, to show at the window's top left
    // corner where the page is larger than the window; negative for the page's own corner.
    int top = -1;
    int left = -1;
};

class DocumentSession {
public:
    explicit DocumentSession(DocumentServices& services);
    ~DocumentSession();

    DocumentSession(const DocumentSession&) = delete;
    DocumentSession& operator=(const DocumentSession&) = delete;

    // Opens the file read-only and shows it in a new view inside the host window, in two steps,
    // so that the caller serves others while the file is read: begin starts reading the file on
    // the reader thread and makes the window here meanwhile; `whenRead` is called on the reader
    // thread once the file is read. finish then shows the document (waiting for the reading, if
    // it is not done yet) or answers why it cannot. On success the document shown before, if any,
    // is closed; on failure it stays. `caller` says which X display the caller is on, where
    // known: its window id means a window there only.
    struct Opening;
    std::shared_ptr<Opening> beginOpen(const OpenRequest& request, const CallerDisplay& caller,
                                       std::function<void()> whenRead = {});
    Result<Done, ServerError> finishOpen(Opening& opening);
    void close();

    bool isOpen() const { return m_view != nullptr; }
    // The view on show, while a document is open: paging, zooming and scrolling are its own.
    ViewWindow* view() const { return m_view.get(); }

    QString path() const { return m_file ? m_file->path() : QString(); }
    // The document's title, else its file name, unless setTitle gave another; empty with nothing open.
    QString title() const { return m_title; }
    // While a document is open; the next open sets its own.
    void setTitle(const QString& title) { m_title = title; }
    QString metadata(const QString& key) const { return m_file ? m_file->metadata(key) : QString(); }
    const std::shared_ptr<DocumentFile>& file() const { return m_file; }

    // Shows `file`, the document after an edit, in place of the one on show, at `page` (the page
    // on show followed through the edit), and tells listeners: the page and count, and the change.
    void showEdited(std::shared_ptr<DocumentFile> file, int page);
    // After the document was saved: a save to another path makes that the path followed.
    void saved(const QString& pathBefore);

    // A checked print request with what it needs to go to the print system from any thread, also
    // after the session has moved on to another document. Only while a document is open.
    struct PrintWork {
        std::shared_ptr<DocumentFile> file;
        // An edited document as it is on show, written out for the print (in memory): the file's
        // bytes are what it was before.
        std::shared_ptr<const int> written;
        std::string title;
        PrintJob job;
        PrintCanceller* canceller;
        PrintDeadline deadline; // counted from the request's arrival
        Result<int, ServerError> submit() const;
    };
    // A file rewritten in place since it was shown is read anew first, so that what prints is what
    // shows and the request is checked against it.
    Result<PrintWork, ServerError> preparePrint(const PrintRequest& request);

    // Called after the session has closed itself because its host window was destroyed.
    std::function<void()> onClosedByHost;
    // Called whenever the page, the page count or the zoom on show may have changed.
    std::function<void()> onShownChanged;
    // Called once the view shows the file as it is now, after it was rewritten or replaced.
    std::function<void()> onReloaded;
    // Called when a link to outside the document was clicked in the view, with its address.
    std::function<void(const std::string& uri)> onLinkActivated;
    // Called whenever the text selected in the view changed.
    std::function<void()> onSelectionChanged;
    // Called once the view shows the document as an edit left it.
    std::function<void()> onEdited;
    // Called when the page was clicked with Control held, with the page and the point of it.
    std::function<void(int page, PagePoint at)> onInverseSearch;

private:
    // Watches the opening's host window and makes its view there, or notes why it cannot.
    void watchHost(Opening& opening);
    void fileChanged(FileWatcher::Change change);
    void startReload();
    void finishReload(Result<std::shared_ptr<DocumentFile>, ServerError> read);
    // Shows `file` in place of the document on show; false when its page on show cannot be read.
    bool showReloaded(std::shared_ptr<DocumentFile> file);
    // Whether the path names a file other than the one on show, or other content.
    bool fileMoved() const;

    DocumentServices& m_services;
    ViewWindowPtr m_view;
    std::shared_ptr<DocumentFile> m_file;
    QString m_title;

    std::unique_ptr<FileWatcher::Watch> m_watch;
    QTimer m_reloadTimer;
    bool m_reading = false;      // a new read of the file is under way on the reader thread
    bool m_changedAgain = false; // and the file changed again meanwhile
    bool m_writeEnded = false; // the last change seen was the end of a write
    int m_retries = 0;
    // What the reader thread's answer finds when it comes back: this session, or nothing once it
    // has gone or has closed the document the answer was read for.
    std::shared_ptr<DocumentSession*> m_self;
};

} // namespace folio::server
