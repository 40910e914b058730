// SPDX-License-Identifier: AGPL-3.0-or-later
// The window's commands against fake server objects in this process: which calls each command
// makes, on which object, in which order and with which values, and what it shows.
//
// Every class has a running object, which an unbound component attaches to; the objects that the
// server hands out (the application's document view, the view's document and page view) are other
// fakes, so a command that forgets to bind its component to them shows in the log.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLocale>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <set>

#include <regex>

#include "Imports/Folio_Codes.h"
#include "app/Unit1.h"
#include "tests/forms/FormsTestSupport.h"
#include "tests/imports/FakeServer.h"

using namespace com;
using namespace folio;
using namespace folio::test;

namespace {

// What the file dialog was set up with when it showed.
struct DialogSeen {
    std::u16string initialDir, defaultExt, filter;
    forms::TOpenOptions options;
    QString directory;
    QStringList nameFilters;
    QString defaultSuffix;
};

class Commands : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_DISPLAY();
        running.app->behaviour["GetAVDoc"].fill = [this](void* r) { Hand(static_cast<CFolioAVDoc*>(view.Get()), r); };
        view->behaviour["GetPDDoc"].fill = [this](void* r) { Hand(static_cast<CFolioPDDoc*>(doc.Get()), r); };
        view->behaviour["GetAVPageView"].fill = [this](void* r) { Hand(static_cast<CFolioAVPageView*>(page.Get()), r); };
        view->behaviour["GetTitle"].fill = [](void* r) { *static_cast<BSTR*>(r) = SysAllocString(u"報告書"); };
        page->behaviour["GetPageNum"].fill = [this](void* r) { *static_cast<LONG*>(r) = current; };
        doc->behaviour["GetNumPages"].fill = [this](void* r) { *static_cast<LONG*>(r) = count; };
        // The running document has nothing open, like a new one.
        running.doc->behaviour["GetNumPages"].fill = [](void* r) { *static_cast<LONG*>(r) = -1; };
        Register(static_cast<CFolioApp*>(running.app.Get()), CLASS_FolioApp);
        Register(static_cast<CFolioAVDoc*>(running.view.Get()), CLASS_FolioAVDoc);
        Register(static_cast<CFolioPDDoc*>(running.doc.Get()), CLASS_FolioPDDoc);
        Register(static_cast<CFolioAVPageView*>(running.page.Get()), CLASS_FolioAVPageView);
        form = new TForm1(forms::Application);
    }
    void TearDown() override
    {
        delete form;
        for (DWORD c : cookies)
            RevokeActiveObject(c, nullptr);
    }

    static void Hand(IUnknown* object, void* result)
    {
        object->QueryInterface(IID_OF<IDispatch>, static_cast<void**>(result));
    }
    void Register(IUnknown* object, const CLSID& clsid)
    {
        DWORD cookie;
        ASSERT_EQ(RegisterActiveObject(object, clsid, ACTIVEOBJECT_STRONG, &cookie), S_OK);
        cookies.push_back(cookie);
    }

    // Clicks Button1 and, in the dialog, chooses `path` or (empty) cancels.
    void Open(const std::string& path)
    {
        QTimer::singleShot(0, [this, path] {
            forms_test::WaitFor([] { return QApplication::activeModalWidget() != nullptr; });
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            const forms::TOpenDialog& d = *form->OpenDialog1;
            seen = DialogSeen{d.InitialDir, d.DefaultExt,         d.Filter,
                              d.Options,    dialog->directory().absolutePath(), dialog->nameFilters(),
                              dialog->defaultSuffix()};
            if (path.empty()) {
                dialog->reject();
                return;
            }
            dialog->selectFile(QString::fromStdString(path));
            static_cast<QDialog*>(dialog)->accept();
        });
        form->Button1Click(form->Button1);
    }

    std::vector<std::string> TakeCalls()
    {
        std::vector<std::string> calls = std::move(log->arguments);
        log->arguments.clear();
        return calls;
    }
    std::string Status() const { return forms::ToUtf8(form->Panel3->Caption()); }

    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    struct {
        ComPtr<Fake<CFolioApp>> app;
        ComPtr<Fake<CFolioAVDoc>> view;
        ComPtr<Fake<CFolioPDDoc>> doc;
        ComPtr<Fake<CFolioAVPageView>> page;
    } running{Make<Fake<CFolioApp>>(log, nullptr, "running App"), Make<Fake<CFolioAVDoc>>(log, nullptr, "running AVDoc"),
              Make<Fake<CFolioPDDoc>>(log, nullptr, "running PDDoc"),
              Make<Fake<CFolioAVPageView>>(log, nullptr, "running AVPageView")};
    // What the server hands out.
    ComPtr<Fake<CFolioAVDoc>> view = Make<Fake<CFolioAVDoc>>(log, nullptr, "AVDoc");
    ComPtr<Fake<CFolioPDDoc>> doc = Make<Fake<CFolioPDDoc>>(log, nullptr, "PDDoc");
    ComPtr<Fake<CFolioAVPageView>> page = Make<Fake<CFolioAVPageView>>(log, nullptr, "AVPageView");
    LONG current = 0;
    LONG count = 10;
    std::vector<DWORD> cookies;
    TForm1* form = nullptr;
    DialogSeen seen;
};

