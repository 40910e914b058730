// SPDX-License-Identifier: AGPL-3.0-or-later
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QWindow>
#include <QAbstractItemView>

#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/forms/FormLayout.h"
#include "platform/forms/SysUtils.h"
#include "platform/winapi/Windows.h"
#include "tests/forms/FormsTestSupport.h"
#include "tests/winapi/XTestClient.h"

using namespace forms;
using forms_test::WaitFor;
using forms_test::WithModal;

namespace {

// A form with one control of every alignment, a bevelled column with a status panel at its
// bottom, and a button whose handler the test chooses.
class TTestForm : public TForm {
public:
    // LoadLayout fills these pointers in the constructor: every row of the layout names one of
    // them by pointer to member. They start as null and are usable once the form has been
    // constructed.
    TPanel* TopPanel = nullptr;
    TPanel* BottomPanel = nullptr;
    TPanel* LeftPanel = nullptr;
    TPanel* Column = nullptr;
    TPanel* Status = nullptr;
    TPanel* ClientPanel = nullptr;
    TButton* First = nullptr;
    TButton* Second = nullptr;

    // The handlers are fixed in the layout, so a test changes behaviour by setting these
    // functions. An empty one means the event does nothing; the handlers test for that first,
    // because calling an empty std::function throws.
    std::function<void()> onClick;
    std::function<void(TCloseAction&)> onClose;
    // The client panel's bounds as they were at each resize event, oldest first. The last entry
    // shows whether the alignment had already been done when the event was raised.
    std::vector<TRect> clientAtResize;

    void FirstClick(TComponent*)
    {
        if (onClick)
            onClick();
    }
    void FormClose(TComponent*, TCloseAction& action)
    {
        if (onClose)
            onClose(action);
    }
    void FormResize(TComponent*) { clientAtResize.push_back(ClientPanel->BoundsRect()); }

    // The layout is loaded in the constructor's body, after the null pointers and empty functions
    // above are in place, so loading finds every member initialised.
    explicit TTestForm(TComponent* owner) : TForm(owner) { LoadLayout(*this, Layout()); }

private:
    static const TFormLayout<TTestForm>& Layout()
    {
        // Built once and shared by all forms of this class. The rows are out of visual order on
        // purpose: the client panel comes first although it gets what the others leave, and Second
        // comes before First although its TabOrder is higher. Column stands ahead of the rows that
        // name it as Parent.
        static const TFormLayout<TTestForm> layout{
            .Form = {.ClientWidth = 300, .ClientHeight = 200, .Caption = u"Test", .Position = poScreenCenter,
                     .BorderIcons = {biSystemMenu}, .OnClose = &TTestForm::FormClose, .OnResize = &TTestForm::FormResize},
            .Rows =
                {
                    Panel(u"ClientPanel", &TTestForm::ClientPanel, {.Align = alClient, .BevelOuter = bvNone}),
                    Panel(u"Column", &TTestForm::Column,
                          {.Align = alRight, .Width = 50, .BevelInner = bvRaised, .BevelOuter = bvLowered}),
                    Panel(u"TopPanel", &TTestForm::TopPanel, {.Align = alTop, .Height = 20}),
                    Panel(u"BottomPanel", &TTestForm::BottomPanel, {.Align = alBottom, .Height = 30}),
                    Panel(u"LeftPanel", &TTestForm::LeftPanel, {.Align = alLeft, .Width = 40}),
                    Button(u"Second", &TTestForm::Second,
                           {.Parent = &TTestForm::Column, .Left = 3, .Top = 40, .Width = 44, .Height = 20, .TabOrder = 1}),
                    Panel(u"Status", &TTestForm::Status, {.Parent = &TTestForm::Column, .Align = alBottom, .Height = 10}),
                    Button(u"First", &TTestForm::First,
                           {.Parent = &TTestForm::Column, .Left = 3, .Top = 5, .Width = 44, .Height = 20,
                            .OnClick = &TTestForm::FirstClick, .TabOrder = 0}),
                },
        };
        return layout;
    }
};

// Gives each test a fresh form and an X client that looks at the windows from the server's side,
// so that a test can compare what the controls claim with what the server has.
class FormsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp, and the test body then does not run. TearDown still does,
        // with form at null.
        SKIP_WITHOUT_DISPLAY();
        x = std::make_unique<testing_x::XTestClient>();
        form = new TTestForm(Application);
    }
    // Deletes the form although Application was given as its owner, so no window is left over for
    // the next test. After a skip this deletes null, which does nothing.
    void TearDown() override { delete form; }

    void ShowForm() { forms_test::ShowExposed(form); }
    void ResizeFromOutside(int width, int height) { forms_test::ResizeFromOutside(*x, form, width, height); }

    std::unique_ptr<testing_x::XTestClient> x;
    TTestForm* form = nullptr;
};

