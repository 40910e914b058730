// SPDX-License-Identifier: AGPL-3.0-or-later
#include "app/Unit1.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFontInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

#include "tests/forms/FormsTestSupport.h"
#include "tests/winapi/XTestClient.h"

using forms_test::WaitFor;
using testing_x::Geometry;

namespace {

// Each test starts with one form that is built but not shown, so a test that needs it on screen
// calls ShowForm first. Geometry, names and foreign windows go through x, a separate X client, so
// the checks see what the server holds and not what the toolkit believes.
class Unit1Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_DISPLAY();
        x = std::make_unique<testing_x::XTestClient>();
        form = NewForm();
    }
    // Also runs after a skipped SetUp; forms is empty then and nothing is deleted. The forms go
    // before x does, because x is a member and lives until the fixture is destroyed.
    void TearDown() override
    {
        for (TForm1* f : forms)
            delete f;
    }

    // The fixture owns the form and TearDown deletes it, so a test must not. The pointer stays
    // valid when later calls grow the vector, which stores pointers and not forms.
    TForm1* NewForm()
    {
        forms.push_back(new TForm1(forms::Application));
        return forms.back();
    }

    void ShowForm() { forms_test::ShowExposed(form); }

    // The second wait has a condition that never holds, which makes it a fixed pause of 50 ms; its
    // false result is ignored on purpose.
    void ResizeFromOutside(int width, int height)
    {
        forms_test::ResizeFromOutside(*x, form, width, height);
        // Let the toolkit's own requests reach the server too.
        WaitFor([] { return false; }, 50);
    }

    // A window of another program inside parent, of the given class.
    winapi::HWND ForeignWindow(winapi::HWND parent, const char* cls, Geometry g = {10, 20, 50, 40})
    {
        const winapi::HWND w = x->CreateWindow(parent, g);
        // Only the class varies between callers; a null cls leaves the window without one.
        if (cls != nullptr)
            x->SetClass(w, "folio-server", cls);
        return w;
    }

    std::unique_ptr<testing_x::XTestClient> x;
    std::vector<TForm1*> forms;
    // The first entry of forms, not a second owner.
    TForm1* form = nullptr;
};

TEST_F(Unit1Test, TheWindowComesUpWithItsLayoutAndKeepsItAtEverySize)
{
    EXPECT_EQ(form->ViewWindowHandle(), 0u);
    EXPECT_EQ(form->StoredPageCount(), 0);
    ShowForm();
    struct Size {
        int width, height;
    };
    // The first size is the one the form comes up with, so that pass checks the untouched layout.
    // The last returns to it after growing and shrinking, which shows that no rounding or clamping
    // is left behind.
    for (const Size size : {Size{792, 476}, Size{600, 300}, Size{1100, 700}, Size{200, 230}, Size{792, 476}}) {
        if (size.width != form->ClientWidth() || size.height != form->ClientHeight())
            ResizeFromOutside(size.width, size.height);
        const int w = size.width, h = size.height;
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        EXPECT_EQ(x->GetGeometry(form->Handle()).width, w);
        EXPECT_EQ(x->GetGeometry(form->Handle()).height, h);
        // At 600x300 Panel1 is 491 wide, Panel2 starts at x 491 and Panel3 sits at y 273. Panel3's
        // place is relative to Panel2, with a margin of 2 on each side: 2 + 105 + 2 = 109.
        EXPECT_EQ(x->GetGeometry(form->Panel1->Handle()), (Geometry{0, 0, w - 109, h}));
        EXPECT_EQ(x->GetGeometry(form->Panel2->Handle()), (Geometry{w - 109, 0, 109, h}));
        EXPECT_EQ(x->GetGeometry(form->Panel3->Handle()), (Geometry{2, h - 2 - 25, 105, 25}));
        EXPECT_EQ(x->Parent(form->Panel3->Handle()), form->Panel2->Handle());
        const int tops[] = {16, 44, 72, 101, 130, 159};
        const forms::TButton* buttons[] = {form->Button1, form->Button2, form->Button3,
                                           form->Button4, form->Button5, form->Button6};
        // The buttons are checked through their widgets because they have no X windows to ask the
        // server about. They keep their place at every size; even at height 230 the last one ends
        // at 184, above Panel3 at 203.
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(buttons[i]->Widget()->parentWidget(), form->Panel2->Widget());
            EXPECT_EQ(buttons[i]->Widget()->geometry(), QRect(14, tops[i], 75, 25)) << "Button" << i + 1;
        }
    }
}

