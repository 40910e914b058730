// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/automation/AVDocObject.h"

#include "server/automation/PDDocObject.h"
#include "server/automation/PageViewObject.h"
#include "server/automation/TextSelectObject.h"
#include "server/render/ThreadQueue.h"

#include <QEventLoop>
#include <cmath>

namespace folio::server {

namespace {

const char16_t* reasonName(AVDocObject::CloseReason reason)
{
    switch (reason) {
    case AVDocObject::CloseReason::Client: return u"Client";
    case AVDocObject::CloseReason::HostWindowGone: return u"HostWindowGone";
    case AVDocObject::CloseReason::DocumentGone: return u"DocumentGone";
    case AVDocObject::CloseReason::ServerEnding: return u"ServerEnding";
    }
    return u"Client";
}

consteval WithoutDocument without(std::u16string_view method)
{
    return withoutDocument(u"CFolioAVDoc", method);
}

} // namespace

AVDocObject::AVDocObject(FolioServer& server) : m_server(server), m_session(server.services())
{
    m_session.onClosedByHost = [this] {
        ++m_generation;
        tellClosed(CloseReason::HostWindowGone);
        m_server.forget(this);
    };
    m_session.onShownChanged = [this] { tellChanges(); };
    m_session.onLinkActivated = [this](const std::string& uri) {
        const com::BStr address(QString::fromStdString(uri).toStdU16String());
        CFolioAVDocSignals::LinkActivated(static_cast<CFolioAVDoc*>(this), address.Get());
    };
    m_session.onSelectionChanged = [this] { tellSelection(); };
    m_session.onInverseSearch = [this](int page, PagePoint at) {
        CFolioAVDocSignals::InverseSearch(static_cast<CFolioAVDoc*>(this), page, static_cast<com::LONG>(std::lround(at.x)),
                                          static_cast<com::LONG>(std::lround(at.y)));
    };
    m_session.onReloaded = [this] { CFolioAVDocSignals::Reloaded(static_cast<CFolioAVDoc*>(this), m_session.view()->pageCount()); };
    m_session.onEdited = [this] { CFolioAVDocSignals::DocumentChanged(static_cast<CFolioAVDoc*>(this), m_session.view()->pageCount()); };
}

bool AVDocObject::closeDocument(CloseReason reason)
{
    if (!m_session.isOpen())
        return false;
    m_session.close();
    ++m_generation;
    tellClosed(reason);
    m_server.forget(this);
    return true;
}

void AVDocObject::tellChanges()
{
    if (!m_session.isOpen())
        return;
    // Signals go out as the change is made, in the same turn of the event loop: a listener knows
    // of a page turn before the turned page is painted.
    CFolioAVDoc* self = this;
    const ViewWindow& view = *m_session.view();
    const int page = view.page(), pageCount = view.pageCount();
    if (page != m_told.page || pageCount != m_told.pageCount) {
        m_told.page = page;
        m_told.pageCount = pageCount;
        CFolioAVDocSignals::PageChanged(self, page, pageCount);
    }
    // A fit zoom's scale is known once the page's size is; until then it is not told.
    const int zoomType = static_cast<int>(view.zoom().type), zoomPercent = view.effectivePercent();
    if (view.placedCurrent() && (zoomType != m_told.zoomType || zoomPercent != m_told.zoomPercent)) {
        m_told.zoomType = zoomType;
        m_told.zoomPercent = zoomPercent;
        CFolioAVDocSignals::ZoomChanged(self, static_cast<com::SHORT>(zoomType), zoomPercent);
    }
}

void AVDocObject::tellSelection()
{
    if (!m_session.isOpen())
        return;
    const SelectedText& selected = m_session.view()->selection();
    const QString text = QString::fromStdString(selected.text);
    CFolioAVDocSignals::SelectionChanged(static_cast<CFolioAVDoc*>(this), selected.empty() ? -1 : selected.page,
                                         static_cast<com::LONG>(text.size()));
}

void AVDocObject::tellClosed(CloseReason reason)
{
    m_told = {};
    const com::BStr name(reasonName(reason));
    CFolioAVDocSignals::Closed(static_cast<CFolioAVDoc*>(this), name.Get());
}

com::HRESULT AVDocObject::GetPDDoc(com::IDispatch** pResult)
{
    return needsDocument<without(u"GetPDDoc")>(openSession(), pResult, [&](DocumentSession&) {
        return handOut<CFolioPDDoc>(com::Make<PDDocObject>(m_server, ShownDocument(this)), pResult);
    });
}

com::HRESULT AVDocObject::GetParentPDDoc(com::IDispatch** pResult)
{
    return needsDocument<without(u"GetParentPDDoc")>(openSession(), pResult, [&](DocumentSession&) {
        return handOut<CFolioPDDoc>(com::Make<PDDocObject>(m_server, ShownDocument(this)), pResult);
    });
}

com::HRESULT AVDocObject::GetWindowHandle(com::LONG* pResult)
{
    // The X window id of the view, for a host that moves the keyboard focus to it or watches it,
    // instead of looking for the view's window class among its own windows.
    return needsDocument<without(u"GetWindowHandle")>(openSession(), pResult, [&](DocumentSession& s) {
        *pResult = static_cast<com::LONG>(s.view()->windowId());
        return com::S_OK;
    });
}

com::HRESULT AVDocObject::GetAVPageView(com::IDispatch** pResult)
{
    return needsDocument<without(u"GetAVPageView")>(openSession(), pResult, [&](DocumentSession&) {
        return handOut<CFolioAVPageView>(com::Make<PageViewObject>(m_server, ShownDocument(this)), pResult);
    });
}

com::HRESULT AVDocObject::Close(com::LONG, com::VARIANT_BOOL* pResult)
{
    // Nothing is ever written, so whether to save does not arise.
    const com::ComPtr<AVDocObject> self(this);
    return needsDocument<without(u"Close")>(openSession(), pResult, [&](DocumentSession&) {
        closeDocument();
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    });
}

com::HRESULT AVDocObject::BringToFront(com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"BringToFront")>(openSession(), pResult, [&](DocumentSession& s) {
        m_server.bringToFront(this);
        s.view()->raise();
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    });
}

