// SPDX-License-Identifier: AGPL-3.0-or-later
// What reaches the server's windows of the events on a display: another X program may send a
// window of ours any event it likes and as many as it likes. An X connection of the test's own
// plays that program, and a window made on the server's connection to the display (or a view in
// a host window of the test's) receives.

#include "server/document/DocumentSession.h"
#include "server/view/XDisplay.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/harness/Harness.h"
#include "tests/server/OpenInSession.h"
#include "tests/server/XHost.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace folio::server {
namespace {

using namespace std::chrono_literals;

bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Another program on the display: it sends events to any window, and moves, exposes and resizes
// windows, as every X client may.
class OtherProgram {
public:
    OtherProgram() : m_c(xcb_connect(nullptr, nullptr)) { }
    ~OtherProgram() { xcb_disconnect(m_c); }
    xcb_connection_t* connection() const { return m_c; }

    // Sends `event` (at most 32 bytes) to `window`: with no mask to the window's maker, else to every
    // client that selects `mask` there.
    template <class Event>
    void send(xcb_window_t window, Event event, std::uint32_t mask = XCB_EVENT_MASK_NO_EVENT)
    {
        static_assert(sizeof(Event) <= 32);
        char bytes[32] = {};
        std::memcpy(bytes, &event, sizeof event);
        xcb_send_event(m_c, 0, window, mask, bytes);
    }
    void message(xcb_window_t window, std::uint32_t value)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = XCB_ATOM_STRING;
        event.data.data32[0] = value;
        send(window, event);
    }
    // Until the X server has carried out everything sent so far.
    void sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

private:
    xcb_connection_t* m_c;
};

// The first key code that gives `symbol` on the display's keyboard, 0 when none does.
xcb_keycode_t keycodeOf(xcb_connection_t* c, xcb_keysym_t symbol)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> mapping(
        xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr),
        &std::free);
    if (!mapping)
        return 0;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
    for (int code = 0; code < count; ++code) {
        for (int i = 0; i < mapping->keysyms_per_keycode; ++i) {
            if (symbols[code * mapping->keysyms_per_keycode + i] == symbol)
                return static_cast<xcb_keycode_t>(setup->min_keycode + code);
        }
    }
    return 0;
}

// One event as a window of ours was handed it.
struct Heard {
    std::uint8_t type = 0;
    bool sent = false;
    std::uint32_t value = 0; // a client message's first word
    int x = 0, y = 0; // a motion's place, a configure's size
    int count = 0; // an exposure's count
};

class EventIntake : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* name = std::getenv("DISPLAY");
        if (!name)
            GTEST_SKIP() << "needs an X display (DISPLAY)";
        std::string why;
        display = XDisplay::open(name, "", &why);
        ASSERT_TRUE(display) << why;
        xcb_connection_t* c = display->connection();
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window = xcb_generate_id(c);
        // Above everything, where no window manager moves it, so that the X server itself exposes
        // it and moves the pointer over it.
        const std::uint32_t values[] = {
            1,
            XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE |
                XCB_EVENT_MASK_PROPERTY_CHANGE,
        };
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c, window);
        display->listen(window, this, [this](const xcb_generic_event_t& event) { heard.push_back(heardOf(event)); });
        settle();
        heard.clear();
    }
    void TearDown() override
    {
        if (!display)
            return;
        display->stopListening(window, this);
        xcb_destroy_window(display->connection(), window);
        display->sync();
    }

    static Heard heardOf(const xcb_generic_event_t& event)
    {
        Heard h;
        h.type = event.response_type & 0x7f;
        h.sent = event.response_type & 0x80;
        if (h.type == XCB_CLIENT_MESSAGE)
            h.value = reinterpret_cast<const xcb_client_message_event_t&>(event).data.data32[0];
        if (h.type == XCB_MOTION_NOTIFY) {
            const auto& motion = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
            h.x = motion.event_x, h.y = motion.event_y;
        }
        if (h.type == XCB_CONFIGURE_NOTIFY) {
            const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            h.x = configure.width, h.y = configure.height;
        }
        if (h.type == XCB_EXPOSE)
            h.count = reinterpret_cast<const xcb_expose_event_t&>(event).count;
        return h;
    }

    // Everything the other program caused so far is in the server's queue, and handed out.
    void settle()
    {
        other.sync();
        display->sync();
        display->readQueuedEvents();
    }

    std::vector<Heard> ofType(std::uint8_t type) const
    {
        std::vector<Heard> found;
        for (const Heard& h : heard) {
            if (h.type == type)
                found.push_back(h);
        }
        return found;
    }

    std::shared_ptr<XDisplay> display;
    xcb_window_t window = XCB_NONE;
    OtherProgram other;
    std::vector<Heard> heard;
};

