// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The page view object: paging, zooming and scrolling of the view that handed it out.

#include "server/automation/AVDocObject.h"
#include "server/automation/Automation.h"
#include "server/automation/FolioServer.h"

namespace folio::server {

class PageViewObject final : public Automation<CFolioAVPageView> {
public:
    // Bound to no view: what a new page view object is; it pages nothing.
    explicit PageViewObject(FolioServer& server);
    // The page view of the document that a view shows, while it shows it.
    PageViewObject(FolioServer& server, ShownDocument shown);

    com::HRESULT GoTo_(com::LONG nPage, com::VARIANT_BOOL* pResult) override;
    com::HRESULT ZoomTo(com::SHORT nType, com::SHORT nScale, com::VARIANT_BOOL* pResult) override;
    com::HRESULT ScrollTo(com::SHORT nX, com::SHORT nY, com::VARIANT_BOOL* pResult) override;
    com::HRESULT ReadPageUp(com::VARIANT_BOOL* pResult) override;
    com::HRESULT ReadPageDown(com::VARIANT_BOOL* pResult) override;
    com::HRESULT DoGoBack(com::VARIANT_BOOL* pResult) override;
    com::HRESULT DoGoForward(com::VARIANT_BOOL* pResult) override;
    com::HRESULT GetAVDoc(com::IDispatch** pResult) override;
    com::HRESULT GetDoc(com::IDispatch** pResult) override;
    com::HRESULT GetZoom(com::LONG* pResult) override;
    com::HRESULT GetZoomType(com::SHORT* pResult) override;
    com::HRESULT GetPageNum(com::LONG* pResult) override;
    // Coordinates: page space and the view window's pixels, through the view's layout.
    com::HRESULT PointToDevice(com::IDispatch* iFolioPagePt, com::IDispatch** pResult) override;
    com::HRESULT DevicePointToPage(com::IDispatch* iFolioPoint, com::IDispatch** pResult) override;
    com::HRESULT GetAperture(com::IDispatch** pResult) override;
    // A forward search's target, shown and marked.
    com::HRESULT ShowPlace(com::LONG nPage, com::LONG nLeft, com::LONG nTop, com::LONG nRight, com::LONG nBottom,
                           com::VARIANT_BOOL* pResult) override;

    // The document it speaks for, when a view handed it out.
    const ShownDocument& shown() const { return m_shown; }

private:
    FolioServer& m_server;
    ShownDocument m_shown;
};

} // namespace folio::server
