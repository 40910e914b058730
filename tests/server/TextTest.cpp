// SPDX-License-Identifier: AGPL-3.0-or-later
// The document's text through the interface, on the real server started by a private bus: the
// rectangle and text-selection objects, the text of a page and of a part of it, search, and the
// selection in the view.

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"
#include "tests/bus/ActivationBus.h"
#include "tests/bus/RuntimeOnBus.h"
#include "tests/harness/Harness.h"
#include "tests/server/AutomationClients.h"
#include "tests/server/ServerOnBus.h"
#include "tests/server/TestDocuments.h"
#include "tests/server/BusSignals.h"
#include "tests/server/SelectionReader.h"
#include "tests/server/XHost.h"

#include <xcb/xtest.h>
#include "tests/fixtures/TextPdf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

using namespace com;
using namespace folio;
using namespace std::chrono_literals;

namespace {

// Tests how an out-of-process server finds, selects and hands out text, driving it through its
// automation interfaces. A global test environment points g_bus at the private bus, and the
// fixture skips a test when there is none and ends the server after each test that had one. Tests
// that need only a document open the sampler without a view, while the others put a view into an X
// window of their own and skip without a display. Painting, reloading and X input happen in the
// server's own time, so their results are polled against a deadline and not read at once.
folio::test::ActivationBus* g_bus = nullptr;

// Registered during static initialization, before main runs; googletest owns the environment and
// deletes it. The environment keeps a reference to g_bus, which is how the tests see the bus that
// SetUp starts. The idle time of 500 ms is below the second that endServer waits before it kills,
// and the 3000 ms are the search bound that the long-search tests count on. The final false lets
// the tests without a view run when DISPLAY is not set.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(
    new folio::server::test::ServerOnBus(g_bus, FOLIO_SERVER_EXECUTABLE, {{"FOLIO_SERVER_IDLE_MS", "500"}, {"FOLIO_SERVER_SEARCH_MS", "3000"}}, false));

using folio::test::as;
using folio::test::create;
using folio::test::lastDescription;

// Fixture of all tests here. It holds the helpers that turn interface calls into plain values, so
// that a test can compare sides, text and pages directly. The helpers record a failure and return
// null or a half-filled result, since an ASSERT cannot leave a function that returns a value; the
// test itself must check what it gets before using it.
class Text : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_bus)
            GTEST_SKIP() << "no private bus";
    }
    void TearDown() override
    {
        // googletest calls TearDown even after SetUp has skipped, and endServer uses the bus
        // without a check. The interface pointers that a test body held in its locals are already
        // released here.
        if (!g_bus)
            return;
        folio::server::test::endServer(g_bus);
        TakeErrorInfo(nullptr);
    }

public:
    // The four sides as one comparable value. googletest finds PrintTo through the argument's
    // type, so a failed comparison prints the numbers and not raw bytes.
    struct Sides {
        LONG left, top, right, bottom;
        bool operator==(const Sides&) const = default;
        friend void PrintTo(const Sides& s, std::ostream* out)
        {
            *out << "{" << s.left << ", " << s.top << ", " << s.right << ", " << s.bottom << "}";
        }
    };