// A flood never takes more than a turn of the event loop: the first turn hands out a share of it,
// the loop's next turns the rest, in order and without loss, between the bus's calls and the
// render threads' pages.
TEST_F(EventIntake, AFloodIsHandedOutATurnOfTheEventLoopAtATimeInOrderAndWhole)
{
    constexpr std::uint32_t kFlood = 2000;
    for (std::uint32_t i = 0; i < kFlood; ++i)
        other.message(window, i);
    other.sync();
    // The answer comes after every event sent before it: the whole flood is in the queue.
    display->sync();
    display->readEvents();
    EXPECT_GT(heard.size(), 0u);
    EXPECT_LT(heard.size(), kFlood / 10) << "one turn of the event loop handed out the whole flood";
    ASSERT_TRUE(pump([&] { return heard.size() >= kFlood; })) << heard.size() << " of " << kFlood;
    ASSERT_EQ(heard.size(), kFlood);
    for (std::uint32_t i = 0; i < kFlood; ++i)
        ASSERT_EQ(heard[i].value, i);
}

// Exposure, pointer, focus, structure and property events are the X server's own. Sent by
// another program they are forgeries (a size or a destruction that never happened, a click
// nobody made) and reach no window of ours; keys, which an XEmbed embedder forwards, and client
// messages do, for the window's own code to judge.
// A wait of ours for an answer of the X server (a geometry, a focus) reads what came before the
// answer into xcb's queue, where the socket's notifier cannot see it; when the X server then says
// nothing more, it is handed out all the same, before the event loop sleeps.
TEST_F(EventIntake, AnEventReadWhileWaitingForAnAnswerIsHandedOutThoughTheXServerSaysNothingMore)
{
    // Nothing of the set-up's left to run, so that nothing but the event loop's own look finds it.
    pump([] { return false; }, 50ms);
    other.message(window, 7);
    other.sync();
    xcb_connection_t* c = display->connection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (!ofType(XCB_CLIENT_MESSAGE).empty())
            loop.quit();
    });
    look.start(5);
    QTimer::singleShot(2s, &loop, &QEventLoop::quit);
    loop.exec();
    const std::vector<Heard> messages = ofType(XCB_CLIENT_MESSAGE);
    ASSERT_EQ(messages.size(), 1u) << "the message stayed in xcb's queue";
    EXPECT_EQ(messages.front().value, 7u);
}

TEST_F(EventIntake, EventsThatOnlyTheXServerSendsAreDroppedWhenAnotherProgramSendsThem)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other.connection())).data->root;
    xcb_expose_event_t expose{};
    expose.response_type = XCB_EXPOSE;
    expose.window = window;
    expose.width = expose.height = 100;
    xcb_motion_notify_event_t motion{};
    motion.response_type = XCB_MOTION_NOTIFY;
    motion.root = root;
    motion.event = window;
    motion.event_x = motion.event_y = 10;
    motion.same_screen = 1;
    xcb_button_press_event_t press{};
    press.response_type = XCB_BUTTON_PRESS;
    press.detail = 5;
    press.root = root;
    press.event = window;
    press.same_screen = 1;
    xcb_configure_notify_event_t configure{};
    configure.response_type = XCB_CONFIGURE_NOTIFY;
    configure.event = configure.window = window;
    configure.width = configure.height = 5000;
    xcb_destroy_notify_event_t destroy{};
    destroy.response_type = XCB_DESTROY_NOTIFY;
    destroy.event = destroy.window = window;
    xcb_focus_in_event_t focus{};
    focus.response_type = XCB_FOCUS_OUT;
    focus.event = window;
    focus.detail = XCB_NOTIFY_DETAIL_NONLINEAR;
    xcb_property_notify_event_t property{};
    property.response_type = XCB_PROPERTY_NOTIFY;
    property.window = window;
    property.atom = XCB_ATOM_WM_NAME;
    xcb_key_press_event_t key{};
    key.response_type = XCB_KEY_PRESS;
    key.detail = 117;
    key.root = root;
    key.event = window;
    key.same_screen = 1;

    other.send(window, expose);
    other.send(window, motion);
    other.send(window, press);
    other.send(window, configure);
    // To every client that watches the window's structure, as a host window is watched.
    other.send(window, destroy, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    other.send(window, focus);
    other.send(window, property, XCB_EVENT_MASK_PROPERTY_CHANGE);
    other.send(window, key);
    other.message(window, 7);
    settle();
    std::vector<std::uint8_t> types;
    for (const Heard& h : heard) {
        EXPECT_TRUE(h.sent);
        types.push_back(h.type);
    }
    EXPECT_EQ(types, (std::vector<std::uint8_t>{XCB_KEY_PRESS, XCB_CLIENT_MESSAGE}));
}

