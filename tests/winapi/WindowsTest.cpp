// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/winapi/Windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/winapi/XTestClient.h"

using namespace winapi;
using testing_x::Geometry;
using testing_x::XTestClient;

namespace {

// Checks the Win32-style window functions against real X windows. XTestClient builds a small tree
// and sets its properties, the function under test is called on the same window ids, and its
// answer is compared with the known layout or with what the client reads back. Each test works
// under a fresh top window, whose destruction also removes whatever is left inside it. The logical
// scale lives outside the fixture, so the test that changes it sets it back to 1.0.
class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "no DISPLAY";
        x = std::make_unique<XTestClient>();
        top = x->CreateWindow(x->Root(), {10, 10, 300, 200});
    }
    void TearDown() override
    {
        // TearDown also runs after a skip in SetUp, when no client was made.
        if (x)
            x->Destroy(top);
    }

    std::unique_ptr<XTestClient> x;
    HWND top = 0;
};

// Lists the windows in the order the callback receives them. The count is tested after adding, so
// the window that stops the walk is included: with 2, the first call returns TRUE and the second
// FALSE.
std::vector<HWND> Visit(HWND parent, size_t stopAfter = SIZE_MAX)
{
    struct Context {
        std::vector<HWND> seen;
        size_t stopAfter;
    } context{{}, stopAfter};
    // A lambda must capture nothing to become a plain callback pointer, so the context travels
    // through the LPARAM. It lives on this stack frame, so it is valid only during the call.
    EnumChildWindows(
        parent,
        [](HWND hwnd, LPARAM lParam) -> BOOL {
            auto* ctx = reinterpret_cast<Context*>(lParam);
            ctx->seen.push_back(hwnd);
            return ctx->seen.size() < ctx->stopAfter ? TRUE : FALSE;
        },
        reinterpret_cast<LPARAM>(&context));
    return context.seen;
}

TEST_F(WindowsTest, EnumChildWindowsVisitsEachChildThenItsDescendantsBottomFirst)
{
    // X puts a new window above its siblings, so creation order here is also bottom-to-top order.
    const HWND a = x->CreateWindow(top, {0, 0, 50, 50});
    const HWND a1 = x->CreateWindow(a, {0, 0, 10, 10});
    const HWND a1x = x->CreateWindow(a1, {0, 0, 5, 5}, false);  // unmapped windows count too
    const HWND a2 = x->CreateWindow(a, {20, 0, 10, 10});
    const HWND b = x->CreateWindow(top, {60, 0, 50, 50});

    EXPECT_EQ(Visit(top), (std::vector<HWND>{a, a1, a1x, a2, b}));
    EXPECT_EQ(Visit(top, 2), (std::vector<HWND>{a, a1})) << "FALSE from the callback ends the walk";
    // A leaf gives an empty list, which also shows that the starting window is not reported.
    EXPECT_EQ(Visit(a1x), std::vector<HWND>{});
    EXPECT_EQ(Visit(0x7ffffff0), std::vector<HWND>{}) << "a window that does not exist has no descendants";
}

TEST_F(WindowsTest, GetClassNameWReadsTheClassPartCutToTheBuffer)
{
    const HWND w = x->CreateWindow(top, {0, 0, 20, 20});
    // The two parts differ so that returning the instance name by mistake would fail.
    x->SetClass(w, "folio-server", "Folio External Window");

    char16_t buffer[260];
    EXPECT_EQ(GetClassNameW(w, buffer, 260), 21);
    EXPECT_EQ(std::u16string(buffer), u"Folio External Window");

    struct Case {
        int maxCount;
        int expected;
        std::u16string text;
    };
    // The class has 21 characters and maxCount includes the NUL: 22 fits it whole, 21 keeps 20, 6
    // keeps "Folio", and 1 leaves room for the NUL alone.
    for (const Case& c : {Case{22, 21, u"Folio External Window"}, Case{21, 20, u"Folio External Windo"},
                          Case{6, 5, u"Folio"}, Case{1, 0, u""}}) {
        std::u16string out(32, u'#');
        EXPECT_EQ(GetClassNameW(w, out.data(), c.maxCount), c.expected) << c.maxCount;
        EXPECT_EQ(std::u16string(out.c_str()), c.text) << c.maxCount;
        // The NUL sits at index expected, so the next unit must still be the filler. For maxCount
        // 6 that is index 6.
        EXPECT_EQ(out[static_cast<size_t>(c.expected) + 1], u'#') << "nothing written past the NUL";
    }
    // With a count of 0 there is no room even for the NUL, so the buffer must not be touched.
    std::u16string untouched(4, u'#');
    EXPECT_EQ(GetClassNameW(w, untouched.data(), 0), 0);
    EXPECT_EQ(untouched, u"####");
}

