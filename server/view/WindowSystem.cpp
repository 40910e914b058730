// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/view/WindowSystem.h"

#include "Imports/Folio_Codes.h"

#include "server/view/FocusHandover.h"
#include "server/view/HostWindow.h"
#include "server/view/XDisplay.h"
#include "server/view/XSelection.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace folio::server {

inline constexpr char kWindowInstance[] = "folio-server";

struct WinWindow {
    std::shared_ptr<XDisplay> display;
    xcb_connection_t* connection = nullptr;
    xcb_window_t id = XCB_NONE;
    xcb_gcontext_t gc = XCB_NONE;
    std::uint8_t depth = 24;
    WinEvents* events = nullptr;
    ViewportSize size;

    // The canvas: in a shared-memory segment that the X server reads, else in our own memory.
    std::uint8_t* pixels = nullptr;
    ViewportSize canvasSize;
    int segmentId = -1;
    xcb_shm_seg_t segment = XCB_NONE;
    // The X server may still be reading the segment for the last put.
    bool putPending = false;

    xcb_cursor_t dragCursor = XCB_NONE;
    xcb_cursor_t linkCursor = XCB_NONE;
    xcb_cursor_t textCursor = XCB_NONE;
    WinCursor cursor = WinCursor::Host;
    // The X modifier state of the latest key, button or motion event.
    std::uint16_t state = 0;

    // Who has the keyboard: the view only once clicked, and the host for what the view does not use.
    std::unique_ptr<FocusHandover> focus;

    // The time of the user's last key, button or motion in the window: what a selection made by
    // it is claimed as of.
    xcb_timestamp_t userTime = XCB_CURRENT_TIME;
    // The texts it offers other programs, made at the first.
    std::unique_ptr<XSelectionOwner> selections;
};

