// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/automation/PageViewObject.h"

#include "server/automation/PDDocObject.h"

namespace folio::server {

namespace {

consteval WithoutDocument without(std::u16string_view method)
{
    return withoutDocument(u"CFolioAVPageView", method);
}

} // namespace

PageViewObject::PageViewObject(FolioServer& server) : m_server(server) {}

PageViewObject::PageViewObject(FolioServer& server, ShownDocument shown) : m_server(server), m_shown(std::move(shown)) {}

com::HRESULT PageViewObject::GoTo_(com::LONG nPage, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"GoTo_")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        *pResult = truth(view.goTo(nPage));
        return com::S_OK;
    });
}

com::HRESULT PageViewObject::ZoomTo(com::SHORT nType, com::SHORT nScale, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"ZoomTo")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        const auto zoom = makeZoom(nType, nScale);
        *pResult = truth(zoom && view.setZoom(*zoom));
        return com::S_OK;
    });
}

com::HRESULT PageViewObject::ScrollTo(com::SHORT nX, com::SHORT nY, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"ScrollTo")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        *pResult = truth(view.scrollToPoint(nX, nY));
        return com::S_OK;
    });
}

com::HRESULT PageViewObject::ReadPageUp(com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"ReadPageUp")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        *pResult = truth(view.readPageUp());
        return com::S_OK;
    });
}

com::HRESULT PageViewObject::ReadPageDown(com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"ReadPageDown")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        *pResult = truth(view.readPageDown());
        return com::S_OK;
    });
}

com::HRESULT PageViewObject::DoGoBack(com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"DoGoBack")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        *pResult = truth(view.goBack());
        return com::S_OK;
    });
}

com::HRESULT PageViewObject::DoGoForward(com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"DoGoForward")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        *pResult = truth(view.goForward());
        return com::S_OK;
    });
}

com::HRESULT PageViewObject::GetAVDoc(com::IDispatch** pResult)
{
    return needsDocument<without(u"GetAVDoc")>(m_shown.window(), pResult, [&](ViewWindow&) {
        return handOut<CFolioAVDoc>(m_shown.documentView(), pResult);
    });
}

com::HRESULT PageViewObject::GetDoc(com::IDispatch** pResult)
{
    return needsDocument<without(u"GetDoc")>(m_shown.window(), pResult, [&](ViewWindow&) {
        return handOut<CFolioPDDoc>(com::Make<PDDocObject>(m_server, m_shown), pResult);
    });
}

com::HRESULT PageViewObject::GetZoom(com::LONG* pResult)
{
    return needsDocument<without(u"GetZoom")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        *pResult = view.effectivePercent();
        return com::S_OK;
    });
}

com::HRESULT PageViewObject::GetZoomType(com::SHORT* pResult)
{
    return needsDocument<without(u"GetZoomType")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        *pResult = static_cast<com::SHORT>(view.zoom().type);
        return com::S_OK;
    });
}

com::HRESULT PageViewObject::GetPageNum(com::LONG* pResult)
{
    return needsDocument<without(u"GetPageNum")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        *pResult = view.page();
        return com::S_OK;
    });
}

} // namespace folio::server
