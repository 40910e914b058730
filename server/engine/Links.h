// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What a page's links and the document's outline lead to, as values: a place in the document
// (a page, and a point on it where the link names one) or an address outside it. Named
// destinations are resolved by the engine, so nobody above it sees one.

#include "server/engine/Geometry.h"

#include <optional>
#include <string>
#include <vector>

namespace folio::server {

struct LinkTarget {
    // A page of the document (0-based), or -1 for a link that leads outside it (`uri`) or nowhere.
    int page = -1;
    // The point of the page to show at the window's top left corner, in page space; none where the
    // link names only the page.
    std::optional<PagePoint> at;
    // The address of a link outside the document, as the file gives it (any scheme: what is done
    // with it is the host's choice); empty for a place in the document.
    std::string uri;

    bool internal() const { return page >= 0; }
    bool operator==(const LinkTarget&) const = default;
};

// One link of a page: the area that follows it when clicked, in page space.
struct PageLink {
    PageRect area;
    LinkTarget target;
};
using PageLinks = std::vector<PageLink>;

// One entry of the document's outline, in the outline's order (depth first); `level` is 1 for the
// entries at the top and one more for each level below.
struct OutlineEntry {
    std::string title; // UTF-8
    int level = 1;
    LinkTarget target;
};
using Outline = std::vector<OutlineEntry>;

} // namespace folio::server
