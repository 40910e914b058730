// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// A view window's text offered to other X programs as every X program offers it: as the PRIMARY
// selection (what a middle click pastes) and the CLIPBOARD (what Ctrl+V pastes), answering each
// program that asks with the text in the form it names (ICCCM, section 2): UTF8_STRING,
// text/plain;charset=utf-8, STRING (Latin-1) or the list of those (TARGETS), and TIMESTAMP.
// A text too large for one request goes in parts (INCR) as the asking program takes them.

#include "server/view/WindowSystem.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace folio::server {

class XDisplay;

class XSelectionOwner {
public:
    // Offers selections from `owner`, a window of ours on `display`, until destroyed.
    XSelectionOwner(std::shared_ptr<XDisplay> display, xcb_window_t owner);
    // Gives up what it still owns.
    ~XSelectionOwner();
    XSelectionOwner(const XSelectionOwner&) = delete;
    XSelectionOwner& operator=(const XSelectionOwner&) = delete;

    // Makes the window the owner of `which` with `text` (UTF-8), as of `time`: the time of the
    // user's event that made the selection, so that an older claim of another program cannot
    // take it back. False when the X server gave it to nobody (another program claimed it
    // later than `time`).
    bool own(XSelectionKind which, std::string text, xcb_timestamp_t time);
    // Gives `which` up, if the window still owns it.
    void disown(XSelectionKind which);
    bool owns(XSelectionKind which) const;

    // Told when another program took `which` (the window no longer owns it).
    std::function<void(XSelectionKind which)> onLost;

    // Texts larger than this go in parts of this size (INCR), whatever the X server's own bound
    // on a request, so that one answer never holds up the connection for long.
    static constexpr std::size_t kPartBytes = 256 * 1024;
    // Parts that a program has not taken within this time are dropped with their text.
    static constexpr std::chrono::seconds kTransferTime {10};
    // At most this many texts in parts at once; more askers are refused until one is done.
    static constexpr std::size_t kMostTransfers = 8;

private:
    struct Offer {
        bool owned = false;
        xcb_timestamp_t since = XCB_CURRENT_TIME;
        std::shared_ptr<const std::string> text;
    };
    struct Transfer {
        xcb_window_t requestor = XCB_NONE;
        xcb_atom_t property = XCB_NONE;
        xcb_atom_t type = XCB_NONE;
        std::shared_ptr<const std::string> data;
        std::size_t sent = 0;
        std::uint32_t requestorMask = 0; // what we selected on the requestor before
        std::chrono::steady_clock::time_point until;
    };

    void handle(const xcb_generic_event_t& event);
    void answer(const xcb_selection_request_event_t& request);
    void sendNext(Transfer& transfer);
    void endTransfer(std::size_t index);
    void dropExpiredTransfers();
    xcb_atom_t atomOf(XSelectionKind which) const;
    Offer& offerOf(xcb_atom_t selection);

    std::shared_ptr<XDisplay> m_display;
    xcb_connection_t* m_connection;
    xcb_window_t m_owner;
    struct Atoms {
        xcb_atom_t clipboard, targets, timestamp, utf8, textPlain, incr, atom, integer;
    } m_atoms {};
    Offer m_primary, m_clipboard;
    std::vector<std::unique_ptr<Transfer>> m_transfers;
};

} // namespace folio::server