TEST_F(FormsTest, AlignedControlsShareTheClientAreaInTheirOrderAtEverySize)
{
    ShowForm();
    struct Size {
        int width, height;
    };
    // The first size is the one the layout asks for, the next two squeeze one direction while
    // stretching the other, and the last is odd by one pixel in each. At 120 x 400 the client
    // panel is left with 120 - 40 - 50 = 30 pixels of width.
    for (const Size size : {Size{300, 200}, Size{500, 120}, Size{120, 400}, Size{301, 201}}) {
        // No resize is made when the form already has the size. In that round the check of
        // clientAtResize below depends on an event raised while the form was built or shown.
        if (size.width != form->ClientWidth() || size.height != form->ClientHeight())
            ResizeFromOutside(size.width, size.height);
        const int w = size.width, h = size.height;
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        // Top and bottom take the full width first, then left and right share the height between
        // them, and the client panel gets the rest. At 300 x 200 that is 20 to 170 in height and
        // 40 to 250 in width.
        EXPECT_EQ(form->TopPanel->BoundsRect(), (TRect{0, 0, w, 20}));
        EXPECT_EQ(form->BottomPanel->BoundsRect(), (TRect{0, h - 30, w, h}));
        EXPECT_EQ(form->LeftPanel->BoundsRect(), (TRect{0, 20, 40, h - 30}));
        EXPECT_EQ(form->Column->BoundsRect(), (TRect{w - 50, 20, w, h - 30}));
        EXPECT_EQ(form->ClientPanel->BoundsRect(), (TRect{40, 20, w - 50, h - 30}));
        // Inside the column's two bevels of one pixel each.
        const int columnHeight = h - 50;
        // Alignment works inside the parent's bevels: at a height of 200 the column is 150 high,
        // so Status ends at 148, starts at 138 and runs from 2 to 48 across.
        EXPECT_EQ(form->Status->BoundsRect(), (TRect{2, columnHeight - 2 - 10, 48, columnHeight - 2}));
        EXPECT_EQ(form->First->BoundsRect(), (TRect{3, 5, 47, 25})) << "buttons stay where they were put";
        // What the toolkit shows is what the controls say.
        EXPECT_EQ(form->ClientPanel->Widget()->geometry(), QRect(40, 20, w - 90, h - 50));
        // QRect takes a width and a height where TRect takes the right and bottom edges, hence 46
        // here for the span from 2 to 48.
        EXPECT_EQ(form->Status->Widget()->geometry(), QRect(2, columnHeight - 12, 46, 10));
        // The panels' native windows are where the panels are.
        EXPECT_EQ(x->GetGeometry(form->Column->Handle()), (testing_x::Geometry{w - 50, 20, 50, columnHeight}));
        // Stops here if no event was recorded, because back() on an empty vector is undefined.
        ASSERT_FALSE(form->clientAtResize.empty());
        EXPECT_EQ(form->clientAtResize.back(), (TRect{40, 20, w - 50, h - 30}))
            << "the resize event comes after the new layout";
    }
}