// Of a run of pointer motions over a window, exposures of it and its new sizes, only the last of
// each turn's run is handed out: the window draws, hovers and lays itself out once for them, not
// once each. Another event in between ends a motion's run, and nothing but the run is lost.
TEST_F(EventIntake, RepeatedMotionExposureAndSizesAreHandedOutAsTheLastOfTheirRun)
{
    constexpr int kRun = 300;
    xcb_connection_t* c = other.connection();
    const struct {
        const char* what;
        std::uint8_t type;
        std::function<void(int)> cause;
        Heard last;
    } runs[] = {
        {"pointer motion",
         XCB_MOTION_NOTIFY,
         [&](int i) { xcb_warp_pointer(c, XCB_NONE, window, 0, 0, 0, 0, static_cast<std::int16_t>(10 + i % 150), 20); },
         {XCB_MOTION_NOTIFY, false, 0, 10 + (kRun - 1) % 150, 20, 0}},
        {"exposure",
         XCB_EXPOSE,
         [&](int) { xcb_clear_area(c, 1, window, 0, 0, 0, 0); },
         {XCB_EXPOSE, false, 0, 0, 0, 0}},
        {"size",
         XCB_CONFIGURE_NOTIFY,
         [&](int i) {
             const std::uint32_t size[] = {static_cast<std::uint32_t>(100 + i), 150};
             xcb_configure_window(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
         },
         {XCB_CONFIGURE_NOTIFY, false, 0, 100 + kRun - 1, 150, 0}},
    };
    for (const auto& run : runs) {
        heard.clear();
        for (int i = 0; i < kRun; ++i)
            run.cause(i);
        settle();
        const std::vector<Heard> got = ofType(run.type);
        ASSERT_FALSE(got.empty()) << run.what;
        EXPECT_LE(got.size(), static_cast<std::size_t>(kRun / 10)) << run.what << ": not taken together";
        EXPECT_EQ(got.back().x, run.last.x) << run.what;
        EXPECT_EQ(got.back().y, run.last.y) << run.what;
        EXPECT_EQ(got.back().count, 0) << run.what;
    }

    // A client message between two motions ends the first one's run: it is handed out before it.
    heard.clear();
    xcb_warp_pointer(c, XCB_NONE, window, 0, 0, 0, 0, 30, 30);
    other.sync();
    other.message(window, 1);
    xcb_warp_pointer(c, XCB_NONE, window, 0, 0, 0, 0, 40, 40);
    settle();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].type, XCB_MOTION_NOTIFY);
    EXPECT_EQ(heard[0].x, 30);
    EXPECT_EQ(heard[1].type, XCB_CLIENT_MESSAGE);
    EXPECT_EQ(heard[2].x, 40);
}

