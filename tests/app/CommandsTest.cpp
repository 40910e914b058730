// The window's commands against fake server objects in this process: which calls each command
// makes, in which order and with which values, and what it shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include "app/Unit1.h"
#include "tests/forms/FormsTestSupport.h"
#include "tests/imports/FakeServer.h"

using namespace com;
using namespace folio;
using namespace folio::test;

namespace {

class Commands : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_DISPLAY();
        app->behaviour["GetAVDoc"].fill = [this](void* r) { Hand(static_cast<CFolioAVDoc*>(view.Get()), r); };
        view->behaviour["GetPDDoc"].fill = [this](void* r) { Hand(static_cast<CFolioPDDoc*>(doc.Get()), r); };
        view->behaviour["GetAVPageView"].fill = [this](void* r) { Hand(static_cast<CFolioAVPageView*>(page.Get()), r); };
        view->behaviour["GetTitle"].fill = [](void* r) { *static_cast<BSTR*>(r) = SysAllocString(u"報告書"); };
        page->behaviour["GetPageNum"].fill = [this](void* r) { *static_cast<LONG*>(r) = current; };
        doc->behaviour["GetNumPages"].fill = [this](void* r) { *static_cast<LONG*>(r) = count; };
        // The components attach to running objects first.
        Register(static_cast<CFolioApp*>(app.Get()), CLASS_FolioApp);
        Register(static_cast<CFolioAVDoc*>(view.Get()), CLASS_FolioAVDoc);
        Register(static_cast<CFolioPDDoc*>(doc.Get()), CLASS_FolioPDDoc);
        Register(static_cast<CFolioAVPageView*>(page.Get()), CLASS_FolioAVPageView);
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

    // Clicks Button1 and chooses `path` in the dialog.
    void Open(const std::string& path)
    {
        QTimer::singleShot(0, [path] {
            forms_test::WaitFor([] { return QApplication::activeModalWidget() != nullptr; });
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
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
    ComPtr<Fake<CFolioApp>> app = Make<Fake<CFolioApp>>(log, nullptr);
    ComPtr<Fake<CFolioAVDoc>> view = Make<Fake<CFolioAVDoc>>(log, nullptr);
    ComPtr<Fake<CFolioPDDoc>> doc = Make<Fake<CFolioPDDoc>>(log, nullptr);
    ComPtr<Fake<CFolioAVPageView>> page = Make<Fake<CFolioAVPageView>>(log, nullptr);
    LONG current = 0;
    LONG count = -1;  // nothing open
    std::vector<DWORD> cookies;
    TForm1* form = nullptr;
};

TEST_F(Commands, WithNothingOpenEachCommandAsksOnlyThePageCount)
{
    const std::function<void()> commands[] = {
        [this] { form->Button2Click(nullptr); }, [this] { form->Button3Click(nullptr); },
        [this] { form->Button4Click(nullptr); }, [this] { form->Button5Click(nullptr); },
        [this] { form->Button6Click(nullptr); }};
    for (const auto& command : commands) {
        command();
        EXPECT_EQ(TakeCalls(), std::vector<std::string>{"GetNumPages()"});
    }
    EXPECT_EQ(Status(), "Panel3");
}

TEST_F(Commands, OpenMakesItsCallsInOrderAndShowsTheDocument)
{
    count = 10;
    Open("/tmp/report.pdf");
    const std::string hwnd = std::to_string(static_cast<LONG>(form->Panel1->Handle()));
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"Close(-1)",
                                                     "OpenInWindowEx(/tmp/report.pdf," + hwnd + ",4,0,0,0,1,100,100,0)",
                                                     "GetAVDoc(0)", "GetPDDoc()", "GetAVPageView()", "GetPageNum()",
                                                     "GetNumPages()", "GetTitle()"}));
    EXPECT_EQ(Status(), "1 / 10");
    EXPECT_EQ(form->Caption(), u"報告書");
    EXPECT_EQ(form->StoredPageCount(), 10);
}

TEST_F(Commands, PagingStepsWithinTheStoredCountFromThePageReadBeforeTheMove)
{
    count = 10;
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
        {false, 0, {"GetNumPages()", "GetPageNum()"}, "1 / 10"},
        {false, 5, {"GetNumPages()", "GetPageNum()", "GoTo_(4)"}, "5 / 10"},
        {true, 8, {"GetNumPages()", "GetPageNum()", "GoTo_(9)"}, "10 / 10"},
        {true, 9, {"GetNumPages()", "GetPageNum()"}, "10 / 10"},
        {true, 2, {"GetNumPages()", "GetPageNum()", "GoTo_(3)"}, "4 / 10"},
    };
    for (const auto& c : cases) {
        current = c.page;
        c.next ? form->Button3Click(nullptr) : form->Button2Click(nullptr);
        EXPECT_EQ(TakeCalls(), c.calls) << (c.next ? "next" : "previous") << " from " << c.page;
        EXPECT_EQ(Status(), c.status);
    }
}

TEST_F(Commands, ZoomsAndPrintPassTheirFixedValues)
{
    count = 10;
    Open("/tmp/report.pdf");
    TakeCalls();
    form->Button4Click(nullptr);
    form->Button5Click(nullptr);
    form->Button6Click(nullptr);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"GetNumPages()", "ZoomTo(0,100)", "GetNumPages()", "ZoomTo(4,0)",
                                                     "GetNumPages()", "PrintPagesSilentEx(0,9,3,1,0,0,0,0,-3)"}));
    EXPECT_EQ(Status(), "1 / 10");
}

TEST_F(Commands, CloseMakesFiveCallsAndStopsAtTheFirstFailure)
{
    app->behaviour["CloseAllDocs"].hr = E_FAIL;
    forms::TCloseAction action = forms::caHide;
    EXPECT_THROW(form->FormClose(nullptr, action), forms::EOleException);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"Close(1)", "Close()", "CloseAllDocs()"}));

    app->behaviour.erase("CloseAllDocs");
    form->FormClose(nullptr, action);
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"Close(1)", "Close()", "CloseAllDocs()", "Hide()", "Exit()"}));
    EXPECT_EQ(action, forms::caHide);
}

}  // namespace

int main(int argc, char** argv)
{
    return forms_test::RunTests(argc, argv);
}
