// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tests/server/XHost.h"

#include <xcb/xcb_icccm.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>

namespace folio::server::test {

// Opens one xcb connection and uses it to make, change and inspect windows on an X server. A
// failed connection leaves both members null; apart from the destructor and cursorImage(), the
// methods here use the connection unchecked, so callers ask connected() first. Most methods that
// change something end by waiting for an input focus reply: the server handles one connection's
// requests in order, so that reply means the change has been carried out and other clients can see
// it. Queries wait for their own reply, copy what they need and free it.
XHost::XHost(const char* display)
{
    if (!display && !std::getenv("DISPLAY"))
        return;
    int screen = 0;
    m_connection = xcb_connect(display, &screen);
    if (xcb_connection_has_error(m_connection)) {
        // xcb_connect returns an object even when it fails, and that too must be released with
        // xcb_disconnect.
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return;
    }
    // The setup lists screens as variable-length records, so the wanted one is reached by
    // stepping: for display ":0.1" xcb_connect sets screen to 1 and the loop steps once.
    auto it = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < screen; ++i)
        xcb_screen_next(&it);
    // Points into the setup data the connection owns, so it is valid only until the disconnect.
    m_screen = it.data;
}

XHost::~XHost()
{
    // Closing the connection also makes the server destroy the windows created through it.
    if (m_connection)
        xcb_disconnect(m_connection);
}

