// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// A drawn page's pixels, shared without copying by the render threads, the cache and the views.
// Filled once, by the render thread that draws it (or the band threads, each its own rows), and
// only read from then on.

#include "server/engine/Engine.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace folio::server {

class PageImage {
public:
    PageImage() = default;

    // Room for `width` x `height` pixels in the engine's layout (PixelBuffer), not yet drawn;
    // a null image where there is no memory for it.
    static PageImage allocate(int width, int height)
    {
        PageImage image;
        if (width <= 0 || height <= 0)
            return image;
        const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
        std::uint8_t* pixels = new (std::nothrow) std::uint8_t[bytes];
        if (!pixels)
            return image;
        image.m_pixels.reset(pixels);
        image.m_width = width;
        image.m_height = height;
        return image;
    }

    bool isNull() const { return !m_pixels; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    std::ptrdiff_t stride() const { return static_cast<std::ptrdiff_t>(m_width) * 4; }
    std::size_t sizeInBytes() const { return static_cast<std::size_t>(stride()) * static_cast<std::size_t>(m_height); }
    const std::uint8_t* bits() const { return m_pixels.get(); }
    // The pixels to draw into, for whoever fills the image.
    PixelBuffer buffer() const { return {m_pixels.get(), m_width, m_height, stride()}; }
    // The pixel at (x, y) as 0xAARRGGBB.
    std::uint32_t pixel(int x, int y) const
    {
        const std::uint8_t* p = m_pixels.get() + y * stride() + x * 4;
        return std::uint32_t {p[0]} | std::uint32_t {p[1]} << 8 | std::uint32_t {p[2]} << 16 | std::uint32_t {p[3]} << 24;
    }

private:
    std::shared_ptr<std::uint8_t[]> m_pixels;
    int m_width = 0;
    int m_height = 0;
};

} // namespace folio::server
