// SPDX-License-Identifier: AGPL-3.0-or-later
// A form whose handler makes a call that the server holds for two seconds: meanwhile the window
// repaints what is uncovered, and a click made during the call is handled only after it, in its
// turn. The server is the transport tests' server, started by a private bus; the "user" is a
// thread with an X connection of its own.
#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QMessageBox>

#include "Imports/Folio_TLB.h"
#include "platform/com/Bus.h"
#include "platform/forms/FormLayout.h"
#include "tests/bus/ActivationBus.h"
#include "tests/forms/FormsTestSupport.h"

using namespace forms;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class TWaitForm : public TForm {
public:
    TButton* Button1 = nullptr;
    TButton* Button2 = nullptr;
    folio::TFolioPDDoc* FolioPDDoc1 = nullptr;

    std::atomic<bool> callStarted{false};
    std::optional<Clock::time_point> callEnded;
    std::vector<std::string> log;
    std::vector<std::string> logAtCallEnd;
    bool visibleAtCallEnd = false;

    // Asks the server to hold the answer for two seconds.
    void Button1Click(TComponent*)
    {
        callStarted = true;
        com::BStr hold(u"sleep:2000");
        FolioPDDoc1->GetInfo(hold.Get());
        callEnded = Clock::now();
        log.push_back("Button1 done");
        logAtCallEnd = log;
        visibleAtCallEnd = Widget()->isVisible();
    }
    void Button2Click(TComponent*) { log.push_back("Button2"); }

    explicit TWaitForm(TComponent* owner) : TForm(owner)
    {
        LoadLayout(*this, Layout());
        FolioPDDoc1 = new folio::TFolioPDDoc(this);
    }

private:
    static const TFormLayout<TWaitForm>& Layout()
    {
        static const TFormLayout<TWaitForm> layout{
            .Form = {.ClientWidth = 320, .ClientHeight = 200, .Caption = u"Wait", .Position = poScreenCenter,
                     .BorderIcons = {biSystemMenu}},
            .Rows =
                {
                    Button(u"Button1", &TWaitForm::Button1,
                           {.Left = 10, .Top = 10, .Width = 90, .Height = 30, .OnClick = &TWaitForm::Button1Click, .TabOrder = 0}),
                    Button(u"Button2", &TWaitForm::Button2,
                           {.Left = 10, .Top = 60, .Width = 90, .Height = 30, .OnClick = &TWaitForm::Button2Click, .TabOrder = 1}),
                },
        };
        return layout;
    }
};

struct Rect {
    int x, y, width, height;
};

// The "user": covers the window with a magenta one, takes it away, watches the screen until no
// magenta is left, then clicks Button2, all while Button1's call waits.
class User {
public:
    std::optional<Clock::time_point> uncovered, repainted, clicked;

    void Run(std::uint32_t form, const Rect& window, int clickX, int clickY, const std::atomic<bool>& started)
    {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        while (!started)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(300ms);

        const xcb_window_t cover = xcb_generate_id(c);
        const std::uint32_t values[] = {kMagenta, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, cover, screen->root, static_cast<std::int16_t>(window.x),
                          static_cast<std::int16_t>(window.y), static_cast<std::uint16_t>(window.width),
                          static_cast<std::uint16_t>(window.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, cover);
        Sync(c);
        std::this_thread::sleep_for(200ms);
        coveredMagenta = Magenta(c, screen->root, window);
        xcb_destroy_window(c, cover);
        Sync(c);
        uncovered = Clock::now();
        // Without a repaint the window keeps the cover's pixels (its background is none).
        while (Clock::now() - *uncovered < 1500ms) {
            if (Magenta(c, screen->root, window) == 0) {
                repainted = Clock::now();
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root, static_cast<std::int16_t>(clickX),
                            static_cast<std::int16_t>(clickY), 0);
        xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        Sync(c);
        clicked = Clock::now();
        // And asks the window manager's way to close the window.
        testing_x::XTestClient().SendDeleteWindow(form);
        xcb_disconnect(c);
    }

    int coveredMagenta = 0;

private:
    static constexpr std::uint32_t kMagenta = 0xFF00FF;

    static void Sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    static int Magenta(xcb_connection_t* c, xcb_window_t root, const Rect& r)
    {
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                          static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height), ~0u),
            nullptr);
        if (!image)
            return -1;
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        const int count = xcb_get_image_data_length(image) / 4;
        int magenta = 0;
        for (int i = 0; i < count; ++i)
            magenta += (pixels[i] & 0xFFFFFF) == kMagenta;
        std::free(image);
        return magenta;
    }
};