TEST_F(WindowsTest, GetClassNameWDecodesUtf8AndFallsBackToLatin1)
{
    const HWND w = x->CreateWindow(top, {0, 0, 20, 20});
    char16_t buffer[260];

    x->SetClass(w, "i", "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x93\x84");  // "Grüß" and a surrogate pair
    // The result counts UTF-16 units: four letters, a space and two surrogates make 7, although
    // the property holds 11 bytes.
    EXPECT_EQ(GetClassNameW(w, buffer, 260), 7);
    EXPECT_EQ(std::u16string(buffer), u"Grüß \U0001F4C4");

    // In UTF-8, 0xE9 opens a three-byte sequence, but no continuation bytes follow. Read as
    // Latin-1, each byte is one character, giving 4.
    x->SetClass(w, "i", "caf\xe9");  // Latin-1, not UTF-8
    EXPECT_EQ(GetClassNameW(w, buffer, 260), 4);
    EXPECT_EQ(std::u16string(buffer), u"café");
}

TEST_F(WindowsTest, GetClassNameWIsZeroWhenNothingCanBeRead)
{
    char16_t buffer[260] = u"junk";
    const HWND noClass = x->CreateWindow(top, {0, 0, 20, 20});
    EXPECT_EQ(GetClassNameW(noClass, buffer, 260), 0);

    const HWND instanceOnly = x->CreateWindow(top, {0, 0, 20, 20});
    // SetClass writes both parts, so the raw call is needed to store an instance name with no NUL
    // and no class after it.
    x->SetRawProperty(instanceOnly, XCB_ATOM_WM_CLASS, std::string("lonely", 6));
    EXPECT_EQ(GetClassNameW(instanceOnly, buffer, 260), 0);

    const HWND gone = x->CreateWindow(top, {0, 0, 20, 20});
    x->SetClass(gone, "a", "b");
    x->Destroy(gone);
    EXPECT_EQ(GetClassNameW(gone, buffer, 260), 0);
}

TEST_F(WindowsTest, SetWindowPosHonoursTheFlagsAndFailsForAWindowThatIsGone)
{
    const HWND w = x->CreateWindow(top, {7, 9, 20, 30});

    // SWP_NOMOVE makes the zero coordinates meaningless: the window must stay at 7,9 and only its
    // size change. The next call checks the reverse, where the size 1x1 is ignored.
    EXPECT_EQ(SetWindowPos(w, 0, 0, 0, 120, 80, SWP_NOZORDER | SWP_NOMOVE), TRUE);
    x->Sync();
    EXPECT_EQ(x->GetGeometry(w), (Geometry{7, 9, 120, 80}));

    EXPECT_EQ(SetWindowPos(w, 0, 3, 4, 1, 1, SWP_NOZORDER | SWP_NOSIZE), TRUE);
    x->Sync();
    EXPECT_EQ(x->GetGeometry(w), (Geometry{3, 4, 120, 80}));

    // X does not allow a width or height of 0, so an empty size cannot be passed through as it is.
    EXPECT_EQ(SetWindowPos(w, 0, 0, 0, 0, 0, SWP_NOZORDER | SWP_NOMOVE), TRUE);
    x->Sync();
    EXPECT_EQ(x->GetGeometry(w), (Geometry{3, 4, 1, 1})) << "an empty size becomes the smallest X window";

    x->Destroy(w);
    EXPECT_EQ(SetWindowPos(w, 0, 0, 0, 50, 50, SWP_NOZORDER | SWP_NOMOVE), FALSE);
    // These flags leave nothing to change, yet the call must still notice that the window is gone.
    EXPECT_EQ(SetWindowPos(w, 0, 0, 0, 0, 0, SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE), FALSE);
}

// Scaled, the sizes a program gives are logical and land on the device pixels the toolkit would give
// a control of that size: each multiplied and rounded to the nearest, halves away from zero; the
// rectangle read back is logical again.
TEST_F(WindowsTest, ALogicalScaleTurnsGivenAndAnsweredSizesToAndFromDevicePixels)
{
    struct Case {
        double scale;
        int width, height, x, y;
        Geometry device;
    };
    // At 1.5, width 683 becomes 1024.5 and rounds to 1025, and x 3 becomes 4.5 and rounds to 5. At
    // 1.25, width 683 becomes 853.75 and rounds to 854, and x 2 becomes 2.5 and rounds to 3.
    for (const Case& c : {Case{1.0, 683, 476, 3, 4, {3, 4, 683, 476}}, Case{2.0, 683, 476, 3, 4, {6, 8, 1366, 952}},
                          Case{1.5, 683, 476, 3, 5, {5, 8, 1025, 714}}, Case{1.25, 683, 476, 2, 6, {3, 8, 854, 595}},
                          Case{1.5, 1, 1, 0, 0, {0, 0, 2, 2}}}) {
        SCOPED_TRACE(testing::Message() << c.scale << ": " << c.width << "x" << c.height);
        const HWND w = x->CreateWindow(top, {0, 0, 20, 30});
        SetLogicalScale(c.scale);
        EXPECT_EQ(SetWindowPos(w, 0, c.x, c.y, c.width, c.height, SWP_NOZORDER), TRUE);
        x->Sync();
        // The client talks to X directly, so its geometry is in device pixels whatever the scale.
        EXPECT_EQ(x->GetGeometry(w), c.device);
        // Reading back must undo the rounding: 1025 / 1.5 is about 683.3 and gives 683, and 2 /
        // 1.5 is about 1.3 and gives 1.
        RECT r{};
        ASSERT_EQ(GetWindowRect(w, &r), TRUE);
        EXPECT_EQ(r.right - r.left, c.width);
        EXPECT_EQ(r.bottom - r.top, c.height);
        SetLogicalScale(1.0);
        x->Destroy(w);
    }
}