TEST_F(Unit1Test, CaptionsAndFontAreThoseOfTheLayout)
{
    ShowForm();
    EXPECT_TRUE(WaitFor([&] { return x->Text(form->Handle(), "WM_NAME") == "Form1"; }));
    EXPECT_EQ(x->Text(form->Panel1->Handle(), "WM_NAME"), "Panel1");
    EXPECT_EQ(x->Text(form->Panel3->Handle(), "WM_NAME"), "Panel3");
    EXPECT_EQ(static_cast<QPushButton*>(form->Button4->Widget())->text(), QStringLiteral("Button4"));
    // QFontInfo tells which font is really used, not which was asked for, so a substitute would
    // show up. The family is therefore compared only where the font file is installed.
    const QFontInfo font(form->Button1->Widget()->font());
    EXPECT_EQ(font.pixelSize(), 11);
    if (QFile::exists(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf"))) {
        EXPECT_EQ(font.family(), QStringLiteral("Tahoma"));
    }
}

TEST_F(Unit1Test, TabStepsFromButton1ToButton6)
{
    ShowForm();
    // The focus request is repeated on every poll until the window is active, since the key
    // presses below go to whichever window has the focus.
    ASSERT_TRUE(WaitFor([&] {
        winapi::SetFocus(form->Handle());
        return form->Widget()->isActiveWindow();
    }));
    form->Button1->Widget()->setFocus();
    ASSERT_TRUE(WaitFor([&] { return QApplication::focusWidget() == form->Button1->Widget(); }));
    std::vector<QWidget*> seen;
    // Six steps from Button1 must end on Button1 again, which also proves that nothing else is in
    // the tab order. The pause lets each key press arrive before the focus is read.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(forms_test::Xdotool({"key", "Tab"}), 0);
        WaitFor([] { return false; }, 60);
        seen.push_back(QApplication::focusWidget());
    }
    EXPECT_EQ(seen, (std::vector<QWidget*>{form->Button2->Widget(), form->Button3->Widget(), form->Button4->Widget(),
                                           form->Button5->Widget(), form->Button6->Widget(), form->Button1->Widget()}));
}

TEST_F(Unit1Test, TheSearchMatchesTheClassIgnoringAsciiCaseOnly)
{
    struct Case {
        const char* cls;
        bool matches;
    };
    // The dotless i would match if case were folded by Unicode rules, as its capital is a plain I.
    // The literal with the no-break space is split in two because the E of "External" is a hex
    // digit and would otherwise be read as part of the escape.
    for (const Case& c : {Case{"Folio External Window", true}, Case{"folio external window", true},
                          Case{"FOLIO EXTERNAL WINDOW", true}, Case{"fOLIO eXTERNAL wINDOW", true},
                          Case{"Folio External Window ", false}, Case{" Folio External Window", false},
                          Case{"My Folio External Window", false}, Case{"Folio External Windo", false},
                          Case{"Folio External W\xc4\xb1ndow", false},  // dotless i is no "i"
                          Case{"Folio\xc2\xa0" "External Window", false}, Case{"", false}}) {
        SCOPED_TRACE(c.cls);
        // Each case needs a fresh form: a search without a match keeps the earlier handle, so a
        // shared form would carry one case's result into the next.
        TForm1* f = NewForm();
        const winapi::HWND w = ForeignWindow(f->Panel1->Handle(), c.cls);
        f->SearchViewWindow();
        EXPECT_EQ(f->ViewWindowHandle(), c.matches ? w : 0u);
    }
}

TEST_F(Unit1Test, TheSearchReachesGrandchildrenTakesTheFirstMatchAndKeepsAnEarlierOne)
{
    const winapi::HWND panel = form->Panel1->Handle();
    const winapi::HWND wrapper = ForeignWindow(panel, "Wrapper", {0, 0, 300, 200});
    const winapi::HWND view = ForeignWindow(wrapper, "Folio External Window");
    form->SearchViewWindow();
    EXPECT_EQ(form->ViewWindowHandle(), view);

    TForm1* two = NewForm();
    // X puts a new window on top of its siblings, so the one created first is at the bottom.
    const winapi::HWND first = ForeignWindow(two->Panel1->Handle(), "Folio External Window");
    ForeignWindow(two->Panel1->Handle(), "FOLIO EXTERNAL WINDOW");
    two->SearchViewWindow();
    EXPECT_EQ(two->ViewWindowHandle(), first) << "the first visited, the bottom of the stacking order";

    // The handle now names a destroyed window, and the next search finds only a class that doesn't
    // match.
    x->Destroy(view);
    ForeignWindow(panel, "Something Else");
    form->SearchViewWindow();
    EXPECT_EQ(form->ViewWindowHandle(), view) << "a search without a match keeps the handle";
    x->Destroy(wrapper);
}