protected:
    static Sides sidesOf(const ComPtr<CFolioRect>& rect)
    {
        // Starts from -1, so that a getter that answers S_OK without writing its side differs from
        // the zeros expected of a fresh rectangle. The rectangle must not be null.
        Sides s{-1, -1, -1, -1};
        EXPECT_EQ(rect->GetLeft(&s.left), S_OK);
        EXPECT_EQ(rect->GetTop(&s.top), S_OK);
        EXPECT_EQ(rect->GetRight(&s.right), S_OK);
        EXPECT_EQ(rect->GetBottom(&s.bottom), S_OK);
        return s;
    }
    // Gives null when the class cannot be created. The sides are set one at a time: for {10, 20,
    // 300, 400} the left side becomes 10 while the right one of the fresh rectangle is still 0, so
    // this relies on setters that do not compare a side with its opposite.
    static ComPtr<CFolioRect> rectOf(Sides s)
    {
        auto rect = create<CFolioRect>(CLASS_FolioRect);
        VARIANT_BOOL ok = 0;
        if (rect) {
            EXPECT_EQ(rect->SetLeft(s.left, &ok), S_OK);
            EXPECT_EQ(rect->SetTop(s.top, &ok), S_OK);
            EXPECT_EQ(rect->SetRight(s.right, &ok), S_OK);
            EXPECT_EQ(rect->SetBottom(s.bottom, &ok), S_OK);
            EXPECT_EQ(ok, VARIANT_TRUE);
        }
        return rect;
    }

    // The sampler opened without a view.
    ComPtr<CFolioPDDoc> openSampler()
    {
        const std::string path = dir.file("sampler.pdf");
        folio::server::test::writeFile(path, fixtures::makeTextSampler());
        auto doc = create<CFolioPDDoc>(CLASS_FolioPDDoc);
        VARIANT_BOOL ok = 0;
        BStr file(FromUtf8(path));
        // Without an object the open is not tried, and both failures end in null, which the
        // callers turn into the end of their test.
        if (!doc || doc->Open(file.Get(), &ok) != S_OK) {
            ADD_FAILURE() << "the open failed: " << ToUtf8(lastDescription());
            return nullptr;
        }
        return doc;
    }
    static std::string textOf(const ComPtr<CFolioTextSelect>& select)
    {
        BStr text;
        EXPECT_EQ(select->GetText(text.ReleaseAndGetAddressOf()), S_OK);
        return ToUtf8(text.Str());
    }
    // Null when the server made no object, whatever it answered. A null rect asks for the whole
    // page.
    static ComPtr<CFolioTextSelect> textSelect(const ComPtr<CFolioPDDoc>& doc, LONG page, IDispatch* rect, HRESULT expected = S_OK)
    {
        ComPtr<IDispatch> made;
        EXPECT_EQ(doc->CreateTextSelect(page, rect, made.ReleaseAndGetAddressOf()), expected) << ToUtf8(lastDescription());
        return made ? as<CFolioTextSelect>(made) : nullptr;
    }

    // A view of `path` in a host window of the test's own, fit width, and its page view.
    struct Shown {
        ComPtr<CFolioAVDoc> view;
        // Stays null when the open or the request for the page view fails, so tests check both
        // view and page before they go on.
        ComPtr<CFolioAVPageView> page;
        std::uint32_t host = 0;
    };
    Shown show(const std::string& path, QSize size = {600, 800})
    {
        // The host window has to exist before the open, which is given its id. It belongs to the
        // fixture's X connection and so outlasts the view that the test body holds.
        Shown shown {create<CFolioAVDoc>(CLASS_FolioAVDoc), nullptr, x.createWindow(size)};
        VARIANT_BOOL ok = 0;
        BStr file(FromUtf8(path));
        if (!shown.view || shown.view->OpenInWindowEx(file.Get(), static_cast<LONG>(shown.host), 0, 0, 0, 0, 2, 100, -1, -1, &ok) != S_OK) {
            ADD_FAILURE() << "the open failed: " << ToUtf8(lastDescription());
            // The view is still set here although nothing is open in it; only the null page tells
            // the caller.
            return shown;
        }
        ComPtr<IDispatch> dispatch;
        if (shown.view->GetAVPageView(dispatch.ReleaseAndGetAddressOf()) == S_OK)
            shown.page = as<CFolioAVPageView>(dispatch);
        return shown;
    }
    std::string sampler()
    {
        const std::string path = dir.file("sampler.pdf");
        folio::server::test::writeFile(path, fixtures::makeTextSampler());
        return path;
    }
    // What the view has selected now: its page (-1 for nothing) and text.
    static std::pair<LONG, std::string> selected(const ComPtr<CFolioAVDoc>& view)
    {
        ComPtr<IDispatch> made;
        EXPECT_EQ(view->GetTextSelect(made.ReleaseAndGetAddressOf()), S_OK);
        // No selection is a success without an object, not an error, and becomes page -1 with
        // empty text.
        if (!made)
            return {-1, ""};
        const auto select = as<CFolioTextSelect>(made);
        LONG page = -1;
        EXPECT_EQ(select->GetPage(&page), S_OK);
        return {page, textOf(select)};
    }
    static LONG pageOf(const ComPtr<CFolioAVPageView>& page)
    {
        LONG n = -1;
        EXPECT_EQ(page->GetPageNum(&n), S_OK);
        return n;
    }

    // Both members outlive TearDown, so the server has been ended before its files and host
    // windows go away.
    folio::server::test::TempDir dir;
    folio::server::test::XHost x;
};

TEST_F(Text, ARectangleMadeByItsClassHoldsWhatItIsGiven)
{
    auto fresh = create<CFolioRect>(CLASS_FolioRect);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(sidesOf(fresh), (Text::Sides{0, 0, 0, 0}));
    // Each side is kept as given, in whatever order, negative and large ones too.
    for (const Sides s : {Sides{10, 20, 300, 400}, Sides{300, 400, 10, 20}, Sides{-5, -7, 1000000, 2000000}}) {
        auto rect = rectOf(s);
        ASSERT_TRUE(rect);
        EXPECT_EQ(sidesOf(rect), s);
    }
}

