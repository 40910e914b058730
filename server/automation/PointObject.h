// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The point object: two whole numbers, a point of a page in page space (points from the top left
// corner of the page as shown) or a pixel of a view's window (from its top left corner), as the
// method that takes or gives it says. Like the rectangle, it is a value and speaks for no document.

#include "server/automation/Automation.h"

#include <optional>

namespace folio::server {

class PointObject final : public Automation<CFolioPoint> {
public:
    PointObject() = default;
    PointObject(com::LONG x, com::LONG y) : m_x(x), m_y(y) {}

    com::HRESULT GetX(com::LONG* pResult) override
    {
        *pResult = m_x;
        return com::S_OK;
    }
    com::HRESULT SetX(com::LONG nX, com::VARIANT_BOOL* pResult) override
    {
        m_x = nX;
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    }
    com::HRESULT GetY(com::LONG* pResult) override
    {
        *pResult = m_y;
        return com::S_OK;
    }
    com::HRESULT SetY(com::LONG nY, com::VARIANT_BOOL* pResult) override
    {
        m_y = nY;
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    }

    com::LONG x() const { return m_x; }
    com::LONG y() const { return m_y; }

private:
    com::LONG m_x = 0;
    com::LONG m_y = 0;
};

// The point that a caller passed, when it is one of this server's own point objects; nothing for
// no object or any other (one of another process's, which the server does not call back into).
std::optional<std::pair<com::LONG, com::LONG>> passedPoint(com::IDispatch* object);

} // namespace folio::server