std::uint32_t XHost::createWindow(QSize size)
{
    const xcb_window_t window = xcb_generate_id(m_connection);
    // Override-redirect, like the viewer's panel a window no window manager frames or moves; a
    // managed test window could be reparented and resized in the middle of a test.
    const std::uint32_t values[] = {m_screen->white_pixel, 1};
    // The values must follow the order of the mask's bits, lowest first: back pixel, then
    // override-redirect.
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, m_screen->root, 0, 0, static_cast<std::uint16_t>(size.width()),
                      static_cast<std::uint16_t>(size.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(m_connection, window);
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    return window;
}

std::uint32_t XHost::createInputOnlyWindow(QSize size)
{
    const xcb_window_t window = xcb_generate_id(m_connection);
    const std::uint32_t values[] = {1};
    // An InputOnly window must have depth 0 and border 0 and takes no background; otherwise the
    // server refuses it with a match error.
    xcb_create_window(m_connection, 0, window, m_screen->root, 0, 0, static_cast<std::uint16_t>(size.width()),
                      static_cast<std::uint16_t>(size.height()), 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(m_connection, window);
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    return window;
}

void XHost::setResources(const std::string& resources)
{
    // xrdb keeps them on the first screen's root window, where every client reads them.
    const xcb_screen_t* first = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
    // Format 8 makes the length a count of bytes. Replace mode drops all resources set before, so
    // the string must hold the complete set.
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, first->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(resources.size()), resources.data());
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

void XHost::destroyWindow(std::uint32_t window)
{
    xcb_destroy_window(m_connection, window);
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

void XHost::sendClientMessage(std::uint32_t window, const std::string& type, const std::array<std::uint32_t, 5>& data)
{
    // The 0 is only_if_exists: a type no client has named yet gets a new atom.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(type.size()), type.c_str()), nullptr);
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom ? atom->atom : XCB_NONE;
    std::free(atom);
    for (std::size_t i = 0; i < data.size(); ++i)
        event.data.data32[i] = data[i];
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

void XHost::resize(std::uint32_t window, QSize size)
{
    const std::uint32_t values[] = {static_cast<std::uint32_t>(size.width()), static_cast<std::uint32_t>(size.height())};
    // Width comes before height, as their mask bits do. The position is not in the mask and so
    // stays as it was.
    xcb_configure_window(m_connection, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

std::vector<std::uint32_t> XHost::children(std::uint32_t window)
{
    std::vector<std::uint32_t> result;
    xcb_query_tree_reply_t* reply = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
    if (!reply)
        return result;
    const xcb_window_t* kids = xcb_query_tree_children(reply);
    // The ids lie inside the reply, so they are copied before it is freed. They come in stacking
    // order, bottom first.
    result.assign(kids, kids + xcb_query_tree_children_length(reply));
    std::free(reply);
    return result;
}

std::string XHost::windowClass(std::uint32_t window)
{
    xcb_icccm_get_wm_class_reply_t reply;
    if (!xcb_icccm_get_wm_class_reply(m_connection, xcb_icccm_get_wm_class(m_connection, window), &reply, nullptr))
        return {};
    // The strings belong to the reply until the wipe, hence the copy. A window without WM_CLASS
    // gives the same empty string as one with an empty class.
    std::string name = reply.class_name ? reply.class_name : "";
    xcb_icccm_get_wm_class_reply_wipe(&reply);
    return name;
}

std::optional<std::uint32_t> XHost::findByClass(std::uint32_t window, const std::string& className)
{
    for (std::uint32_t child : children(window)) {
        // A child is tested before its own subtree, and that subtree before the next sibling. The
        // starting window itself is never tested.
        if (windowClass(child) == className)
            return child;
        if (auto found = findByClass(child, className))
            return found;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> XHost::findByName(const std::string& name)
{
    std::vector<std::uint32_t> pending {m_screen->root};
    while (!pending.empty()) {
        // Taken from the front while children join at the back, so windows nearer the root are
        // tested first, beginning with the root itself.
        const std::uint32_t window = pending.front();
        pending.erase(pending.begin());
        xcb_icccm_get_text_property_reply_t text;
        if (xcb_icccm_get_wm_name_reply(m_connection, xcb_icccm_get_wm_name(m_connection, window), &text, nullptr)) {
            // The property's text is not null-terminated, so its length bounds it.
            const bool match = std::string(text.name, text.name_len) == name;
            xcb_icccm_get_text_property_reply_wipe(&text);
            if (match)
                return window;
        }
        const auto kids = children(window);
        pending.insert(pending.end(), kids.begin(), kids.end());
    }
    return std::nullopt;
}

std::optional<QSize> XHost::size(std::uint32_t window)
{
    xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
    if (!reply)
        return std::nullopt;
    const QSize size(reply->width, reply->height);
    std::free(reply);
    return size;
}

std::uint32_t XHost::focus()
{
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
    // 0 stands both for no reply and for no window having the focus.
    const std::uint32_t window = reply ? reply->focus : 0;
    std::free(reply);
    return window;
}

bool XHost::viewable(std::uint32_t window)
{
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
    // A mapped window with an unmapped ancestor is reported as unviewable, which counts as false
    // here.
    const bool result = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return result;
}

std::vector<std::uint32_t> XHost::pixels(std::uint32_t window, QSize* sizeOut)
{
    const auto geometry = size(window);
    if (!geometry)
        return {};
    // The server refuses the image of a window that is not viewable, which gives the empty result
    // below.
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        m_connection,
        xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(geometry->width()),
                      static_cast<std::uint16_t>(geometry->height()), ~0u),
        nullptr);
    if (!reply)
        return {};
    // Xvfb's 24-bit visuals store a pixel in 32 bits.
    std::vector<std::uint32_t> result(static_cast<std::size_t>(geometry->width()) * geometry->height());
    const int length = xcb_get_image_data_length(reply);
    // A 100 by 50 window needs 5000 pixels, thus 20000 bytes; the check keeps the copy from
    // reading past the reply.
    if (static_cast<std::size_t>(length) >= result.size() * 4)
        std::memcpy(result.data(), xcb_get_image_data(reply), result.size() * 4);
    std::free(reply);
    // The top byte carries no colour: 0xff336699 becomes 0x336699, so pixels compare equal to
    // plain RGB values.
    for (auto& p : result)
        p &= 0xffffff;
    if (sizeOut)
        *sizeOut = *geometry;
    return result;
}

std::vector<std::uint32_t> XHost::cursorImage()
{
    if (!m_connection)
        return {};
    // XFIXES answers nothing else before its version is asked.
    free(xcb_xfixes_query_version_reply(m_connection, xcb_xfixes_query_version(m_connection, 4, 0), nullptr));
    xcb_xfixes_get_cursor_image_reply_t* reply =
        xcb_xfixes_get_cursor_image_reply(m_connection, xcb_xfixes_get_cursor_image(m_connection), nullptr);
    if (!reply)
        return {};
    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(reply);
    // Width and height come first, then the pixels: a 24 by 24 cursor gives 2 + 576 = 578 entries.
    std::vector<std::uint32_t> out {reply->width, reply->height};
    out.insert(out.end(), image, image + xcb_xfixes_get_cursor_image_cursor_image_length(reply));
    free(reply);
    return out;
}

void XHost::setGlyphCursor(std::uint32_t window, int shape)
{
    const xcb_font_t font = xcb_generate_id(m_connection);
    xcb_open_font(m_connection, font, 6, "cursor");
    const xcb_cursor_t cursor = xcb_generate_id(m_connection);
    const auto glyph = static_cast<std::uint16_t>(shape);
    // In the cursor font each shape is followed by its mask: shape 68 uses glyph 68 with mask 69.
    xcb_create_glyph_cursor(m_connection, cursor, font, font, glyph, glyph + 1, 0, 0, 0, 0xffff, 0xffff, 0xffff);
    xcb_close_font(m_connection, font);
    xcb_change_window_attributes(m_connection, window, XCB_CW_CURSOR, &cursor);
    // The server keeps the cursor while the window uses it, so only the id is given up here.
    xcb_free_cursor(m_connection, cursor);
    // Only sends the requests, without waiting; a later call that waits for a reply on this
    // connection ensures they were handled.
    xcb_flush(m_connection);
}

} // namespace folio::server::test
