// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The view's back and forward history, as in a web browser: every jump (a link, a page asked for
// by a client, an outline entry) first notes where the view was; going back returns there and
// notes the place it left for going forward again. Paging and scrolling are not jumps.

#include "server/engine/Geometry.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace folio::server {

// A place in the document as the view showed it: the page, and the point of the page at the
// window's top left corner, in page space.
struct ViewPlace {
    int page = 0;
    PagePoint corner;
    bool operator==(const ViewPlace&) const = default;
};

class History {
public:
    // Where the history ends: the oldest places go first.
    static constexpr std::size_t kMaxPlaces = 256;

    // A jump leaves `from`: it can be gone back to, and what was ahead is gone.
    void jumped(const ViewPlace& from);
    // Going back from `here`: the place to show, else nothing at the history's start.
    std::optional<ViewPlace> back(const ViewPlace& here);
    std::optional<ViewPlace> forward(const ViewPlace& here);

    bool canGoBack() const { return !m_back.empty(); }
    bool canGoForward() const { return !m_forward.empty(); }
    void clear();

private:
    std::deque<ViewPlace> m_back;
    std::vector<ViewPlace> m_forward;
};

} // namespace folio::server