TEST_F(FormsTest, PanelsHaveNativeWindowsTitledWithTheirCaptionsButtonsDoNot)
{
    // Set before the form is shown, so this covers a caption the window starts with; the later
    // change covers one given to an existing window.
    form->Status->SetCaption(u"1 / 12");
    ShowForm();
    const uint32_t status = form->Status->Handle();
    EXPECT_NE(status, form->Column->Handle());
    EXPECT_EQ(x->Parent(status), form->Column->Handle());
    EXPECT_EQ(x->Text(status, "WM_NAME"), "1 / 12");
    form->Status->SetCaption(u"2 / 12");
    // Polled, because the new title has to travel to the server before the client can read it
    // back.
    EXPECT_TRUE(WaitFor([&] { return x->Text(status, "WM_NAME") == "2 / 12"; }));
    // internalWinId only reports the window, 0 for none. Asking with winId would create a native
    // window and spoil the check.
    EXPECT_EQ(form->First->Widget()->internalWinId(), 0u) << "siblings of native panels stay windowless";
    EXPECT_EQ(x->Text(form->Handle(), "WM_NAME"), "Test");
}

TEST_F(FormsTest, TheCaptionIsTheWindowTitleVerbatim)
{
    ShowForm();
    // Qt treats "[*]" in a window title as the place of its modified marker and would drop it from
    // an unmodified window, so the caption needs special care to arrive unchanged.
    form->SetCaption(u"Report [*] draft – 日本語");
    EXPECT_TRUE(WaitFor([&] { return x->Text(form->Handle(), "_NET_WM_NAME") == "Report [*] draft – 日本語"; }))
        << x->Text(form->Handle(), "_NET_WM_NAME");
}

