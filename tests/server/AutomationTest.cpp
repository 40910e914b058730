// SPDX-License-Identifier: AGPL-3.0-or-later
// The real folio-server started by a private bus and driven through the four interfaces the way
// the viewer drives it, with a host window of the test's own on the test's X display.

#include "tests/harness/PrintSystem.h"
#include "Imports/Folio_TLB.h"
#include "platform/com/Bus.h"
#include "tests/bus/ActivationBus.h"
#include "tests/bus/RuntimeOnBus.h"
#include "tests/fixtures/FixturePdf.h"
#include "tests/fixtures/NavigationPdf.h"
#include "tests/harness/Harness.h"
#include "tests/server/AutomationClients.h"
#include "tests/server/ServerOnBus.h"
#include "tests/server/TestDocuments.h"
#include "tests/server/XHost.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

// So that a failed size comparison shows the sizes.
void PrintTo(const QSize& size, std::ostream* out)
{
    *out << size.width() << "x" << size.height();
}

using namespace com;
using namespace folio;
using namespace std::chrono_literals;

using folio::server::test::Peer;
using folio::server::test::TempDir;

namespace {

// Drives a real server process over a private bus and checks its answers, its windows on X
// displays, its lifetime on the bus and what reaches the printer. The global environment fills in
// this pointer before the tests run; while it is null, the fixture skips them. Creating an object
// starts a server if none runs, and the tests then open documents in windows of their own, through
// this process or a Peer. Settings for the server go into the bus's activation environment, so
// they must be in place before the call that starts it.
folio::test::ActivationBus* g_bus = nullptr;
// The server owns this name while it runs, so an owner process id of 0 is how the tests see that
// it has ended.
const std::string kAppName = bus::ClassBusName(CLASS_FolioApp);

// This test's own small helpers: the harness's header declares a bus helper of the same name as
// the transport tests' one used here.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    // The steady clock keeps the limit independent of changes to the system time. The condition is
    // tested before the deadline and once more after the last sleep, so a result that arrives
    // during that sleep still counts.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A missing file reads as an empty string, which lets callers poll for output that has not been
// written yet.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Servers that the bus starts end soon after their last client lets go.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(
    new folio::server::test::ServerOnBus(g_bus, FOLIO_SERVER_EXECUTABLE, {{"FOLIO_SERVER_IDLE_MS", "500"}}));

using folio::test::as;
using folio::test::create;
using folio::test::lastDescription;

bool contains(const std::u16string& text, std::u16string_view part)
{
    return text.find(part) != std::u16string::npos;
}

class Automation : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here keeps the test body from running, so the bodies use `g_bus` and `x`
        // without testing them again.
        if (!g_bus || !x.connected())
            GTEST_SKIP() << "needs an X display (DISPLAY)";
    }

    void TearDown() override
    {
        // TearDown also runs after SetUp has skipped, so the missing bus has to be handled here
        // too.
        if (!g_bus)
            return;
        // A test that stops at a failed ASSERT leaves its server running. Ending it here gives the
        // next test a process of its own, with the environment that test sets up.
        folio::server::test::endServer(g_bus);
        // Drops error info still held by this thread, which a later test could otherwise read as
        // the description of its own failure.
        TakeErrorInfo(nullptr);
    }

    // The page count and title are what the server later reports, so tests give each document
    // different values to tell which one an object speaks for. The file goes away with the test's
    // folder.
    std::string marked(const std::string& name, int pages, const std::string& title)
    {
        const std::string path = dir.file(name);
        fixtures::writeFixture(path, {fixtures::FixtureKind::Pdf, pages, title, 595, 842});
        return path;
    }

    static BStr bstr(const std::string& utf8) { return BStr(FromUtf8(utf8)); }

    // The viewer's shut-down; the server then ends.
    void shutDown(const ComPtr<CFolioAVDoc>& view, const ComPtr<CFolioPDDoc>& doc)
    {
        VARIANT_BOOL ok = 0;
        EXPECT_EQ(view->Close(1, &ok), S_OK);
        // The flag is not checked here: closing the view has already closed its document, and
        // closing it again succeeds with VARIANT_FALSE.
        EXPECT_EQ(doc->Close(&ok), S_OK);
        ComPtr<IUnknown> running;
        // Looks up the running server rather than creating an object, which could start a new
        // server just to shut it down.
        ASSERT_EQ(GetActiveObject(CLASS_FolioApp, nullptr, running.ReleaseAndGetAddressOf()), S_OK);
        ComPtr<CFolioApp> app;
        ASSERT_EQ(running.As(&app), S_OK);
        EXPECT_EQ(app->CloseAllDocs(&ok), S_OK);
        EXPECT_EQ(app->Hide(&ok), S_OK);
        EXPECT_EQ(app->Exit(&ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        // The caller still holds its view and document at this point, so the server has to end
        // because of Exit and not because its last reference went.
        EXPECT_TRUE(waitUntil([] { return g_bus->OwnerPid(kAppName) == 0; }, 5s)) << "the server did not end";
    }

    // Returns null, with a failure recorded, when no server is registered. Callers therefore
    // assert the result before they use it.
    ComPtr<CFolioApp> runningApp()
    {
        ComPtr<IUnknown> running;
        EXPECT_EQ(GetActiveObject(CLASS_FolioApp, nullptr, running.ReleaseAndGetAddressOf()), S_OK);
        ComPtr<CFolioApp> app;
        if (running) {
            EXPECT_EQ(running.As(&app), S_OK);
        }
        return app;
    }

    // A new view with `path` open in `host` at fit page, and the document and page view objects
    // it hands out for it; each is null where a step failed.
    struct Shown {
        ComPtr<CFolioAVDoc> view;
        ComPtr<CFolioPDDoc> doc;
        ComPtr<CFolioAVPageView> page;
    };
    // A page point as the view's pixel (waiting for the page's size, which may not be known for a
    // moment after a page turn), and a pixel of the view as a page point, through the server's
    // point objects; -999999 each where no point came back.
    std::pair<LONG, LONG> devicePointOf(CFolioAVPageView* page, LONG x, LONG y)
    {
        ComPtr<IDispatch> out;
        ComPtr<CFolioPoint> in = pointOf(x, y);
        waitUntil([&] { return page->PointToDevice(in.Get(), out.ReleaseAndGetAddressOf()) == S_OK; }, 5s);
        return coordinatesOf(out);
    }
    std::pair<LONG, LONG> pagePointOf(CFolioAVPageView* page, LONG x, LONG y)
    {
        ComPtr<IDispatch> out;
        EXPECT_EQ(page->DevicePointToPage(pointOf(x, y).Get(), out.ReleaseAndGetAddressOf()), S_OK)
            << ToUtf8(lastDescription());
        return coordinatesOf(out);
    }
    ComPtr<CFolioPoint> pointOf(LONG x, LONG y)
    {
        auto p = create<CFolioPoint>(CLASS_FolioPoint);
        VARIANT_BOOL set = 0;
        EXPECT_EQ(p->SetX(x, &set), S_OK);
        EXPECT_EQ(p->SetY(y, &set), S_OK);
        return p;
    }
    static std::pair<LONG, LONG> coordinatesOf(const ComPtr<IDispatch>& object)
    {
        auto p = as<CFolioPoint>(object);
        LONG x = -999999, y = -999999;
        if (p) {
            EXPECT_EQ(p->GetX(&x), S_OK);
            EXPECT_EQ(p->GetY(&y), S_OK);
        }
        return std::pair{x, y};
    }

    Shown show(std::uint32_t host, const std::string& path)
    {
        // The document and page view start out null and are fetched only after the open, because a
        // view with nothing open refuses to hand out either.
        Shown shown {create<CFolioAVDoc>(CLASS_FolioAVDoc), nullptr, nullptr};
        VARIANT_BOOL ok = VARIANT_FALSE;
        BStr file = bstr(path);
        if (!shown.view || shown.view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok) != S_OK) {
            ADD_FAILURE() << "the open failed: " << ToUtf8(lastDescription());
            return shown;
        }
        ComPtr<IDispatch> dispatch;
        // ReleaseAndGetAddressOf lets go of what the variable held before, so one `dispatch`
        // serves both requests without leaking the first answer.
        if (shown.view->GetPDDoc(dispatch.ReleaseAndGetAddressOf()) == S_OK)
            shown.doc = as<CFolioPDDoc>(dispatch);
        if (shown.view->GetAVPageView(dispatch.ReleaseAndGetAddressOf()) == S_OK)
            shown.page = as<CFolioAVPageView>(dispatch);
        return shown;
    }

    TempDir dir;
    folio::server::test::XHost x;
};