com::HRESULT AVDocObject::GetTitle(com::BSTR* pResult)
{
    return needsDocument<without(u"GetTitle")>(openSession(), pResult, [&](DocumentSession& s) {
        *pResult = com::BStr(s.title().toStdU16String()).Detach();
        return com::S_OK;
    });
}

com::HRESULT AVDocObject::SetTitle(com::BSTR szTitle, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"SetTitle")>(openSession(), pResult, [&](DocumentSession& s) {
        s.setTitle(text(szTitle));
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    });
}

com::HRESULT AVDocObject::IsValid(com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"IsValid")>(openSession(), pResult, [&](DocumentSession&) {
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    });
}

com::HRESULT AVDocObject::OpenInWindow(com::BSTR szFullPath, com::LONG hWnd, com::VARIANT_BOOL* pResult)
{
    return OpenInWindowEx(szFullPath, hWnd, 0, 0, 0, 0, static_cast<com::SHORT>(ZoomType::FitPage), 100, -1, -1, pResult);
}

com::HRESULT AVDocObject::OpenInWindowEx(com::BSTR szFullPath, com::LONG hWnd, com::LONG, com::LONG, com::LONG pgNum, com::SHORT,
                                         com::SHORT ZoomType, com::LONG Zoom, com::SHORT Top, com::SHORT Left,
                                         com::VARIANT_BOOL* pResult)
{
    // openFlgs, UseOpenParams and pageMode change nothing here: every document opens read-only,
    // with no frame, tools or side panels, at the page and zoom given (server/README.md).
    *pResult = com::VARIANT_FALSE;
    const com::ComPtr<AVDocObject> self(this);
    OpenRequest request;
    request.path = text(szFullPath);
    request.hostWindow = static_cast<std::uint32_t>(hWnd);
    request.page = pgNum;
    request.zoomType = ZoomType;
    request.zoomPercent = Zoom;
    request.top = Top;
    request.left = Left;
    // The file is read off the server's thread: a call from another process is answered once it
    // is read and shown, and the server serves others meanwhile (a large file on a slow disk).
    auto opening = m_openings.take();
    if (!opening) {
        // A document opened into a view of the caller's own takes the place of the one it shows.
        const ClientId caller = m_server.caller();
        const std::string process = m_server.processOf(caller);
        if (!(m_session.isOpen() && m_owner == caller)) {
            if (auto refused = m_server.refusesOpen(process, request.path))
                return fail(*refused);
        }
        // Counted from now on, so that opens sent without waiting for the answers meet the bounds.
        m_openingToken = m_server.openingFor(process);
        const bool deferred = m_openings.defer([&](std::function<void()> resume) {
            return m_session.beginOpen(request, m_server.callerDisplay(), std::move(resume));
        });
        if (deferred)
            return com::E_PENDING;
        opening = m_session.beginOpen(request, m_server.callerDisplay());
    }
    // From here the view counts itself, if it opens.
    m_openingToken.reset();
    const bool wasOpen = m_session.isOpen();
    auto opened = m_session.finishOpen(**opening);
    if (!opened)
        return fail(opened.error());
    // The document shown before has gone for this one, which listeners hear of next.
    if (wasOpen)
        tellClosed(CloseReason::Client);
    if (m_viewMode != ViewMode::SinglePage)
        m_session.view()->setViewMode(m_viewMode);
    tellChanges();
    ++m_generation;
    m_owner = m_server.caller();
    m_server.bringToFront(this);
    *pResult = com::VARIANT_TRUE;
    return com::S_OK;
}

