// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Rendered pages kept for showing again, within a fixed number of bytes. Used on the thread that
// shows the views only.

#include "server/engine/Engine.h"
#include "server/render/PageImage.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>

namespace folio::server {

struct RenderKey {
    std::uint64_t document = 0; // serial of the opened document, never reused within a server
    int page = 0;
    double scale = 0;           // device pixels per point
    PixelRect region;           // the part of the page drawn, in pixels at that scale
    bool operator==(const RenderKey&) const = default;
};

struct CachedImage {
    RenderKey key;
    PageImage image;
};

class RenderCache {
public:
    // `budgetBytes` is the most the cache ever keeps. While views have said what they need, it
    // keeps only that much.
    explicit RenderCache(std::size_t budgetBytes) : m_ceiling(budgetBytes), m_budget(budgetBytes) {}

    // What `owner` (a view) needs kept for it: its page and the neighbours drawn ahead, at the
    // size it shows them now; 0 when it needs nothing any more. The budget becomes the sum of
    // every owner's need, within the ceiling, and the images used longest ago go at once if the
    // cache holds more.
    void setNeed(const void* owner, std::size_t bytes);

    // Keeps `image`, dropping the images used longest ago until everything fits the budget. An
    // image larger than the whole budget is not kept.
    void insert(const RenderKey& key, const PageImage& image);

    // An image of the page at exactly `scale` whose region holds all of `visible`, which counts
    // as used now: it is the last to go.
    std::optional<CachedImage> find(std::uint64_t document, int page, double scale, const PixelRect& visible);

    // Whether the cache holds such an image, without counting it as used: for planning, which
    // only asks.
    bool holds(std::uint64_t document, int page, double scale, const PixelRect& visible) const;

    // The image of the page used most recently, at any scale: what a view shows, scaled, while the
    // sharp one is drawn.
    std::optional<CachedImage> findAny(std::uint64_t document, int page);

    void dropDocument(std::uint64_t document);

    std::size_t bytes() const { return m_bytes; }
    std::size_t budget() const { return m_budget; }
    std::size_t count() const { return m_entries.size(); }

    static std::size_t sizeOf(const PageImage& image) { return image.sizeInBytes(); }

private:
    void shrinkTo(std::size_t bytes);

    const std::size_t m_ceiling;
    std::size_t m_budget;
    std::map<const void*, std::size_t> m_needs;
    std::size_t m_bytes = 0;
    std::list<CachedImage> m_entries; // most recently used first
};

} // namespace folio::server
