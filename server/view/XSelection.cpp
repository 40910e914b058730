// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/view/XSelection.h"

#include "server/view/XDisplay.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace folio::server {

namespace {

xcb_atom_t replyAtom(xcb_connection_t* connection, xcb_intern_atom_cookie_t cookie)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

xcb_intern_atom_cookie_t askAtom(xcb_connection_t* connection, std::string_view name)
{
    return xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
}

// Tells the asking program that its request was answered in `property`, or refused (None).
void notify(xcb_connection_t* connection, const xcb_selection_request_event_t& request, xcb_atom_t property)
{
    // Events are sent as 32 bytes, whatever their type's own size.
    std::array<char, 32> buffer {};
    auto* event = reinterpret_cast<xcb_selection_notify_event_t*>(buffer.data());
    event->response_type = XCB_SELECTION_NOTIFY;
    event->time = request.time;
    event->requestor = request.requestor;
    event->selection = request.selection;
    event->target = request.target;
    event->property = property;
    xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, buffer.data());
    xcb_flush(connection);
}

} // namespace

XSelectionOwner::XSelectionOwner(std::shared_ptr<XDisplay> display, xcb_window_t owner)
    : m_display(std::move(display)), m_connection(m_display->connection()), m_owner(owner)
{
    // Asked for together: one wait for the X server instead of one a name.
    const auto clipboard = askAtom(m_connection, "CLIPBOARD");
    const auto targets = askAtom(m_connection, "TARGETS");
    const auto timestamp = askAtom(m_connection, "TIMESTAMP");
    const auto utf8 = askAtom(m_connection, "UTF8_STRING");
    const auto textPlain = askAtom(m_connection, "text/plain;charset=utf-8");
    const auto incr = askAtom(m_connection, "INCR");
    m_atoms.clipboard = replyAtom(m_connection, clipboard);
    m_atoms.targets = replyAtom(m_connection, targets);
    m_atoms.timestamp = replyAtom(m_connection, timestamp);
    m_atoms.utf8 = replyAtom(m_connection, utf8);
    m_atoms.textPlain = replyAtom(m_connection, textPlain);
    m_atoms.incr = replyAtom(m_connection, incr);
    m_atoms.atom = XCB_ATOM_ATOM;
    m_atoms.integer = XCB_ATOM_INTEGER;
    m_display->readSoon();
    // The X server sends SelectionRequest and SelectionClear to the owner's client whatever the
    // window's event mask.
    m_display->listen(m_owner, this, [this](const xcb_generic_event_t& event) { handle(event); });
}

XSelectionOwner::~XSelectionOwner()
{
    while (!m_transfers.empty())
        endTransfer(m_transfers.size() - 1);
    m_display->stopListening(m_owner, this);
    if (!m_display->lost()) {
        disown(XSelectionKind::Primary);
        disown(XSelectionKind::Clipboard);
        xcb_flush(m_connection);
    }
}

xcb_atom_t XSelectionOwner::atomOf(XSelectionKind which) const
{
    return which == XSelectionKind::Primary ? xcb_atom_t {XCB_ATOM_PRIMARY} : m_atoms.clipboard;
}

XSelectionOwner::Offer& XSelectionOwner::offerOf(xcb_atom_t selection)
{
    return selection == XCB_ATOM_PRIMARY ? m_primary : m_clipboard;
}

bool XSelectionOwner::own(XSelectionKind which, std::string text, xcb_timestamp_t time)
{
    const xcb_atom_t selection = atomOf(which);
    if (selection == XCB_NONE || m_display->lost())
        return false;
    xcb_set_selection_owner(m_connection, m_owner, selection, time);
    // The X server ignores a claim older than the current owner's: asking is the only way to know.
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, selection), nullptr);
    const bool owned = reply && reply->owner == m_owner;
    std::free(reply);
    m_display->readSoon();
    Offer& offer = offerOf(selection);
    offer.owned = owned;
    offer.since = time;
    offer.text = owned ? std::make_shared<const std::string>(std::move(text)) : nullptr;
    return owned;
}

void XSelectionOwner::disown(XSelectionKind which)
{
    const xcb_atom_t selection = atomOf(which);
    Offer& offer = offerOf(selection);
    if (!offer.owned)
        return;
    // Given up with the time it was taken at, so that a later owner's claim is never undone.
    xcb_set_selection_owner(m_connection, XCB_NONE, selection, offer.since);
    offer = {};
}

bool XSelectionOwner::owns(XSelectionKind which) const
{
    return (which == XSelectionKind::Primary ? m_primary : m_clipboard).owned;
}

void XSelectionOwner::handle(const xcb_generic_event_t& event)
{
    switch (event.response_type & 0x7f) {
    case XCB_SELECTION_REQUEST: {
        const auto& request = reinterpret_cast<const xcb_selection_request_event_t&>(event);
        if (request.owner == m_owner)
            answer(request);
        break;
    }
    case XCB_SELECTION_CLEAR: {
        const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
        if (clear.owner != m_owner || (clear.selection != XCB_ATOM_PRIMARY && clear.selection != m_atoms.clipboard))
            break;
        Offer& offer = offerOf(clear.selection);
        if (!offer.owned)
            break;
        offer = {};
        if (onLost)
            onLost(clear.selection == XCB_ATOM_PRIMARY ? XSelectionKind::Primary : XSelectionKind::Clipboard);
        break;
    }
    default: break;
    }
}

