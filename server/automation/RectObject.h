// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The rectangle object: four numbers in page space (points from the top left corner of the page as
// shown) that a host fills in and hands to a method that reads a part of a page, and that the
// server hands out for the boxes of a text it read. It is a value and speaks for no document.

#include "server/automation/Automation.h"
#include "server/engine/Geometry.h"

#include <optional>

namespace folio::server {

class RectObject final : public Automation<CFolioRect> {
public:
    RectObject() = default;
    // The rectangle's corners rounded outwards to whole points, so that it holds all of `rect`.
    explicit RectObject(const PageRect& rect);

    com::HRESULT GetLeft(com::LONG* pResult) override { return answer(m_left, pResult); }
    com::HRESULT SetLeft(com::LONG nLeft, com::VARIANT_BOOL* pResult) override { return set(m_left, nLeft, pResult); }
    com::HRESULT GetTop(com::LONG* pResult) override { return answer(m_top, pResult); }
    com::HRESULT SetTop(com::LONG nTop, com::VARIANT_BOOL* pResult) override { return set(m_top, nTop, pResult); }
    com::HRESULT GetRight(com::LONG* pResult) override { return answer(m_right, pResult); }
    com::HRESULT SetRight(com::LONG nRight, com::VARIANT_BOOL* pResult) override
    {
        return set(m_right, nRight, pResult);
    }
    com::HRESULT GetBottom(com::LONG* pResult) override { return answer(m_bottom, pResult); }
    com::HRESULT SetBottom(com::LONG nBottom, com::VARIANT_BOOL* pResult) override
    {
        return set(m_bottom, nBottom, pResult);
    }

    // The rectangle with its sides in order (a host may give the right side before the left).
    PageRect rect() const;

private:
    static com::HRESULT answer(com::LONG value, com::LONG* pResult)
    {
        *pResult = value;
        return com::S_OK;
    }
    static com::HRESULT set(com::LONG& side, com::LONG value, com::VARIANT_BOOL* pResult)
    {
        side = value;
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    }

    com::LONG m_left = 0;
    com::LONG m_top = 0;
    com::LONG m_right = 0;
    com::LONG m_bottom = 0;
};

// The rectangle that a caller passed: empty for no object, the rectangle of one of this server's
// own rectangle objects, and an error for any other object (one of another process's, which the
// server does not call back into).
struct PassedRect {
    bool given = false;
    PageRect rect;
};
std::optional<PassedRect> passedRect(com::IDispatch* object);

} // namespace folio::server
