// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The document view object: one document shown in a window of the caller's.

#include "server/automation/Automation.h"
#include "server/automation/CallResults.h"
#include "server/automation/FolioServer.h"
#include "server/document/DocumentSession.h"

#include <cstdint>
#include <memory>

namespace folio::server {

class AVDocObject final : public Automation<CFolioAVDoc> {
public:
    explicit AVDocObject(FolioServer& server);

    DocumentSession& session() { return m_session; }
    // The session while a document is open, else null.
    DocumentSession* openSession() { return m_session.isOpen() ? &m_session : nullptr; }
    // Changes at every open and close, so that documents and page views handed out for one
    // document do not speak for the next.
    std::uint64_t generation() const { return m_generation; }
    // The client that opened the document on show: its shut-down closes it, another's does not.
    const ClientId& owner() const { return m_owner; }
    // Whether it showed a document that has closed since and shows none now.
    bool spent() const { return m_generation > 1 && !m_session.isOpen(); }

    // Why a view closed, as its Closed signal says it.
    enum class CloseReason {
        Client,         // the view's Close, its owner's CloseAllDocs or Exit, another open in it, its owner gone
        HostWindowGone, // the window it was shown in was destroyed
        DocumentGone,   // its document was closed through a document object
        ServerEnding,   // the server is ending
    };
    bool closeDocument(CloseReason reason = CloseReason::Client);

    com::HRESULT GetPDDoc(com::IDispatch** pResult) override;
    com::HRESULT GetAVPageView(com::IDispatch** pResult) override;
    com::HRESULT Close(com::LONG bNoSave, com::VARIANT_BOOL* pResult) override;
    com::HRESULT BringToFront(com::VARIANT_BOOL* pResult) override;
    com::HRESULT GetTitle(com::BSTR* pResult) override;
    com::HRESULT SetTitle(com::BSTR szTitle, com::VARIANT_BOOL* pResult) override;
    com::HRESULT OpenInWindow(com::BSTR szFullPath, com::LONG hWnd, com::VARIANT_BOOL* pResult) override;
    com::HRESULT IsValid(com::VARIANT_BOOL* pResult) override;
    com::HRESULT OpenInWindowEx(com::BSTR szFullPath, com::LONG hWnd, com::LONG openFlgs, com::LONG UseOpenParams, com::LONG pgNum,
                                com::SHORT pageMode, com::SHORT ZoomType, com::LONG Zoom, com::SHORT Top, com::SHORT Left,
                                com::VARIANT_BOOL* pResult) override;
    com::HRESULT PrintPagesSilent(com::LONG nFirstPage, com::LONG nLastPage, com::LONG nPSLevel, com::LONG bBinaryOk,
                                  com::LONG bShrinkToFit, com::VARIANT_BOOL* pResult) override;
    com::HRESULT PrintPagesSilentEx(com::LONG nFirstPage, com::LONG nLastPage, com::LONG nPSLevel, com::LONG bBinaryOk,
                                    com::LONG bShrinkToFit, com::LONG bReverse, com::LONG bFarEastFontOpt, com::LONG bEmitHalftones,
                                    com::LONG iPageOption, com::VARIANT_BOOL* pResult) override;
    com::HRESULT GetParentPDDoc(com::IDispatch** pResult) override;
    com::HRESULT GetWindowHandle(com::LONG* pResult) override;
    com::HRESULT FindText(com::BSTR szText, com::LONG bCaseSensitive, com::LONG bWholeWordsOnly, com::LONG bReset,
                          com::VARIANT_BOOL* pResult) override;
    com::HRESULT SetTextSelection(com::IDispatch* iFolioTextSelect, com::VARIANT_BOOL* pResult) override;
    com::HRESULT ShowTextSelect(com::VARIANT_BOOL* pResult) override;
    com::HRESULT ClearSelection(com::VARIANT_BOOL* pResult) override;
    com::HRESULT GetTextSelect(com::IDispatch** pResult) override;
    com::HRESULT SetViewMode(com::LONG nType, com::VARIANT_BOOL* pResult) override;
    com::HRESULT GetViewMode(com::LONG* pResult) override;

    // Documents are shown only inside windows that callers hand over.
    com::HRESULT Open(com::BSTR, com::BSTR, com::VARIANT_BOOL*) override { return fail(ServerErrc::NoOwnWindows, u"CFolioAVDoc.Open"); }
    com::HRESULT Maximize(com::LONG, com::VARIANT_BOOL*) override { return fail(ServerErrc::NoOwnWindows, u"CFolioAVDoc.Maximize"); }

private:
    // Tells listeners what changed on show since they were last told; the first time, all of it.
    void tellChanges();
    void tellClosed(CloseReason reason);
    void tellSelection();

    FolioServer& m_server;
    DocumentSession m_session;
    // The view mode set last; a document opened into this view later shows in it too.
    ViewMode m_viewMode = ViewMode::SinglePage;
    // What listeners were last told: the page and count, the zoom type and scale; -1 for nothing.
    struct Told {
        int page = -1, pageCount = -1, zoomType = -1, zoomPercent = -1;
    } m_told;
    std::uint64_t m_generation = 1;
    // Opens whose file is being read, and prints on their way to the print system, by the call
    // that asked for each.
    CallResults<std::shared_ptr<DocumentSession::Opening>> m_openings;
    CallResults<Result<int, ServerError>> m_prints;
    // Searches under way on the render threads; each one's outcome, once it has one.
    CallResults<std::shared_ptr<std::optional<ViewWindow::SearchEnd>>> m_finds;
    ClientId m_owner;
    // The open under way, counted against its process's bounds until it is answered.
    std::shared_ptr<void> m_openingToken;
};

// What a document or page view object handed out by a view holds: the view and the document it
// showed then. It speaks for that document only; once the view closes it or opens another, it
// speaks for nothing.
class ShownDocument {
public:
    ShownDocument() = default;
    explicit ShownDocument(AVDocObject* view) : m_view(view), m_generation(view->generation()) {}

    // The document view object that handed this out.
    const com::ComPtr<AVDocObject>& documentView() const { return m_view; }
    // The view's session while it still shows the document, else null.
    DocumentSession* session() const { return m_view && m_view->generation() == m_generation ? m_view->openSession() : nullptr; }
    // The window that shows the document, while it does, else null: the one way from an automation
    // object to the view.
    ViewWindow* window() const
    {
        const DocumentSession* shown = session();
        return shown ? shown->view() : nullptr;
    }
    // Whether it was handed out for a document that its view no longer shows.
    bool spent() const { return m_view && !session(); }
    // Closes the document if the view still shows it; false when it does not.
    bool close() const { return session() && m_view->closeDocument(AVDocObject::CloseReason::DocumentGone); }

private:
    com::ComPtr<AVDocObject> m_view;
    std::uint64_t m_generation = 0;
};

} // namespace folio::server
