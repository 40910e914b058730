#include "server/automation/AVDocObject.h"

#include "server/automation/PDDocObject.h"
#include "server/automation/PageViewObject.h"
#include "server/render/ThreadQueue.h"

namespace folio::server {

AVDocObject::AVDocObject(FolioServer& server) : m_server(server), m_session(server.services())
{
    m_session.onClosedByHost = [this] {
        ++m_generation;
        m_server.forget(this);
    };
}

bool AVDocObject::closeDocument()
{
    if (!m_session.isOpen())
        return false;
    m_session.close();
    ++m_generation;
    m_server.forget(this);
    return true;
}

com::HRESULT AVDocObject::GetPDDoc(com::IDispatch** pResult)
{
    *pResult = nullptr;
    return withDocument(openSession(), [&](DocumentSession&) {
        return handOut<CFolioPDDoc>(com::Make<PDDocObject>(m_server, ShownDocument(this)), pResult);
    });
}

com::HRESULT AVDocObject::GetParentPDDoc(com::IDispatch** pResult)
{
    return GetPDDoc(pResult);
}

com::HRESULT AVDocObject::GetAVPageView(com::IDispatch** pResult)
{
    *pResult = nullptr;
    return withDocument(openSession(), [&](DocumentSession&) {
        return handOut<CFolioAVPageView>(com::Make<PageViewObject>(m_server, ShownDocument(this)), pResult);
    });
}

com::HRESULT AVDocObject::Close(com::LONG, com::VARIANT_BOOL* pResult)
{
    // Nothing is ever written, so whether to save does not arise.
    const com::ComPtr<AVDocObject> self(this);
    *pResult = truth(closeDocument());
    return com::S_OK;
}

com::HRESULT AVDocObject::BringToFront(com::VARIANT_BOOL* pResult)
{
    *pResult = truth(m_session.isOpen());
    if (m_session.isOpen()) {
        m_server.bringToFront(this);
        m_session.raise();
    }
    return com::S_OK;
}

com::HRESULT AVDocObject::GetTitle(com::BSTR* pResult)
{
    *pResult = nullptr;
    return withDocument(openSession(), [&](DocumentSession& s) {
        *pResult = com::BStr(s.title().toStdU16String()).Detach();
        return com::S_OK;
    });
}

com::HRESULT AVDocObject::SetTitle(com::BSTR szTitle, com::VARIANT_BOOL* pResult)
{
    *pResult = truth(m_session.setTitle(text(szTitle)));
    return com::S_OK;
}

com::HRESULT AVDocObject::IsValid(com::VARIANT_BOOL* pResult)
{
    *pResult = truth(m_session.isOpen());
    return com::S_OK;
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
    std::shared_ptr<DocumentSession::Opening> opening;
    const std::uint64_t call = com::bus::CurrentCallId();
    if (auto it = m_openings.find(call); call != 0 && it != m_openings.end()) {
        opening = std::move(it->second);
        m_openings.erase(it);
    } else if (auto resume = com::bus::DeferCall()) {
        m_openings[call] = m_session.beginOpen(request, m_server.callerDisplay(), [resume] {
            ThreadQueue::postToMain(resume);
        });
        return com::E_PENDING;
    } else {
        opening = m_session.beginOpen(request, m_server.callerDisplay());
    }
    auto opened = m_session.finishOpen(*opening);
    if (!opened)
        return fail(opened.error());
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
        const PrintRequest request {nFirstPage, nLastPage, nPSLevel, bBinaryOk, bShrinkToFit, bReverse, bFarEastFontOpt, bEmitHalftones, iPageOption};
        auto work = m_session.preparePrint(request);
        if (!work)
            return fail(work.error());
        printed = m_prints.runOrDefer(m_server.services().printer(), [work = std::move(work).value()] { return work.submit(); });
        if (!printed)
            return com::E_PENDING;
    }
    if (!printed->ok())
        return fail(printed->error());
    *pResult = com::VARIANT_TRUE;
    return com::S_OK;
}

} // namespace folio::server