TEST_F(Commands, WithNothingOpenEachCommandAsksOnlyThePageCount)
{
    const std::function<void()> commands[] = {
        [this] { form->Button2Click(nullptr); }, [this] { form->Button3Click(nullptr); },
        [this] { form->Button4Click(nullptr); }, [this] { form->Button5Click(nullptr); },
        [this] { form->Button6Click(nullptr); }};
    for (const auto& command : commands) {
        command();
        EXPECT_EQ(TakeCalls(), std::vector<std::string>{"running PDDoc: GetNumPages()"});
    }
    EXPECT_EQ(Status(), "Panel3");
}

TEST_F(Commands, OpenSetsUpTheDialogMakesItsCallsInOrderAndShowsTheDocument)
{
    Open("/tmp/report.pdf");
    const std::u16string folder = forms::ExtractFileDir(forms::ExecutablePath());
    EXPECT_EQ(seen.initialDir, folder);
    EXPECT_EQ(seen.directory, QString::fromStdU16String(folder));
    EXPECT_EQ(seen.defaultExt, u"PDF");
    EXPECT_EQ(seen.defaultSuffix, "PDF");
    EXPECT_EQ(seen.filter, u"PDF|*.PDF");
    EXPECT_EQ(seen.nameFilters, QStringList{"PDF (*.PDF)"});
    EXPECT_TRUE(seen.options == forms::TOpenOptions{forms::ofReadOnly}) << "the options are replaced, not added to";

    const std::string hwnd = std::to_string(static_cast<LONG>(form->Panel1->Handle()));
    EXPECT_EQ(TakeCalls(),
              (std::vector<std::string>{"running AVDoc: Close(-1)",
                                        "running AVDoc: OpenInWindowEx(/tmp/report.pdf," + hwnd + ",4,0,0,0,1,100,100,0)",
                                        "running App: GetAVDoc(0)", "AVDoc: GetPDDoc()", "AVDoc: GetAVPageView()",
                                        "AVPageView: GetPageNum()", "PDDoc: GetNumPages()", "AVDoc: GetTitle()"}));
    EXPECT_EQ(Status(), "1 / 10");
    EXPECT_EQ(form->Caption(), u"報告書");
    EXPECT_EQ(form->StoredPageCount(), 10);

    // A second open goes to the objects the first one bound.
    current = 2;
    Open("/tmp/other.pdf");
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"AVDoc: Close(-1)",
                                                     "AVDoc: OpenInWindowEx(/tmp/other.pdf," + hwnd + ",4,0,0,0,1,100,100,0)",
                                                     "running App: GetAVDoc(0)", "AVDoc: GetPDDoc()",
                                                     "AVDoc: GetAVPageView()", "AVPageView: GetPageNum()",
                                                     "PDDoc: GetNumPages()", "AVDoc: GetTitle()"}));
    EXPECT_EQ(Status(), "3 / 10");
}

TEST_F(Commands, CancellingTheDialogWhileADocumentIsShownChangesNothing)
{
    Open("/tmp/report.pdf");
    TakeCalls();
    current = 4;
    Open("");
    EXPECT_TRUE(TakeCalls().empty()) << "no call at all, not even a Close";
    EXPECT_EQ(Status(), "1 / 10");
    EXPECT_EQ(form->Caption(), u"報告書");
    EXPECT_EQ(form->StoredPageCount(), 10);
    // The document is still the one the commands work on.
    form->Button3Click(nullptr);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"PDDoc: GetNumPages()", "AVPageView: GetPageNum()",
                                                     "AVPageView: GoTo_(5)"}));
}

