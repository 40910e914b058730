// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/view/History.h"

namespace folio::server {

void History::jumped(const ViewPlace& from)
{
    m_forward.clear();
    // A jump from where the last one left adds nothing new to go back to.
    if (!m_back.empty() && m_back.back() == from)
        return;
    m_back.push_back(from);
    if (m_back.size() > kMaxPlaces)
        m_back.pop_front();
}

std::optional<ViewPlace> History::back(const ViewPlace& here)
{
    if (m_back.empty())
        return std::nullopt;
    const ViewPlace to = m_back.back();
    m_back.pop_back();
    m_forward.push_back(here);
    return to;
}

std::optional<ViewPlace> History::forward(const ViewPlace& here)
{
    if (m_forward.empty())
        return std::nullopt;
    const ViewPlace to = m_forward.back();
    m_forward.pop_back();
    m_back.push_back(here);
    return to;
}

void History::clear()
{
    m_back.clear();
    m_forward.clear();
}

} // namespace folio::server
