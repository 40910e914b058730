// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/view/FocusHandover.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace folio::server {

namespace {

// The XEmbed protocol's messages and flags, version 0.
enum : std::uint32_t {
    XEMBED_EMBEDDED_NOTIFY = 0,
    XEMBED_WINDOW_ACTIVATE = 1,
    XEMBED_WINDOW_DEACTIVATE = 2,
    XEMBED_REQUEST_FOCUS = 3,
    XEMBED_FOCUS_IN = 4,
    XEMBED_FOCUS_OUT = 5,
    XEMBED_FOCUS_NEXT = 6,
    XEMBED_FOCUS_PREV = 7,
};
constexpr std::uint32_t XEMBED_MAPPED = 1;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_intern_atom_cookie_t askAtom(xcb_connection_t* connection, const char* name)
{
    return xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
}

xcb_atom_t atom(xcb_connection_t* connection, xcb_intern_atom_cookie_t cookie)
{
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : XCB_NONE;
}

} // namespace

FocusHandover::FocusHandover(xcb_connection_t* connection, xcb_window_t view, xcb_window_t host)
    : m_connection(connection), m_view(view), m_host(host), m_parent(host)
{
    if (!m_connection)
        return;
    // Asked all at once: one wait for the X server, not one each.
    const xcb_intern_atom_cookie_t xembed = askAtom(m_connection, "_XEMBED");
    const xcb_intern_atom_cookie_t xembedInfo = askAtom(m_connection, "_XEMBED_INFO");
    const xcb_intern_atom_cookie_t wmState = askAtom(m_connection, "WM_STATE");
    m_xembed = atom(m_connection, xembed);
    m_xembedInfo = atom(m_connection, xembedInfo);
    m_wmState = atom(m_connection, wmState);
    // Version 0, mapped: an embedder that adopts the view shows it and speaks XEmbed to it.
    const std::uint32_t info[] = {0, XEMBED_MAPPED};
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_view, m_xembedInfo, m_xembedInfo, 32, 2, info);
}

void FocusHandover::sendXEmbed(std::uint32_t message, std::uint32_t detail, std::uint32_t data1, std::uint32_t data2)
{
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = m_embedder;
    event.type = m_xembed;
    event.data.data32[0] = XCB_CURRENT_TIME;
    event.data.data32[1] = message;
    event.data.data32[2] = detail;
    event.data.data32[3] = data1;
    event.data.data32[4] = data2;
    xcb_send_event(m_connection, 0, m_embedder, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(m_connection);
}

void FocusHandover::clicked()
{
    if (!m_connection)
        return;
    if (embedded()) {
        // The embedder keeps the X focus and forwards keys; it is asked for the logical focus.
        if (!m_embeddedFocus)
            sendXEmbed(XEMBED_REQUEST_FOCUS);
        return;
    }
    Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr),
                                             &std::free);
    if (focus && focus->focus != m_view)
        m_focusBefore = focus->focus;
    // The host is another client's window; X gives us the keyboard only when asked directly.
    xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_PARENT, m_view, XCB_CURRENT_TIME);
    xcb_flush(m_connection);
}

bool FocusHandover::isInside(xcb_window_t window, xcb_window_t ancestor)
{
    for (int depth = 0; window != XCB_NONE && depth < 64; ++depth) {
        if (window == ancestor)
            return true;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr), &std::free);
        if (!tree || tree->parent == tree->root)
            return false;
        window = tree->parent;
    }
    return false;
}

xcb_window_t FocusHandover::topLevelOfHost()
{
    // The host's top-level window as its program made it: the first ancestor that the window
    // manager marked (WM_STATE), else the last one below the root.
    xcb_window_t window = m_host, last = m_host;
    for (int depth = 0; window != XCB_NONE && depth < 64; ++depth) {
        Reply<xcb_get_property_reply_t> state(
            xcb_get_property_reply(m_connection, xcb_get_property(m_connection, 0, window, m_wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr),
            &std::free);
        if (state && state->type != XCB_NONE)
            return window;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr), &std::free);
        if (!tree || tree->parent == tree->root)
            return window;
        last = window;
        window = tree->parent;
    }
    return last;
}

xcb_window_t FocusHandover::returnWindow()
{
    const xcb_window_t top = topLevelOfHost();
    // What had the focus before, while it is the host program's (not another program that had it
    // when the click came, before the window manager moved the focus to the host).
    if (m_focusBefore != XCB_NONE && m_focusBefore != XCB_INPUT_FOCUS_POINTER_ROOT && m_focusBefore != m_view
        && isInside(m_focusBefore, top))
        return m_focusBefore;
    return top;
}

void FocusHandover::sendKey(xcb_window_t target, const xcb_key_press_event_t& key)
{
    if (target == XCB_NONE || target == XCB_INPUT_FOCUS_POINTER_ROOT)
        return;
    xcb_key_press_event_t sent = key;
    sent.response_type = XCB_KEY_PRESS;
    sent.event = target;
    sent.child = XCB_NONE;
    sent.same_screen = 1;
    xcb_send_event(m_connection, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&sent));
    xcb_flush(m_connection);
}