TEST_F(Commands, PagingStepsWithinTheStoredCountFromThePageReadBeforeTheMove)
{
    Open("/tmp/report.pdf");
    TakeCalls();
    // The bound is the count stored at the open, not what the guard reads now.
    count = 3;
    struct Case {
        bool next;
        LONG page;
        std::vector<std::string> calls;
        std::string status;
    } cases[] = {
        {false, 0, {"PDDoc: GetNumPages()", "AVPageView: GetPageNum()"}, "1 / 10"},
        {false, 5, {"PDDoc: GetNumPages()", "AVPageView: GetPageNum()", "AVPageView: GoTo_(4)"}, "5 / 10"},
        {true, 8, {"PDDoc: GetNumPages()", "AVPageView: GetPageNum()", "AVPageView: GoTo_(9)"}, "10 / 10"},
        {true, 9, {"PDDoc: GetNumPages()", "AVPageView: GetPageNum()"}, "10 / 10"},
        {true, 2, {"PDDoc: GetNumPages()", "AVPageView: GetPageNum()", "AVPageView: GoTo_(3)"}, "4 / 10"},
    };
    for (const auto& c : cases) {
        current = c.page;
        c.next ? form->Button3Click(nullptr) : form->Button2Click(nullptr);
        EXPECT_EQ(TakeCalls(), c.calls) << (c.next ? "next" : "previous") << " from " << c.page;
        EXPECT_EQ(Status(), c.status);
    }
}

TEST_F(Commands, ZoomsAndPrintPassTheirFixedValuesAndPrintEndsAtTheStoredCount)
{
    Open("/tmp/report.pdf");
    TakeCalls();
    count = 3;  // what the guard reads now differs from the count stored at the open
    form->Button4Click(nullptr);
    form->Button5Click(nullptr);
    form->Button6Click(nullptr);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"PDDoc: GetNumPages()", "AVPageView: ZoomTo(0,100)",
                                                     "PDDoc: GetNumPages()", "AVPageView: ZoomTo(4,0)",
                                                     "PDDoc: GetNumPages()",
                                                     "AVDoc: PrintPagesSilentEx(0,9,3,1,0,0,0,0,-3)"}));
    EXPECT_EQ(Status(), "1 / 10");
}

// The file was rewritten while shown: the view's Reloaded makes the window read what an open reads
// (the page, the count, the title), from the objects the open bound, and the commands go on with
// the new count; a Reloaded of another view, or one that comes after the window let go of the view,
// changes nothing.
TEST_F(Commands, AReloadOfTheShownViewUpdatesTheCountTheStatusAndTheCaption)
{
    Open("/tmp/report.pdf");
    TakeCalls();
    count = 3;
    current = 1;
    view->behaviour["GetTitle"].fill = [](void* r) { *static_cast<BSTR*>(r) = SysAllocString(u"短い報告書"); };

    // Sent from the running document view, which the window no longer listens to.
    EXPECT_EQ(CFolioAVDocSignals::Reloaded(static_cast<CFolioAVDoc*>(running.view.Get()), 3), S_FALSE);
    forms_test::WaitFor([] { return false; }, 50);
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_EQ(Status(), "1 / 10");

    CFolioAVDocSignals::Reloaded(static_cast<CFolioAVDoc*>(view.Get()), 3);
    EXPECT_TRUE(TakeCalls().empty()) << "the event runs from the event loop, not inside the sender's call";
    ASSERT_TRUE(forms_test::WaitFor([&] { return Status() == "2 / 3"; })) << Status();
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"AVPageView: GetPageNum()", "PDDoc: GetNumPages()",
                                                     "AVDoc: GetTitle()"}));
    EXPECT_EQ(form->Caption(), u"短い報告書");
    EXPECT_EQ(form->StoredPageCount(), 3);
    form->Button6Click(nullptr);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"PDDoc: GetNumPages()",
                                                     "AVDoc: PrintPagesSilentEx(0,2,3,1,0,0,0,0,-3)"}));

    // Let go of (the window's component connects to another object): nothing is heard of it.
    form->FolioAVDoc1->ConnectTo(static_cast<CFolioAVDoc*>(running.view.Get()));
    count = 7;
    CFolioAVDocSignals::Reloaded(static_cast<CFolioAVDoc*>(view.Get()), 7);
    forms_test::WaitFor([] { return false; }, 50);
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_EQ(form->StoredPageCount(), 3);
}