TEST_F(FormsTest, AnExceptionFromAHandlerIsReportedAndTheProgramGoesOn)
{
    ShowForm();
    struct Case {
        std::function<void()> raise;
        std::optional<QString> shown;  // nothing: no report at all
    };
    // One rule covers the expected texts: a full stop is added when the last character has a
    // higher code than "." (0x2E). "2" is 0x32 and ">" is 0x3E, so both get one; ")" is 0x29 and
    // does not. An empty message stays empty, the text of a standard exception is read as UTF-8,
    // and EAbort shows nothing.
    const std::vector<Case> cases = {
        {[] { throw Exception(u"Cannot open the file"); }, QStringLiteral("Cannot open the file.")},
        {[] { throw Exception(u"Interface はサポートされていません"); }, QStringLiteral("Interface はサポートされていません.")},
        {[] { throw Exception(u"Error 42"); }, QStringLiteral("Error 42.")},
        {[] { throw Exception(u"Already ends."); }, QStringLiteral("Already ends.")},
        {[] { throw Exception(u"Stop!"); }, QStringLiteral("Stop!")},   // "!" is below "."
        {[] { throw Exception(u"(code -1)"); }, QStringLiteral("(code -1)")},
        {[] { throw Exception(u"path a/"); }, QStringLiteral("path a/.")},  // "/" is above "."
        {[] { throw Exception(u"<b>not bold</b>"); }, QStringLiteral("<b>not bold</b>.")},
        {[] { throw Exception(u""); }, QStringLiteral("")},
        {[] { throw std::runtime_error("größer"); }, QStringLiteral("größer.")},
        {[] { throw EAbort(u"silent"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.value_or(QStringLiteral("(silent)")).toStdString());
        // All cases run on the same form, so a report that left the form or the application
        // unusable would make the following case fail.
        form->onClick = c.raise;
        std::optional<QString> text, title;
        // The icon and the format start at values other than the expected ones, so a box that was
        // never inspected cannot pass the checks below.
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        Qt::TextFormat format = Qt::AutoText;
        // click() runs the handler before it returns, and the box holds it in a nested event loop.
        // WithModal's timer fires in that loop, which is how the box can be read and closed from
        // here.
        const bool reported = WithModal(
            [&] { static_cast<QPushButton*>(form->First->Widget())->click(); },
            [&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                ASSERT_NE(box, nullptr);
                text = box->text();
                title = box->windowTitle();
                icon = box->icon();
                buttons = box->standardButtons();
                format = box->textFormat();
                // Pressed last, after everything has been read: this ends the nested loop and lets
                // click() return.
                box->button(QMessageBox::Ok)->click();
            },
            c.shown ? 3000 : 300);
        // WithModal answers true only if a modal window came up while click() was running, so for
        // EAbort this checks that there was none.
        EXPECT_EQ(reported, c.shown.has_value());
        if (!c.shown)
            continue;
        EXPECT_EQ(text, c.shown);
        EXPECT_EQ(title, QString::fromStdU16String(Application->Title()));
        EXPECT_EQ(icon, QMessageBox::Critical);
        EXPECT_EQ(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // As plain text the "<b>" of one case is shown literally; with Qt::AutoText the box could
        // take it for markup.
        EXPECT_EQ(format, Qt::PlainText);
    }
    EXPECT_TRUE(form->Showing());
    EXPECT_FALSE(Application->Terminated());
}

// Only what follows the first letter is lowered: "Forms_TEST.gtest" is cut to "Forms_TEST" and
// becomes "Forms_test", with its capital F.
TEST_F(FormsTest, TheTitleIsTheExecutableNameCutAtItsFirstDotAndLowered)
{
    SKIP_WITHOUT_DISPLAY();
    // This test program is built as "Forms_TEST.gtest".
    EXPECT_EQ(Application->Title(), u"Forms_test");
}

TEST_F(FormsTest, ACloseThatFailsOrIsRefusedLeavesTheWindowOpen)
{
    ShowForm();
    // The action arrives preset to caHide, since this form is not the main one. Throwing leaves it
    // at that value, yet the window must stay.
    form->onClose = [](TCloseAction& action) {
        EXPECT_EQ(action, caHide) << "the preset action";
        throw Exception(u"The server did not answer");
    };
    QString text;
    // The request reaches the form as an event, so the action has to keep events running. WaitFor
    // with a condition that never holds serves as a pause of 500 ms that does so.
    EXPECT_TRUE(WithModal([&] { x->SendDeleteWindow(form->Handle()); WaitFor([] { return false; }, 500); },
                          [&](QWidget* modal) {
                              text = static_cast<QMessageBox*>(modal)->text();
                              static_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click();
                          }));
    EXPECT_EQ(text, QStringLiteral("The server did not answer."));
    EXPECT_TRUE(form->Showing());

    int calls = 0;
    form->onClose = [&](TCloseAction& action) {
        ++calls;
        action = caNone;
    };
    x->SendDeleteWindow(form->Handle());
    EXPECT_TRUE(WaitFor([&] { return calls == 1; }));
    // Runs events a little longer, so that a window hidden only after the handler returned would
    // be noticed.
    WaitFor([] { return false; }, 100);
    EXPECT_TRUE(form->Showing());

    // Leaves the action untouched, so the preset caHide takes effect.
    form->onClose = [&](TCloseAction&) { ++calls; };
    x->SendDeleteWindow(form->Handle());
    EXPECT_TRUE(WaitFor([&] { return !form->Showing(); })) << "a form that is not the main form hides";
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(Application->Terminated());
}

// A close handler that fails every time (a server that is not registered, or stopped) still lets
// the window close: the first failure is reported and keeps it, the next close goes on without a
// second report; a close that succeeds in between starts the count again.
TEST_F(FormsTest, AfterAFailedCloseTheNextCloseGoesOnWhateverItsHandlerMeets)
{
    ShowForm();
    int calls = 0;
    form->onClose = [&](TCloseAction&) {
        ++calls;
        throw Exception(u"The server is not registered");
    };
    // Asks the window to close, runs events for half a second and presses OK on a report if one
    // appears. The answer tells whether there was one, so the same helper serves the closes that
    // must report and the one that must not.
    auto closeShowsReport = [&] {
        return WithModal([&] { x->SendDeleteWindow(form->Handle()); WaitFor([] { return false; }, 500); },
                         [](QWidget* modal) { static_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click(); },
                         1000);
    };
    EXPECT_TRUE(closeShowsReport());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(form->Showing());

    // A refusal is no failure: the close after it is a first try again.
    form->onClose = [&](TCloseAction& action) {
        ++calls;
        action = caNone;
    };
    // No report is expected here, so the request is sent directly and the handler's count shows
    // that it was handled.
    x->SendDeleteWindow(form->Handle());
    EXPECT_TRUE(WaitFor([&] { return calls == 2; }));
    EXPECT_TRUE(form->Showing());
    form->onClose = [&](TCloseAction&) {
        ++calls;
        throw Exception(u"The server is not registered");
    };
    EXPECT_TRUE(closeShowsReport()) << "a first failure after a refusal is reported";
    EXPECT_TRUE(form->Showing());

    EXPECT_FALSE(closeShowsReport()) << "the second failure in a row is not reported";
    // The four calls are a reported failure, a refusal, a failure reported again because the
    // refusal reset the count, and a silent failure that lets the window close.
    EXPECT_EQ(calls, 4) << "the handler runs again at the second close";
    EXPECT_TRUE(WaitFor([&] { return !form->Showing(); })) << "the second failed close kept the window";
    EXPECT_FALSE(Application->Terminated());
}

TEST_F(FormsTest, TabStepsThroughTheButtonsInTabOrderAndSkipsPanels)
{
    ShowForm();
    const winapi::HWND top = form->Handle();
    // xdotool's keys go to whichever window has the focus, so the form must be active before the
    // first Tab. The focus is requested again at every poll until it is.
    ASSERT_TRUE(WaitFor([&] {
        winapi::SetFocus(top);
        return form->Widget()->isActiveWindow();
    }));
    form->First->Widget()->setFocus();
    ASSERT_TRUE(WaitFor([&] { return QApplication::focusWidget() == form->First->Widget(); }));
    std::vector<QWidget*> seen;
    // Two steps are enough to see the order and the wrap: from First to Second, then back to
    // First. A panel that took the focus would appear in between.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(forms_test::Xdotool({"key", "Tab"}), 0);
        // Xdotool blocks without running the event loop, so the key press is handled only now.
        WaitFor([] { return false; }, 100);
        seen.push_back(QApplication::focusWidget());
    }
    EXPECT_EQ(seen, (std::vector<QWidget*>{form->Second->Widget(), form->First->Widget()}));
}

// The position of an option in the enumeration is its bit: position 0 gives 1, position 19 gives 1
// << 19 and position 21 the highest of the 22. Inserting or reordering options breaks these
// values. The test has no display check, so a dialog must be constructible without the application
// object.
TEST(OpenDialogTest, OptionsAreOneBitEachWithReadOnlyLowest)
{
    TOpenDialog dialog(nullptr);
    EXPECT_EQ(dialog.Options, (TOpenOptions{ofHideReadOnly, ofEnableSizing}));
    dialog.Options = {ofReadOnly};
    EXPECT_EQ(dialog.Options.Bits(), 1u) << "assigning replaces the set";
    EXPECT_EQ(TOpenOptions{ofForceShowHidden}.Bits(), 1u << 21) << "22 options";
    EXPECT_EQ(TOpenOptions{ofEnableSizing}.Bits(), 1u << 19);
}

TEST(OpenDialogTest, AnAppendedExtensionFindsTheFileWhoseExtensionDiffersInCase)
{
    QTemporaryDir dir;
    // The files are empty, as only their names matter. "both" exists in two spellings, which needs
    // a file system that tells case apart.
    for (const char* name : {"lower.pdf", "Mixed.Pdf", "both.pdf", "both.PDF", "name.pdf.txt", "CaseStem.pdf"})
        QFile(dir.filePath(QString::fromLatin1(name))).open(QIODevice::WriteOnly);
    const auto path = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)).toStdU16String(); };
    struct Case {
        const char* typed;
        const char* expected;
    };
    // "both.pDf" has two candidates, and "both.PDF" sorts ahead of "both.pdf" because capitals
    // have lower codes. "name.PDF" does not match "name.pdf.txt", whose extension is another one.
    for (const Case& c : {Case{"lower.PDF", "lower.pdf"}, Case{"Mixed.PDF", "Mixed.Pdf"},
                          Case{"both.PDF", "both.PDF"},       // it exists as typed
                          Case{"both.pDf", "both.PDF"},       // of several, the first by name
                          Case{"missing.PDF", "missing.PDF"}, // nothing there: unchanged
                          Case{"casestem.PDF", "casestem.PDF"}, // the name itself keeps its case
                          Case{"name.PDF", "name.PDF"}}) {
        EXPECT_EQ(TOpenDialog::ResolveExtensionCase(path(c.typed), u"PDF"), path(c.expected)) << c.typed;
    }
    // The search is made only for a path ending in the given extension. With no extension, or with
    // "lower.txt" against "PDF", the path comes back as it was, although lower.pdf exists.
    EXPECT_EQ(TOpenDialog::ResolveExtensionCase(path("lower.PDF"), u""), path("lower.PDF"));
    EXPECT_EQ(TOpenDialog::ResolveExtensionCase(path("lower.txt"), u"PDF"), path("lower.txt"));
}