TEST_F(Automation, OpensPagesZoomsAndShutsDownAsTheViewerDoes)
{
    const std::uint32_t host = x.createWindow({640, 480});
    const std::string path = marked("ten.pdf", 10, "Ten pages");

    // Before anything is open: the guard's answer and the close before the first open.
    auto doc0 = create<CFolioPDDoc>(CLASS_FolioPDDoc);
    LONG pages = 0;
    ASSERT_EQ(doc0->GetNumPages(&pages), S_OK);
    EXPECT_EQ(pages, -1);
    auto view0 = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    // Starts as true so that the false below must have been written by the server. The call itself
    // succeeds: having nothing to close is an answer, not an error.
    VARIANT_BOOL ok = VARIANT_TRUE;
    ASSERT_EQ(view0->Close(-1, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);

    BStr file = bstr(path);
    ASSERT_EQ(view0->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK) << ToUtf8(lastDescription());
    EXPECT_EQ(ok, VARIANT_TRUE);
    // The view is there when the call returns.
    const auto viewWindow = x.findByClass(host, "Folio External Window");
    ASSERT_TRUE(viewWindow);
    // The host was created at this size, and nothing waits here: the view must already fill it
    // when the open returns.
    EXPECT_EQ(x.size(*viewWindow), QSize(640, 480));

    ComPtr<CFolioApp> app = runningApp();
    ASSERT_TRUE(app);
    ComPtr<IDispatch> dispatch;
    // Index 0 is the newest view, so this reaches the view just opened by way of the application
    // object, as a client does that did not keep its own.
    ASSERT_EQ(app->GetAVDoc(0, dispatch.ReleaseAndGetAddressOf()), S_OK);
    auto view = as<CFolioAVDoc>(dispatch);
    ASSERT_TRUE(view);
    ASSERT_EQ(view->GetPDDoc(dispatch.ReleaseAndGetAddressOf()), S_OK);
    auto doc = as<CFolioPDDoc>(dispatch);
    ASSERT_EQ(view->GetAVPageView(dispatch.ReleaseAndGetAddressOf()), S_OK);
    auto pageView = as<CFolioAVPageView>(dispatch);
    ASSERT_TRUE(doc && pageView);

    // -1 is the answer for "no document", so the variable starts at -2 to keep an unwritten result
    // distinct from it.
    LONG page = -2;
    ASSERT_EQ(pageView->GetPageNum(&page), S_OK);
    EXPECT_EQ(page, 0);
    ASSERT_EQ(doc->GetNumPages(&pages), S_OK);
    EXPECT_EQ(pages, 10);
    BStr title;
    ASSERT_EQ(view->GetTitle(title.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(title.View(), u"Ten pages");
    ASSERT_EQ(doc->GetFileName(title.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(ToUtf8(title.View()), path);

    // Pages count from zero: in a document of ten, 9 is the last and 10 is refused. The refusal is
    // a false flag with S_OK, and the page shown stays 9.
    ASSERT_EQ(pageView->GoTo_(9, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    ASSERT_EQ(pageView->GoTo_(10, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ASSERT_EQ(pageView->GetPageNum(&page), S_OK);
    EXPECT_EQ(page, 9);

    ASSERT_EQ(pageView->ZoomTo(0, 100, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    LONG zoom = 0;
    SHORT zoomType = -1;
    ASSERT_EQ(pageView->GetZoom(&zoom), S_OK);
    ASSERT_EQ(pageView->GetZoomType(&zoomType), S_OK);
    EXPECT_EQ(zoom, 100);
    EXPECT_EQ(zoomType, 0);
    // A zoom value of 0 is accepted with type 4, while the same 0 is refused with type 0 a few
    // lines below.
    ASSERT_EQ(pageView->ZoomTo(4, 0, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // Refused zooms change nothing.
    ASSERT_EQ(pageView->ZoomTo(9, 0, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ASSERT_EQ(pageView->ZoomTo(0, 0, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ASSERT_EQ(pageView->GetZoomType(&zoomType), S_OK);
    // Still the type from the last accepted zoom, after two refused ones.
    EXPECT_EQ(zoomType, 4);

    LONG count = 0;
    ASSERT_EQ(app->GetNumAVDocs(&count), S_OK);
    EXPECT_EQ(count, 1);
    // One view is open, so index 1 is just past the end. The call succeeds and the pointer, which
    // held the page view's dispatch before, comes back null.
    ASSERT_EQ(app->GetAVDoc(1, dispatch.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_FALSE(dispatch) << "past the end is an empty answer";

    shutDown(view, doc);
    EXPECT_FALSE(x.findByClass(host, "Folio External Window"));
}

TEST_F(Automation, ObjectsHandedOutForOneDocumentDoNotSpeakForTheNext)
{
    const std::uint32_t host = x.createWindow({400, 300});
    // Ten pages here and three in the next document, so an old object that wrongly followed the
    // view would give itself away by answering 3.
    const auto [view, oldDoc, oldPage] = show(host, marked("first.pdf", 10, "First"));
    ASSERT_TRUE(view && oldDoc && oldPage);
    VARIANT_BOOL ok = VARIANT_FALSE;

    // The same view opens another document.
    BStr second = bstr(marked("second.pdf", 3, "Second"));
    ASSERT_EQ(view->OpenInWindowEx(second.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK);
    LONG n = 0;
    ASSERT_EQ(oldDoc->GetNumPages(&n), S_OK);
    // The old objects behave like objects that never had a document: -1 for the counts, false for
    // the movement and an error for the zoom.
    EXPECT_EQ(n, -1);
    ASSERT_EQ(oldPage->GetPageNum(&n), S_OK);
    EXPECT_EQ(n, -1);
    ASSERT_EQ(oldPage->GoTo_(1, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(oldPage->GetZoom(&n), MakeHResult(0x80040205));
    ASSERT_EQ(oldDoc->Close(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE) << "the old document is closed already";
    ASSERT_EQ(view->IsValid(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE) << "and closing it does not close the next one";

    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(view->GetPDDoc(dispatch.ReleaseAndGetAddressOf()), S_OK);
    // A document object fetched after the second open speaks for the new document, though it comes
    // from the same view as the old one.
    auto doc = as<CFolioPDDoc>(dispatch);
    ASSERT_EQ(doc->GetNumPages(&n), S_OK);
    EXPECT_EQ(n, 3);
    shutDown(view, doc);
}

TEST_F(Automation, AFailedOpenDescribesTheFileAndTheReasonAndOpensNothing)
{
    const std::uint32_t host = x.createWindow({300, 300});
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    const std::string missing = dir.file("missing.pdf");
    BStr file = bstr(missing);
    VARIANT_BOOL ok = VARIANT_TRUE;
    // The code is the standard "file not found" error in HRESULT form.
    EXPECT_EQ(view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), MakeHResult(0x80070002));
    // Copied at once, because the description belongs to the latest failure and the calls that
    // follow may replace it.
    const std::u16string description = lastDescription();
    EXPECT_TRUE(contains(description, FromUtf8(missing))) << ToUtf8(description);
    EXPECT_TRUE(contains(description, u"見つかりません")) << ToUtf8(description);
    // The failed open must not leave an empty view window behind in its host.
    EXPECT_TRUE(x.children(host).empty());

    ComPtr<CFolioApp> app = runningApp();
    ASSERT_TRUE(app);
    LONG count = -1;
    ASSERT_EQ(app->GetNumAVDocs(&count), S_OK);
    EXPECT_EQ(count, 0);
    ComPtr<IDispatch> dispatch;
    // With no views at all, index 0 is already past the end and gives the same empty success.
    ASSERT_EQ(app->GetAVDoc(0, dispatch.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_FALSE(dispatch);

    // A view with nothing open refuses what it cannot answer, in words.
    BStr title;
    // A failing HRESULT is negative, so this accepts whichever error code is used and leaves the
    // wording to the next check.
    EXPECT_LT(view->GetTitle(title.ReleaseAndGetAddressOf()), 0);
    EXPECT_TRUE(contains(lastDescription(), u"文書が開かれていません"));
    EXPECT_LT(view->GetPDDoc(dispatch.ReleaseAndGetAddressOf()), 0);
    EXPECT_LT(view->GetAVPageView(dispatch.ReleaseAndGetAddressOf()), 0);
    auto pageView = create<CFolioAVPageView>(CLASS_FolioAVPageView);
    LONG page = 0;
    ASSERT_EQ(pageView->GetPageNum(&page), S_OK);
    EXPECT_EQ(page, -1);
    // Methods without a meaning here say so.
    EXPECT_EQ(app->Lock(nullptr, &ok), E_NOTIMPL);
    EXPECT_TRUE(contains(lastDescription(), u"CFolioApp.Lock")) << "the description names the method";
    EXPECT_EQ(app->Exit(&ok), S_OK);
}

// Every method that speaks for a document, asked of objects that have none: new ones, and ones
// handed out for a document that has closed since. Each answers as server/README.md says, the same
// for both.
TEST_F(Automation, WithNothingOpenEachMethodAnswersWhatItsDocumentRuleSays)
{
    const std::uint32_t host = x.createWindow({300, 300});
    const std::string closed = marked("closed.pdf", 2, "Closed");
    const auto [shown, shownDoc, shownPage] = show(host, closed);
    ASSERT_TRUE(shown && shownDoc && shownPage);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(shown->Close(1, &ok), S_OK);
    BStr path = bstr(closed);
    ComPtr<IDispatch> dispatch;

    enum Answer { Fails, False, MinusOne };
    struct Objects {
        const char* what;
        ComPtr<CFolioAVDoc> view;
        ComPtr<CFolioPDDoc> doc;
        ComPtr<CFolioAVPageView> page;
    };
    const Objects sets[] = {
        {"new", create<CFolioAVDoc>(CLASS_FolioAVDoc), create<CFolioPDDoc>(CLASS_FolioPDDoc), create<CFolioAVPageView>(CLASS_FolioAVPageView)},
        {"closed", shown, shownDoc, shownPage},
    };
    for (const Objects& o : sets) {
        ASSERT_TRUE(o.view && o.doc && o.page) << o.what;
        // Each call sets its result to something else first, so that an answer left unset shows.
        BStr text;
        LONG number = 7;
        SHORT type = 7;
        VARIANT_BOOL flag = VARIANT_TRUE;
        const struct {
            const char* method;
            Answer answer;
            std::function<HRESULT()> call;
            std::function<long()> result;
        } cases[] = {
            {"AVDoc.Close", False, [&] { flag = VARIANT_TRUE; return o.view->Close(1, &flag); }, [&] { return long {flag}; }},
            {"AVDoc.IsValid", False, [&] { flag = VARIANT_TRUE; return o.view->IsValid(&flag); }, [&] { return long {flag}; }},
            {"AVDoc.BringToFront", False, [&] { flag = VARIANT_TRUE; return o.view->BringToFront(&flag); }, [&] { return long {flag}; }},
            {"AVDoc.SetTitle", False, [&] { flag = VARIANT_TRUE; return o.view->SetTitle(path.Get(), &flag); }, [&] { return long {flag}; }},
            {"AVDoc.GetTitle", Fails, [&] { return o.view->GetTitle(text.ReleaseAndGetAddressOf()); }, [&] { return long {text.Get() != nullptr}; }},
            {"AVDoc.GetPDDoc", Fails, [&] { return o.view->GetPDDoc(dispatch.ReleaseAndGetAddressOf()); }, [&] { return long {dispatch != nullptr}; }},
            {"AVDoc.GetParentPDDoc", Fails, [&] { return o.view->GetParentPDDoc(dispatch.ReleaseAndGetAddressOf()); }, [&] { return long {dispatch != nullptr}; }},
            {"AVDoc.GetWindowHandle", Fails, [&] { number = 7; return o.view->GetWindowHandle(&number); }, [&] { return long {number}; }},
            {"AVDoc.GetAVPageView", Fails, [&] { return o.view->GetAVPageView(dispatch.ReleaseAndGetAddressOf()); }, [&] { return long {dispatch != nullptr}; }},
            {"AVDoc.PrintPagesSilentEx", Fails, [&] { flag = VARIANT_TRUE; return o.view->PrintPagesSilentEx(0, 0, 3, 1, 0, 0, 0, 0, -3, &flag); }, [&] { return long {flag}; }},
            {"AVDoc.FindText", False, [&] { flag = VARIANT_TRUE; return o.view->FindText(path.Get(), 0, 0, 1, &flag); }, [&] { return long {flag}; }},
            {"AVDoc.SetTextSelection", False, [&] { flag = VARIANT_TRUE; return o.view->SetTextSelection(nullptr, &flag); }, [&] { return long {flag}; }},
            {"AVDoc.ShowTextSelect", False, [&] { flag = VARIANT_TRUE; return o.view->ShowTextSelect(&flag); }, [&] { return long {flag}; }},
            {"AVDoc.ClearSelection", False, [&] { flag = VARIANT_TRUE; return o.view->ClearSelection(&flag); }, [&] { return long {flag}; }},
            {"AVDoc.GetTextSelect", Fails, [&] { return o.view->GetTextSelect(dispatch.ReleaseAndGetAddressOf()); }, [&] { return long {dispatch != nullptr}; }},
            {"PDDoc.Close", False, [&] { flag = VARIANT_TRUE; return o.doc->Close(&flag); }, [&] { return long {flag}; }},
            {"PDDoc.GetNumPages", MinusOne, [&] { number = 7; return o.doc->GetNumPages(&number); }, [&] { return long {number}; }},
            {"PDDoc.GetInfo", Fails, [&] { return o.doc->GetInfo(text.Get(), text.ReleaseAndGetAddressOf()); }, [&] { return long {text.Get() != nullptr}; }},
            {"PDDoc.GetFileName", Fails, [&] { return o.doc->GetFileName(text.ReleaseAndGetAddressOf()); }, [&] { return long {text.Get() != nullptr}; }},
            {"PDDoc.CreateTextSelect", Fails, [&] { return o.doc->CreateTextSelect(0, nullptr, dispatch.ReleaseAndGetAddressOf()); }, [&] { return long {dispatch != nullptr}; }},
            {"AVPageView.GetPageNum", MinusOne, [&] { number = 7; return o.page->GetPageNum(&number); }, [&] { return long {number}; }},
            {"AVPageView.GoTo_", False, [&] { flag = VARIANT_TRUE; return o.page->GoTo_(0, &flag); }, [&] { return long {flag}; }},
            {"AVPageView.ZoomTo", False, [&] { flag = VARIANT_TRUE; return o.page->ZoomTo(0, 100, &flag); }, [&] { return long {flag}; }},
            {"AVPageView.ScrollTo", False, [&] { flag = VARIANT_TRUE; return o.page->ScrollTo(0, 0, &flag); }, [&] { return long {flag}; }},
            {"AVPageView.ReadPageDown", False, [&] { flag = VARIANT_TRUE; return o.page->ReadPageDown(&flag); }, [&] { return long {flag}; }},
            {"AVPageView.ReadPageUp", False, [&] { flag = VARIANT_TRUE; return o.page->ReadPageUp(&flag); }, [&] { return long {flag}; }},
            {"AVPageView.GetZoom", Fails, [&] { number = 7; return o.page->GetZoom(&number); }, [&] { return long {number}; }},
            {"AVPageView.GetZoomType", Fails, [&] { type = 7; return o.page->GetZoomType(&type); }, [&] { return long {type}; }},
            {"AVPageView.GetAVDoc", Fails, [&] { return o.page->GetAVDoc(dispatch.ReleaseAndGetAddressOf()); }, [&] { return long {dispatch != nullptr}; }},
            {"AVPageView.GetDoc", Fails, [&] { return o.page->GetDoc(dispatch.ReleaseAndGetAddressOf()); }, [&] { return long {dispatch != nullptr}; }},
        };
        for (const auto& c : cases) {
            const HRESULT hr = c.call();
            switch (c.answer) {
            case Fails:
                EXPECT_EQ(hr, MakeHResult(0x80040205)) << o.what << " " << c.method;
                EXPECT_TRUE(contains(lastDescription(), u"文書が開かれていません")) << o.what << " " << c.method;
                EXPECT_EQ(c.result(), 0) << o.what << " " << c.method << ": a failure leaves its result empty";
                break;
            case False:
                EXPECT_EQ(hr, S_OK) << o.what << " " << c.method;
                EXPECT_EQ(c.result(), VARIANT_FALSE) << o.what << " " << c.method;
                break;
            case MinusOne:
                EXPECT_EQ(hr, S_OK) << o.what << " " << c.method;
                EXPECT_EQ(c.result(), -1) << o.what << " " << c.method;
                break;
            }
        }
    }
    ComPtr<CFolioApp> app = runningApp();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->Exit(&ok), S_OK);
}

TEST_F(Automation, NewestViewComesFirstAndADestroyedHostClosesItsView)
{
    const std::uint32_t host1 = x.createWindow({300, 300});
    const std::uint32_t host2 = x.createWindow({300, 300});
    auto first = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    auto second = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    VARIANT_BOOL ok = 0;
    BStr a = bstr(marked("a.pdf", 2, "A")), b = bstr(marked("b.pdf", 3, "B"));
    ASSERT_EQ(first->OpenInWindowEx(a.Get(), static_cast<LONG>(host1), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK);
    ASSERT_EQ(second->OpenInWindowEx(b.Get(), static_cast<LONG>(host2), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK);

    ComPtr<CFolioApp> app = runningApp();
    ASSERT_TRUE(app);
    // Gives an empty string when the index yields no view, so a wrong list shows up as a title
    // mismatch instead of a null access.
    auto titleAt = [&](LONG index) {
        ComPtr<IDispatch> dispatch;
        EXPECT_EQ(app->GetAVDoc(index, dispatch.ReleaseAndGetAddressOf()), S_OK);
        BStr title;
        if (auto view = as<CFolioAVDoc>(dispatch))
            view->GetTitle(title.ReleaseAndGetAddressOf());
        return title.Str();
    };
    EXPECT_EQ(titleAt(0), u"B");
    EXPECT_EQ(titleAt(1), u"A");
    // The list starts with B, which was opened last; bringing A forward moves it to index 0
    // without reopening it.
    ASSERT_EQ(first->BringToFront(&ok), S_OK);
    EXPECT_EQ(titleAt(0), u"A");

    // The viewer holding host 1 goes away: its view closes and the list has only the other.
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(first->GetPDDoc(dispatch.ReleaseAndGetAddressOf()), S_OK);
    // Fetched while the view is still open, since a closed view would refuse. It is asked again
    // after the host is gone.
    auto firstDoc = as<CFolioPDDoc>(dispatch);
    x.destroyWindow(host1);
    LONG count = 0;
    // The server hears of the destroyed window through the display, independently of the bus, so
    // the count is polled instead of read once.
    EXPECT_TRUE(waitUntil([&] { return app->GetNumAVDocs(&count) == S_OK && count == 1; }, 5s));
    EXPECT_EQ(titleAt(0), u"B");
    LONG pages = 0;
    ASSERT_EQ(firstDoc->GetNumPages(&pages), S_OK);
    EXPECT_EQ(pages, -1) << "a document closed with its view holds nothing";

    ASSERT_EQ(app->CloseAllDocs(&ok), S_OK);
    ASSERT_EQ(app->GetNumAVDocs(&count), S_OK);
    // CloseAllDocs has finished its work when it returns: the count and the host's child windows
    // are checked without waiting.
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(x.children(host2).empty());
    EXPECT_EQ(app->Exit(&ok), S_OK);
}

TEST_F(Automation, OneClientsShutDownLeavesAnotherClientsDocumentShown)
{
    const std::uint32_t ours = x.createWindow({300, 300});
    const std::uint32_t theirs = x.createWindow({300, 300});
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    VARIANT_BOOL ok = 0;
    BStr a = bstr(marked("a.pdf", 2, "A"));
    ASSERT_EQ(view->OpenInWindowEx(a.Get(), static_cast<LONG>(ours), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK);
    // The peer is a separate process with its own bus connection, which is what makes the server
    // treat it as another client.
    Peer other(dir);
    ASSERT_EQ(other.ask("open " + marked("b.pdf", 3, "B") + " " + std::to_string(theirs)), "ok 3");
    const auto theirView = x.findByClass(theirs, "Folio External Window");
    ASSERT_TRUE(theirView);

    // Each client finds its own newest view first, even though the other opened one since.
    auto app = runningApp();
    ASSERT_TRUE(app);
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(app->GetAVDoc(0, dispatch.ReleaseAndGetAddressOf()), S_OK);
    auto mine = as<CFolioAVDoc>(dispatch);
    ASSERT_TRUE(mine);
    BStr title;
    ASSERT_EQ(mine->GetTitle(title.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(title.View(), u"A");
    ASSERT_EQ(mine->GetPDDoc(dispatch.ReleaseAndGetAddressOf()), S_OK);
    auto doc = as<CFolioPDDoc>(dispatch);
    mine = nullptr;
    // The count takes in both clients' documents, whereas index 0 is chosen for the client that
    // asks: the check above got A although B was opened later.
    EXPECT_EQ(other.ask("count"), "ok 2");

    // Our shut-down, as the viewer makes it: every call succeeds, and only our document goes.
    ASSERT_EQ(view->Close(1, &ok), S_OK);
    ASSERT_EQ(doc->Close(&ok), S_OK);
    ASSERT_EQ(app->CloseAllDocs(&ok), S_OK);
    ASSERT_EQ(app->Hide(&ok), S_OK);
    ASSERT_EQ(app->Exit(&ok), S_OK);
    // Exit reports success to this client even though the server stays up for the other one.
    EXPECT_EQ(ok, VARIANT_TRUE);
    // Longer than the server's idle time: it stays for the other client.
    std::this_thread::sleep_for(1s);
    EXPECT_NE(g_bus->OwnerPid(kAppName), 0) << "the other client's server ended";
    EXPECT_EQ(x.findByClass(theirs, "Folio External Window"), theirView);
    EXPECT_TRUE(x.viewable(*theirView)) << "hidden by the other client's Hide";
    // Page 2 is the last of the three, counted from zero, so the other client's document can still
    // be moved through after our shut-down.
    EXPECT_EQ(other.ask("goto 2"), "ok 2");
    EXPECT_EQ(other.ask("count"), "ok 1");

    // The other client's shut-down is the last: the server ends.
    EXPECT_EQ(other.ask("shutdown"), "ok");
    // Both clients still hold references to their objects, so the end follows from both having
    // called Exit, not from a release.
    EXPECT_TRUE(waitUntil([] { return g_bus->OwnerPid(kAppName) == 0; }, 5s)) << "the server did not end";
    EXPECT_FALSE(x.findByClass(theirs, "Folio External Window"));
}

TEST_F(Automation, AClientThatDiesTakesItsViewsAlongAndNoOtherClientsViews)
{
    // The client that dies opened its document in a window that lives on, so only the server's
    // watch on the bus can tell that the view has lost its client.
    const std::uint32_t theirs = x.createWindow({300, 300});
    const std::uint32_t ours = x.createWindow({300, 300});
    auto other = std::make_unique<Peer>(dir);
    ASSERT_EQ(other->ask("open " + marked("b.pdf", 3, "B") + " " + std::to_string(theirs)), "ok 3");
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    VARIANT_BOOL ok = 0;
    BStr a = bstr(marked("a.pdf", 4, "A"));
    ASSERT_EQ(view->OpenInWindowEx(a.Get(), static_cast<LONG>(ours), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK);
    ASSERT_TRUE(x.findByClass(theirs, "Folio External Window"));

    // SIGKILL leaves the peer no chance to close its view or release its objects.
    other->kill();
    EXPECT_TRUE(waitUntil([&] { return !x.findByClass(theirs, "Folio External Window"); }, 2s))
        << "the dead client's view stayed";
    auto app = runningApp();
    ASSERT_TRUE(app);
    LONG count = 0;
    ASSERT_EQ(app->GetNumAVDocs(&count), S_OK);
    // The one left is ours. Moving to page 3, the last of four, then shows that it still works and
    // has not merely stayed listed.
    EXPECT_EQ(count, 1);
    ASSERT_TRUE(x.findByClass(ours, "Folio External Window"));
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(view->GetAVPageView(dispatch.ReleaseAndGetAddressOf()), S_OK);
    auto pageView = as<CFolioAVPageView>(dispatch);
    ASSERT_TRUE(pageView);
    ASSERT_EQ(pageView->GoTo_(3, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    ASSERT_EQ(view->GetPDDoc(dispatch.ReleaseAndGetAddressOf()), S_OK);
    shutDown(view, as<CFolioPDDoc>(dispatch));
}

TEST_F(Automation, AServerNobodyUsesAnyMoreEndsByItself)
{
    // A viewer that crashed holds nothing once the bus has noticed; here the client lets go.
    auto doc = create<CFolioPDDoc>(CLASS_FolioPDDoc);
    ASSERT_TRUE(doc);
    // Shows that a server was started; without this the wait below would pass at once with no
    // server at all.
    ASSERT_NE(g_bus->OwnerPid(kAppName), 0);
    doc = nullptr;
    // The idle time is set to 500 ms for these servers, so 5 s leaves room for a slow machine.
    EXPECT_TRUE(waitUntil([] { return g_bus->OwnerPid(kAppName) == 0; }, 5s));
}

TEST_F(Automation, PrintsAllPagesWithTheViewersArguments)
{
    const char* output = std::getenv("FOLIO_TEST_PRINT_OUTPUT");
    if (!std::getenv("CUPS_SERVER") || !output)
        GTEST_SKIP() << "needs the private cupsd of scripts/test or scripts/with-harness";
    const std::uint32_t host = x.createWindow({300, 300});
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    VARIANT_BOOL ok = 0;
    BStr file = bstr(marked("print.pdf", 3, "Printed"));
    ASSERT_EQ(view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK);
    // Removes the output of an earlier print, so that what is read below can only come from this
    // one.
    std::remove(output);
    // The first two arguments are the first and last page counted from zero, so 0 to 2 is the
    // whole document of three pages.
    ASSERT_EQ(view->PrintPagesSilentEx(0, 2, 3, 1, 0, 0, 0, 0, -3, &ok), S_OK) << ToUtf8(lastDescription());
    EXPECT_EQ(ok, VARIANT_TRUE);
    // If nothing arrives within 20 s the text is empty, and the two checks below fail instead of
    // reading a missing value.
    const std::string printed = folio::test::printedOutput(output, 20s).value_or("");
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // output begins as PostScript.
    EXPECT_EQ(printed.rfind("%!PS", 0), 0u);
    EXPECT_NE(printed.find("%%Pages: 3\n"), std::string::npos);

    // Past the last page: refused before anything is sent.
    EXPECT_EQ(view->PrintPagesSilentEx(0, 3, 3, 1, 0, 0, 0, 0, -3, &ok), E_INVALIDARG);
    EXPECT_TRUE(contains(lastDescription(), u"範囲外"));
    ComPtr<CFolioApp> app = runningApp();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->Exit(&ok), S_OK);
}

// Servers that the bus starts from now on get `display` as their DISPLAY.
void activateOn(const std::string& display)
{
    // Starts at -1 so that a command which never reports its status fails the check.
    int status = -1;
    folio::test::shell("dbus-update-activation-environment DISPLAY=" + folio::test::shellQuote(display), &status);
    EXPECT_EQ(status, 0);
}

// Sets this process's DISPLAY, which its class calls tell the server, for as long as it lives.
class CallerDisplay {
public:
    explicit CallerDisplay(const std::string& display) : m_before(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")
    {
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~CallerDisplay() { setenv("DISPLAY", m_before.c_str(), 1); }

private:
    // Each object puts back what it found, so they can be nested: in the test with two displays,
    // an inner one names the vanished display and then returns to the outer one's.
    std::string m_before;
};

void exitServer()
{
    ComPtr<IUnknown> running;
    ComPtr<CFolioApp> app;
    VARIANT_BOOL ok = 0;
    // With no server running the calls are skipped and the wait below ends at once, so this can
    // also follow a server that ended by itself.
    if (GetActiveObject(CLASS_FolioApp, nullptr, running.ReleaseAndGetAddressOf()) == S_OK && running.As(&app) == S_OK)
        app->Exit(&ok);
    // Lets go of this function's own references before waiting. Callers likewise clear theirs
    // first, so that nothing here keeps the server in use.
    app = nullptr;
    running = nullptr;
    EXPECT_TRUE(waitUntil([] { return g_bus->OwnerPid(kAppName) == 0; }, 5s)) << "the server did not end";
}

// A width of 0 means that nothing was found.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// Pixels hold red, green and blue in the low three bytes and the top byte is ignored. With `light`
// this leaves a middle range: 0x101010 is dark, 0xf0f0f0 is light, and 0x808080 is neither, as a
// blurred edge would be.
bool dark(std::uint32_t p)
{
    return ((p >> 16) & 0xff) < 0x20 && ((p >> 8) & 0xff) < 0x20 && (p & 0xff) < 0x20;
}

bool light(std::uint32_t p)
{
    return ((p >> 16) & 0xff) > 0xdf && ((p >> 8) & 0xff) > 0xdf && (p & 0xff) > 0xdf;
}

// The smallest box around all dark pixels, so a dark pixel anywhere else in the view would widen
// it.
Box darkBox(const std::vector<std::uint32_t>& pixels, QSize size)
{
    // The bounds start inside out, and the first dark pixel sets all four. If none comes, x1 stays
    // -1 and the result is the empty box.
    int x0 = size.width(), y0 = size.height(), x1 = -1, y1 = -1;
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            if (dark(pixels[static_cast<std::size_t>(y) * size.width() + x]))
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    }
    // Both ends are included, hence the + 1: columns 96 to 287 make a width of 192.
    return x1 < 0 ? Box {} : Box {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

TEST_F(Automation, AtEachResolutionTheViewFillsItsHostAndShowsActualSizeSharply)
{
    // A black block 144 x 72 points on white, an inch from the page's top left corner.
    const std::string path = dir.file("block.pdf");
    folio::server::test::writeFile(path, folio::server::test::simplePdf({{600, 800, {{72, 72, 144, 72, 0x000000}}}}));
    BStr file = bstr(path);
    // Kept because the loop changes DISPLAY and the activation environment; the last line of the
    // test puts the latter back from this copy.
    const std::string harnessDisplay = std::getenv("DISPLAY");

    for (const int dpi : {96, 144, 192}) {
        SCOPED_TRACE("Xft.dpi " + std::to_string(dpi));
        // Large enough for the whole window at 192 dpi, whose pixels are read.
        folio::test::PrivateDisplay display("2560x1600x24");
        folio::server::test::XHost screen(display.name().c_str());
        ASSERT_TRUE(screen.connected());
        // Set before the viewer and the server start, so that both find the resolution on their
        // display.
        screen.setResources("Xft.dpi:\t" + std::to_string(dpi) + "\n");
        // This decides where the bus starts the server, while the object below changes what this
        // process tells it. Both must name the private display.
        activateOn(display.name());
        CallerDisplay caller(display.name());
        // The real viewer's panel hosts the view. The viewer is shown scaled as a whole by dpi / 96,
        // each size rounded to the nearest device pixel (halves up).
        const auto device = [&](int logical) { return static_cast<int>(std::lround(logical * dpi / 96.0)); };
        folio::test::ChildProcess viewer({FOLIO_VIEWER_EXECUTABLE}, {{"DISPLAY", display.name()}});
        std::optional<std::uint32_t> panel, form;
        // The search is repeated and its result stored in `panel` each time, so after success it
        // holds the window that was also found viewable.
        ASSERT_TRUE(waitUntil([&] { return (panel = screen.findByName("Panel1")) && screen.viewable(*panel); }, 10s));
        ASSERT_TRUE(form = screen.findByName("Form1"));
        // At 144 dpi the form's 792 x 476 become 1188 x 714. The panel's width of 683 gives
        // 1024.5, which rounds up to 1025.
        EXPECT_EQ(screen.size(*form), QSize(device(792), device(476)));
        EXPECT_EQ(screen.size(*panel), QSize(device(683), device(476)));
        // The host belongs to the viewer's process, so the server places its view inside a window
        // that neither it nor this test created.
        const std::uint32_t host = *panel;

        auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
        VARIANT_BOOL ok = 0;
        // Actual size from the page's top left corner.
        ASSERT_EQ(view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 0, 100, -1, -1, &ok), S_OK)
            << ToUtf8(lastDescription());
        const auto viewWindow = screen.findByClass(host, "Folio External Window");
        ASSERT_TRUE(viewWindow);
        EXPECT_EQ(screen.size(*viewWindow), screen.size(*panel)) << "the view fills Panel1 to the pixel";

        // An inch is `dpi` pixels: the block starts there and is two inches by one.
        const double perPoint = dpi / 72.0;
        QSize size;
        std::vector<std::uint32_t> pixels;
        Box block;
        // Drawing may finish after the open has returned, so the pixels are read again until the
        // block has its full width.
        EXPECT_TRUE(waitUntil([&] {
            pixels = screen.pixels(*viewWindow, &size);
            block = darkBox(pixels, size);
            // 144 points are two inches: 192 pixels at 96 dpi, 288 at 144 and 384 at 192. The
            // height is half of that in each case.
            return block.width == static_cast<int>(144 * perPoint);
        }, 10s)) << block.width << "x" << block.height;
        EXPECT_EQ(block.x, dpi);
        EXPECT_EQ(block.y, dpi);
        EXPECT_EQ(block.height, static_cast<int>(72 * perPoint));

        // Sharp: across each vertical edge, paper turns to ink within one pixel.
        if (block.width > 0) {
            // A row through the middle of the block crosses only its two vertical edges and stays
            // clear of the horizontal ones.
            const int row = block.y + block.height / 2;
            auto at = [&](int x) { return pixels[static_cast<std::size_t>(row) * size.width() + x]; };
            for (const int edge : {block.x, block.x + block.width - 1}) {
                int between = 0;
                // Looks four pixels to each side of the edge and counts those that are neither ink
                // nor paper. A view drawn small and then enlarged would leave several.
                for (int x = edge - 4; x <= edge + 4; ++x)
                    between += !dark(at(x)) && !light(at(x));
                EXPECT_LE(between, 1) << "edge at " << edge;
            }
        }

        LONG zoom = 0;
        ComPtr<IDispatch> dispatch;
        ASSERT_EQ(view->GetAVPageView(dispatch.ReleaseAndGetAddressOf()), S_OK);
        auto pageView = as<CFolioAVPageView>(dispatch);
        ASSERT_TRUE(pageView);
        ASSERT_EQ(pageView->GetZoom(&zoom), S_OK);
        // Zoom is relative to actual size, so it reads 100 at every resolution although the block
        // covers more pixels.
        EXPECT_EQ(zoom, 100);

        ComPtr<IUnknown> running;
        ASSERT_EQ(GetActiveObject(CLASS_FolioApp, nullptr, running.ReleaseAndGetAddressOf()), S_OK);
        ComPtr<CFolioApp> app;
        ASSERT_EQ(running.As(&app), S_OK);
        // The server must be gone before the next round: it was started for this display, which
        // ends with the loop body, and the next round needs one started with its own settings.
        EXPECT_EQ(app->Exit(&ok), S_OK);
        pageView = nullptr;
        view = nullptr;
        app = nullptr;
        running = nullptr;
        EXPECT_TRUE(waitUntil([] { return g_bus->OwnerPid(kAppName) == 0; }, 5s)) << "the server did not end";
    }
    activateOn(harnessDisplay);
}

// The monotonic clock is shared by all processes of the machine, so these times can be compared
// with the one the probe client prints.
long long monotonicMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

TEST_F(Automation, APrintTheStoppedPrintSystemDoesNotTakeFailsInTimeWhileTheServerGoesOnServing)
{
    const char* output = std::getenv("FOLIO_TEST_PRINT_OUTPUT");
    folio::test::PrintSystem stopped;
    if (!std::getenv("CUPS_SERVER") || !output || !stopped.known())
        GTEST_SKIP() << "needs the private cupsd of scripts/test or scripts/with-harness";
    // The server started next gives the print system 3 s.
    int status = -1;
    // Only servers started after this take the value, so it has to come before the first object is
    // created.
    folio::test::shell("dbus-update-activation-environment FOLIO_PRINT_TIMEOUT_MS=3000", &status);
    ASSERT_EQ(status, 0);
    // Clears the limit however the test ends, a failed ASSERT included, so that later servers do
    // not inherit it.
    struct RestoreBound {
        ~RestoreBound() { folio::test::shell("dbus-update-activation-environment FOLIO_PRINT_TIMEOUT_MS="); }
    } restore;

    const std::uint32_t host = x.createWindow({400, 400});
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    VARIANT_BOOL ok = 0;
    BStr file = bstr(marked("stalled.pdf", 3, "Stalled"));
    ASSERT_EQ(view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK);
    const auto viewWindow = x.findByClass(host, "Folio External Window");
    ASSERT_TRUE(viewWindow);
    // The middle of the view is on the page: paper or the page's mark, never the background.
    auto pageShows = [&](folio::server::test::XHost& screen) {
        QSize size;
        const auto pixels = screen.pixels(*viewWindow, &size);
        // Takes the one pixel in the middle: in a 400 x 400 view that is index 200 * 400 + 200 =
        // 80200. An unreadable window gives no pixels and counts as not showing the page.
        return !pixels.empty() && pixels[static_cast<std::size_t>(size.height() / 2) * size.width() + size.width() / 2] != 0x6b6b6b;
    };
    // The page has to be there before it is covered; otherwise the later check could measure the
    // first drawing instead of a repaint.
    ASSERT_TRUE(waitUntil([&] { return pageShows(x); }, 5s));
    std::remove(output);

    // While the print call waits: another client asks the server something, and the view is
    // covered and uncovered.
    long long probeAnswered = 0, repainted = 0;
    // The starting values -1 and 0 stay in place if the probe never answers, and the checks at the
    // end reject both.
    int probeCount = -1;
    std::thread meanwhile([&] {
        // Gives the print call on the main thread time to reach the server, so that everything
        // below happens while it waits.
        std::this_thread::sleep_for(500ms);
        // The thread opens its own connection to the display rather than sharing the fixture's
        // with the main thread.
        folio::server::test::XHost screen;
        const std::uint32_t cover = screen.createWindow({400, 400});
        std::this_thread::sleep_for(100ms);
        screen.destroyWindow(cover);
        // The time is taken only if the page reappears within a second; otherwise `repainted`
        // stays 0 and is reported as a missing repaint.
        if (waitUntil([&] { return pageShows(screen); }, 1s))
            repainted = monotonicMs();

        const std::string answer = dir.file("probe.txt");
        // The probe runs as a process of its own and so reaches the server as another client. It
        // writes its document count and the time of its answer.
        folio::test::shell(std::string(FOLIO_PROBE_CLIENT) + " > " + folio::test::shellQuote(answer));
        std::sscanf(readFile(answer).c_str(), "%d %lld", &probeCount, &probeAnswered);
    });

    stopped.stop();
    const long long start = monotonicMs();
    const HRESULT hr = view->PrintPagesSilentEx(0, 2, 3, 1, 0, 0, 0, 0, -3, &ok);
    const long long answered = monotonicMs();
    const std::u16string description = lastDescription();
    // The thread's results are plain variables, so they may be read only after the join.
    meanwhile.join();

    // The code is the standard timeout error in HRESULT form.
    EXPECT_EQ(hr, MakeHResult(0x800705B4));
    EXPECT_TRUE(contains(description, u"印刷システムが 3 秒以内に応答しませんでした")) << ToUtf8(description);
    // The limit is 3000 ms; the check allows 100 ms less for timer and clock inaccuracy.
    EXPECT_GE(answered - start, 2900);
    EXPECT_LT(answered - start, 10'000) << "well within the client's own bound for a call";
    EXPECT_EQ(probeCount, 1);
    EXPECT_GT(probeAnswered, 0);
    // The print call ends after about 3 s. An answer at least a second before that came while it
    // was still waiting, not in the moment it gave up.
    EXPECT_LT(probeAnswered, answered - 1000) << "the other client waited for the print";
    EXPECT_GT(repainted, 0) << "the uncovered view was not repainted";
    EXPECT_LT(repainted, answered) << "the view was repainted only after the print call";

    // Once the print system answers again, the failed print leaves no job and prints nothing.
    stopped.resume();
    EXPECT_TRUE(waitUntil([] { return folio::test::shell("lpstat -o").empty(); }, 15s)) << folio::test::shell("lpstat -o");
    std::this_thread::sleep_for(1500ms);
    // Asked again after a pause, because an empty queue could also mean that a late job had not
    // arrived yet.
    EXPECT_TRUE(folio::test::shell("lpstat -o").empty());
    // The file was removed before the print, so its mere existence would mean that something was
    // printed.
    EXPECT_FALSE(std::ifstream(output).good()) << "the failed print printed";

    ComPtr<CFolioApp> app = runningApp();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->Exit(&ok), S_OK);
}

TEST_F(Automation, AServerStartedWithoutADisplayShowsOnTheDisplayOfTheCallerThatStartedIt)
{
    // A bus whose activation environment has no display, and a caller on a display of its own.
    const std::string harnessDisplay = std::getenv("DISPLAY");
    // The server then starts with an empty DISPLAY, so what the caller passes along is all that
    // can tell it where the host window is.
    activateOn("");
    folio::test::PrivateDisplay display;
    folio::server::test::XHost screen(display.name().c_str());
    ASSERT_TRUE(screen.connected());
    const std::uint32_t host = screen.createWindow({300, 300});
    {
        CallerDisplay caller(display.name());
        auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
        VARIANT_BOOL ok = 0;
        BStr file = bstr(marked("nodisplay.pdf", 2, "No display"));
        EXPECT_EQ(view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK)
            << ToUtf8(lastDescription());
        const auto shown = screen.findByClass(host, "Folio External Window");
        ASSERT_TRUE(shown);
        EXPECT_EQ(screen.size(*shown), QSize(300, 300));
        // The view is released and the server ended while the private display still exists and
        // DISPLAY still names it.
        view = nullptr;
        exitServer();
    }
    activateOn(harnessDisplay);
}

// Whether the view window shows something other than its background: the page drawn.
bool showsPage(folio::server::test::XHost& screen, std::uint32_t view)
{
    const auto pixels = screen.pixels(view);
    // One differing pixel is enough, and the top byte is masked out. A window that cannot be read
    // gives no pixels and so counts as showing nothing.
    return std::any_of(pixels.begin(), pixels.end(), [](std::uint32_t p) { return (p & 0xffffff) != 0x6b6b6b; });
}

TEST_F(Automation, OneServerShowsViewsOnTwoDisplaysAtOnceAndADisplayThatGoesAwayTakesOnlyItsViews)
{
    // Two displays, each with a window of the same id, neither of them the server's; a client on
    // each (a second process on A, this one on B).
    std::optional<folio::test::PrivateDisplay> a(std::in_place);
    folio::test::PrivateDisplay b;
    const std::string nameA = a->name();
    // Held in optionals so that the connection and then the display itself can be ended in the
    // middle of the test.
    std::optional<folio::server::test::XHost> screenA(std::in_place, nameA.c_str());
    folio::server::test::XHost screenB(b.name().c_str());
    ASSERT_TRUE(screenA->connected() && screenB.connected());
    const std::uint32_t hostA = screenA->createWindow({300, 300});
    const std::uint32_t hostB = screenB.createWindow({300, 300});
    // The equal ids matter: a server that looked at the window id alone could not tell the two
    // hosts apart.
    ASSERT_EQ(hostA, hostB) << "the first window of the first client of each display has the same id";
    const std::string path = marked("two.pdf", 3, "Two displays");
    std::optional<Peer> onA;
    {
        // The peer inherits DISPLAY when it is started, so the change is needed only around its
        // construction.
        CallerDisplay caller(nameA);
        onA.emplace(dir);
    }
    EXPECT_EQ(onA->ask("open " + path + " " + std::to_string(hostA)), "ok 3");
    // Remembered in order to show below that the second display is served by the same process and
    // not by a new one.
    const pid_t server = g_bus->OwnerPid(kAppName);

    CallerDisplay caller(b.name());
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    VARIANT_BOOL ok = 0;
    BStr file = bstr(path);
    ASSERT_EQ(view->OpenInWindowEx(file.Get(), static_cast<LONG>(hostB), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK)
        << ToUtf8(lastDescription());
    EXPECT_EQ(g_bus->OwnerPid(kAppName), server) << "one server for both";
    // Each view in its own display's window, drawn there.
    const auto viewA = screenA->findByClass(hostA, "Folio External Window");
    const auto viewB = screenB.findByClass(hostB, "Folio External Window");
    ASSERT_TRUE(viewA && viewB);
    // Exactly one child in each host: a view put into the wrong display's window would make it two
    // there and none here.
    EXPECT_EQ(screenA->children(hostA).size(), 1u);
    EXPECT_EQ(screenB.children(hostB).size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return showsPage(*screenA, *viewA) && showsPage(screenB, *viewB); }, 5s));
    auto app = runningApp();
    LONG count = 0;
    ASSERT_EQ(app->GetNumAVDocs(&count), S_OK);
    EXPECT_EQ(count, 2);

    // Display A goes away: its view closes, B's stays and goes on answering and drawing.
    screenA.reset();
    // The test's own connection was closed just before, so ending the display does not cut it off
    // in use.
    a.reset();
    EXPECT_TRUE(waitUntil([&] { return app->GetNumAVDocs(&count) == S_OK && count == 1; }, 5s)) << count;
    VARIANT_BOOL valid = VARIANT_FALSE;
    ASSERT_EQ(view->IsValid(&valid), S_OK);
    EXPECT_EQ(valid, VARIANT_TRUE);
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(view->GetAVPageView(dispatch.ReleaseAndGetAddressOf()), S_OK);
    auto pageView = as<CFolioAVPageView>(dispatch);
    ASSERT_TRUE(pageView);
    ASSERT_EQ(pageView->GoTo_(2, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_TRUE(screenB.findByClass(hostB, "Folio External Window"));
    // Losing its display closes this client's view but not its connection: it still gets an
    // answer, and the one document counted is B's.
    EXPECT_EQ(onA->ask("count"), "ok 1");

    // A caller on a display that cannot be opened (the one that went) is refused, naming it.
    {
        CallerDisplay gone(nameA);
        auto refused = create<CFolioAVDoc>(CLASS_FolioAVDoc);
        EXPECT_EQ(refused->OpenInWindowEx(file.Get(), static_cast<LONG>(hostA), 4, 0, 0, 0, 1, 100, 100, 0, &ok), MakeHResult(0x8004020A));
        const std::u16string description = lastDescription();
        // The blank after the name is part of the match, so that a display such as :1 is not taken
        // for :10.
        EXPECT_TRUE(contains(description, FromUtf8("ディスプレイ " + nameA + " "))) << ToUtf8(description);
    }
    // Ends the second client before the shut-down, since the server stays up for as long as
    // another client needs it.
    onA.reset();
    pageView = nullptr;
    view = nullptr;
    app = nullptr;
    exitServer();
}

// Sets this process's XAUTHORITY (unset where empty), which its class calls tell the server, for
// as long as it lives.
class CallerKey {
public:
    explicit CallerKey(const std::string& file)
    {
        if (const char* before = std::getenv("XAUTHORITY"))
            m_before = before;
        if (file.empty())
            unsetenv("XAUTHORITY");
        else
            setenv("XAUTHORITY", file.c_str(), 1);
    }
    ~CallerKey()
    {
        // The optional keeps "was not set" apart from "was empty": in the first case the variable
        // is removed again rather than set to an empty value.
        if (m_before)
            setenv("XAUTHORITY", m_before->c_str(), 1);
        else
            unsetenv("XAUTHORITY");
    }

private:
    std::optional<std::string> m_before;
};

TEST_F(Automation, ADisplayThatAdmitsOnlyKeyHoldersIsOpenedWithTheCallersKey)
{
    folio::test::PrivateDisplay locked("640x480x24", 1, true);
    std::optional<folio::server::test::XHost> screen;
    {
        // The key is needed only while connecting, so the test's own connection stays open after
        // the variable has been put back.
        CallerKey key(locked.authorityFile());
        screen.emplace(locked.name().c_str());
    }
    ASSERT_TRUE(screen->connected());
    const std::uint32_t host = screen->createWindow({300, 300});
    BStr file = bstr(marked("locked.pdf", 2, "Locked"));
    VARIANT_BOOL ok = 0;
    CallerDisplay caller(locked.name());
    {
        // Without the key the server cannot open the display: the open fails, naming it.
        CallerKey none("");
        auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
        EXPECT_EQ(view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), MakeHResult(0x8004020A));
        EXPECT_TRUE(contains(lastDescription(), FromUtf8("ディスプレイ " + locked.name() + " "))) << ToUtf8(lastDescription());
        // A refused display leaves the host untouched.
        EXPECT_TRUE(screen->children(host).empty());
    }
    {
        // The same call with the key in place must succeed, so the earlier refusal may not be
        // remembered for this display.
        CallerKey key(locked.authorityFile());
        auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
        ASSERT_EQ(view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK)
            << ToUtf8(lastDescription());
        EXPECT_TRUE(screen->findByClass(host, "Folio External Window"));
        view = nullptr;
    }
    exitServer();
}

// A large document whose cross-reference table is broken, so that the engine has to read all of
// it to find its objects: an open that takes a while, as from a slow disk.
std::string largeDamagedPdf(int objects)
{
    std::string pdf = "%PDF-1.4\n"
                      "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] >> endobj\n";
    // Objects 1 to 3 form a valid document of one page and the rest are filler that nothing refers
    // to. With 120'000 given, the loop writes 119'996 of them.
    for (int i = 4; i < objects; ++i)
        pdf += std::to_string(i) + " 0 obj << /A " + std::to_string(i) + " /B [1 2 3] >> endobj\n";
    // The offset given for the cross-reference table lies far beyond the end of the file, so no
    // table can be found there.
    pdf += "trailer << /Root 1 0 R /Size " + std::to_string(objects) + " >>\nstartxref\n999999999\n%%EOF\n";
    return pdf;
}

TEST_F(Automation, WhileAnOpenReadsALargeFileTheServerAnswersOthers)
{
    const std::string path = dir.file("large.pdf");
    folio::server::test::writeFile(path, largeDamagedPdf(120'000));
    const std::uint32_t host = x.createWindow({300, 300});
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);

    long long probeAnswered = 0;
    int probeCount = -1;
    std::thread meanwhile([&] {
        // The open on the main thread should be reading the file by then. The probe has to be
        // answered before it finishes for the test to pass.
        std::this_thread::sleep_for(200ms);
        const std::string answer = dir.file("probe.txt");
        folio::test::shell(std::string(FOLIO_PROBE_CLIENT) + " > " + folio::test::shellQuote(answer));
        std::sscanf(readFile(answer).c_str(), "%d %lld", &probeCount, &probeAnswered);
    });
    VARIANT_BOOL ok = 0;
    BStr file = bstr(path);
    const long long start = monotonicMs();
    EXPECT_EQ(view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK)
        << ToUtf8(lastDescription());
    const long long answered = monotonicMs();
    meanwhile.join();
    EXPECT_TRUE(x.findByClass(host, "Folio External Window"));
    // A document enters the count only when its open has finished, so an answer given during the
    // read is 0; 1 would mean that it came too late.
    EXPECT_EQ(probeCount, 0) << "the other client sees no document yet";
    EXPECT_GT(probeAnswered, 0);
    EXPECT_LT(probeAnswered, answered) << "the other client waited for the open: answered " << probeAnswered - start
                                       << " ms after its start, the open after " << answered - start << " ms";
    view = nullptr;
    exitServer();
}

TEST_F(Automation, AHostDestroyedWhileItsFileIsReadFailsTheOpenAndLeavesNothingOpen)
{
    const std::string path = dir.file("large.pdf");
    folio::server::test::writeFile(path, largeDamagedPdf(120'000));
    const std::uint32_t host = x.createWindow({300, 300});
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);

    // The viewer goes away while the server reads the file.
    std::thread meanwhile([&] {
        std::this_thread::sleep_for(300ms);
        // The main thread is blocked in the open at this moment, so the window has to be destroyed
        // from here.
        x.destroyWindow(host);
    });
    // Starts as true: the failed call has to write false as well as return its error.
    VARIANT_BOOL ok = VARIANT_TRUE;
    BStr file = bstr(path);
    const HRESULT hr = view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok);
    meanwhile.join();
    // The code is the standard "invalid window handle" error in HRESULT form.
    EXPECT_EQ(hr, MakeHResult(0x80070578)) << ToUtf8(lastDescription());
    EXPECT_EQ(ok, VARIANT_FALSE);

    ComPtr<CFolioApp> app = runningApp();
    ASSERT_TRUE(app);
    LONG count = -1;
    ASSERT_EQ(app->GetNumAVDocs(&count), S_OK);
    EXPECT_EQ(count, 0);
    app = nullptr;
    view = nullptr;
    exitServer();
}

// A print whose caller has been told that it failed never prints afterwards: here the server is
// stopped in the middle of a print while the print system is stopped too, the print system goes on
// at once, the caller's call times out, and only then does the server go on.
TEST_F(Automation, APrintWhoseCallerWasToldItFailedNeverPrintsAfterwards)
{
    const char* output = std::getenv("FOLIO_TEST_PRINT_OUTPUT");
    folio::test::PrintSystem cups;
    if (!std::getenv("CUPS_SERVER") || !output || !cups.known())
        GTEST_SKIP() << "needs the private cupsd of scripts/test or scripts/with-harness";
    int status = -1;
    folio::test::shell("dbus-update-activation-environment FOLIO_PRINT_TIMEOUT_MS=2000", &status);
    ASSERT_EQ(status, 0);
    // Limits how long this process waits for a call. At 4 s it is longer than the server's 2 s for
    // printing, so a running server would answer first; only stopping the server lets this limit
    // run out.
    setenv("FOLIO_RPC_TIMEOUT_MS", "4000", 1);
    struct Restore {
        ~Restore()
        {
            unsetenv("FOLIO_RPC_TIMEOUT_MS");
            folio::test::shell("dbus-update-activation-environment FOLIO_PRINT_TIMEOUT_MS=");
        }
    } restore;

    const std::uint32_t host = x.createWindow({300, 300});
    auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    VARIANT_BOOL ok = 0;
    BStr file = bstr(marked("late.pdf", 3, "Late"));
    ASSERT_EQ(view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK);
    // Taken before the print because the thread needs it to stop exactly this process.
    const pid_t server = g_bus->OwnerPid(kAppName);
    ASSERT_GT(server, 0);
    std::remove(output);

    cups.stop();
    std::thread stall([&] {
        std::this_thread::sleep_for(500ms);
        // After half a second the print is under way and the server's 2 s have not passed.
        // Freezing the server before the print system resumes keeps it from noticing that printing
        // is possible again.
        kill(server, SIGSTOP);
        cups.resume();
    });
    const HRESULT hr = view->PrintPagesSilentEx(0, 2, 3, 1, 0, 0, 0, 0, -3, &ok);
    // Makes sure the stop signal was sent before the server is told to go on; in the reverse order
    // it would stay frozen.
    stall.join();
    EXPECT_LT(hr, 0) << "the caller's call should have timed out";
    kill(server, SIGCONT);

    // The server goes on well past its bound: the print has to be dropped, not carried out.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(waitUntil([] { return folio::test::shell("lpstat -o").empty(); }, 10s)) << folio::test::shell("lpstat -o");
    EXPECT_FALSE(std::ifstream(output).good()) << "the print that failed for its caller printed";

    // The next print prints, once.
    ASSERT_EQ(view->PrintPagesSilentEx(0, 2, 3, 1, 0, 0, 0, 0, -3, &ok), S_OK) << ToUtf8(lastDescription());
    // Shows that the dropped print did not leave the server unable to print, and that the output
    // path checked above really receives output.
    EXPECT_TRUE(waitUntil([&] { return readFile(output).find("%%Pages: 3") != std::string::npos; }, 20s));
    view = nullptr;
    exitServer();
}

// A server killed at any moment of a print leaves no held job for ever: the next server cancels
// what the killed one left behind.
TEST_F(Automation, AServerKilledDuringAPrintLeavesNoJobBehindOnceTheNextStarts)
{
    const char* output = std::getenv("FOLIO_TEST_PRINT_OUTPUT");
    if (!std::getenv("CUPS_SERVER") || !output)
        GTEST_SKIP() << "needs the private cupsd of scripts/test or scripts/with-harness";
    BStr file = bstr(marked("killed.pdf", 2, "Killed"));
    // The delays cover different moments of the print, from its first steps to a job that may
    // already be complete.
    for (const auto killAfter : {5ms, 10ms, 15ms, 20ms, 30ms, 45ms}) {
        SCOPED_TRACE("killed " + std::to_string(killAfter.count()) + " ms into the print");
        const std::uint32_t host = x.createWindow({200, 200});
        auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
        ASSERT_TRUE(view);
        VARIANT_BOOL ok = 0;
        ASSERT_EQ(view->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK);
        const pid_t server = g_bus->OwnerPid(kAppName);
        ASSERT_GT(server, 0);
        std::thread killer([&] {
            std::this_thread::sleep_for(killAfter);
            kill(server, SIGKILL);
        });
        // The result is ignored: depending on the delay the call may finish or lose its server,
        // and both are acceptable here.
        view->PrintPagesSilentEx(0, 1, 3, 1, 0, 0, 0, 0, -3, &ok);
        killer.join();
        // These references point to a dead process and must not be used again. The wait below
        // confirms that the bus has noticed, so the next creation starts a new server.
        view = nullptr;
        ASSERT_TRUE(waitUntil([] { return g_bus->OwnerPid(kAppName) == 0; }, 5s));
        // Jobs that were all in may print; what stays held is the killed server's.
        std::this_thread::sleep_for(300ms);

        // Creating an object is what starts the next server; no print is asked of it before the
        // queue is checked.
        auto next = create<CFolioAVDoc>(CLASS_FolioAVDoc);
        ASSERT_TRUE(next);
        EXPECT_TRUE(waitUntil([] { return folio::test::shell("lpstat -o").empty(); }, 10s))
            << "left behind: " << folio::test::shell("lpstat -o");
        next = nullptr;
        exitServer();
        x.destroyWindow(host);
    }
}

// One client that opens documents and never closes them meets a bound of its own, with a clear
// failure; another client still opens its documents, and a document closed makes room again.
TEST_F(Automation, AClientThatKeepsOpeningDocumentsMeetsItsBoundAndOthersStillOpen)
{
    const std::uint32_t host = x.createWindow({200, 200});
    const std::string path = marked("many.pdf", 2, "Many");
    BStr file = bstr(path);
    std::vector<ComPtr<CFolioAVDoc>> views;
    VARIANT_BOOL ok = 0;
    for (int i = 0; i < 64; ++i) {
        views.push_back(create<CFolioAVDoc>(CLASS_FolioAVDoc));
        // All 64 views share one host and one file, so the limit is on open documents and not on
        // different files or windows.
        ASSERT_EQ(views.back()->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK)
            << i << ": " << ToUtf8(lastDescription());
    }
    // Opening again into a view of its own takes the place of what that view shows.
    ASSERT_EQ(views.front()->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK);

    auto one_more = create<CFolioAVDoc>(CLASS_FolioAVDoc);
    // The 65th document is refused. Reopening into the first view just before did not use up a
    // place, or the limit would have been met there.
    EXPECT_EQ(one_more->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), MakeHResult(0x8004020F));
    const std::u16string description = lastDescription();
    EXPECT_TRUE(contains(description, FromUtf8(path)) && contains(description, u"上限の 64 個")) << ToUtf8(description);

    folio::server::test::Peer other(dir);
    EXPECT_EQ(other.ask("open " + path + " " + std::to_string(host)).rfind("ok", 0), 0u) << "another client is not bound by this one";

    // Only the document is closed and the view object is still held, so the place is freed by
    // closing and not by releasing.
    ASSERT_EQ(views.back()->Close(1, &ok), S_OK);
    // The object refused above opens now, so the refusal did not make it unusable.
    EXPECT_EQ(one_more->OpenInWindowEx(file.Get(), static_cast<LONG>(host), 4, 0, 0, 0, 1, 100, 100, 0, &ok), S_OK)
        << ToUtf8(lastDescription());
    // The peer closes its document and calls Exit, so that it no longer holds the server when this
    // client shuts down.
    other.ask("shutdown");
    one_more = nullptr;
    views.clear();
    exitServer();
}

// A client that asks for objects and never lets go meets a bound, with a description that says
// what to do; once it lets go, it gets objects again.
TEST_F(Automation, AClientThatNeverReleasesItsObjectsMeetsABound)
{
    std::vector<ComPtr<CFolioPDDoc>> held;
    HRESULT hr = S_OK;
    // The cap ends the loop even if the server never refuses, and the checks below then fail
    // instead of the test running on.
    while (held.size() < 20000) {
        ComPtr<CFolioPDDoc> doc;
        hr = CoCreateInstance(CLASS_FolioPDDoc, nullptr, CLSCTX_LOCAL_SERVER, IID_OF<CFolioPDDoc>, doc.ReleaseAndGetVoidAddressOf());
        if (FAILED(hr))
            break;
        // Keeping each reference is the point: dropped ones would free their place and the limit
        // would not be met.
        held.push_back(doc);
    }
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(held.size(), 16384u);
    const std::u16string description = lastDescription();
    EXPECT_TRUE(contains(description, u"上限の 16384 個") && contains(description, u"Release")) << ToUtf8(description);

    // Lets go of all but 100, that is 16284 objects, and the very next request has to succeed.
    held.resize(100);
    ComPtr<CFolioPDDoc> again;
    EXPECT_EQ(CoCreateInstance(CLASS_FolioPDDoc, nullptr, CLSCTX_LOCAL_SERVER, IID_OF<CFolioPDDoc>, again.ReleaseAndGetVoidAddressOf()), S_OK);
    again = nullptr;
    held.clear();
    exitServer();
}

// A caller that names a "display" where something listens but never answers, or answers a byte
// and then nothing (any local program can make one), gets a clear failure, and the server serves
// the others meanwhile: their calls are answered while the display is still being asked.
TEST_F(Automation, ADisplayThatNeverAnswersFailsItsCallerAndHoldsNobodyElse)
{
    enum class Answer { Nothing, OneByte };
    for (const Answer how : {Answer::Nothing, Answer::OneByte}) {
        SCOPED_TRACE(how == Answer::Nothing ? "a display that answers nothing" : "a display that answers one byte");
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Each case on a display number of its own: the server keeps a failure for a moment, for
        // the other callers that waited on the same display.
        int number = how == Answer::Nothing ? 90 : 140;
        for (const int last = number + 50; number < last; ++number) {
            address.sin_port = htons(static_cast<uint16_t>(6000 + number));
            if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                break;
        }
        ASSERT_EQ(listen(listener, 4), 0);
        // The display: it takes every connection, gives it a byte or nothing, and then notes when
        // the server gives up on it and hangs up (its probe has ended).
        std::atomic<bool> stop {false};
        std::vector<int> accepted;
        // In the steady clock's ticks; the largest value until it hangs up.
        std::atomic<std::int64_t> hungUpAt {std::numeric_limits<std::int64_t>::max()};
        std::thread answering([&] {
            while (!stop) {
                std::vector<pollfd> watched {{listener, POLLIN, 0}};
                for (int fd : accepted)
                    watched.push_back({fd, POLLIN, 0});
                if (poll(watched.data(), watched.size(), 20) <= 0)
                    continue;
                if (watched[0].revents & POLLIN) {
                    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        if (how == Answer::OneByte)
                            (void)!send(fd, "\1", 1, MSG_NOSIGNAL);
                        accepted.push_back(fd);
                    }
                }
                for (std::size_t i = 1; i < watched.size(); ++i) {
                    char drain[64];
                    if ((watched[i].revents & (POLLIN | POLLHUP)) && recv(watched[i].fd, drain, sizeof drain, MSG_DONTWAIT) == 0)
                        hungUpAt = std::min<std::int64_t>(hungUpAt, std::chrono::steady_clock::now().time_since_epoch().count());
                }
            }
        });
        struct Close {
            std::atomic<bool>& stop;
            std::thread& answering;
            std::vector<int>& accepted;
            int fd;
            ~Close()
            {
                stop = true;
                answering.join();
                for (int a : accepted)
                    close(a);
                close(fd);
            }
        } closeAll {stop, answering, accepted, listener};

        folio::server::test::Peer other(dir);
        ASSERT_EQ(other.ask("count"), "ok 0");
        std::string answered;
        auto answeredAt = std::chrono::steady_clock::time_point::max();
        std::thread meanwhile([&] {
            std::this_thread::sleep_for(200ms);
            answered = other.ask("count");
            answeredAt = std::chrono::steady_clock::now();
        });
        auto failedAt = std::chrono::steady_clock::time_point::min();
        {
            CallerDisplay silent("127.0.0.1:" + std::to_string(number));
            auto view = create<CFolioAVDoc>(CLASS_FolioAVDoc);
            VARIANT_BOOL ok = 0;
            BStr file = bstr(marked("silent.pdf", 2, "Silent"));
            EXPECT_EQ(view->OpenInWindowEx(file.Get(), 0x200001, 4, 0, 0, 0, 1, 100, 100, 0, &ok), MakeHResult(0x8004020A));
            failedAt = std::chrono::steady_clock::now();
            EXPECT_TRUE(contains(lastDescription(), FromUtf8("127.0.0.1:" + std::to_string(number)))) << ToUtf8(lastDescription());
        }
        meanwhile.join();
        EXPECT_EQ(answered, "ok 0");
        EXPECT_LT(answeredAt, failedAt) << "another client was held while the display was asked";
        // The server hangs up on the display as its probe ends, also when the probe went on after
        // the caller had been told.
        EXPECT_TRUE(waitUntil([&] { return hungUpAt != std::numeric_limits<std::int64_t>::max(); }, 5s)) << "the probe never ended";
        EXPECT_LT(answeredAt.time_since_epoch().count(), hungUpAt)
            << "another client was answered only once the server had given up on the display";
        other.ask("release");
    }
    exitServer();
}


// Page space and the view's pixels through the point and rectangle objects, on an upright page and
// on the turned and cropped one, whose space is the page as shown (700 x 500 points).
TEST_F(Automation, PointsMapBetweenPageSpaceAndTheViewsPixelsBothWaysOnUprightAndTurnedPages)
{
    const std::uint32_t host = x.createWindow({500, 400});
    const std::string path = dir.file("navigation.pdf");
    fixtures::writeNavigationPdf(path);
    Shown shown = show(host, path);
    ASSERT_TRUE(shown.page);
    LONG window = 0;
    ASSERT_EQ(shown.view->GetWindowHandle(&window), S_OK);
    VARIANT_BOOL ok = 0;

    const auto toDevice = [&](LONG px, LONG py) { return devicePointOf(shown.page.Get(), px, py); };
    const auto toPage = [&](LONG dx, LONG dy) { return pagePointOf(shown.page.Get(), dx, dy); };
    const auto aperture = [&] {
        ComPtr<IDispatch> out;
        EXPECT_EQ(shown.page->GetAperture(out.ReleaseAndGetAddressOf()), S_OK);
        auto rect = as<CFolioRect>(out);
        LONG l = -1, t = -1, r = -1, b = -1;
        if (rect) {
            rect->GetLeft(&l), rect->GetTop(&t), rect->GetRight(&r), rect->GetBottom(&b);
        }
        return std::array {l, t, r, b};
    };
    // Where the page is on screen: what is not the view's background.
    const auto pageOnScreen = [&] {
        QSize size;
        const auto pixels = x.pixels(static_cast<std::uint32_t>(window), &size);
        int x0 = size.width(), y0 = size.height(), x1 = -1, y1 = -1;
        for (int yy = 0; yy < size.height(); ++yy) {
            for (int xx = 0; xx < size.width(); ++xx) {
                if (pixels[static_cast<std::size_t>(yy) * size.width() + xx] != 0x6b6b6bu) // the view's background
                    x0 = std::min(x0, xx), y0 = std::min(y0, yy), x1 = std::max(x1, xx), y1 = std::max(y1, yy);
            }
        }
        return std::array {x0, y0, x1 + 1, y1 + 1};
    };

    const struct {
        int page;
        double width, height; // the page as shown, in points
    } pages[] = {{0, fixtures::kNavigationWidth, fixtures::kNavigationHeight}, {fixtures::kRotatedPage, 700, 500}};
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page);
        ASSERT_EQ(shown.page->GoTo_(p.page, &ok), S_OK);
        ASSERT_EQ(shown.page->ZoomTo(1, 100, &ok), S_OK); // the whole page
        const auto topLeft = toDevice(0, 0);
        const auto bottomRight = toDevice(static_cast<LONG>(p.width), static_cast<LONG>(p.height));
        // The page's corners are where the page is drawn, once it is.
        std::array<int, 4> drawn {};
        EXPECT_TRUE(waitUntil([&] {
            drawn = pageOnScreen();
            return std::abs(drawn[0] - topLeft.first) <= 1 && std::abs(drawn[1] - topLeft.second) <= 1
                && std::abs(drawn[2] - bottomRight.first) <= 1 && std::abs(drawn[3] - bottomRight.second) <= 1;
        }, 5s)) << drawn[0] << "," << drawn[1] << " " << drawn[2] << "," << drawn[3] << " against " << topLeft.first << ","
                << topLeft.second << " " << bottomRight.first << "," << bottomRight.second;
        EXPECT_EQ(aperture(), (std::array<LONG, 4> {0, 0, static_cast<LONG>(p.width), static_cast<LONG>(p.height)}));
        // At the actual size and larger, a page point goes to a pixel and back to itself.
        for (const int percent : {100, 200, 300}) {
            SCOPED_TRACE(percent);
            ASSERT_EQ(shown.page->ZoomTo(0, static_cast<SHORT>(percent), &ok), S_OK);
            ASSERT_EQ(shown.page->ScrollTo(40, 30, &ok), S_OK);
            for (const auto& [px, py] : {std::pair {0, 0}, std::pair {41, 33}, std::pair {123, 207}, std::pair {
                                             static_cast<int>(p.width) - 1, static_cast<int>(p.height) - 1}}) {
                const auto device = toDevice(px, py);
                EXPECT_EQ(toPage(device.first, device.second), (std::pair<LONG, LONG> {px, py}));
            }
            // The window's corner shows the point scrolled to.
            EXPECT_EQ(toPage(0, 0), (std::pair<LONG, LONG> {40, 30}));
            const auto shownPart = aperture();
            EXPECT_EQ(shownPart[0], 40);
            EXPECT_EQ(shownPart[1], 30);
        }
    }
    // Only the server's own point objects are taken.
    ComPtr<IDispatch> out;
    EXPECT_NE(shown.page->PointToDevice(nullptr, out.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_NE(ToUtf8(lastDescription()).find("FolioPoint"), std::string::npos) << ToUtf8(lastDescription());
    shutDown(shown.view, shown.doc);
}

TEST_F(Automation, TheViewModeIsSetAndReadBackAndTheContinuousStripsPageAndPointsFollowItsScroll)
{
    const std::uint32_t host = x.createWindow({500, 400});
    const std::string path = dir.file("navigation.pdf");
    fixtures::writeNavigationPdf(path);
    Shown shown = show(host, path);
    ASSERT_TRUE(shown.page);
    LONG window = 0;
    ASSERT_EQ(shown.view->GetWindowHandle(&window), S_OK);
    VARIANT_BOOL ok = 0;
    LONG mode = 0, page = -1;
    ASSERT_EQ(shown.view->GetViewMode(&mode), S_OK);
    EXPECT_EQ(mode, 1) << "single pages are the default";
    ASSERT_EQ(shown.page->ZoomTo(2, 100, &ok), S_OK); // fit width: the pages are 500 x 667, 675 apart
    ASSERT_EQ(shown.view->SetViewMode(2, &ok), S_OK) << ToUtf8(lastDescription());
    EXPECT_EQ(ok, VARIANT_TRUE);
    ASSERT_EQ(shown.view->GetViewMode(&mode), S_OK);
    EXPECT_EQ(mode, 2);
    for (const LONG unknown : {0, 3, -1}) {
        ok = VARIANT_TRUE;
        EXPECT_EQ(shown.view->SetViewMode(unknown, &ok), static_cast<HRESULT>(0x80070057)) << unknown;
        EXPECT_EQ(ok, VARIANT_FALSE);
        EXPECT_NE(ToUtf8(lastDescription()).find("nType"), std::string::npos) << ToUtf8(lastDescription());
    }
    ASSERT_EQ(shown.view->GetViewMode(&mode), S_OK);
    EXPECT_EQ(mode, 2) << "an unknown mode changes nothing";

    const auto toDevice = [&](LONG px, LONG py) { return devicePointOf(shown.page.Get(), px, py); };
    const auto toPage = [&](LONG dx, LONG dy) { return pagePointOf(shown.page.Get(), dx, dy); };
    const auto pixel = [&](int px, int py) {
        QSize size;
        const auto pixels = x.pixels(static_cast<std::uint32_t>(window), &size);
        return px >= 0 && py >= 0 && px < size.width() && py < size.height()
                   ? pixels[static_cast<std::size_t>(py) * size.width() + px]
                   : 0xdeadbeu;
    };

    // Three times nine tenths of the window down (1080 pixels): the window's upper third is on
    // page 1, which is on show, its top 675 + 8 - 1080 = -397 pixels from the window's, its
    // bottom at 270, page 2 below the gap.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(shown.page->ReadPageDown(&ok), S_OK);
    ASSERT_EQ(shown.page->GetPageNum(&page), S_OK);
    EXPECT_EQ(page, 1);
    const double scale = 500.0 / fixtures::kNavigationWidth;
    EXPECT_EQ(toDevice(0, 0), (std::pair<LONG, LONG>{0, -397}));
    EXPECT_EQ(toPage(0, 0), (std::pair<LONG, LONG>{0, static_cast<LONG>(std::lround(397 / scale))}));
    // Page 1's bottom edge and the gap below it, where the pixels are.
    const auto bottom = toDevice(300, static_cast<LONG>(fixtures::kNavigationHeight));
    EXPECT_NEAR(bottom.second, 270, 1);
    EXPECT_TRUE(waitUntil(
        [&] { return pixel(250, bottom.second - 2) == 0xffffffu && pixel(250, bottom.second + 3) == 0x6b6b6bu; }, 5s));
    ComPtr<IDispatch> out;
    ASSERT_EQ(shown.page->GetAperture(out.ReleaseAndGetAddressOf()), S_OK);
    LONG top = -1, bottomSide = -1;
    as<CFolioRect>(out)->GetTop(&top);
    as<CFolioRect>(out)->GetBottom(&bottomSide);
    EXPECT_EQ(top, std::lround(397 / scale));
    EXPECT_EQ(bottomSide, static_cast<LONG>(fixtures::kNavigationHeight))
        << "the part of the page on show ends at its bottom";
    // At 200 % page points go to pixels and back.
    ASSERT_EQ(shown.page->ZoomTo(0, 200, &ok), S_OK);
    ASSERT_EQ(shown.page->ScrollTo(40, 30, &ok), S_OK);
    EXPECT_EQ(toPage(0, 0), (std::pair<LONG, LONG>{40, 30}));
    for (const auto& [px, py] : {std::pair{41, 33}, std::pair{123, 207}, std::pair{300, 100}}) {
        const auto device = toDevice(px, py);
        EXPECT_EQ(toPage(device.first, device.second), (std::pair<LONG, LONG>{px, py}));
    }
    // GoTo_ shows the page from its top, below the gap; back to single pages it stays on show.
    ASSERT_EQ(shown.page->ZoomTo(2, 100, &ok), S_OK);
    ASSERT_EQ(shown.page->GoTo_(4, &ok), S_OK);
    EXPECT_EQ(toDevice(0, 0), (std::pair<LONG, LONG>{0, 8}));
    ASSERT_EQ(shown.view->SetViewMode(1, &ok), S_OK);
    ASSERT_EQ(shown.page->GetPageNum(&page), S_OK);
    EXPECT_EQ(page, 4);
    ASSERT_EQ(shown.view->GetViewMode(&mode), S_OK);
    EXPECT_EQ(mode, 1);
    shutDown(shown.view, shown.doc);
}

} // namespace
