/*
 * Answers automation calls about one page view by passing them to the document session behind a
 * shared view object. The calls go through session(), which yields the session only while the view
 * still holds the document this object was made for. Without one, navigation calls report false
 * and still return S_OK, while the zoom and object getters fail with NoDocument.
 */
#include "server/PageViewObject.h"

#include "server/PDDocObject.h"

namespace folio::server {

// Leaves m_view empty, so session() yields null and GoTo_, for example, reports false.
PageViewObject::PageViewObject(FolioServer& server) : m_server(server) {}

PageViewObject::PageViewObject(FolioServer& server, com::ComPtr<AVDocObject> view, std::uint64_t generation)
    : m_server(server), m_view(std::move(view)), m_generation(generation)
{
}

DocumentSession* PageViewObject::session() const
{
    // The null test must come first, since the later tests dereference m_view. An object made at
    // generation 3 gets null once the view is at 4, even if a document is open there.
    if (m_view && m_view->generation() == m_generation && m_view->session().isOpen())
        return &m_view->session();
    return nullptr;
}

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
    if (!session())
        return fail(makeError(ServerErrc::NoDocument));
    return handOut<CFolioAVDoc>(m_view, pResult);
}

com::HRESULT PageViewObject::GetDoc(com::IDispatch** pResult)
{
    *pResult = nullptr;
    if (!session())
        return fail(makeError(ServerErrc::NoDocument));
    // Passes on this object's generation, which session() has just matched against the view's.
    return handOut<CFolioPDDoc>(com::Make<PDDocObject>(m_server, m_view, m_generation), pResult);
}

com::HRESULT PageViewObject::GetZoom(com::LONG* pResult)
{
    *pResult = 0;
    DocumentSession* s = session();
    if (!s)
        return fail(makeError(ServerErrc::NoDocument));
    *pResult = s->zoomPercent();
    return com::S_OK;
}

com::HRESULT PageViewObject::GetZoomType(com::SHORT* pResult)
{
    *pResult = 0;
    DocumentSession* s = session();
    if (!s)
        return fail(makeError(ServerErrc::NoDocument));
    *pResult = static_cast<com::SHORT>(s->zoom().type);
    return com::S_OK;
}

com::HRESULT PageViewObject::GetPageNum(com::LONG* pResult)
{
    // No document is not an error here: the result is -1 with S_OK, unlike GetZoom.
    DocumentSession* s = session();
    *pResult = s ? s->currentPage() : -1;
    return com::S_OK;
}

} // namespace folio::server