TEST_F(WindowsTest, SetWindowPosWithoutNoZOrderRestacks)
{
    const HWND a = x->CreateWindow(top, {0, 0, 10, 10});
    const HWND b = x->CreateWindow(top, {0, 0, 10, 10});
    // Visit lists bottom first, so the last entry is the topmost window.
    EXPECT_EQ(Visit(top), (std::vector<HWND>{a, b}));
    EXPECT_EQ(SetWindowPos(a, 0, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE), TRUE);
    EXPECT_EQ(Visit(top), (std::vector<HWND>{b, a})) << "0 puts it on top";
    // b is already just below a, so the order must hold; placing it above a would swap the two.
    // The last call then moves a below b.
    EXPECT_EQ(SetWindowPos(b, a, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE), TRUE);
    EXPECT_EQ(Visit(top), (std::vector<HWND>{b, a})) << "just below the window named";
    EXPECT_EQ(SetWindowPos(a, b, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE), TRUE);
    EXPECT_EQ(Visit(top), (std::vector<HWND>{a, b}));
}

TEST_F(WindowsTest, IsChildAnswersForDescendantsOnly)
{
    const HWND child = x->CreateWindow(top, {0, 0, 50, 50});
    const HWND grandchild = x->CreateWindow(child, {0, 0, 10, 10});
    const HWND other = x->CreateWindow(x->Root(), {0, 0, 10, 10});

    EXPECT_EQ(IsChild(top, child), TRUE);
    EXPECT_EQ(IsChild(top, grandchild), TRUE);
    // The root counts as a parent at any depth, while a window is never its own child.
    EXPECT_EQ(IsChild(x->Root(), grandchild), TRUE);
    EXPECT_EQ(IsChild(child, top), FALSE);
    EXPECT_EQ(IsChild(top, top), FALSE);
    EXPECT_EQ(IsChild(top, other), FALSE);
    EXPECT_EQ(IsWindow(grandchild), TRUE);

    // Destroying a window in X destroys its subwindows, so the grandchild's id is dead without
    // being destroyed itself.
    x->Destroy(child);
    EXPECT_EQ(IsChild(top, grandchild), FALSE);
    EXPECT_EQ(IsWindow(grandchild), FALSE);
    // This one hangs off the root, so destroying top in TearDown would not remove it.
    x->Destroy(other);
}

TEST_F(WindowsTest, AncestorsRectanglesAndFocus)
{
    const HWND child = x->CreateWindow(top, {5, 6, 50, 40});
    const HWND grandchild = x->CreateWindow(child, {1, 2, 10, 10});
    EXPECT_EQ(GetDesktopWindow(), x->Root());
    EXPECT_EQ(GetAncestor(grandchild, GA_PARENT), child);
    EXPECT_EQ(GetAncestor(top, GA_PARENT), x->Root());
    // GA_ROOT climbs to the window directly below the X root, so for top the answer is top itself,
    // while GA_PARENT gives the root.
    EXPECT_EQ(GetAncestor(grandchild, GA_ROOT), top);
    EXPECT_EQ(GetAncestor(top, GA_ROOT), top);

    RECT r{};
    ASSERT_EQ(GetWindowRect(grandchild, &r), TRUE);
    // The position of top is read from the server instead of assuming 10,10. The windows have no
    // borders, so each level adds just its own offset: 5 + 1 across and 6 + 2 down.
    const auto [topX, topY] = x->RootPosition(top);
    EXPECT_EQ(r.left, topX + 5 + 1);
    EXPECT_EQ(r.top, topY + 6 + 2);
    EXPECT_EQ(r.right - r.left, 10);
    EXPECT_EQ(r.bottom - r.top, 10);

    // Takes the grandchild with it, so the calls below all get an id that no longer names a
    // window.
    x->Destroy(child);
    EXPECT_EQ(GetAncestor(grandchild, GA_PARENT), 0u);
    EXPECT_EQ(GetWindowRect(grandchild, &r), FALSE);
    EXPECT_EQ(SetFocus(grandchild), 0u);
}

}  // namespace
