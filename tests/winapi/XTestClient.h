// SPDX-License-Identifier: AGPL-3.0-or-later
// A second X client for tests: makes, names and destroys windows on $DISPLAY through a connection
// of its own, the way another program (the document server) would.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_x {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};

class XTestClient {
public:
    XTestClient() : c_(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(c_) != 0)
            throw std::runtime_error("cannot connect to $DISPLAY");
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~XTestClient() { xcb_disconnect(c_); }
    XTestClient(const XTestClient&) = delete;
    XTestClient& operator=(const XTestClient&) = delete;

    uint32_t Root() const { return root_; }

    // An input-output window; mapped so that it behaves like a real view window. A top-level one
    // is override-redirect: a window manager would otherwise reparent and move it at a moment of
    // its own choosing, in the middle of a test.
    uint32_t CreateWindow(uint32_t parent, Geometry g, bool map = true)
    {
        const xcb_window_t w = xcb_generate_id(c_);
        const uint32_t overrideRedirect[] = {1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, parent, static_cast<int16_t>(g.x), static_cast<int16_t>(g.y),
                          static_cast<uint16_t>(g.width), static_cast<uint16_t>(g.height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          parent == root_ ? uint32_t{XCB_CW_OVERRIDE_REDIRECT} : 0u, parent == root_ ? overrideRedirect : nullptr);
        if (map)
            xcb_map_window(c_, w);
        Sync();
        return w;
    }

    // WM_CLASS holds "instance\0class\0".
    void SetClass(uint32_t w, std::string_view instance, std::string_view cls)
    {
        std::string value(instance);
        value.push_back('\0');
        value.append(cls);
        value.push_back('\0');
        xcb_icccm_set_wm_class(c_, w, static_cast<uint32_t>(value.size()), value.data());
        Sync();
    }

    void SetRawProperty(uint32_t w, xcb_atom_t property, std::string_view bytes)
    {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, property, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(bytes.size()), bytes.data());
        Sync();
    }

    void Destroy(uint32_t w)
    {
        xcb_destroy_window(c_, w);
        Sync();
    }

    // Asks the window's client to close it, as a window manager's close button does.
    void SendDeleteWindow(uint32_t w)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w;
        event.type = Atom("WM_PROTOCOLS");
        event.data.data32[0] = Atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        Sync();
    }

    // Resizes a window as its window manager would.
    void Resize(uint32_t w, int width, int height)
    {
        const uint32_t values[] = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
        xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        Sync();
    }

    void Reparent(uint32_t w, uint32_t parent, int x, int y)
    {
        xcb_reparent_window(c_, w, parent, static_cast<int16_t>(x), static_cast<int16_t>(y));
        Sync();
    }

    xcb_atom_t Atom(std::string_view name)
    {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
        const xcb_atom_t atom = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(r);
        return atom;
    }

    // A property as bytes (8-bit text) or as 32-bit values; empty when absent.
    std::string Text(uint32_t w, std::string_view property)
    {
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, Atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
        std::string value;
        if (r != nullptr && r->format == 8)
            value.assign(static_cast<const char*>(xcb_get_property_value(r)),
                         static_cast<size_t>(xcb_get_property_value_length(r)));
        std::free(r);
        return value;
    }
    std::vector<uint32_t> Cardinals(uint32_t w, std::string_view property)
    {
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, Atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
        std::vector<uint32_t> value;
        if (r != nullptr && r->format == 32) {
            const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(r));
            value.assign(data, data + xcb_get_property_value_length(r) / 4);
        }
        std::free(r);
        return value;
    }

    uint32_t Parent(uint32_t w)
    {
        xcb_query_tree_reply_t* r = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
        const uint32_t parent = r != nullptr ? r->parent : 0;
        std::free(r);
        return parent;
    }

    std::vector<uint32_t> Children(uint32_t w)
    {
        xcb_query_tree_reply_t* r = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
        std::vector<uint32_t> children;
        if (r != nullptr) {
            const xcb_window_t* data = xcb_query_tree_children(r);
            children.assign(data, data + xcb_query_tree_children_length(r));
        }
        std::free(r);
        return children;
    }

    // Position on the screen.
    std::pair<int, int> RootPosition(uint32_t w)
    {
        xcb_translate_coordinates_reply_t* r =
            xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
        std::pair<int, int> position{r != nullptr ? r->dst_x : 0, r != nullptr ? r->dst_y : 0};
        std::free(r);
        return position;
    }

    // Geometry relative to the parent; width -1 when the window does not exist.
    Geometry GetGeometry(uint32_t w)
    {
        xcb_generic_error_t* error = nullptr;
        xcb_get_geometry_reply_t* r = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), &error);
        std::free(error);
        if (r == nullptr)
            return {0, 0, -1, -1};
        Geometry g{r->x, r->y, r->width, r->height};
        std::free(r);
        return g;
    }

    // Waits until the server has carried out everything sent so far.
    void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t* Connection() const { return c_; }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

}  // namespace testing_x