TEST_F(Text, ADocumentGivesTheTextOfAPageAndOfARectangleOnIt)
{
    const auto doc = openSampler();
    ASSERT_TRUE(doc);
    // A case without rect asks for the whole page. The number of boxes follows the lines: three
    // for the right column's three lines, one for a single line, none where there is no text.
    const struct {
        const char* what;
        LONG page;
        std::optional<Sides> rect;
        std::string text;
        LONG boxes;
    } cases[] = {
        {"the whole Japanese page", fixtures::kJapanesePage, std::nullopt, fixtures::kJapaneseLine, 1},
        {"the whole last page", fixtures::kLastWordPage, std::nullopt, "Only here: Zebrafish.", 1},
        {"the right column", fixtures::kColumnsPage, Sides {330, 80, 595, 150}, "Right column one\nRight column two\nRight column three", 3},
        {"the page without text", fixtures::kNoTextPage, std::nullopt, "", 0},
        {"an empty corner", fixtures::kLatinPage, Sides {500, 700, 590, 840}, "", 0},
    };
    for (const auto& c : cases) {
        ComPtr<CFolioRect> rect = c.rect ? rectOf(*c.rect) : nullptr;
        const auto select = textSelect(doc, c.page, rect.Get());
        // An area without text must still give an object, with empty text and no boxes, and not a
        // null one.
        ASSERT_TRUE(select) << c.what;
        EXPECT_EQ(textOf(select), c.text) << c.what;
        LONG page = -1, boxes = -1;
        EXPECT_EQ(select->GetPage(&page), S_OK);
        EXPECT_EQ(page, c.page) << c.what;
        EXPECT_EQ(select->GetNumBoxes(&boxes), S_OK);
        EXPECT_EQ(boxes, c.boxes) << c.what;
        // Each box lies inside the bounding rectangle, which lies inside the rectangle asked for.
        ComPtr<IDispatch> bound;
        ASSERT_EQ(select->GetBoundingRect(bound.ReleaseAndGetAddressOf()), S_OK);
        // The bounding rectangle is asked for even when there are no boxes; the loop below then
        // has nothing to compare.
        const Sides all = sidesOf(as<CFolioRect>(bound));
        for (LONG i = 0; i < boxes; ++i) {
            ComPtr<IDispatch> box;
            ASSERT_EQ(select->GetBox(i, box.ReleaseAndGetAddressOf()), S_OK);
            const Sides s = sidesOf(as<CFolioRect>(box));
            EXPECT_TRUE(s.left >= all.left && s.top >= all.top && s.right <= all.right && s.bottom <= all.bottom) << c.what;
            EXPECT_LT(s.left, s.right) << c.what;
            EXPECT_LT(s.top, s.bottom) << c.what;
        }
        // A margin of 12 is allowed around the rectangle asked for. For the right column the left
        // side may go down to 330 - 12 = 318 and the bottom up to 150 + 12 = 162. Without boxes
        // there is no extent to hold against it.
        if (c.rect && boxes > 0) {
            EXPECT_GE(all.left, c.rect->left - 12) << c.what;
            EXPECT_LE(all.bottom, c.rect->bottom + 12) << c.what;
        }
        ComPtr<IDispatch> none;
        // Boxes count from 0, so the number of boxes is the first index that is refused: 3 for the
        // right column, and 0 already for a page without text. The code is the standard one for an
        // invalid argument, and no object may come with it.
        EXPECT_EQ(select->GetBox(boxes, none.ReleaseAndGetAddressOf()), MakeHResult(0x80070057)) << c.what;
        EXPECT_FALSE(none);
    }
}

TEST_F(Text, ATextOfAPageThatIsNotOrOfAnotherObjectFailsAndSaysWhy)
{
    const auto doc = openSampler();
    ASSERT_TRUE(doc);
    // Pages count from 0, which makes kSamplerPages itself the first page that does not exist; the
    // message for it names the valid range, 0 to 5. Only a part of each message is compared.
    const struct {
        const char* what;
        LONG page;
        IDispatch* rect;
        std::u16string says;
    } cases[] = {
        {"page -1", -1, nullptr, u"ページ -1 はありません"},
        {"a page past the last", fixtures::kSamplerPages, nullptr, u"0 から 5 まで"},
        // The document object is no rectangle.
        {"a document for a rectangle", 0, static_cast<CFolioPDDoc*>(doc.Get()), u"CreateTextSelect には、このサーバーから受け取った Folio.CFolioRect"},
    };
    for (const auto& c : cases) {
        // A new pointer for each case, so that an object seen after the call can only come from
        // that call.
        ComPtr<IDispatch> made;
        EXPECT_EQ(doc->CreateTextSelect(c.page, c.rect, made.ReleaseAndGetAddressOf()), MakeHResult(0x80070057)) << c.what;
        EXPECT_FALSE(made) << c.what;
        const std::u16string description = lastDescription();
        EXPECT_NE(description.find(c.says), std::u16string::npos) << c.what << ": " << ToUtf8(description);
    }
}