namespace {

WinKey keyOf(xcb_keysym_t symbol)
{
    switch (symbol) {
    case XK_Next:
    case XK_KP_Next: return WinKey::PageDown;
    case XK_Prior:
    case XK_KP_Prior: return WinKey::PageUp;
    case XK_space:
    case XK_KP_Space: return WinKey::Space;
    case XK_Home:
    case XK_KP_Home: return WinKey::Home;
    case XK_End:
    case XK_KP_End: return WinKey::End;
    case XK_Up:
    case XK_KP_Up: return WinKey::Up;
    case XK_Down:
    case XK_KP_Down: return WinKey::Down;
    case XK_Left:
    case XK_KP_Left: return WinKey::Left;
    case XK_Right:
    case XK_KP_Right: return WinKey::Right;
    case XK_Tab:
    case XK_ISO_Left_Tab: return WinKey::Tab;
    case XF86XK_Back: return WinKey::Back;
    case XF86XK_Forward: return WinKey::Forward;
    default: return WinKey::Other;
    }
}

// The view's keys that come with a modifier: zooming with Control, the history with Alt. The key's
// first symbol, so that Ctrl+plus is Ctrl+equal on keyboards where plus is Shift+equal.
WinKey modifiedKeyOf(xcb_keysym_t symbol, std::uint16_t state)
{
    const bool control = state & XCB_MOD_MASK_CONTROL, alt = state & XCB_MOD_MASK_1;
    if (state & XCB_MOD_MASK_4 || control == alt)
        return WinKey::Other;
    if (control) {
        switch (symbol) {
        case XK_plus:
        case XK_equal:
        case XK_KP_Add: return WinKey::ZoomIn;
        case XK_minus:
        case XK_KP_Subtract: return WinKey::ZoomOut;
        case XK_0:
        case XK_KP_0:
        case XK_KP_Insert: return WinKey::ZoomWhole;
        case XK_c:
        case XK_C: return WinKey::Copy;
        case XK_a:
        case XK_A: return WinKey::SelectAll;
        default: return WinKey::Other;
        }
    }
    switch (symbol) {
    case XK_Left:
    case XK_KP_Left: return WinKey::Back;
    case XK_Right:
    case XK_KP_Right: return WinKey::Forward;
    default: return WinKey::Other;
    }
}

// Shift, Control and the like: alone they are no key yet (Shift+Space is the view's, Ctrl+O the
// host's).
bool isModifier(xcb_keysym_t symbol)
{
    return (symbol >= XK_Shift_L && symbol <= XK_Hyper_R) || (symbol >= XK_ISO_Lock && symbol <= XK_ISO_Last_Group_Lock)
        || symbol == XK_Mode_switch || symbol == XK_Num_Lock;
}

WinButton buttonOf(xcb_button_t button)
{
    switch (button) {
    case 1: return WinButton::Left;
    case 2: return WinButton::Middle;
    case 3: return WinButton::Right;
    case 8: return WinButton::Back;
    case 9: return WinButton::Forward;
    default: return WinButton::Other;
    }
}

// The one place where X's events become a view's: everything a view window is told comes
// through here.
void deliver(WinWindow& window, const xcb_generic_event_t& event)
{
    WinEvents& to = *window.events;
    switch (event.response_type & 0x7f) {
    case XCB_EXPOSE:
        // The last of a series: the view paints everything once.
        if (reinterpret_cast<const xcb_expose_event_t&>(event).count == 0)
            to.winExposed();
        break;
    case XCB_KEY_PRESS: {
        const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(event);
        // A key that another program forged is dropped before it changes anything, its time too.
        if ((key.response_type & 0x80) && !window.focus->takesSentKeys())
            break;
        window.userTime = key.time;
        // The key's first symbol: the keypad's keys page and scroll whatever the Num Lock.
        const xcb_keysym_t symbol = xcb_key_symbols_get_keysym(window.display->keySymbols(), key.detail, 0);
        if (isModifier(symbol))
            break;
        window.state = key.state;
        const bool modified = key.state & (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
        const WinKey which = modified ? modifiedKeyOf(symbol, key.state) : keyOf(symbol);
        const bool shift = key.state & XCB_MOD_MASK_SHIFT;
        // The view's keys are plain or with Shift, but for its zoom and history keys; Tab, every
        // other key and every other key with Control, Alt or Super are the host's (its focus
        // order, its shortcuts).
        const bool hosts = which == WinKey::Other || which == WinKey::Tab;
        if (window.focus->keyForView(key, !hosts, which == WinKey::Tab, shift))
            to.winKey(which, shift);
        break;
    }
    case XCB_CLIENT_MESSAGE:
    case XCB_REPARENT_NOTIFY:
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT: window.focus->handle(event); break;
    case XCB_BUTTON_PRESS: {
        const auto& press = reinterpret_cast<const xcb_button_press_event_t&>(event);
        window.userTime = press.time;
        window.state = press.state;
        // With Control the wheel zooms where the pointer is.
        if ((press.detail == 4 || press.detail == 5) && (press.state & XCB_MOD_MASK_CONTROL)) {
            to.winZoomWheel(press.detail == 4 ? 120 : -120, press.event_x, press.event_y);
            break;
        }
        // Buttons 4 to 7 are the wheel's notches: up, down, left, right.
        switch (press.detail) {
        case 4: to.winWheel(0, 120); break;
        case 5: to.winWheel(0, -120); break;
        case 6: to.winWheel(120, 0); break;
        case 7: to.winWheel(-120, 0); break;
        default: to.winPressed(buttonOf(press.detail), press.event_x, press.event_y); break;
        }
        break;
    }
    case XCB_BUTTON_RELEASE: {
        const auto& release = reinterpret_cast<const xcb_button_release_event_t&>(event);
        window.userTime = release.time;
        window.state = release.state;
        if (release.detail < 4 || release.detail > 7)
            to.winReleased(buttonOf(release.detail), release.event_x, release.event_y);
        break;
    }
    case XCB_MOTION_NOTIFY: {
        const auto& motion = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
        window.userTime = motion.time;
        window.state = motion.state;
        to.winMoved(motion.event_x, motion.event_y);
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        if (configure.window == window.id) {
            window.size = {std::max<int>(configure.width, 1), std::max<int>(configure.height, 1)};
            to.winResized(window.size);
        }
        break;
    }
    default: break;
    }
}

void setWindowClass(xcb_connection_t* connection, xcb_window_t window)
{
    std::string value(kWindowInstance);
    value.push_back('\0');
    value += kViewWindowClass;
    value.push_back('\0');
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
}

void releaseCanvas(WinWindow& window)
{
    if (window.putPending) {
        window.display->sync();
        window.putPending = false;
    }
    if (window.segment != XCB_NONE) {
        xcb_shm_detach(window.connection, window.segment);
        window.segment = XCB_NONE;
    }
    if (window.segmentId >= 0) {
        ::shmdt(window.pixels);
        window.segmentId = -1;
    } else {
        std::free(window.pixels);
    }
    window.pixels = nullptr;
    window.canvasSize = {};
}

// A canvas in a shared-memory segment that the X server has attached; false where it cannot.
bool sharedCanvas(WinWindow& window, std::size_t bytes)
{
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0)
        return false;
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(window.connection);
    xcb_generic_error_t* error = xcb_request_check(window.connection, xcb_shm_attach_checked(window.connection, segment, id, 1));
    window.display->readSoon();
    // Marked for removal at once: it goes when both sides have let go, also if the server dies.
    ::shmctl(id, IPC_RMID, nullptr);
    if (error) {
        // An X server on another machine, or one that may not read our memory: every window on
        // this display goes through the socket from now on.
        std::free(error);
        window.display->refuseSharedMemory();
        ::shmdt(address);
        return false;
    }
    window.pixels = static_cast<std::uint8_t*>(address);
    window.segmentId = id;
    window.segment = segment;
    return true;
}

} // namespace

