// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/automation/PointObject.h"

namespace folio::server {

std::optional<std::pair<com::LONG, com::LONG>> passedPoint(com::IDispatch* object)
{
    if (!object)
        return std::nullopt;
    com::ComPtr<CFolioPoint> point;
    if (com::FAILED(object->QueryInterface(com::IID_OF<CFolioPoint>, point.ReleaseAndGetVoidAddressOf())) || !point)
        return std::nullopt;
    // As for rectangles: the transport hands a method the server's own object for a path of its
    // own; anything else is a proxy, whose numbers would be a call back into its process.
    const auto* own = dynamic_cast<const PointObject*>(point.Get());
    if (!own)
        return std::nullopt;
    return std::pair {own->x(), own->y()};
}

} // namespace folio::server