TEST_F(Unit1Test, TheViewWindowFollowsPanel1sSizeOnlyOnceFoundAndOnlyWhileInside)
{
    ShowForm();
    const winapi::HWND panel = form->Panel1->Handle();
    const winapi::HWND view = ForeignWindow(panel, "Folio External Window", {10, 20, 50, 40});
    const winapi::HWND second = ForeignWindow(panel, "Folio External Window", {5, 5, 30, 30});

    ResizeFromOutside(700, 400);
    EXPECT_EQ(x->GetGeometry(view), (Geometry{10, 20, 50, 40})) << "nothing is resized before a search found it";

    form->SearchViewWindow();
    EXPECT_EQ(x->GetGeometry(view), (Geometry{10, 20, 50, 40})) << "the search itself resizes nothing";

    // For 900x500 the view becomes 791x500, the full size of Panel1. As it stays at 10,20, its
    // right and bottom edges reach beyond the panel.
    for (const auto& [w, h] : {std::pair{900, 500}, std::pair{640, 360}, std::pair{300, 240}}) {
        ResizeFromOutside(w, h);
        x->Sync();
        EXPECT_EQ(x->GetGeometry(view), (Geometry{10, 20, w - 109, h})) << "size of Panel1, position kept";
    }
    EXPECT_EQ(x->GetGeometry(second), (Geometry{5, 5, 30, 30})) << "only the first match follows";

    // The handle now names a window elsewhere, as a reused id would: it is left alone.
    x->Reparent(view, x->Root(), 0, 0);
    // The width must still be 191 from the last pass of the loop, 300 - 109; a view that was still
    // followed would be 691 wide.
    ResizeFromOutside(800, 450);
    EXPECT_EQ(x->GetGeometry(view).width, 300 - 109);
    x->Destroy(view);
    // Resizing must also get by with a handle whose window no longer exists.
    ResizeFromOutside(820, 460);
    EXPECT_EQ(form->ViewWindowHandle(), view) << "nothing clears the handle";
    x->Destroy(second);
}

TEST_F(Unit1Test, AFailingHandlerOfTheWindowIsReportedWithTheApplicationTitle)
{
    ShowForm();
    form->Button5->OnClick = [](forms::TComponent*) { throw forms::Exception(u"Zoom failed"); };
    QString text, title;
    // The click doesn't return until the message box closes, so the box is read and dismissed from
    // the second function while it is open. Its texts are copied out there for the checks below.
    EXPECT_TRUE(forms_test::WithModal([&] { static_cast<QPushButton*>(form->Button5->Widget())->click(); },
                                      [&](QWidget* modal) {
                                          auto* box = static_cast<QMessageBox*>(modal);
                                          text = box->text();
                                          title = box->windowTitle();
                                          box->button(QMessageBox::Ok)->click();
                                      }));
    // The exception's message has no full stop; the report adds one.
    EXPECT_EQ(text, QStringLiteral("Zoom failed."));
    EXPECT_EQ(title, QStringLiteral("app_test"));
    // The exception ends the handler only, and the form stays open.
    EXPECT_TRUE(form->Showing());
}

TEST(PageStatusTextTest, IsTwoPlainSignedNumbers)
{
    EXPECT_EQ(PageStatusText(1, 12), u"1 / 12");
    EXPECT_EQ(PageStatusText(10, 10), u"10 / 10");
    // A negative count is printed as it is, neither clamped nor replaced by a placeholder; the
    // extremes below check that no digit or sign is lost.
    EXPECT_EQ(PageStatusText(0, -1), u"0 / -1");
    EXPECT_EQ(PageStatusText(INT32_MIN, INT32_MAX), u"-2147483648 / 2147483647");
}

}  // namespace

int main(int argc, char** argv)
{
    return forms_test::RunTests(argc, argv);
}

// Standing after main makes no difference, as tests register themselves during static
// initialisation. The scheme is compared without regard to case, and it alone isn't enough:
// "http:", "http:/relative" and "mailto:" are refused for lack of a proper address behind it.
TEST(LinkOpener, OnlyWebAndMailAddressesGoToTheOpener)
{
    const struct {
        const char* uri;
        bool opens;
    } cases[] = {
        {"http://example.org/", true},
        {"HTTPS://example.org/a?b=1&c=2", true},
        {"mailto:someone@example.org", true},
        {"file:///etc/passwd", false},
        {"file:/bin/sh", false},
        {"javascript:app.alert(1)", false},
        {"launch:/bin/sh", false},
        {"ftp://example.org/", false},
        {"http:", false},
        {"http:/relative", false},
        {"mailto:", false},
        {"/bin/sh", false},
        {"-h", false},
        {"http://example.org/ --help", false}, // a space: not one address
        {"http://example.org/\nfile:///x", false}, // nor a control character
        {"http://example.org/\xc3\xa9", false}, // raw bytes beyond ASCII are not a well-formed address
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OpensOutsideLink(c.uri), c.opens) << c.uri;
}