// A view in a plain host window (no XEmbed embedder, which alone forwards keys) that has the
// keyboard after a click: keys, wheel turns, a size and the host's destruction that another
// program forges change nothing; the key the user types next pages as before.
TEST(ForgedViewInput, ForgedKeysWheelSizesAndTheHostsDestructionChangeNothing)
{
    test::XHost x;
    if (!x.connected())
        GTEST_SKIP() << "needs an X display (DISPLAY)";
    DocumentServices services;
    folio::test::ScratchDir dir;
    const std::string path = dir.file("forged.pdf");
    fixtures::writeFixture(path, {fixtures::FixtureKind::Pdf, 10, "Forged", 595, 842});
    const std::uint32_t host = x.createWindow({300, 300});
    DocumentSession session(services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(path), host, 0, 1, 100}).ok());
    const xcb_window_t view = session.view()->windowId();
    ASSERT_TRUE(pump([&] { return session.view()->isSharp(); }));
    int status = 0;
    folio::test::shell("xdotool mousemove --window " + std::to_string(view) + " 150 150 click 1", &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(pump([&] { return x.focus() == view; }));

    OtherProgram other;
    xcb_connection_t* c = other.connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_keycode_t next = keycodeOf(c, 0xff56); // XK_Next
    ASSERT_NE(next, 0);
    const struct {
        const char* what;
        std::function<void()> forge;
    } forgeries[] = {
        {"Page Down keys",
         [&] {
             for (int i = 0; i < 3; ++i) {
                 xcb_key_press_event_t key{};
                 key.response_type = XCB_KEY_PRESS;
                 key.detail = next;
                 key.root = root;
                 key.event = view;
                 key.same_screen = 1;
                 other.send(view, key);
             }
         }},
        {"wheel notches down",
         [&] {
             for (int i = 0; i < 3; ++i) {
                 xcb_button_press_event_t press{};
                 press.response_type = XCB_BUTTON_PRESS;
                 press.detail = 5;
                 press.root = root;
                 press.event = view;
                 press.event_x = press.event_y = 100;
                 press.same_screen = 1;
                 other.send(view, press);
             }
         }},
        {"a size of the view's",
         [&] {
             xcb_configure_notify_event_t configure{};
             configure.response_type = XCB_CONFIGURE_NOTIFY;
             configure.event = configure.window = view;
             configure.width = configure.height = 4000;
             other.send(view, configure);
         }},
        {"the host's destruction",
         [&] {
             xcb_destroy_notify_event_t destroy{};
             destroy.response_type = XCB_DESTROY_NOTIFY;
             destroy.event = destroy.window = host;
             other.send(host, destroy, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
         }},
    };
    for (const auto& forgery : forgeries) {
        ASSERT_TRUE(session.view()->goTo(5));
        forgery.forge();
        other.sync();
        // The key typed after the forgery comes after it: it pages from where the view was.
        folio::test::shell("xdotool key Prior", &status);
        EXPECT_TRUE(pump([&] { return !session.isOpen() || session.view()->page() == 4; }));
        ASSERT_TRUE(session.isOpen()) << forgery.what << " closed the view";
        EXPECT_EQ(session.view()->page(), 4) << forgery.what;
        EXPECT_EQ(session.view()->layout().window(), (ViewportSize{300, 300})) << forgery.what;
        EXPECT_FALSE(session.view()->hostGone()) << forgery.what;
    }
}


// Whether the view's window selects key events (of any client): an XEmbed embedder that the view
// took as its own has it select none.
bool selectsKeys(xcb_connection_t* c, xcb_window_t window)
{
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr), &std::free);
    return attributes && (attributes->all_event_masks & XCB_EVENT_MASK_KEY_PRESS);
}

// The view knows its parent without asking the X server for every XEmbed message: a window that
// names itself the embedder is heard while it holds the view (the host, or a window the view was
// moved into), never a stranger.
TEST(ForgedViewInput, AnEmbedderIsHeardOnlyWhileItHoldsTheViewWhereverTheViewWasMoved)
{
    test::XHost x;
    if (!x.connected())
        GTEST_SKIP() << "needs an X display (DISPLAY)";
    DocumentServices services;
    folio::test::ScratchDir dir;
    const std::string path = dir.file("adopted.pdf");
    fixtures::writeFixture(path, {fixtures::FixtureKind::Pdf, 3, "Adopted", 595, 842});
    const std::uint32_t host = x.createWindow({300, 300});
    const std::uint32_t stranger = x.createWindow({50, 50});
    DocumentSession session(services);
    ASSERT_TRUE(test::openIn(session, {QString::fromStdString(path), host, 0, 1, 100}).ok());
    const xcb_window_t view = session.view()->windowId();

    OtherProgram other;
    xcb_connection_t* c = other.connection();
    const auto notify = [&](xcb_window_t embedder) {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = view;
        const char* name = "_XEMBED";
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
            &std::free);
        event.type = atom ? atom->atom : XCB_NONE;
        event.data.data32[1] = 0; // XEMBED_EMBEDDED_NOTIFY
        event.data.data32[3] = embedder;
        other.send(view, event);
    };
    // A stranger's notify, then a size the view takes: by then the notify was heard, and ignored.
    notify(stranger);
    const std::uint32_t narrower[] = {250, 300};
    xcb_configure_window(c, view, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, narrower);
    other.sync();
    ASSERT_TRUE(pump([&] { return session.view()->layout().window().width == 250; }));
    EXPECT_TRUE(selectsKeys(c, view)) << "a stranger took the view as its embedder";

    // Moved into a window inside the host, the view hears that window as its embedder.
    const xcb_window_t socket = xcb_generate_id(c);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, socket, host, 0, 0, 300, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(c, socket);
    xcb_reparent_window(c, view, socket, 0, 0);
    notify(socket);
    other.sync();
    EXPECT_TRUE(pump([&] { return !selectsKeys(c, view); })) << "the window that holds the view was not heard";
    xcb_reparent_window(c, view, host, 0, 0);
    xcb_destroy_window(c, socket);
    other.sync();
}

} // namespace
} // namespace folio::server
