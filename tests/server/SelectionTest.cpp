// SPDX-License-Identifier: AGPL-3.0-or-later
// The texts that a view offers other X programs, read back by an X program of the test's own as
// any program that pastes reads them.
#include "server/view/XDisplay.h"
#include "server/view/XSelection.h"
#include "tests/server/SelectionReader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace folio::server {
namespace {

// Offers texts through an XSelectionOwner and reads them back with a SelectionReader, which has
// its own X connection, so each text passes through the X server as in a real paste. Owner and
// reader share one thread: the tests must call readEvents themselves while the reader waits, or
// the owner's side does not run. SetUp makes the window before the owner that uses it, and
// TearDown undoes them in reverse.
class Selections : public ::testing::Test {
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
        // No event mask is needed: the X server sends selection requests and losses to the owning
        // window regardless.
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        owner = std::make_unique<XSelectionOwner>(display, window);
    }
    void TearDown() override
    {
        owner.reset();
        // Null when SetUp skipped or could not open the display; there is then no window to
        // destroy.
        if (display)
            xcb_destroy_window(display->connection(), window);
    }

    // Empty both when the owner refuses and when convert's 5000 ms run out.
    std::optional<test::SelectionReader::Answer> paste(const std::string& selection, const std::string& target)
    {
        return reader.convert(selection, target, [this] { display->readEvents(); });
    }

    std::shared_ptr<XDisplay> display;
    xcb_window_t window = XCB_NONE;
    std::unique_ptr<XSelectionOwner> owner;
    test::SelectionReader reader;
};

TEST_F(Selections, EachFormAProgramAsksForGivesTheOfferedText)
{
    // 日本語 is nine bytes of UTF-8 but three characters, so STRING gives three '?', while ü and ß
    // become the single bytes FC and DF.
    const std::string text = "Grüße, 日本語 and the ﬁ ligature\nsecond line";
    ASSERT_TRUE(owner->own(XSelectionKind::Primary, text, XCB_CURRENT_TIME));
    ASSERT_TRUE(owner->own(XSelectionKind::Clipboard, "copied", XCB_CURRENT_TIME));
    EXPECT_EQ(reader.owner("PRIMARY"), window);
    EXPECT_EQ(reader.owner("CLIPBOARD"), window);

    const struct {
        const char* selection;
        const char* target;
        const char* type;
        // The STRING literal below is split after \xDF because a hex escape takes in every hex
        // digit that follows, and "e" is one.
        std::string data;
    } forms[] = {
        {"PRIMARY", "UTF8_STRING", "UTF8_STRING", text},
        {"PRIMARY", "text/plain;charset=utf-8", "text/plain;charset=utf-8", text},
        // Latin-1 holds the German letters; the rest becomes '?'.
        {"PRIMARY", "STRING", "STRING", "Gr\xFC\xDF" "e, ??? and the ? ligature\nsecond line"},
        {"CLIPBOARD", "UTF8_STRING", "UTF8_STRING", "copied"},
    };
    for (const auto& form : forms) {
        const auto answer = paste(form.selection, form.target);
        ASSERT_TRUE(answer) << form.selection << " as " << form.target;
        EXPECT_EQ(answer->type, form.type) << form.selection << " as " << form.target;
        EXPECT_EQ(answer->data, form.data) << form.selection << " as " << form.target;
        EXPECT_FALSE(answer->inParts);
    }

    const auto targets = paste("PRIMARY", "TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_EQ(targets->type, "ATOM");
    // Compares the order too, so a form added to the owner must be added here in its place.
    EXPECT_EQ(targets->atoms,
              (std::vector<std::string> {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "STRING"}));
    const auto timestamp = paste("CLIPBOARD", "TIMESTAMP");
    ASSERT_TRUE(timestamp);
    EXPECT_EQ(timestamp->type, "INTEGER");
    EXPECT_EQ(timestamp->numbers.size(), 1u);

    // A form that it does not offer is refused, and so is a selection it does not own.
    EXPECT_FALSE(paste("PRIMARY", "image/png"));
    // With no owner, the X server itself answers with a refusal.
    EXPECT_FALSE(paste("SECONDARY", "UTF8_STRING"));
}

TEST_F(Selections, ALargeTextGoesInPartsAndArrivesWhole)
{
    // Several parts and a short last one.
    std::string text;
    // Each line holds its own offset, so a lost, repeated or swapped part shows.
    while (text.size() < 3 * XSelectionOwner::kPartBytes + 1000)
        text += "Line " + std::to_string(text.size()) + ": 日本語のテキスト and Latin text.\n";
    ASSERT_TRUE(owner->own(XSelectionKind::Clipboard, text, XCB_CURRENT_TIME));
    const auto answer = paste("CLIPBOARD", "UTF8_STRING");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->inParts);
    // convert keeps the type of the last property it read, so this checks the empty part that ends
    // the transfer.
    EXPECT_EQ(answer->type, "UTF8_STRING");
    EXPECT_EQ(answer->data.size(), text.size());
    EXPECT_TRUE(answer->data == text) << "the parts differ from the text";
    // And again, the transfer being over: the same text, also in parts.
    const auto again = paste("CLIPBOARD", "UTF8_STRING");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->data == text);
}

TEST_F(Selections, ASelectionTakenByAnotherProgramOrGivenUpIsNoLongerOffered)
{
    ASSERT_TRUE(owner->own(XSelectionKind::Primary, "mine", XCB_CURRENT_TIME));
    ASSERT_TRUE(owner->own(XSelectionKind::Clipboard, "also mine", XCB_CURRENT_TIME));
    int lost = 0;
    owner->onLost = [&](XSelectionKind which) {
        EXPECT_EQ(which, XSelectionKind::Primary);
        ++lost;
    };
    reader.take("PRIMARY");
    // The loss arrives as an event some time after the take; this waits at least a second (500
    // rounds of 2 ms) before giving up.
    for (int i = 0; i < 500 && lost == 0; ++i) {
        display->readEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(owner->owns(XSelectionKind::Primary));
    EXPECT_TRUE(owner->owns(XSelectionKind::Clipboard));

    // Given up when it goes: nobody owns the clipboard afterwards.
    owner.reset();
    // Asked over the reader's connection, so the release must have reached the X server by now,
    // not just the owner's output buffer.
    EXPECT_EQ(reader.owner("CLIPBOARD"), static_cast<xcb_window_t>(XCB_NONE));
    EXPECT_NE(reader.owner("PRIMARY"), window);
}

} // namespace
} // namespace folio::server