TEST_F(Text, FindTextSelectsAndShowsEachHitInTurnAndWrapsOnceRoundTheDocument)
{
    if (!x.connected())
        GTEST_SKIP() << "needs an X display";
    const Shown shown = show(sampler());
    ASSERT_TRUE(shown.view && shown.page);
    // The steps share one view and build on each other: a search without reset goes on behind the
    // hit before it, and a failed one must leave the page and selection of the last success. A
    // step moved or added changes what the later ones should find.
    const struct {
        const char* query;
        // With matchCase, ZEBRAFISH does not match the document's Zebrafish. With wholeWords,
        // hyphen is not found, as it is there the first part of a word broken over two lines. With
        // reset, the search starts at the top of the page on show and not behind the last hit.
        LONG matchCase, wholeWords, reset;
        VARIANT_BOOL found;
        LONG page;         // on show afterwards
        // The text as the document spells it, not as the query does: COLUMN THREE selects "column
        // three".
        std::string text;  // selected afterwards
    } steps[] = {
        {"column", 0, 0, 0, VARIANT_TRUE, fixtures::kColumnsPage, "column"},
        {"COLUMN THREE", 0, 0, 0, VARIANT_TRUE, fixtures::kColumnsPage, "column three"},
        // After the left column's third line, the right column's.
        {"column three", 0, 0, 0, VARIANT_TRUE, fixtures::kColumnsPage, "column three"},
        {"zebrafish", 0, 1, 0, VARIANT_TRUE, fixtures::kLastWordPage, "Zebrafish"},
        // Round the document once, back to the only hit.
        {"zebrafish", 0, 1, 0, VARIANT_TRUE, fixtures::kLastWordPage, "Zebrafish"},
        // From the page on show's start, round to the first page.
        {"office", 0, 0, 1, VARIANT_TRUE, fixtures::kLatinPage, "office"},
        {"検索", 0, 0, 0, VARIANT_TRUE, fixtures::kJapanesePage, "検索"},
        // Nothing found changes nothing.
        {"ZEBRAFISH", 1, 0, 0, VARIANT_FALSE, fixtures::kJapanesePage, "検索"},
        {"hyphen", 0, 1, 0, VARIANT_FALSE, fixtures::kJapanesePage, "検索"},
        {"nowhere at all", 0, 0, 1, VARIANT_FALSE, fixtures::kJapanesePage, "検索"},
    };
    for (const auto& s : steps) {
        const BStr query(FromUtf8(s.query));
        // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a call that leaves the result
        // unwritten fails the comparison.
        VARIANT_BOOL found = 7;
        ASSERT_EQ(shown.view->FindText(query.Get(), s.matchCase, s.wholeWords, s.reset, &found), S_OK) << s.query << ": " << ToUtf8(lastDescription());
        EXPECT_EQ(found, s.found) << s.query;
        EXPECT_EQ(pageOf(shown.page), s.page) << s.query;
        EXPECT_EQ(selected(shown.view), std::make_pair(s.page, s.text)) << s.query;
    }
    VARIANT_BOOL ok = 0;
    EXPECT_EQ(shown.view->ClearSelection(&ok), S_OK);
    EXPECT_EQ(selected(shown.view).first, -1);
}

