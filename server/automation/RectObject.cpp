// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/automation/RectObject.h"

#include <algorithm>
#include <cmath>

namespace folio::server {

namespace {

com::LONG held(double value)
{
    // Points beyond any page (Geometry.h) are held to it, so a box always fits the wire's integer.
    return static_cast<com::LONG>(std::clamp(value, -kMaxPagePoints, kMaxPagePoints));
}

} // namespace

RectObject::RectObject(const PageRect& rect)
    : m_left(held(std::floor(rect.x0))),
      m_top(held(std::floor(rect.y0))),
      m_right(held(std::ceil(rect.x1))),
      m_bottom(held(std::ceil(rect.y1)))
{
}

PageRect RectObject::rect() const
{
    return {static_cast<double>(std::min(m_left, m_right)), static_cast<double>(std::min(m_top, m_bottom)),
            static_cast<double>(std::max(m_left, m_right)), static_cast<double>(std::max(m_top, m_bottom))};
}

std::optional<PassedRect> passedRect(com::IDispatch* object)
{
    if (!object)
        return PassedRect{};
    com::ComPtr<CFolioRect> rect;
    if (com::FAILED(object->QueryInterface(com::IID_OF<CFolioRect>, rect.ReleaseAndGetVoidAddressOf())) || !rect)
        return std::nullopt;
    // The transport hands a method the server's own object for a path of its own; anything else
    // is a proxy, whose numbers would be a call back into its process.
    const auto* own = dynamic_cast<const RectObject*>(rect.Get());
    if (!own)
        return std::nullopt;
    return PassedRect{true, own->rect()};
}

} // namespace folio::server
