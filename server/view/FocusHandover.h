// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Who has the keyboard when a view lives inside another program's window. The view takes the
// keyboard only when it is clicked, and gives back what it does not use: Tab and Shift+Tab move on
// to the host's next control, and other keys (the host's shortcuts) reach the host.
//
// Two kinds of host:
// - An XEmbed embedder (a GtkSocket, or any window that sends XEMBED_EMBEDDED_NOTIFY to the view):
//   the embedder keeps the X focus and forwards keys to the view while the view has the logical
//   focus. A click asks the embedder for the focus (XEMBED_REQUEST_FOCUS) and Tab at the view asks
//   it to move on (XEMBED_FOCUS_NEXT, XEMBED_FOCUS_PREV); the embedder runs its own shortcuts
//   before it forwards a key. Once embedded the view's window selects no key events, so keys
//   typed with the pointer over it go up to the embedder's windows as X delivered them (GTK 4
//   reads keys through XInput2 and acts on no synthetic ones); an embedder sends the view its keys.
// - A plain window (Tk, Qt, Xt, a bare X window): a click sets the X focus on the view. A key the
//   view does not use, Tab and Shift+Tab among them, gives the X focus back to the window inside
//   the host's top-level window that had it before the click (else that top-level window) and is
//   sent on to it there, as the host would have had it. A key that reaches the view only because
//   the pointer is over it while the host has the focus is sent on to the host unused.
//
// It speaks X through the connection and window it is given and knows nothing of the rest of the
// view, so that any window layer can feed it its events.

#include <xcb/xcb.h>

#include <cstdint>

namespace folio::server {

class FocusHandover {
public:
    // For the view window `view` inside the host window `host`, on `connection`. Marks the view
    // as an XEmbed client (_XEMBED_INFO), so that an embedder that adopts it speaks XEmbed to it.
    FocusHandover(xcb_connection_t* connection, xcb_window_t view, xcb_window_t host);

    // The view was clicked: it takes the keyboard.
    void clicked();
    // A key pressed while the pointer or the focus is in the view: whether the view acts on it.
    // `viewsKey` says whether it is one the view uses; `tab` and `backwards` whether it is Tab or
    // Shift+Tab. A key the view does not act on has gone to the host.
    bool keyForView(const xcb_key_press_event_t& key, bool viewsKey, bool tab, bool backwards);

    // An event for the view's window: the XEmbed messages are handled here (true), the focus
    // changes and the view's moves to another parent noted (and passed on, false).
    bool handle(const xcb_generic_event_t& event);

    bool embedded() const { return m_embedder != XCB_NONE; }
    // Whether a key that another program sent the view (not the X server) can be the view's: an
    // embedder forwards the keys it gives the view, and nobody else has any to send.
    bool takesSentKeys() const { return embedded(); }
    // In an embedder: whether the embedder has given the view the focus.
    bool hasEmbeddedFocus() const { return m_embeddedFocus; }

private:
    void sendXEmbed(std::uint32_t message, std::uint32_t detail = 0, std::uint32_t data1 = 0, std::uint32_t data2 = 0);
    void sendKey(xcb_window_t target, const xcb_key_press_event_t& key);
    // In an embedder: the view's window no longer selects key events.
    void stopTakingKeys();
    // A plain host's: the focus back where it was before the click, and the key after it.
    void giveBack(const xcb_key_press_event_t& key);
    // The window to give the keyboard back to in a plain host.
    xcb_window_t returnWindow();
    xcb_window_t topLevelOfHost();
    bool isInside(xcb_window_t window, xcb_window_t ancestor);

    // Whether `window` holds the view: its parent, or an ancestor up to the host window.
    bool holdsView(xcb_window_t window) const;

    xcb_connection_t* m_connection;
    xcb_window_t m_view;
    xcb_window_t m_host;
    // The view's parent, as the X server last told (the host, until an embedder adopts it).
    xcb_window_t m_parent;
    xcb_atom_t m_xembed = XCB_NONE;
    xcb_atom_t m_xembedInfo = XCB_NONE;
    xcb_atom_t m_wmState = XCB_NONE;
    xcb_window_t m_embedder = XCB_NONE;
    bool m_embeddedFocus = false;
    // In a plain host: whether the view holds the X focus itself.
    bool m_hasFocus = false;
    // The window that had the X focus when the view took it.
    xcb_window_t m_focusBefore = XCB_NONE;
};

} // namespace folio::server