void FocusHandover::giveBack(const xcb_key_press_event_t& key)
{
    const xcb_window_t target = returnWindow();
    xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_PARENT, target, XCB_CURRENT_TIME);
    m_hasFocus = false;
    m_focusBefore = XCB_NONE;
    // The key itself, as the host would have had it; its release goes there by itself, the focus
    // being there by then.
    sendKey(target, key);
}

bool FocusHandover::keyForView(const xcb_key_press_event_t& key, bool viewsKey, bool tab, bool backwards)
{
    if (!m_connection)
        return viewsKey;
    const bool forwarded = key.response_type & 0x80;
    if (embedded()) {
        if (forwarded || m_embeddedFocus) {
            if (viewsKey)
                return true;
            // The embedder ran its shortcuts before it forwarded the key; what is left for it is
            // to move the focus on.
            if (tab) {
                sendXEmbed(backwards ? XEMBED_FOCUS_PREV : XEMBED_FOCUS_NEXT);
                return false;
            }
            if (forwarded)
                return false;
        }
        // Delivered here only because the pointer is over the view: the embedder's (whose
        // shortcuts run then, and which forwards it back if it is the view's turn after all).
        sendKey(topLevelOfHost(), key);
        return false;
    }
    if (!m_hasFocus) {
        // The host has the focus and the pointer is over the view: the key is the host's.
        Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr),
                                                 &std::free);
        if (focus && focus->focus != m_view) {
            sendKey(focus->focus, key);
            return false;
        }
    }
    if (viewsKey)
        return true;
    giveBack(key);
    return false;
}

void FocusHandover::stopTakingKeys()
{
    // An embedder keeps the X focus and sends on the keys that are the view's (to the window's
    // maker, whatever the window selects). Keys that X would deliver to the view because the
    // pointer is over it then go on up to the embedder's own windows, as the very events the
    // user typed: a key sent on by the view would be a synthetic one, which toolkits that read
    // keys through XInput2 (GTK 4) do not act on.
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, m_view), nullptr),
        &std::free);
    if (!attributes)
        return;
    const std::uint32_t mask =
        attributes->your_event_mask & ~std::uint32_t{XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    xcb_change_window_attributes(m_connection, m_view, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(m_connection);
}

bool FocusHandover::holdsView(xcb_window_t window) const
{
    if (window == XCB_NONE || window == m_view)
        return false;
    // The view made right in its host, as it is unless an embedder adopted it into a window of
    // its own: the answer needs no question to the X server, however many messages come.
    if (m_parent == m_host)
        return window == m_host;
    xcb_window_t at = m_view;
    // Bounded: X trees are shallow, and a window that moves while it is walked ends the walk.
    for (int depth = 0; depth < 64; ++depth) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, at), nullptr),
                                           &std::free);
        if (!tree || tree->parent == XCB_NONE || tree->parent == tree->root)
            return false;
        at = tree->parent;
        if (at == window)
            return true;
        if (at == m_host)
            return false;
    }
    return false;
}

bool FocusHandover::handle(const xcb_generic_event_t& event)
{
    const std::uint8_t type = event.response_type & 0x7f;
    if (type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) {
        const auto& focus = reinterpret_cast<const xcb_focus_in_event_t&>(event);
        // The pointer's wanderings under a focused ancestor are not the view's focus.
        if (focus.event == m_view && focus.detail != XCB_NOTIFY_DETAIL_POINTER)
            m_hasFocus = type == XCB_FOCUS_IN;
        return false;
    }
    if (type == XCB_REPARENT_NOTIFY) {
        const auto& reparent = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
        if (reparent.window == m_view)
            m_parent = reparent.parent;
        return false;
    }
    if (type != XCB_CLIENT_MESSAGE || m_xembed == XCB_NONE)
        return false;
    const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
    if (message.type != m_xembed || message.window != m_view)
        return false;
    // Any X client may send the view these messages. Only the window that holds the view (its
    // parent, or a window between it and the host window it was given) can embed it; what the
    // others send, and focus messages before an embedder has spoken, change nothing.
    switch (message.data.data32[1]) {
    case XEMBED_EMBEDDED_NOTIFY:
        if (holdsView(message.data.data32[3])) {
            m_embedder = message.data.data32[3];
            stopTakingKeys();
        }
        break;
    case XEMBED_FOCUS_IN:
        if (m_embedder != XCB_NONE)
            m_embeddedFocus = true;
        break;
    case XEMBED_FOCUS_OUT: m_embeddedFocus = false; break;
    case XEMBED_WINDOW_ACTIVATE:
    case XEMBED_WINDOW_DEACTIVATE:
    default: break;
    }
    return true;
}

} // namespace folio::server