com::HRESULT AVDocObject::PrintPagesSilent(com::LONG nFirstPage, com::LONG nLastPage, com::LONG nPSLevel, com::LONG bBinaryOk,
                                           com::LONG bShrinkToFit, com::VARIANT_BOOL* pResult)
{
    return PrintPagesSilentEx(nFirstPage, nLastPage, nPSLevel, bBinaryOk, bShrinkToFit, 0, 0, 0, kPrintAllPages, pResult);
}

com::HRESULT AVDocObject::PrintPagesSilentEx(com::LONG nFirstPage, com::LONG nLastPage, com::LONG nPSLevel, com::LONG bBinaryOk,
                                             com::LONG bShrinkToFit, com::LONG bReverse, com::LONG bFarEastFontOpt,
                                             com::LONG bEmitHalftones, com::LONG iPageOption, com::VARIANT_BOOL* pResult)
{
    *pResult = com::VARIANT_FALSE;
    // The print system may be slow or stopped: the job goes to it from a thread of its own, and
    // this call is answered once it has been accepted or has failed.
    auto printed = m_prints.take();
    if (!printed) {
        // The document is looked at when the call comes; when it is answered, the job has gone
        // out whatever the view shows by then.
        const PrintRequest request {nFirstPage, nLastPage, nPSLevel, bBinaryOk, bShrinkToFit, bReverse, bFarEastFontOpt, bEmitHalftones, iPageOption};
        std::optional<DocumentSession::PrintWork> work;
        const com::HRESULT checked = needsDocument<without(u"PrintPagesSilentEx")>(openSession(), pResult, [&](DocumentSession& s) {
            auto prepared = s.preparePrint(request);
            if (!prepared)
                return fail(prepared.error());
            work = std::move(prepared).value();
            return com::S_OK;
        });
        if (!work)
            return checked;
        printed = m_prints.runOrDefer(m_server.services().printer(), [work = std::move(*work)] { return work.submit(); });
        if (!printed)
            return com::E_PENDING;
    }
    if (!printed->ok())
        return fail(printed->error());
    *pResult = com::VARIANT_TRUE;
    return com::S_OK;
}

