// SPDX-License-Identifier: AGPL-3.0-or-later
#include "Windows.h"

#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Utf.h"

namespace winapi {

namespace {

template <class T>
struct FreeDeleter {
    void operator()(T* p) const noexcept { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Takes the error of a failed request. Passing no error pointer would queue the error as an event
// on a connection that nobody reads, so every request here takes one and lets it go.
class ErrorSink {
public:
    ErrorSink() = default;
    ErrorSink(const ErrorSink&) = delete;
    ErrorSink& operator=(const ErrorSink&) = delete;
    ~ErrorSink() { std::free(error_); }
    operator xcb_generic_error_t**() noexcept { return &error_; }

private:
    xcb_generic_error_t* error_ = nullptr;
};

// Our own connection to $DISPLAY. Opened on first use and kept for the life of the process; a
// connection that failed stays failed, and every function then reports failure.
xcb_connection_t* Connection()
{
    static xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (connection == nullptr || xcb_connection_has_error(connection) != 0)
        return nullptr;
    return connection;
}

double g_scale = 1.0;

// Logical to device pixels and back, rounding halves away from zero as the toolkit does.
int ToDevice(int logical)
{
    return static_cast<int>(std::lround(logical * g_scale));
}

int ToLogical(int device)
{
    return static_cast<int>(std::lround(device / g_scale));
}

struct Tree {
    xcb_window_t root = 0;
    xcb_window_t parent = 0;
    std::vector<xcb_window_t> children;  // bottom of the stacking order first
};

std::optional<Tree> QueryTree(xcb_connection_t* c, xcb_window_t window)
{
    Reply<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(c, xcb_query_tree(c, window), ErrorSink()));
    if (!reply)
        return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(reply.get());
    Tree tree{reply->root, reply->parent,
              std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(reply.get()))};
    return tree;
}

// WM_CLASS is Latin-1 by the ICCCM, but toolkits write UTF-8 there; well-formed UTF-8 is taken as
// such and anything else as Latin-1, so that no byte is lost.
std::u16string DecodeWmText(std::string_view bytes)
{
    if (auto text = com::Utf8ToUtf16Strict(bytes))
        return *text;
    std::u16string out;
    for (char ch : bytes)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(ch)));
    return out;
}

// Visits the descendants of parent; false when the callback asked to stop.
bool Walk(xcb_connection_t* c, xcb_window_t parent, WNDENUMPROC proc, LPARAM lParam, BOOL& last)
{
    const std::optional<Tree> tree = QueryTree(c, parent);
    if (!tree)
        return true;  // The window went away while we walked; its siblings are still visited.
    for (xcb_window_t child : tree->children) {
        last = proc(child, lParam);
        if (last == FALSE)
            return false;
        if (!Walk(c, child, proc, lParam, last))
            return false;
    }
    return true;
}

}  // namespace

BOOL EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam)
{
    xcb_connection_t* c = Connection();
    if (c == nullptr || lpEnumFunc == nullptr)
        return FALSE;
    BOOL last = FALSE;
    Walk(c, hWndParent, lpEnumFunc, lParam, last);
    return last;
}

int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount)
{
    xcb_connection_t* c = Connection();
    if (c == nullptr || lpClassName == nullptr || nMaxCount <= 0)
        return 0;
    xcb_icccm_get_wm_class_reply_t wmClass;
    if (xcb_icccm_get_wm_class_reply(c, xcb_icccm_get_wm_class(c, hWnd), &wmClass, ErrorSink()) == 0)
        return 0;
    // The property holds "instance\0class\0"; the library points class_name at the second part,
    // which a malformed property may lack.
    const char* begin = wmClass.class_name;
    const char* end = xcb_get_property_value(wmClass._reply) == nullptr
                          ? begin
                          : static_cast<const char*>(xcb_get_property_value(wmClass._reply)) +
                                xcb_get_property_value_length(wmClass._reply);
    std::u16string name;
    if (begin != nullptr && begin < end)
        name = DecodeWmText(std::string_view(begin, static_cast<size_t>(std::find(begin, end, '\0') - begin)));
    xcb_icccm_get_wm_class_reply_wipe(&wmClass);
    const size_t count = std::min(name.size(), static_cast<size_t>(nMaxCount - 1));
    std::copy_n(name.begin(), count, lpClassName);
    lpClassName[count] = u'\0';
    return static_cast<int>(count);
}

void SetLogicalScale(double factor)
{
    g_scale = factor > 0 && std::isfinite(factor) ? factor : 1.0;
}

double LogicalScale()
{
    return g_scale;
}

BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags)
{
    X = ToDevice(X);
    Y = ToDevice(Y);
    cx = ToDevice(cx);
    cy = ToDevice(cy);
    xcb_connection_t* c = Connection();
    if (c == nullptr)
        return FALSE;
    uint16_t mask = 0;
    uint32_t values[5];
    int n = 0;
    if ((uFlags & SWP_NOMOVE) == 0) {
        mask |= XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
        values[n++] = static_cast<uint32_t>(std::clamp(X, -32768, 32767));
        values[n++] = static_cast<uint32_t>(std::clamp(Y, -32768, 32767));
    }
    if ((uFlags & SWP_NOSIZE) == 0) {
        // X has no empty windows; the smallest is one pixel.
        mask |= XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
        values[n++] = static_cast<uint32_t>(std::clamp(cx, 1, 32767));
        values[n++] = static_cast<uint32_t>(std::clamp(cy, 1, 32767));
    }
    if ((uFlags & SWP_NOZORDER) == 0) {
        // 0 puts the window on top, 1 at the bottom, any other handle just below that window.
        if (hWndInsertAfter > 1) {
            mask |= XCB_CONFIG_WINDOW_SIBLING;
            values[n++] = hWndInsertAfter;
        }
        mask |= XCB_CONFIG_WINDOW_STACK_MODE;
        values[n++] = hWndInsertAfter == 0 ? XCB_STACK_MODE_ABOVE : XCB_STACK_MODE_BELOW;
    }
    // Even a request that changes nothing is sent checked, so that a window that no longer exists
    // is reported as failure.
    if (mask == 0) {
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, hWnd), ErrorSink()));
        return geometry ? TRUE : FALSE;
    }
    Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_configure_window_checked(c, hWnd, mask, values)));
    return error ? FALSE : TRUE;
}

BOOL IsChild(HWND hWndParent, HWND hWnd)
{
    xcb_connection_t* c = Connection();
    if (c == nullptr || hWndParent == 0 || hWnd == 0)
        return FALSE;
    xcb_window_t window = hWnd;
    while (true) {
        const std::optional<Tree> tree = QueryTree(c, window);
        if (!tree || tree->parent == 0)
            return FALSE;
        if (tree->parent == hWndParent)
            return TRUE;
        if (tree->parent == tree->root)
            return FALSE;
        window = tree->parent;
    }
}

BOOL IsWindow(HWND hWnd)
{
    xcb_connection_t* c = Connection();
    if (c == nullptr || hWnd == 0)
        return FALSE;
    Reply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, hWnd), ErrorSink()));
    return reply ? TRUE : FALSE;
}

HWND GetDesktopWindow()
{
    xcb_connection_t* c = Connection();
    if (c == nullptr)
        return 0;
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

HWND GetAncestor(HWND hwnd, UINT gaFlags)
{
    xcb_connection_t* c = Connection();
    if (c == nullptr || hwnd == 0)
        return 0;
    std::optional<Tree> tree = QueryTree(c, hwnd);
    if (!tree)
        return 0;
    if (gaFlags == GA_PARENT)
        return tree->parent;
    if (gaFlags != GA_ROOT || hwnd == tree->root)
        return 0;
    while (tree->parent != tree->root) {
        hwnd = tree->parent;
        tree = QueryTree(c, hwnd);
        if (!tree)
            return 0;
    }
    return hwnd;
}

BOOL GetWindowRect(HWND hWnd, RECT* lpRect)
{
    xcb_connection_t* c = Connection();
    if (c == nullptr || lpRect == nullptr)
        return FALSE;
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, hWnd), ErrorSink()));
    if (!geometry)
        return FALSE;
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, hWnd, geometry->root, 0, 0), ErrorSink()));
    if (!origin)
        return FALSE;
    // The origin is inside the border; the outer rectangle starts one border width further out.
    const int32_t border = geometry->border_width;
    const int left = origin->dst_x - border, top = origin->dst_y - border;
    lpRect->left = ToLogical(left);
    lpRect->top = ToLogical(top);
    lpRect->right = lpRect->left + ToLogical(geometry->width + 2 * border);
    lpRect->bottom = lpRect->top + ToLogical(geometry->height + 2 * border);
    return TRUE;
}

HWND GetFocus()
{
    xcb_connection_t* c = Connection();
    if (c == nullptr)
        return 0;
    Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), ErrorSink()));
    // None and PointerRoot name no window.
    if (!reply || reply->focus == XCB_INPUT_FOCUS_POINTER_ROOT)
        return 0;
    return reply->focus;
}

HWND SetFocus(HWND hWnd)
{
    xcb_connection_t* c = Connection();
    if (c == nullptr || hWnd == 0)
        return 0;
    const HWND previous = GetFocus();
    Reply<xcb_generic_error_t> error(xcb_request_check(
        c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, hWnd, XCB_CURRENT_TIME)));
    return error ? 0 : previous;
}

}  // namespace winapi