TEST_F(Text, ATextSelectedThroughTheInterfaceIsShownAndHighlighted)
{
    if (!x.connected())
        GTEST_SKIP() << "needs an X display";
    const std::string path = sampler();
    const Shown shown = show(path);
    ASSERT_TRUE(shown.view && shown.page);
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(shown.view->GetPDDoc(dispatch.ReleaseAndGetAddressOf()), S_OK);
    // The selection is made on the view's own document, not on a second open of the same file, as
    // it is handed back to that view below.
    const auto doc = as<CFolioPDDoc>(dispatch);
    const auto rect = rectOf({60, 85, 125, 105});
    const auto select = textSelect(doc, fixtures::kLatinPage, rect.Get());
    ASSERT_TRUE(select);
    EXPECT_EQ(textOf(select), "The office");

    VARIANT_BOOL ok = 0;
    // Another page is put on show first. Otherwise it could not be seen that SetTextSelection
    // leaves the page alone and that ShowTextSelect is what turns it.
    EXPECT_EQ(shown.page->GoTo_(fixtures::kColumnsPage, &ok), S_OK);
    EXPECT_EQ(shown.view->SetTextSelection(select.Get(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(pageOf(shown.page), fixtures::kColumnsPage) << "selecting does not turn the page";
    EXPECT_EQ(selected(shown.view), std::make_pair(LONG {fixtures::kLatinPage}, std::string("The office")));
    EXPECT_EQ(shown.view->ShowTextSelect(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(pageOf(shown.page), fixtures::kLatinPage);

    // The highlight is painted: blue over the first line's words, where the page is white or black.
    LONG handle = 0;
    ASSERT_EQ(shown.view->GetWindowHandle(&handle), S_OK);
    const auto tinted = [&] {
        QSize size;
        const auto pixels = x.pixels(static_cast<std::uint32_t>(handle), &size);
        // Counts pixels whose blue exceeds their red by more than 40. White (255 against 255),
        // black and the greys between them have equal parts and never count, so smoothed letter
        // edges in grey do not disturb it.
        return std::count_if(pixels.begin(), pixels.end(), [](std::uint32_t p) {
            const int r = (p >> 16) & 0xff, b = p & 0xff;
            return b > r + 40;
        });
    };
    // The call may return before the window is repainted, so the pixels are read again every 20 ms
    // for up to 5 seconds. The check after the loop takes a fresh count and fails if the time ran
    // out.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (tinted() < 200 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(tinted(), 200);
    EXPECT_EQ(shown.view->ClearSelection(&ok), S_OK);
    const auto cleared = std::chrono::steady_clock::now() + 5s;
    while (tinted() > 0 && std::chrono::steady_clock::now() < cleared)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(tinted(), 0);
    EXPECT_EQ(shown.view->ShowTextSelect(&ok), S_OK);
    // With nothing selected there is nothing to show: the call succeeds and answers false.
    EXPECT_EQ(ok, VARIANT_FALSE);

    // Another object than a text selection of this server's is refused.
    EXPECT_EQ(shown.view->SetTextSelection(static_cast<CFolioRect*>(rect.Get()), &ok), MakeHResult(0x80070057));
}

TEST_F(Text, ALongSearchGivesWayToAPageChange)
{
    if (!x.connected())
        GTEST_SKIP() << "needs an X display";
    const std::string path = dir.file("manual.pdf");
    folio::server::test::writeFile(path, fixtures::makeProse(3000));
    const Shown shown = show(path);
    ASSERT_TRUE(shown.view && shown.page);
    // A second client of the same server, needed because FindText keeps this thread waiting until
    // the search ends. It attaches before the search, so that only the page change falls into it.
    folio::server::test::Peer peer(dir);
    ASSERT_EQ(peer.ask("attach"), "ok 3000");
    std::string turned;
    std::thread other([&] {
        // Gives the search time to begin, so that the page change meets it under way.
        std::this_thread::sleep_for(300ms);
        turned = peer.ask("goto 7");
    });
    const BStr query(u"Zebrafish");
    VARIANT_BOOL found = 7;
    const auto started = std::chrono::steady_clock::now();
    // The result is only stored here and checked after the join. An assertion that left the test
    // earlier would destroy a thread that can still be joined, which ends the whole program; the
    // join also makes it safe to read what the thread wrote into turned.
    const HRESULT hr = shown.view->FindText(query.Get(), 0, 0, 0, &found);
    other.join();
    EXPECT_EQ(turned, "ok 7");
    // The standard code for a cancelled operation, unlike the timeout code accepted further down.
    // The page is then the one the other client asked for, and nothing is selected.
    EXPECT_EQ(hr, MakeHResult(0x800704C7)) << ToUtf8(lastDescription());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(pageOf(shown.page), 7);
    EXPECT_EQ(selected(shown.view).first, -1);
    // Asked again, the search goes on to its end, or to its bound (3 s here), which it says.
    const auto again = std::chrono::steady_clock::now();
    const HRESULT second = shown.view->FindText(query.Get(), 0, 0, 0, &found);
    // Which way this goes depends on the machine's speed. A search that gets through finds the
    // word on the last page, 2999 of 3000 counted from 0; one that does not must report a timeout,
    // within 6 seconds for a bound of 3.
    if (second == S_OK) {
        EXPECT_EQ(found, VARIANT_TRUE);
        EXPECT_EQ(pageOf(shown.page), 2999);
    } else {
        EXPECT_EQ(second, MakeHResult(0x800705B4)) << ToUtf8(lastDescription());
        EXPECT_LT(std::chrono::steady_clock::now() - again, 6s);
    }
    peer.ask("release");
}

TEST_F(Text, AListenerHearsOfEveryChangeOfTheSelectionAndOfNoneThatChangesNothing)
{
    if (!x.connected())
        GTEST_SKIP() << "needs an X display";
    folio::server::test::SignalListener listener;
    ASSERT_TRUE(listener.ready());
    const Shown shown = show(sampler());
    ASSERT_TRUE(shown.view && shown.page);
    // Throws away the signals that opening the view caused, so that heard() starts from nothing.
    listener.drain();
    // Takes the signals since the last call and keeps the arguments of the selection changes, in
    // their order. Each carries the page and the length of the text: "office" on the first page
    // gives 0 and 6, a cleared selection -1 and 0.
    const auto heard = [&] {
        std::vector<std::vector<std::string>> selections;
        for (const auto& s : listener.drain())
            if (s.member == "SelectionChanged")
                selections.push_back(s.arguments);
        return selections;
    };
    VARIANT_BOOL ok = 0;
    const BStr office(u"office");
    ASSERT_EQ(shown.view->FindText(office.Get(), 0, 0, 1, &ok), S_OK);
    EXPECT_EQ(heard(), (std::vector<std::vector<std::string>> {{"0", "6"}}));
    ASSERT_EQ(shown.view->ClearSelection(&ok), S_OK);
    EXPECT_EQ(heard(), (std::vector<std::vector<std::string>> {{"-1", "0"}}));
    ASSERT_EQ(shown.view->ClearSelection(&ok), S_OK);
    EXPECT_EQ(heard(), (std::vector<std::vector<std::string>> {}));
}

TEST_F(Text, ASearchWhileTheFileIsRewrittenEndsAndTheNewFileIsSearchedNext)
{
    if (!x.connected())
        GTEST_SKIP() << "needs an X display";
    const std::string path = dir.file("manual.pdf");
    folio::server::test::writeFile(path, fixtures::makeProse(3000));
    const Shown shown = show(path);
    ASSERT_TRUE(shown.view && shown.page);
    // A shorter manual written over it while the search reads the long one.
    const std::string shorter = fixtures::makeProse(40, "Axolotl");
    std::thread writer([&] {
        std::this_thread::sleep_for(200ms);
        // Written beside the old file and then renamed over it. A rename within a directory
        // replaces the file in one step, so the server meets either the long manual or the
        // complete short one, never a half-written file.
        const std::string next = path + ".new";
        folio::server::test::writeFile(next, shorter);
        std::rename(next.c_str(), path.c_str());
    });
    const BStr query(u"Zebrafish");
    VARIANT_BOOL found = 7;
    const auto started = std::chrono::steady_clock::now();
    // As in the test above, the thread is joined before the result is checked.
    const HRESULT hr = shown.view->FindText(query.Get(), 0, 0, 0, &found);
    writer.join();
    // The reload ends the search (a moment after the rename, well before the search's bound of 3 s).
    EXPECT_EQ(hr, MakeHResult(0x800704C7)) << ToUtf8(lastDescription());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    // The new file is shown, and searched.
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(shown.view->GetPDDoc(dispatch.ReleaseAndGetAddressOf()), S_OK);
    const auto doc = as<CFolioPDDoc>(dispatch);
    LONG pages = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The comma expression asks for the number of pages anew on each round and then compares it.
    // The document may report the old number for a while after the search has ended.
    while ((doc->GetNumPages(&pages), pages) != 40 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pages, 40);
    const BStr axolotl(u"axolotl");
    // Written in small letters while the file has "Axolotl", which matches as matchCase is 0. The
    // hit is on the last of the 40 pages, number 39.
    ASSERT_EQ(shown.view->FindText(axolotl.Get(), 0, 0, 1, &found), S_OK) << ToUtf8(lastDescription());
    EXPECT_EQ(found, VARIANT_TRUE);
    EXPECT_EQ(pageOf(shown.page), 39);
}

// The pointer and keys of the test's X display, as a person uses them in the view window.
class Pointer {
public:
    // A connection of its own, to the display that DISPLAY names. The setup data is used without a
    // check, so a Pointer is made only after the test has seen that the display can be reached.
    Pointer() : m_c(xcb_connect(nullptr, nullptr)) { m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root; }
    ~Pointer() { xcb_disconnect(m_c); }
    // (x, y) of `window` on the screen.
    void moveTo(std::uint32_t window, int x, int y)
    {
        // The window's origin is asked for at each move, as the fake motion takes coordinates of
        // the root window. xcb allocates the reply and leaves freeing it to the caller; without a
        // reply the origin counts as (0, 0).
        auto* at = xcb_translate_coordinates_reply(m_c, xcb_translate_coordinates(m_c, window, m_root, 0, 0), nullptr);
        const int ox = at ? at->dst_x : 0, oy = at ? at->dst_y : 0;
        std::free(at);
        // The 0 after the event type makes the motion absolute, not relative to where the pointer
        // is.
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, static_cast<std::int16_t>(ox + x),
                            static_cast<std::int16_t>(oy + y), 0);
        sync();
    }
    void button(bool down)
    {
        // A fake button event carries no position of its own: it happens wherever the pointer is,
        // so the callers move it first.
        xcb_test_fake_input(m_c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }
    void click(std::uint32_t window, int x, int y, int times = 1)
    {
        moveTo(window, x, y);
        // The presses follow each other without a pause, so that they count as one double or
        // triple click.
        for (int k = 0; k < times; ++k) {
            button(true);
            button(false);
        }
    }
    // A drag in steps, as a hand moves.
    void drag(std::uint32_t window, int x0, int y0, int x1, int y1)
    {
        moveTo(window, x0, y0);
        button(true);
        // Multiplied before divided, so that the last step lands exactly on the end. Over 490
        // pixels the steps are 61, 122, 183 and so on up to 490; dividing first would stop at 8 *
        // 61 = 488.
        for (int k = 1; k <= 8; ++k)
            moveTo(window, x0 + (x1 - x0) * k / 8, y0 + (y1 - y0) * k / 8);
        button(false);
    }
    // A click with Shift held.
    void shiftClick(std::uint32_t window, int x, int y)
    {
        // XTest takes keycodes, which depend on the keyboard map, so the keysym of the left Shift
        // key is looked up first.
        const xcb_keycode_t shift = keycodeOf(0xffe1);
        moveTo(window, x, y);
        xcb_test_fake_input(m_c, XCB_KEY_PRESS, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        button(true);
        button(false);
        // Key state belongs to the X server and not to this connection: a Shift left down would
        // change every later click.
        xcb_test_fake_input(m_c, XCB_KEY_RELEASE, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }
    // Ctrl and a letter's key.
    void control(std::uint32_t letterKeysym)
    {
        // The keysym of a Latin letter is its character code, which is why callers can pass 'a' or
        // 'c'. The modifier goes down first and comes up last, so that the letter is both pressed
        // and released under it.
        const xcb_keycode_t ctrl = keycodeOf(0xffe3), key = keycodeOf(letterKeysym);
        xcb_test_fake_input(m_c, XCB_KEY_PRESS, ctrl, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_c, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_c, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_c, XCB_KEY_RELEASE, ctrl, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

private:
    // A round trip: the reply comes only after the X server has handled the requests sent before
    // it, which also flushes xcb's buffer. The events are then delivered, but the program that
    // gets them may not have acted on them yet.
    void sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }
    // Finds the first key that carries the keysym in any of its columns, or 0, which is no valid
    // keycode. The map is one flat array with a row of `per` keysyms for each keycode: with a
    // lowest keycode of 8 and 7 columns, row 42 starts at index 294 and stands for keycode 50.
    xcb_keycode_t keycodeOf(std::uint32_t keysym)
    {
        const xcb_setup_t* setup = xcb_get_setup(m_c);
        auto* map = xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, setup->min_keycode, static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
            nullptr);
        xcb_keycode_t found = 0;
        if (map) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
            const int per = map->keysyms_per_keycode;
            for (int k = 0; k <= setup->max_keycode - setup->min_keycode && !found; ++k)
                for (int j = 0; j < per && !found; ++j)
                    if (syms[k * per + j] == keysym)
                        found = static_cast<xcb_keycode_t>(setup->min_keycode + k);
            std::free(map);
        }
        return found;
    }

    xcb_connection_t* m_c;
    xcb_window_t m_root = 0;
};

TEST_F(Text, ADragADoubleAndATripleClickSelectWhatAPastingProgramThenGets)
{
    if (!x.connected())
        GTEST_SKIP() << "needs an X display";
    const Shown shown = show(sampler());
    ASSERT_TRUE(shown.view && shown.page);
    LONG handle = 0;
    ASSERT_EQ(shown.view->GetWindowHandle(&handle), S_OK);
    // The server's own window inside the host window. The pointer aims at it, its pixels are read,
    // and it is the expected owner of the clipboard.
    const auto view = static_cast<std::uint32_t>(handle);
    // Fit width in a 600 pixel window: 600 / 595 pixels a point, the page's top at the window's.
    const double scale = 600.0 / 595;
    // From points to whole pixels, rounded down: 560 points are 564.7 pixels and become 564.
    const auto px = [&](double points) { return static_cast<int>(points * scale); };
    // Four points above the baseline, so that the pointer is within the height of the letters.
    const int line = px(fixtures::kLatinBaseline - 4);
    // The page's text is read once the page is drawn.
    std::this_thread::sleep_for(1500ms);
    folio::server::test::SelectionReader paste;
    // PRIMARY is the X selection that holds marked text without a copy command. It is read as
    // another program would, and a refusal becomes a text that no case expects.
    const auto primary = [&] {
        const auto answer = paste.convert("PRIMARY", "UTF8_STRING", {});
        return answer ? answer->data : std::string("(refused)");
    };
    Pointer pointer;
    // The order matters: Shift+click extends what the drag before it selected. Neighbouring cases
    // must also expect different texts, or the wait below would be satisfied by the selection of
    // the case before. An empty `selected` stands for the whole page, which is recognised by its
    // first line and its second paragraph.
    const struct {
        const char* what;
        std::function<void()> act;
        std::string selected;
    } cases[] = {
        {"a drag along the first line, past its end",
         [&] { pointer.drag(view, px(fixtures::kLatinLeft + 1), line, px(560), line); }, fixtures::kLatinFirstLine},
        {"a double click on a word", [&] { pointer.click(view, px(fixtures::kLatinLeft + 40), line, 2); }, "office"},
        {"a triple click", [&] { pointer.click(view, px(fixtures::kLatinLeft + 40), line, 3); }, fixtures::kLatinFirstLine},
        {"a drag down over two lines", [&] { pointer.drag(view, px(73), px(156), px(96), px(171)); }, "Careful hyphen-\nation"},
        {"Shift+click past the second line's end extends it",
         [&] { pointer.shiftClick(view, px(560), px(171)); }, std::string(fixtures::kLatinHyphenStart) + "\n" + fixtures::kLatinHyphenEnd},
        {"Ctrl+A", [&] { pointer.control('a'); }, ""},
    };
    for (const auto& c : cases) {
        std::this_thread::sleep_for(500ms); // apart from the last click: not one more of it
        c.act();
        // The server takes the X events in its own time: what it selected is asked until it
        // changed, for a while.
        const auto before = std::chrono::steady_clock::now();
        std::pair<LONG, std::string> now = selected(shown.view);
        while (std::chrono::steady_clock::now() - before < 5s
               && (c.selected.empty() ? now.second.find(fixtures::kLatinSecondParagraph) == std::string::npos : now.second != c.selected)) {
            std::this_thread::sleep_for(50ms);
            now = selected(shown.view);
        }
        const auto [page, text] = now;
        if (c.selected.empty()) {
            // The whole page's text.
            EXPECT_EQ(text.substr(0, std::strlen(fixtures::kLatinFirstLine)), fixtures::kLatinFirstLine) << c.what;
            EXPECT_NE(text.find(fixtures::kLatinSecondParagraph), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(text, c.selected) << c.what;
        }
        EXPECT_EQ(page, fixtures::kLatinPage) << c.what;
        // Compared with the text the interface gave and not with the expected one, so that both
        // ways to the selection must agree, for the whole page too.
        EXPECT_EQ(primary(), text) << c.what;
    }
    // Ctrl+C puts the selection on the clipboard, in each of the forms a program asks for.
    pointer.control('c');
    // Waits until the view's window owns the clipboard; a request sent earlier could still reach
    // no owner or another one. The selection at this point is the whole page from Ctrl+A.
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         paste.owner("CLIPBOARD") != view && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
        const auto answer = paste.convert("CLIPBOARD", target, {});
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->data.substr(0, std::strlen(fixtures::kLatinFirstLine)), fixtures::kLatinFirstLine) << target;
    }
    // The highlight shows; a click beside the text clears it.
    const auto tinted = [&] {
        const auto pixels = x.pixels(view);
        return std::count_if(pixels.begin(), pixels.end(), [](std::uint32_t p) { return (p & 0xff) > ((p >> 16) & 0xff) + 40; });
    };
    // Well above the 200 asked for when two words are highlighted, as the whole page's text is
    // selected here.
    EXPECT_GT(tinted(), 500);
    std::this_thread::sleep_for(500ms);
    pointer.click(view, px(300), px(600));
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         selected(shown.view).first != -1 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    // The selection is gone before the window need be repainted, so the highlight gets a moment to
    // disappear before the pixels are counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(selected(shown.view).first, -1);
    EXPECT_EQ(tinted(), 0);
}

} // namespace