TEST(CallWait, TheWindowRepaintsDuringACallAndAClickWaitsForItsEnd)
{
    SKIP_WITHOUT_DISPLAY();
    auto* form = new TWaitForm(Application);
    forms_test::ShowExposed(form);
    // Connected (the server started) before the call that is held.
    ASSERT_EQ(form->FolioPDDoc1->GetNumPages(), 10);

    testing_x::XTestClient x;
    const auto [left, top] = x.RootPosition(form->Handle());
    const Rect window{left, top, form->ClientWidth(), form->ClientHeight()};
    const auto [buttonX, buttonY] = x.RootPosition(form->Button2->Handle());
    User user;
    // Clang 14 cannot capture structured bindings; the click's point is captured instead.
    std::thread thread([&, clickX = buttonX + 45, clickY = buttonY + 15] {
        user.Run(form->Handle(), window, clickX, clickY, form->callStarted);
    });
    const auto callStarted = Clock::now();
    form->Button1->Click();
    thread.join();
    ASSERT_TRUE(form->callEnded);
    EXPECT_GE(*form->callEnded - callStarted, 1900ms);

    EXPECT_GT(user.coveredMagenta, 0) << "the cover did not show";
    ASSERT_TRUE(user.uncovered && user.clicked);
    EXPECT_LT(*user.clicked, *form->callEnded) << "the user acted after the call";
    ASSERT_TRUE(user.repainted) << "still covered 1.5 s after the cover went";
    EXPECT_LT(*user.repainted, *form->callEnded) << "repainted only once the call returned";
    std::printf("repainted %lld ms after being uncovered\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*user.repainted - *user.uncovered).count()));

    // The click and the close made during the call ran nothing then, and are handled afterwards,
    // in their order.
    EXPECT_EQ(form->logAtCallEnd, std::vector<std::string>{"Button1 done"});
    EXPECT_TRUE(form->visibleAtCallEnd) << "closed during the call";
    EXPECT_TRUE(forms_test::WaitFor([&] { return form->log.size() == 2 && !form->Widget()->isVisible(); }));
    EXPECT_EQ(form->log, (std::vector<std::string>{"Button1 done", "Button2"}));
    delete form;
}

TEST(CallWait, AWindowClosedByTheProgramDuringACallClosesOnceTheCallHasReturned)
{
    SKIP_WITHOUT_DISPLAY();
    auto* form = new TWaitForm(Application);
    forms_test::ShowExposed(form);
    ASSERT_EQ(form->FolioPDDoc1->GetNumPages(), 10);
    // A timer is no input: the toolkit fires it during the wait, and the close it asks for must
    // not run the close handler inside the call.
    QTimer::singleShot(300, form->Widget(), [form] { form->Widget()->close(); });
    form->Button1->Click();
    EXPECT_TRUE(form->visibleAtCallEnd) << "closed during the call";
    EXPECT_TRUE(forms_test::WaitFor([&] { return !form->Widget()->isVisible(); })) << "the close was lost";
    delete form;
}

TEST(CallWait, AClickMadeDuringACallThatFailsIsNotActedOnBehindTheFailuresReport)
{
    SKIP_WITHOUT_DISPLAY();
    auto* form = new TWaitForm(Application);
    forms_test::ShowExposed(form);
    ASSERT_EQ(form->FolioPDDoc1->GetNumPages(), 10);
    testing_x::XTestClient x;
    const auto [buttonX, buttonY] = x.RootPosition(form->Button2->Handle());
    // The server holds the answer for two seconds; the call gives up after one.
    setenv("FOLIO_RPC_TIMEOUT_MS", "1000", 1);
    std::thread user([&, clickX = buttonX + 45, clickY = buttonY + 15] {
        while (!form->callStarted)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(300ms);
        xcb_connection_t* c = x.Connection();
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x.Root(), static_cast<std::int16_t>(clickX),
                            static_cast<std::int16_t>(clickY), 0);
        xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        x.Sync();
    });
    std::string report;
    const bool shown = forms_test::WithModal([&] { form->Button1->Click(); },
                                             [&](QWidget* box) {
                                                 report = static_cast<QMessageBox*>(box)->text().toStdString();
                                                 // The user reads the report before closing it.
                                                 forms_test::WaitFor([] { return false; }, 300);
                                                 box->close();
                                             },
                                             5000);
    user.join();
    unsetenv("FOLIO_RPC_TIMEOUT_MS");
    EXPECT_TRUE(shown);
    EXPECT_NE(report.find("1000"), std::string::npos) << report;
    // The click was made before the user could see the failure; the report came first and the
    // click, aimed at the window behind it, did nothing.
    forms_test::WaitFor([] { return false; }, 500);
    EXPECT_TRUE(form->log.empty()) << form->log.front();
    delete form;
}

}  // namespace

int main(int argc, char** argv)
{
    std::optional<folio::test::ActivationBus> activation;
    if (std::getenv("DISPLAY")) {
        activation.emplace(std::vector<std::string>{com::bus::ClassBusName(folio::CLASS_FolioPDDoc)}, FOLIO_BUS_TEST_SERVER);
        folio::RegisterFolioInterfaces();
        com::bus::UseSessionBus();
    }
    return forms_test::RunTests(argc, argv);
}
