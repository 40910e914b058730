// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/automation/PageViewObject.h"

#include "server/automation/PDDocObject.h"
#include "server/automation/PointObject.h"
#include "server/automation/RectObject.h"

#include <algorithm>
#include <cmath>

namespace folio::server {

namespace {

// Carries calls on the page view over to the window that shows the document. Each method hands
// that window and a lambda with the real work to needsDocument, together with a description from
// without(), built at compile time because it is a template argument. Moves report the window's
// yes or no through pResult, while coordinates are converted by the window's layout for the page
// it is on at that moment. Objects given back to the caller go out through handOut.
consteval WithoutDocument without(std::u16string_view method)
{
    return withoutDocument(u"CFolioAVPageView", method);
}

} // namespace

PageViewObject::PageViewObject(FolioServer& server) : m_server(server) {}

PageViewObject::PageViewObject(FolioServer& server, ShownDocument shown) : m_server(server), m_shown(std::move(shown)) {}

// When the view does not go to the page, only pResult tells: the call itself still returns S_OK.
// The other moves here answer in the same way.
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
        // A type and scale that make no zoom leave this empty; the && then keeps setZoom from
        // being reached, and the caller gets false rather than an error.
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
        // Each call makes a new document object, so two calls give two objects that speak for the
        // same shown document.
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

com::HRESULT PageViewObject::PointToDevice(com::IDispatch* iFolioPagePt, com::IDispatch** pResult)
{
    return needsDocument<without(u"PointToDevice")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        // A null argument and an object that is not this server's own point both come back empty,
        // and both end in the same error, which names the method and the class it expects.
        const auto point = passedPoint(iFolioPagePt);
        if (!point)
            return fail(makeError(ServerErrc::NotOwnObject, {}, {QStringLiteral("PointToDevice"), QStringLiteral("Folio.CFolioPoint")}));
        // A point carries no page number, so it is read as lying on the view's current page; the
        // same numbers can give another pixel once the view has moved on.
        const auto pixel = view.layout().windowPointOf(view.page(), {static_cast<double>(point->first), static_cast<double>(point->second)});
        if (!pixel)
            return fail(makeError(ServerErrc::PageNotLaidOut));
        return handOut<CFolioPoint>(com::Make<PointObject>(pixel->x, pixel->y), pResult);
    });
}

com::HRESULT PageViewObject::DevicePointToPage(com::IDispatch* iFolioPoint, com::IDispatch** pResult)
{
    return needsDocument<without(u"DevicePointToPage")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        const auto pixel = passedPoint(iFolioPoint);
        if (!pixel)
            return fail(makeError(ServerErrc::NotOwnObject, {}, {QStringLiteral("DevicePointToPage"), QStringLiteral("Folio.CFolioPoint")}));
        // The way back from PointToDevice: the pixel is measured against the current page, even if
        // the caller got it while another page was current.
        const auto at = view.layout().pointOn(view.page(), pixel->first, pixel->second);
        if (!at)
            return fail(makeError(ServerErrc::PageNotLaidOut));
        // Clamping comes before rounding so that the result fits a LONG. The nearest whole number
        // is taken, with halves going away from zero: 72.5 becomes 73. The lower limit is
        // negative, so a negative coordinate keeps its sign.
        const auto whole = [](double points) { return static_cast<com::LONG>(std::lround(std::clamp(points, -kMaxPagePoints, kMaxPagePoints))); };
        return handOut<CFolioPoint>(com::Make<PointObject>(whole(at->x), whole(at->y)), pResult);
    });
}

com::HRESULT PageViewObject::GetAperture(com::IDispatch** pResult)
{
    return needsDocument<without(u"GetAperture")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        const ViewLayout& layout = view.layout();
        // The scale is a divisor below, so it has to be positive; written as !(scale > 0), the
        // test turns away NaN as well, which scale <= 0 would let through.
        if (!layout.placedCurrent() || !(layout.placement().scale > 0))
            return fail(makeError(ServerErrc::PageNotLaidOut));
        const PixelRect shown = layout.visibleRegion();
        const double scale = layout.placement().scale;
        // To the nearest whole point, within the page: the pixels on show reach a little past the
        // page's last point where its size is not a whole number of pixels.
        const PageGeometry* geometry = layout.knownGeometry(view.page());
        // While the page's geometry is not known, the largest page size stands in as the limit.
        const PageRect page = geometry ? geometry->bounds : PageRect {0, 0, kMaxPagePoints, kMaxPagePoints};
        // On a page 595.3 points wide at scale 0.5, 298 pixels come to 596 points, which the limit
        // brings back to 595. The limit is rounded too, because RectObject rounds right and bottom
        // sides up: an unrounded 595.3 would leave here as 596.
        const auto side = [scale](int pixels, double limit) { return std::min(std::round(pixels / scale), std::round(limit)); };
        const PageRect rect {side(shown.x, page.x1), side(shown.y, page.y1), side(shown.x + shown.width, page.x1),
                             side(shown.y + shown.height, page.y1)};
        return handOut<CFolioRect>(com::Make<RectObject>(rect), pResult);
    });
}

com::HRESULT PageViewObject::ShowPlace(com::LONG nPage, com::LONG nLeft, com::LONG nTop, com::LONG nRight, com::LONG nBottom,
                                      com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"ShowPlace")>(m_shown.window(), pResult, [&](ViewWindow& view) {
        // Negative numbers become 0 and large ones stop at the largest page size; the size of the
        // page itself is not looked at here.
        const auto held = [](com::LONG v) { return std::clamp(static_cast<double>(v), 0.0, kMaxPagePoints); };
        // The sides are put in order, so a left of 200 with a right of 100 gives a box from 100 to
        // 200.
        const PageRect box {held(std::min(nLeft, nRight)), held(std::min(nTop, nBottom)), held(std::max(nLeft, nRight)),
                            held(std::max(nTop, nBottom))};
        *pResult = truth(view.showMarked(nPage, box));
        return com::S_OK;
    });
}

} // namespace folio::server
