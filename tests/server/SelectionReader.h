// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// An X program of the test's own that pastes as every X program does: it asks the owner of a
// selection (PRIMARY, CLIPBOARD) for its contents in a form (UTF8_STRING, STRING, TARGETS, ...)
// and reads the answer from a property of its window, in parts when the owner sends it so (INCR).

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace folio::server::test {

class SelectionReader {
public:
    struct Answer {
        std::string type;               // the name of the property's type
        std::string data;               // its bytes, for 8-bit formats
        std::vector<std::string> atoms; // the names it holds, for a list of atoms (TARGETS)
        std::vector<std::uint32_t> numbers; // for other 32-bit formats (TIMESTAMP)
        bool inParts = false;           // it came in parts (INCR)
    };

    SelectionReader()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_window = xcb_generate_id(m_connection);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
        m_property = atom("FOLIO_TEST_PASTE");
        xcb_flush(m_connection);
    }
    ~SelectionReader() { xcb_disconnect(m_connection); }
    SelectionReader(const SelectionReader&) = delete;
    SelectionReader& operator=(const SelectionReader&) = delete;

    xcb_atom_t atom(const std::string& name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return value;
    }
    std::string name(xcb_atom_t value)
    {
        xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(m_connection, xcb_get_atom_name(m_connection, value), nullptr);
        std::string text = reply ? std::string(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply)) : "";
        std::free(reply);
        return text;
    }

    // The window that owns `selection` now, None when nobody does.
    xcb_window_t owner(const std::string& selection)
    {
        xcb_get_selection_owner_reply_t* reply =
            xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, atom(selection)), nullptr);
        const xcb_window_t window = reply ? reply->owner : XCB_NONE;
        std::free(reply);
        return window;
    }

    // Takes `selection` for the reader's window, as another program that selects something does.
    void take(const std::string& selection)
    {
        xcb_set_selection_owner(m_connection, m_window, atom(selection), XCB_CURRENT_TIME);
        xcb_flush(m_connection);
    }

    // Asks for `selection` as `target`; `pump` runs the owner's side meanwhile (the owner may be
    // in this process). Nothing when the owner refused, or gave no answer in time.
    std::optional<Answer> convert(const std::string& selection, const std::string& target, const std::function<void()>& pump,
                                  std::chrono::milliseconds within = std::chrono::milliseconds(5000))
    {
        const auto until = std::chrono::steady_clock::now() + within;
        xcb_convert_selection(m_connection, m_window, atom(selection), atom(target), m_property, XCB_CURRENT_TIME);
        xcb_flush(m_connection);
        const xcb_generic_event_t* notified = waitFor(XCB_SELECTION_NOTIFY, pump, until);
        if (!notified)
            return std::nullopt;
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(notified);
        const bool refused = notify->property == XCB_NONE;
        std::free(const_cast<xcb_generic_event_t*>(notified));
        if (refused)
            return std::nullopt;
        Answer answer;
        std::uint8_t format = 0;
        xcb_atom_t type = take(&answer.data, &format, &answer.numbers);
        if (type == atom("INCR")) {
            // Each part is a new value of the property, read and deleted; an empty one ends it.
            answer.inParts = true;
            answer.data.clear();
            answer.numbers.clear();
            for (;;) {
                const xcb_generic_event_t* changed = waitFor(XCB_PROPERTY_NOTIFY, pump, until, XCB_PROPERTY_NEW_VALUE);
                if (!changed)
                    return std::nullopt;
                std::free(const_cast<xcb_generic_event_t*>(changed));
                std::string part;
                type = take(&part, &format, nullptr);
                if (part.empty())
                    break;
                answer.data += part;
            }
        }
        answer.type = name(type);
        if (format == 32 && answer.type == "ATOM") {
            for (std::uint32_t value : answer.numbers)
                answer.atoms.push_back(name(value));
        }
        return answer;
    }

private:
    // Reads and deletes the property; 32-bit values go to `numbers`, bytes to `bytes`.
    xcb_atom_t take(std::string* bytes, std::uint8_t* format, std::vector<std::uint32_t>* numbers)
    {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 1, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 28),
            nullptr);
        xcb_flush(m_connection);
        if (!reply)
            return XCB_NONE;
        const xcb_atom_t type = reply->type;
        *format = reply->format;
        const auto* value = static_cast<const char*>(xcb_get_property_value(reply));
        const int length = xcb_get_property_value_length(reply);
        if (reply->format == 32 && numbers) {
            for (int i = 0; i + 4 <= length; i += 4) {
                std::uint32_t n = 0;
                std::memcpy(&n, value + i, 4);
                numbers->push_back(n);
            }
        }
        if (reply->format == 8)
            bytes->assign(value, static_cast<std::size_t>(length));
        std::free(reply);
        return type;
    }

    const xcb_generic_event_t* waitFor(std::uint8_t type, const std::function<void()>& pump,
                                       std::chrono::steady_clock::time_point until, int propertyState = -1)
    {
        while (std::chrono::steady_clock::now() < until) {
            if (pump)
                pump();
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                if ((event->response_type & 0x7f) == type
                    && (propertyState < 0
                        || (reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == m_property
                            && reinterpret_cast<xcb_property_notify_event_t*>(event)->state == propertyState)))
                    return event;
                std::free(event);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_property = XCB_NONE;
};

} // namespace folio::server::test