// The numbers of a recorded call "label: Name(a,b,...)".
std::vector<int> Numbers(const std::string& call)
{
    std::vector<int> numbers;
    const std::string args = call.substr(call.find('(') + 1);
    std::regex number("-?[0-9]+");
    for (auto it = std::sregex_iterator(args.begin(), args.end(), number); it != std::sregex_iterator(); ++it)
        numbers.push_back(std::stoi(it->str()));
    return numbers;
}

// The numbers are the codes that the interfaces name (Imports/Folio_Codes.h), which the server's
// own tests pin to what they do there: this test needs nothing of the server.
TEST_F(Commands, TheCommandsNumbersAreTheCodesOfWhatTheCommandsAreFor)
{
    Open("/tmp/report.pdf");
    TakeCalls();
    form->Button4Click(nullptr);
    form->Button5Click(nullptr);
    form->Button6Click(nullptr);
    const std::vector<std::string> calls = TakeCalls();
    ASSERT_EQ(calls.size(), 6u);

    // The first zoom button shows the page at its actual size.
    EXPECT_EQ(Numbers(calls[1]), (std::vector<int>{static_cast<int>(ZoomType::FixedScale), 100}));

    // The second fits the width of what the page draws to the window (its scale does not matter).
    const std::vector<int> visible = Numbers(calls[3]);
    ASSERT_EQ(visible.size(), 2u);
    EXPECT_EQ(visible[0], static_cast<int>(ZoomType::FitVisibleWidth));

    // Print sends every page of the document (0-based, inclusive), with nothing left out, at a
    // PostScript level and with switches the server accepts.
    const std::vector<int> p = Numbers(calls[5]);
    ASSERT_EQ(p.size(), 9u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 9);
    EXPECT_TRUE(p[2] >= 1 && p[2] <= 3) << "PostScript level " << p[2];
    for (int i = 3; i < 8; ++i)
        EXPECT_TRUE(p[i] == 0 || p[i] == 1) << "switch " << i << " is " << p[i];
    EXPECT_EQ(p[8], kPrintAllPages);
}

TEST_F(Commands, CloseMakesFiveCallsAndStopsAtTheFirstFailure)
{
    Open("/tmp/report.pdf");
    TakeCalls();
    running.app->behaviour["CloseAllDocs"].hr = E_FAIL;
    forms::TCloseAction action = forms::caHide;
    EXPECT_THROW(form->FormClose(nullptr, action), forms::EOleException);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"AVDoc: Close(1)", "PDDoc: Close()", "running App: CloseAllDocs()"}));

    running.app->behaviour.erase("CloseAllDocs");
    form->FormClose(nullptr, action);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"AVDoc: Close(1)", "PDDoc: Close()", "running App: CloseAllDocs()",
                                                     "running App: Hide()", "running App: Exit()"}));
    EXPECT_EQ(action, forms::caHide);
}

