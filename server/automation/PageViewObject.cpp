#include "server/automation/PageViewObject.h"

#include "server/automation/PDDocObject.h"

namespace folio::server {

PageViewObject::PageViewObject(FolioServer& server) : m_server(server) {}

PageViewObject::PageViewObject(FolioServer& server, ShownDocument shown) : m_server(server), m_shown(std::move(shown)) {}

com::HRESULT PageViewObject::GoTo_(com::LONG nPage, com::VARIANT_BOOL* pResult)
{
    DocumentSession* s = session();
    *pResult = truth(s && s->goTo(nPage));
    return com::S_OK;
}

com::HRESULT PageViewObject::ZoomTo(com::SHORT nType, com::SHORT nScale, com::VARIANT_BOOL* pResult)
{
    DocumentSession* s = session();
    *pResult = truth(s && s->zoomTo(nType, nScale));
    return com::S_OK;
}

com::HRESULT PageViewObject::ScrollTo(com::SHORT nX, com::SHORT nY, com::VARIANT_BOOL* pResult)
{
    DocumentSession* s = session();
    *pResult = truth(s && s->scrollTo(nX, nY));
    return com::S_OK;
}

com::HRESULT PageViewObject::ReadPageUp(com::VARIANT_BOOL* pResult)
{
    DocumentSession* s = session();
    *pResult = truth(s && s->readPageUp());
    return com::S_OK;
}

com::HRESULT PageViewObject::ReadPageDown(com::VARIANT_BOOL* pResult)
{
    DocumentSession* s = session();
    *pResult = truth(s && s->readPageDown());
    return com::S_OK;
}

com::HRESULT PageViewObject::GetAVDoc(com::IDispatch** pResult)
{
    *pResult = nullptr;
    return withDocument(session(), [&](DocumentSession&) { return handOut<CFolioAVDoc>(m_shown.view(), pResult); });
}

com::HRESULT PageViewObject::GetDoc(com::IDispatch** pResult)
{
    *pResult = nullptr;
    return withDocument(session(), [&](DocumentSession&) {
        return handOut<CFolioPDDoc>(com::Make<PDDocObject>(m_server, m_shown), pResult);
    });
}

com::HRESULT PageViewObject::GetZoom(com::LONG* pResult)
{
    *pResult = 0;
    return withDocument(session(), [&](DocumentSession& s) {
        *pResult = s.zoomPercent();
        return com::S_OK;
    });
}

com::HRESULT PageViewObject::GetZoomType(com::SHORT* pResult)
{
    *pResult = 0;
    return withDocument(session(), [&](DocumentSession& s) {
        *pResult = static_cast<com::SHORT>(s.zoom().type);
        return com::S_OK;
    });
}

com::HRESULT PageViewObject::GetPageNum(com::LONG* pResult)
{
    DocumentSession* s = session();
    *pResult = s ? s->currentPage() : -1;
    return com::S_OK;
}

} // namespace folio::server