void XSelectionOwner::answer(const xcb_selection_request_event_t& request)
{
    dropExpiredTransfers();
    const bool known = request.selection == XCB_ATOM_PRIMARY || request.selection == m_atoms.clipboard;
    const Offer* offer = known ? &offerOf(request.selection) : nullptr;
    // A request from before the window took the selection is for the owner of then.
    const bool current = offer && offer->owned && offer->text
        && (request.time == XCB_CURRENT_TIME || offer->since == XCB_CURRENT_TIME || request.time >= offer->since);
    // Programs of before ICCCM name no property: the target's name is used then.
    const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
    if (!current || property == XCB_NONE) {
        notify(m_connection, request, XCB_NONE);
        return;
    }
    const xcb_window_t to = request.requestor;
    if (request.target == m_atoms.targets) {
        const std::array<xcb_atom_t, 5> targets {m_atoms.targets, m_atoms.timestamp, m_atoms.utf8, m_atoms.textPlain,
                                                 XCB_ATOM_STRING};
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, to, property, m_atoms.atom, 32,
                            static_cast<std::uint32_t>(targets.size()), targets.data());
        notify(m_connection, request, property);
        return;
    }
    if (request.target == m_atoms.timestamp) {
        const std::uint32_t since = offer->since;
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, to, property, m_atoms.integer, 32, 1, &since);
        notify(m_connection, request, property);
        return;
    }
    std::shared_ptr<const std::string> data;
    xcb_atom_t type = request.target;
    if (request.target == m_atoms.utf8 || request.target == m_atoms.textPlain) {
        data = offer->text;
    } else if (request.target == XCB_ATOM_STRING) {
        // Latin-1, the only text STRING holds; what it cannot hold becomes '?'.
        const QByteArray latin1 = QString::fromUtf8(offer->text->data(), static_cast<qsizetype>(offer->text->size())).toLatin1();
        data = std::make_shared<const std::string>(latin1.constData(), static_cast<std::size_t>(latin1.size()));
    } else {
        notify(m_connection, request, XCB_NONE);
        return;
    }

    if (data->size() <= kPartBytes) {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, to, property, type, 8,
                            static_cast<std::uint32_t>(data->size()), data->data());
        notify(m_connection, request, property);
        return;
    }
    if (m_transfers.size() >= kMostTransfers) {
        notify(m_connection, request, XCB_NONE);
        return;
    }
    // In parts: the asker deletes the property each time it has read a part, and we write the
    // next, ending with an empty one. Its PropertyNotify events come to us once we select them
    // on its window, added to whatever we already select there (it may be a window we watch).
    auto transfer = std::make_unique<Transfer>();
    transfer->requestor = to;
    transfer->property = property;
    transfer->type = type;
    transfer->data = std::move(data);
    transfer->until = std::chrono::steady_clock::now() + kTransferTime;
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, to), nullptr);
    m_display->readSoon();
    if (!attributes) {
        // The asker's window has gone already.
        return;
    }
    transfer->requestorMask = attributes->your_event_mask;
    std::free(attributes);
    const std::uint32_t mask = transfer->requestorMask | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(m_connection, to, XCB_CW_EVENT_MASK, &mask);
    Transfer* raw = transfer.get();
    m_display->listen(to, raw, [this, raw](const xcb_generic_event_t& event) {
        if ((event.response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return;
        const auto& changed = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (changed.atom != raw->property || changed.state != XCB_PROPERTY_DELETE)
            return;
        sendNext(*raw);
    });
    m_transfers.push_back(std::move(transfer));
    const std::uint32_t size = static_cast<std::uint32_t>(raw->data->size());
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, to, property, m_atoms.incr, 32, 1, &size);
    notify(m_connection, request, property);
}

void XSelectionOwner::sendNext(Transfer& transfer)
{
    const std::size_t part = std::min(kPartBytes, transfer.data->size() - transfer.sent);
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, transfer.requestor, transfer.property, transfer.type, 8,
                        static_cast<std::uint32_t>(part), transfer.data->data() + transfer.sent);
    xcb_flush(m_connection);
    transfer.until = std::chrono::steady_clock::now() + kTransferTime;
    if (part > 0) {
        transfer.sent += part;
        return;
    }
    // The empty part has been written: the asker has it all.
    const auto it = std::find_if(m_transfers.begin(), m_transfers.end(),
                                 [&](const std::unique_ptr<Transfer>& t) { return t.get() == &transfer; });
    if (it != m_transfers.end())
        endTransfer(static_cast<std::size_t>(it - m_transfers.begin()));
}

void XSelectionOwner::endTransfer(std::size_t index)
{
    std::unique_ptr<Transfer> transfer = std::move(m_transfers[index]);
    m_transfers.erase(m_transfers.begin() + static_cast<std::ptrdiff_t>(index));
    m_display->stopListening(transfer->requestor, transfer.get());
    // What we selected on the asker's window before, unless another transfer to it goes on.
    const bool stillAsking = std::any_of(m_transfers.begin(), m_transfers.end(),
                                         [&](const std::unique_ptr<Transfer>& t) { return t->requestor == transfer->requestor; });
    if (!stillAsking && !m_display->lost())
        xcb_change_window_attributes(m_connection, transfer->requestor, XCB_CW_EVENT_MASK, &transfer->requestorMask);
}

void XSelectionOwner::dropExpiredTransfers()
{
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = m_transfers.size(); i-- > 0;) {
        if (m_transfers[i]->until < now)
            endTransfer(i);
    }
}

} // namespace folio::server