// The keys click the buttons: each makes exactly the calls of its button's handler, Ctrl+W and
// Ctrl+Q close through the close handler, and no key prints.
TEST_F(Commands, EachKeyRunsItsButtonsHandlerAndNoKeyPrints)
{
    Open("/tmp/report.pdf");
    TakeCalls();
    forms_test::ShowExposed(form);
    ASSERT_TRUE(forms_test::WaitFor([&] {
        winapi::SetFocus(form->Handle());
        return form->Widget()->isActiveWindow();
    }));
    const auto press = [&](const char* key, int waitMs = 1500) {
        EXPECT_EQ(forms_test::Xdotool({"key", "--clearmodifiers", key}), 0);
        forms_test::WaitFor([&] { return !log->arguments.empty(); }, waitMs);
        forms_test::WaitFor([] { return false; }, 100);
        return TakeCalls();
    };
    current = 3;
    const std::vector<std::string> next{"PDDoc: GetNumPages()", "AVPageView: GetPageNum()", "AVPageView: GoTo_(4)"};
    const std::vector<std::string> previous{"PDDoc: GetNumPages()", "AVPageView: GetPageNum()", "AVPageView: GoTo_(2)"};
    EXPECT_EQ(press("Next"), next);
    EXPECT_EQ(Status(), "5 / 10");
    EXPECT_EQ(press("Prior"), previous);
    EXPECT_EQ(press("ctrl+1"), (std::vector<std::string>{"PDDoc: GetNumPages()", "AVPageView: ZoomTo(0,100)"}));
    EXPECT_EQ(press("ctrl+2"), (std::vector<std::string>{"PDDoc: GetNumPages()", "AVPageView: ZoomTo(4,0)"}));
    for (const char* key : {"ctrl+p", "ctrl+shift+p", "alt+p", "Print", "ctrl+6", "F5"})
        EXPECT_TRUE(press(key, 400).empty()) << key << " made calls";
    for (const auto& shortcut : form->ShortCuts())
        EXPECT_NE(shortcut.Button, form->Button6) << forms::ToUtf8(shortcut.Keys) << " prints";

    // Ctrl+O shows the open command's dialog, set up as the button sets it up.
    bool dialog = false;
    forms_test::WithModal([&] { press("ctrl+o"); },
                          [&](QWidget* modal) {
                              dialog = qobject_cast<QFileDialog*>(modal) != nullptr &&
                                       form->OpenDialog1->Filter == u"PDF|*.PDF";
                              static_cast<QDialog*>(modal)->reject();
                          });
    EXPECT_TRUE(dialog);
    EXPECT_TRUE(TakeCalls().empty()) << "a cancelled dialog makes no call";

    for (const char* key : {"ctrl+w", "ctrl+q"}) {
        EXPECT_EQ(press(key), (std::vector<std::string>{"AVDoc: Close(1)", "PDDoc: Close()", "running App: CloseAllDocs()",
                                                        "running App: Hide()", "running App: Exit()"}))
            << key;
        EXPECT_TRUE(forms_test::WaitFor([&] { return !form->Showing(); })) << key;
        forms_test::ShowExposed(form);
        ASSERT_TRUE(forms_test::WaitFor([&] {
            winapi::SetFocus(form->Handle());
            return form->Widget()->isActiveWindow();
        }));
    }
}

// Every button says what it does, to the pointer and to assistive programs, in the user's language.
TEST_F(Commands, EveryButtonHasATooltipAndAnAccessibleNameInEnglishOrJapanese)
{
    const QLocale before;
    for (const auto& [locale, language] : {std::pair{QLocale(QLocale::English, QLocale::UnitedStates), "en"},
                                           std::pair{QLocale(QLocale::Japanese, QLocale::Japan), "ja"}}) {
        QLocale::setDefault(locale);
        TForm1 f(forms::Application);
        std::set<QString> names, hints;
        for (forms::TButton* b : {f.Button1, f.Button2, f.Button3, f.Button4, f.Button5, f.Button6}) {
            const QString name = b->Widget()->accessibleName(), hint = b->Widget()->toolTip();
            SCOPED_TRACE(forms::ToUtf8(b->Caption()) + " " + language);
            EXPECT_FALSE(name.isEmpty());
            EXPECT_FALSE(hint.isEmpty());
            // Japanese texts are written in Japanese script, English ones in ASCII.
            const bool ascii = std::all_of(hint.begin(), hint.end(), [](QChar c) { return c.unicode() < 128; });
            EXPECT_EQ(ascii, std::string(language) == "en") << hint.toStdString();
            names.insert(name);
            hints.insert(hint);
            EXPECT_EQ(static_cast<QPushButton*>(b->Widget())->text(), QString::fromStdU16String(b->Caption()));
        }
        EXPECT_EQ(names.size(), 6u) << "each button has a name of its own";
        EXPECT_EQ(hints.size(), 6u);
        EXPECT_TRUE(f.Button1->Widget()->toolTip().contains(QStringLiteral("Ctrl+O")));
        EXPECT_TRUE(f.Button3->Widget()->toolTip().contains(QStringLiteral("Page Down")));
    }
    QLocale::setDefault(before);
}

}  // namespace

int main(int argc, char** argv)
{
    return forms_test::RunTests(argc, argv);
}
