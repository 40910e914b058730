// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/render/RenderCache.h"

#include <algorithm>

namespace folio::server {

namespace {

// Whether the image kept under `key` holds all of `visible` of the page at exactly `scale`.
bool holdsRegion(const RenderKey& key, std::uint64_t document, int page, double scale, const PixelRect& visible)
{
    return key.document == document && key.page == page && key.scale == scale && key.region.contains(visible);
}

} // namespace

void RenderCache::insert(const RenderKey& key, const PageImage& image)
{
    // An entry with the same key leaves first, so its bytes are not counted twice; it goes even if
    // the new image is then too large to keep.
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->key == key) {
            m_bytes -= sizeOf(it->image);
            m_entries.erase(it);
            break;
        }
    }
    const std::size_t size = sizeOf(image);
    // Also keeps the unsigned subtraction below from wrapping.
    if (size > m_budget)
        return;
    // With a budget of 100, 90 held and a new image of 30, entries go until at most 70 remain.
    shrinkTo(m_budget - size);
    m_entries.push_front({key, image});
    m_bytes += size;
}

void RenderCache::setNeed(const void* owner, std::size_t bytes)
{
    // A stored zero would keep the map non-empty, and the budget would fall to 0 instead of
    // returning to the ceiling once the last owner leaves.
    if (bytes == 0)
        m_needs.erase(owner);
    else
        m_needs[owner] = bytes;
    std::size_t sum = 0;
    for (const auto& [who, need] : m_needs)
        sum += need;
    // Needs of 40 and 50 under a ceiling of 80 give 80; under 200 they give 90.
    m_budget = m_needs.empty() ? m_ceiling : std::min(sum, m_ceiling);
    shrinkTo(m_budget);
}

void RenderCache::shrinkTo(std::size_t bytes)
{
    while (!m_entries.empty() && m_bytes > bytes) {
        m_bytes -= sizeOf(m_entries.back().image);
        m_entries.pop_back();
    }
}

std::optional<CachedImage> RenderCache::find(std::uint64_t document, int page, double scale, const PixelRect& visible)
{
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (holdsRegion(it->key, document, page, scale, visible)) {
            // Relinks the node at the front without copying it, so m_bytes stays as it is.
            m_entries.splice(m_entries.begin(), m_entries, it);
            return m_entries.front();
        }
    }
    return std::nullopt;
}

bool RenderCache::holds(std::uint64_t document, int page, double scale, const PixelRect& visible) const
{
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const CachedImage& entry) {
        return holdsRegion(entry.key, document, page, scale, visible);
    });
}

std::optional<CachedImage> RenderCache::findAny(std::uint64_t document, int page)
{
    // The list runs from most to least recently used, so the first match is the newest; unlike
    // find(), this leaves the order alone.
    for (const auto& entry : m_entries) {
        if (entry.key.document == document && entry.key.page == page)
            return entry;
    }
    return std::nullopt;
}

void RenderCache::dropDocument(std::uint64_t document)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->key.document == document) {
            m_bytes -= sizeOf(it->image);
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace folio::server