void WinWindowDeleter::operator()(WinWindow* window) const
{
    window->display->stopListening(window->id, window);
    window->selections.reset();
    releaseCanvas(*window);
    for (const xcb_cursor_t cursor : {window->dragCursor, window->linkCursor, window->textCursor}) {
        if (cursor != XCB_NONE)
            xcb_free_cursor(window->connection, cursor);
    }
    xcb_free_gc(window->connection, window->gc);
    // Gone already when the host was destroyed; the X server then answers with an error that
    // nobody waits for.
    xcb_destroy_window(window->connection, window->id);
    window->display->sync();
    delete window;
}

WinWindowPtr winCreate(const HostWindow& host, ViewportSize size, std::uint32_t background, WinEvents& events)
{
    const std::shared_ptr<XDisplay>& display = host.display();
    if (!display || display->lost())
        return nullptr;
    const XDisplay::Visual visual = display->viewVisual(host.screenRoot());
    if (visual.depth == 0)
        return nullptr;
    WinWindowPtr window(new WinWindow);
    window->display = display;
    window->connection = display->connection();
    window->depth = visual.depth;
    window->events = &events;
    window->size = {std::max(size.width, 1), std::max(size.height, 1)};
    xcb_connection_t* c = window->connection;
    window->id = xcb_generate_id(c);
    // Until the first page is drawn the X server itself shows the window in the background
    // colour, which costs the drawing threads nothing.
    const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP;
    const std::uint32_t values[] = {
        background & 0xffffff,
        0,
        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_FOCUS_CHANGE |
            XCB_EVENT_MASK_STRUCTURE_NOTIFY,
        visual.colormap,
    };
    xcb_create_window(c, visual.depth, window->id, host.id(), 0, 0, static_cast<std::uint16_t>(window->size.width),
                      static_cast<std::uint16_t>(window->size.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual.id, mask, values);
    setWindowClass(c, window->id);
    window->focus = std::make_unique<FocusHandover>(c, window->id, host.id());
    window->gc = xcb_generate_id(c);
    xcb_create_gc(c, window->gc, window->id, 0, nullptr);
    WinWindow* raw = window.get();
    display->listen(window->id, raw, [raw](const xcb_generic_event_t& event) { deliver(*raw, event); });
    display->sync();
    return window;
}

std::uint32_t winId(const WinWindow& window)
{
    return window.id;
}

void winResize(WinWindow& window, ViewportSize size)
{
    window.size = {std::max(size.width, 1), std::max(size.height, 1)};
    const std::uint32_t values[] = {static_cast<std::uint32_t>(window.size.width), static_cast<std::uint32_t>(window.size.height)};
    xcb_configure_window(window.connection, window.id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    xcb_flush(window.connection);
}

void winSetShown(WinWindow& window, bool shown)
{
    if (shown)
        xcb_map_window(window.connection, window.id);
    else
        xcb_unmap_window(window.connection, window.id);
    window.display->sync();
}

void winRaise(WinWindow& window)
{
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(window.connection, window.id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(window.connection);
}

void winTakeFocus(WinWindow& window)
{
    window.focus->clicked();
}

void winSetDragCursor(WinWindow& window, bool dragging)
{
    winSetCursor(window, dragging ? WinCursor::Drag : WinCursor::Host);
}

void winSetCursor(WinWindow& window, WinCursor cursor)
{
    if (cursor == window.cursor)
        return;
    window.cursor = cursor;
    // Glyphs of the cursor font, which every X server has: the four-way arrow (XC_fleur) and the
    // pointing hand (XC_hand2).
    const auto glyph = [&window](xcb_cursor_t& made, std::uint16_t shape) {
        if (made == XCB_NONE) {
            const xcb_font_t font = xcb_generate_id(window.connection);
            xcb_open_font(window.connection, font, 6, "cursor");
            made = xcb_generate_id(window.connection);
            xcb_create_glyph_cursor(window.connection, made, font, font, shape, shape + 1, 0, 0, 0, 0xffff, 0xffff,
                                    0xffff);
            xcb_close_font(window.connection, font);
        }
        return made;
    };
    constexpr std::uint16_t kFleur = 52, kHand = 60, kXterm = 152;
    const std::uint32_t value = cursor == WinCursor::Drag   ? glyph(window.dragCursor, kFleur)
                                : cursor == WinCursor::Link ? glyph(window.linkCursor, kHand)
                                : cursor == WinCursor::Text ? glyph(window.textCursor, kXterm)
                                                            : XCB_NONE;
    xcb_change_window_attributes(window.connection, window.id, XCB_CW_CURSOR, &value);
    xcb_flush(window.connection);
}

unsigned winModifiers(const WinWindow& window)
{
    return (window.state & XCB_MOD_MASK_SHIFT ? WinShift : 0u) |
           (window.state & XCB_MOD_MASK_CONTROL ? WinControl : 0u) | (window.state & XCB_MOD_MASK_1 ? WinAlt : 0u);
}

PixelBuffer winCanvas(WinWindow& window)
{
    if (window.putPending) {
        // The X server reads the segment when it carries out the put; writing before that would
        // show a mix of two pictures.
        window.display->sync();
        window.putPending = false;
    }
    if (window.pixels && window.canvasSize == window.size)
        return {window.pixels, window.canvasSize.width, window.canvasSize.height, window.canvasSize.width * 4};
    releaseCanvas(window);
    const std::size_t bytes = static_cast<std::size_t>(window.size.width) * static_cast<std::size_t>(window.size.height) * 4;
    if (!(window.display->sharedMemory() && sharedCanvas(window, bytes))) {
        window.pixels = static_cast<std::uint8_t*>(std::malloc(bytes));
        if (!window.pixels)
            return {};
    }
    window.canvasSize = window.size;
    return {window.pixels, window.canvasSize.width, window.canvasSize.height, window.canvasSize.width * 4};
}

void winPut(WinWindow& window, const PixelRect& area)
{
    const PixelRect all {0, 0, window.canvasSize.width, window.canvasSize.height};
    const int left = std::max(area.x, 0), top = std::max(area.y, 0);
    const int right = std::min(area.x + area.width, all.width), bottom = std::min(area.y + area.height, all.height);
    const PixelRect put {left, top, right - left, bottom - top};
    if (!window.pixels || put.isEmpty())
        return;
    xcb_connection_t* c = window.connection;
    const auto x = static_cast<std::int16_t>(put.x), y = static_cast<std::int16_t>(put.y);
    if (window.segment != XCB_NONE) {
        xcb_shm_put_image(c, window.id, window.gc, static_cast<std::uint16_t>(all.width), static_cast<std::uint16_t>(all.height), x, y,
                          static_cast<std::uint16_t>(put.width), static_cast<std::uint16_t>(put.height), x, y, window.depth,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 0, window.segment, 0);
        window.putPending = true;
    } else {
        // Through the socket, as many rows a request as the X server takes.
        const std::size_t rowBytes = static_cast<std::size_t>(put.width) * 4;
        const std::size_t maxBytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
        const int rowsPerRequest = std::max(1, static_cast<int>(maxBytes / rowBytes));
        std::vector<std::uint8_t> rows;
        for (int top = put.y; top < put.y + put.height; top += rowsPerRequest) {
            const int count = std::min(rowsPerRequest, put.y + put.height - top);
            rows.resize(rowBytes * static_cast<std::size_t>(count));
            for (int r = 0; r < count; ++r) {
                std::memcpy(rows.data() + rowBytes * static_cast<std::size_t>(r),
                            window.pixels + (static_cast<std::size_t>(top + r) * static_cast<std::size_t>(all.width) + static_cast<std::size_t>(put.x)) * 4,
                            rowBytes);
            }
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window.id, window.gc, static_cast<std::uint16_t>(put.width),
                          static_cast<std::uint16_t>(count), x, static_cast<std::int16_t>(top), 0, window.depth,
                          static_cast<std::uint32_t>(rows.size()), rows.data());
        }
    }
    xcb_flush(c);
}

void winSync(WinWindow& window)
{
    window.display->sync();
    window.putPending = false;
}

bool winSharesMemory(const WinWindow& window)
{
    return window.segment != XCB_NONE;
}

bool winOwnSelection(WinWindow& window, XSelectionKind which, std::string text)
{
    if (window.display->lost())
        return false;
    if (!window.selections)
        window.selections = std::make_unique<XSelectionOwner>(window.display, window.id);
    return window.selections->own(which, std::move(text), window.userTime);
}

void winDisownSelections(WinWindow& window)
{
    if (!window.selections)
        return;
    window.selections->disown(XSelectionKind::Primary);
    window.selections->disown(XSelectionKind::Clipboard);
    xcb_flush(window.connection);
}

} // namespace folio::server
