// SPDX-License-Identifier: AGPL-3.0-or-later
// A test's own X connection: host windows standing in for the viewer's panel, and what the X
// server shows inside them (window tree, classes, sizes, pixels).
#pragma once

#include <QSize>

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folio::server::test {

class XHost {
public:
    // On `display` (as DISPLAY names it), or on DISPLAY's when none is given.
    explicit XHost(const char* display = nullptr);
    ~XHost();
    XHost(const XHost&) = delete;
    XHost& operator=(const XHost&) = delete;

    bool connected() const { return m_connection != nullptr; }

    // A mapped top-level window of `size` that views can be opened into.
    std::uint32_t createWindow(QSize size);
    // A mapped top-level InputOnly window, which can show nothing.
    std::uint32_t createInputOnlyWindow(QSize size);
    // The root window of the connection's screen.
    std::uint32_t root() const { return m_screen ? m_screen->root : 0; }
    void destroyWindow(std::uint32_t window);
    // Sends `window` a client message of `type` in 32-bit format, as any X client can.
    void sendClientMessage(std::uint32_t window, const std::string& type, const std::array<std::uint32_t, 5>& data);
    // What the viewer does on a resize: the view window gets a new size, keeping its place.
    void resize(std::uint32_t window, QSize size);

    std::vector<std::uint32_t> children(std::uint32_t window);
    std::string windowClass(std::uint32_t window);
    // The first descendant of `window` whose class is `className`, depth first.
    std::optional<std::uint32_t> findByClass(std::uint32_t window, const std::string& className);
    // The first window named `name` (WM_NAME) on the screen, depth first.
    std::optional<std::uint32_t> findByName(const std::string& name);
    std::optional<QSize> size(std::uint32_t window);
    std::uint32_t focus();
    // Mapped, with every ancestor mapped too.
    bool viewable(std::uint32_t window);
    // Replaces the display's X resources (what xrdb loads), for example with "Xft.dpi:\t192\n".
    void setResources(const std::string& resources);

    // The window's pixels as 0xRRGGBB, row by row; empty when it cannot be read.
    std::vector<std::uint32_t> pixels(std::uint32_t window, QSize* size = nullptr);

    // The cursor the X server shows at the pointer now (XFIXES): its size and ARGB pixels, row by
    // row; empty where the server has no XFIXES.
    std::vector<std::uint32_t> cursorImage();
    // Gives `window` the cursor font's glyph `shape` (X11/cursorfont.h's numbers) as its cursor, in
    // black on white, as the view makes its cursors.
    void setGlyphCursor(std::uint32_t window, int shape);

private:
    xcb_connection_t* m_connection = nullptr;
    xcb_screen_t* m_screen = nullptr;
};

} // namespace folio::server::test