com::HRESULT AVDocObject::FindText(com::BSTR szText, com::LONG bCaseSensitive, com::LONG bWholeWordsOnly, com::LONG bReset,
                                   com::VARIANT_BOOL* pResult)
{
    *pResult = com::VARIANT_FALSE;
    // The search reads the pages on the render threads; the call is answered once it has ended.
    auto searched = m_finds.take();
    if (!searched) {
        ViewWindow* view = nullptr;
        const com::HRESULT checked = needsDocument<without(u"FindText")>(openSession(), pResult, [&](DocumentSession& s) {
            view = s.view();
            return com::S_OK;
        });
        if (!view)
            return checked;
        const SearchQuery query {text(szText), bCaseSensitive != 0, bWholeWordsOnly != 0};
        const auto bound = m_server.services().limits().searchTime;
        auto outcome = std::make_shared<std::optional<ViewWindow::SearchEnd>>();
        const bool deferred = m_finds.defer([&](auto resume) {
            view->find(query, bReset != 0, bound, [outcome, resume](ViewWindow::SearchEnd end) {
                *outcome = end;
                resume();
            });
            return outcome;
        });
        if (deferred)
            return com::E_PENDING;
        // A caller in this process cannot be answered later: it waits here, the events going on.
        QEventLoop wait;
        view->find(query, bReset != 0, bound, [outcome, &wait](ViewWindow::SearchEnd end) {
            *outcome = end;
            wait.quit();
        });
        if (!*outcome)
            wait.exec();
        searched = outcome;
    }
    switch (searched->get()->value_or(ViewWindow::SearchEnd::Cancelled)) {
    case ViewWindow::SearchEnd::Found: *pResult = com::VARIANT_TRUE; return com::S_OK;
    case ViewWindow::SearchEnd::NotFound: return com::S_OK;
    case ViewWindow::SearchEnd::TimedOut:
        return fail(makeError(ServerErrc::SearchTimedOut, {},
                              {QString::number(std::chrono::duration_cast<std::chrono::seconds>(m_server.services().limits().searchTime).count())}));
    case ViewWindow::SearchEnd::Cancelled: return fail(makeError(ServerErrc::SearchCancelled));
    }
    return com::S_OK;
}

com::HRESULT AVDocObject::SetTextSelection(com::IDispatch* iFolioTextSelect, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"SetTextSelection")>(openSession(), pResult, [&](DocumentSession& s) {
        const TextSelection* given = passedSelection(iFolioTextSelect);
        if (!given)
            return fail(makeError(ServerErrc::NotOwnObject, {}, {QStringLiteral("SetTextSelection"), QStringLiteral("Folio.CFolioTextSelect")}));
        // A text of another document, or of a page this one does not have, selects nothing.
        if (given->page < 0 || given->page >= s.view()->pageCount())
            return com::S_OK;
        s.view()->select({given->page, {}, given->text.toStdString(), given->boxes});
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    });
}

com::HRESULT AVDocObject::ShowTextSelect(com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"ShowTextSelect")>(openSession(), pResult, [&](DocumentSession& s) {
        const SelectedText& selected = s.view()->selection();
        *pResult = truth(!selected.empty() && s.view()->showArea(selected.page, boundsOf(selected.boxes)));
        return com::S_OK;
    });
}

com::HRESULT AVDocObject::ClearSelection(com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"ClearSelection")>(openSession(), pResult, [&](DocumentSession& s) {
        s.view()->clearSelection();
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    });
}

com::HRESULT AVDocObject::GetTextSelect(com::IDispatch** pResult)
{
    return needsDocument<without(u"GetTextSelect")>(openSession(), pResult, [&](DocumentSession& s) {
        const SelectedText& selected = s.view()->selection();
        if (selected.empty())
            return com::S_OK;
        return handOut<CFolioTextSelect>(
            com::Make<TextSelectObject>(TextSelection {selected.page, QString::fromStdString(selected.text), selected.boxes}), pResult);
    });
}

com::HRESULT AVDocObject::SetViewMode(com::LONG nType, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"SetViewMode")>(openSession(), pResult, [&](DocumentSession& s) {
        if (nType != static_cast<com::LONG>(ViewMode::SinglePage) &&
            nType != static_cast<com::LONG>(ViewMode::Continuous)) {
            return fail(makeError(ServerErrc::PageArgument, {},
                                  {QStringLiteral("nType"), QString::number(nType),
                                   QString::number(static_cast<int>(ViewMode::SinglePage)),
                                   QString::number(static_cast<int>(ViewMode::Continuous))}));
        }
        m_viewMode = static_cast<ViewMode>(nType);
        s.view()->setViewMode(m_viewMode);
        tellChanges();
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    });
}

com::HRESULT AVDocObject::GetViewMode(com::LONG* pResult)
{
    return needsDocument<without(u"GetViewMode")>(openSession(), pResult, [&](DocumentSession& s) {
        *pResult = static_cast<com::LONG>(s.view()->viewMode());
        return com::S_OK;
    });
}

} // namespace folio::server
