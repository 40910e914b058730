// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// One piece of page work as a view asks for it and the render threads do it: apart from the
// scheduler, so that whoever plans work needs neither its threads nor Qt.

#include "server/engine/Engine.h"

#include <cstdint>
#include <memory>

namespace folio::server {

struct RenderJob {
    // Geometry: the page's box (and its content box); Render: pixels; Links: the page's links;
    // Text: the page's text.
    enum class Kind { Geometry, Render, Links, Text };
    Kind kind = Kind::Render;
    std::shared_ptr<EngineDocument> document;
    std::uint64_t documentSerial = 0;
    int page = 0;
    bool wantContent = false; // Geometry: find the content box as well
    double scale = 0;         // Render
    PixelRect region;         // Render
    // Render: the page someone is waiting for. The scheduler may draw it in horizontal bands on
    // several threads at once when the engine says that pays off for the page.
    bool urgent = false;

    bool sameWork(const RenderJob& o) const
    {
        return kind == o.kind && documentSerial == o.documentSerial && page == o.page && wantContent == o.wantContent
            && scale == o.scale && region == o.region;
    }
};

} // namespace folio::server