// The names the dialog's list shows.
QStringList Listed(QFileDialog* dialog)
{
    QStringList names;
    // A file dialog holds several item views. Hidden ones and those without a root folder are
    // passed over, and the first one left is read.
    for (auto* view : dialog->findChildren<QAbstractItemView*>()) {
        if (!view->isVisible() || view->model() == nullptr || view->rootIndex() == QModelIndex())
            continue;
        // Rows are counted below the view's root index, the folder being shown, because the model
        // itself starts higher up in the file system.
        for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)
            names.append(view->model()->index(row, 0, view->rootIndex()).data().toString());
        break;
    }
    // Sorted by character code, so names in capitals come first and the result does not depend on
    // the view's own order.
    names.sort();
    return names;
}

TEST(OpenDialogTest, TheDialogListsPatternsIgnoringCaseAndTakesATypedPath)
{
    SKIP_WITHOUT_DISPLAY();
    QTemporaryDir dir;
    for (const char* name : {"report.pdf", "REPORT2.PDF", "notes.txt", "lower.pdf"})
        QFile(dir.filePath(QString::fromLatin1(name))).open(QIODevice::WriteOnly);

    TOpenDialog dialog(nullptr);
    dialog.InitialDir = dir.path().toStdU16String();
    dialog.DefaultExt = u"PDF";
    dialog.Filter = u"PDF|*.PDF";
    dialog.Options = {ofReadOnly};

    QStringList listed;
    bool accepted = false;
    EXPECT_TRUE(WithModal([&] { accepted = dialog.Execute(); },
                          [&](QWidget* modal) {
                              auto* fileDialog = qobject_cast<QFileDialog*>(modal);
                              ASSERT_NE(fileDialog, nullptr);
                              // The file system model fills in the background, so the list may be
                              // empty at first. Three of the four files match the filter; if fewer
                              // turn up, the wait runs out and the comparison after the dialog
                              // fails.
                              WaitFor([&] { return Listed(fileDialog).size() >= 3; });
                              listed = Listed(fileDialog);
                              winapi::SetFocus(static_cast<winapi::HWND>(fileDialog->winId()));
                              WaitFor([&] { return fileDialog->isActiveWindow(); });
                              // The user types a name without its extension and presses Return.
                              forms_test::Xdotool({"type", "--delay", "5", dir.filePath("lower")});
                              forms_test::Xdotool({"key", "Return"});
                          },
                          5000));
    EXPECT_EQ(listed, (QStringList{"REPORT2.PDF", "lower.pdf", "report.pdf"}));
    EXPECT_TRUE(accepted);
    // Typed as "lower": the default extension makes it "lower.PDF", which then resolves to the
    // existing "lower.pdf".
    EXPECT_EQ(dialog.FileName, dir.filePath("lower.pdf").toStdU16String());
    EXPECT_EQ(dialog.Options, (TOpenOptions{ofReadOnly}));

    // The next showing proposes the last choice; cancelling keeps it.
    QString proposed;
    EXPECT_TRUE(WithModal([&] { accepted = dialog.Execute(); },
                          [&](QWidget* modal) {
                              auto* edit = modal->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                              // Without the name field the proposal stays empty, so the test fails
                              // at the comparison instead of on a null pointer.
                              proposed = edit != nullptr ? edit->text() : QString();
                              static_cast<QDialog*>(modal)->reject();
                          }));
    EXPECT_FALSE(accepted);
    EXPECT_EQ(proposed, QStringLiteral("lower.pdf"));
    EXPECT_EQ(dialog.FileName, dir.filePath("lower.pdf").toStdU16String());
}

