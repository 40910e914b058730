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

    // An input-output window; mapped so that it behaves like a real view window.
    uint32_t CreateWindow(uint32_t parent, Geometry g, bool map = true)
    {
        const xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, parent, static_cast<int16_t>(g.x), static_cast<int16_t>(g.y),
                          static_cast<uint16_t>(g.width), static_cast<uint16_t>(g.height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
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