// The toolkit's dialog remembers the folders it visited in its settings file when it goes. That
// write is kept off the moment the user confirms, and still happens, and the next showing sees it.
TEST(OpenDialogTest, TheFoldersVisitedAreWrittenAfterTheDialogClosedAndTheNextShowingHasThem)
{
    SKIP_WITHOUT_DISPLAY();
    QTemporaryDir first;
    QTemporaryDir second;
    const QString chosen = first.filePath(QStringLiteral("chosen.pdf"));
    QFile(chosen).open(QIODevice::WriteOnly);
    const QString settingsFile = QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName();
    // Reads the file itself, since QSettings objects in one process share values that may not be
    // on disk yet. A missing file counts as not written. The temporary folder's name is new to
    // each run, so a match comes from this test.
    auto written = [&] {
        QFile file(settingsFile);
        return file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(first.path());
    };
    // Without this starting state a later match would prove nothing.
    ASSERT_FALSE(written());

    TOpenDialog dialog(nullptr);
    // Short enough to expire well within the two seconds waited at the end. The checks right after
    // the choice run no events in between, so they see the state Execute left behind.
    dialog.ReleaseDelayMs = 200;
    dialog.Filter = u"PDF|*.PDF";
    dialog.Options = {ofReadOnly, ofFileMustExist};
    dialog.InitialDir = first.path().toStdU16String();
    bool accepted = false;
    ASSERT_TRUE(WithModal([&] { accepted = dialog.Execute(); },
                          [&](QWidget* modal) {
                              winapi::SetFocus(static_cast<winapi::HWND>(modal->winId()));
                              WaitFor([&] { return modal->isActiveWindow(); });
                              // Typed, so that the list completing the name shows too.
                              forms_test::Xdotool({"type", "--delay", "5", chosen});
                              forms_test::Xdotool({"key", "Return"});
                          },
                          5000));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(dialog.FileName, chosen.toStdU16String());
    // Right after the choice nothing has been written yet, and nothing of the dialog is on screen.
    EXPECT_TRUE(dialog.Lingering());
    EXPECT_FALSE(written());
    // Covers the list that completes the name as well, which is a top-level window of its own.
    for (QWidget* window : QApplication::topLevelWidgets())
        EXPECT_FALSE(window->isVisible()) << window->metaObject()->className();

    // Shown again at once, in another folder: the earlier dialog goes first, so that the new one
    // reads what it wrote.
    dialog.InitialDir = second.path().toStdU16String();
    QStringList history;
    EXPECT_TRUE(WithModal([&] { dialog.Execute(); },
                          [&](QWidget* modal) {
                              // Taken before reject, while the dialog still exists. It starts in
                              // the second folder, so finding the first one in its history means
                              // that it came from the settings.
                              history = static_cast<QFileDialog*>(modal)->history();
                              static_cast<QDialog*>(modal)->reject();
                          }));
    EXPECT_TRUE(history.contains(first.path())) << history.join(u' ').toStdString();
    EXPECT_TRUE(written());
    // Left alone, the hidden dialog goes a moment later by itself.
    EXPECT_TRUE(dialog.Lingering());
    EXPECT_TRUE(WaitFor([&] { return !dialog.Lingering(); }, 2000));
}

}  // namespace

// RunTests creates the application object before the first test and keeps it until the last has
// run. Without a display there is none: the tests that need windows skip, while those for the
// options and the extension still run.
int main(int argc, char** argv)
{
    return forms_test::RunTests(argc, argv);
}
