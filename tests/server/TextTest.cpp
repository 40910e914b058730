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
#include "tests/fixtures/TextPdf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

using namespace com;
using namespace folio;
using namespace std::chrono_literals;

namespace {

folio::test::ActivationBus* g_bus = nullptr;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(
    new folio::server::test::ServerOnBus(g_bus, FOLIO_SERVER_EXECUTABLE, {{"FOLIO_SERVER_IDLE_MS", "500"}}, false));

using folio::test::as;
using folio::test::create;
using folio::test::lastDescription;

class Text : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_bus)
            GTEST_SKIP() << "no private bus";
    }
    void TearDown() override
    {
        if (!g_bus)
            return;
        folio::server::test::endServer(g_bus);
        TakeErrorInfo(nullptr);
    }

public:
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
        Sides s{-1, -1, -1, -1};
        EXPECT_EQ(rect->GetLeft(&s.left), S_OK);
        EXPECT_EQ(rect->GetTop(&s.top), S_OK);
        EXPECT_EQ(rect->GetRight(&s.right), S_OK);
        EXPECT_EQ(rect->GetBottom(&s.bottom), S_OK);
        return s;
    }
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
    static ComPtr<CFolioTextSelect> textSelect(const ComPtr<CFolioPDDoc>& doc, LONG page, IDispatch* rect, HRESULT expected = S_OK)
    {
        ComPtr<IDispatch> made;
        EXPECT_EQ(doc->CreateTextSelect(page, rect, made.ReleaseAndGetAddressOf()), expected) << ToUtf8(lastDescription());
        return made ? as<CFolioTextSelect>(made) : nullptr;
    }

    folio::server::test::TempDir dir;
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
        const Sides all = sidesOf(as<CFolioRect>(bound));
        for (LONG i = 0; i < boxes; ++i) {
            ComPtr<IDispatch> box;
            ASSERT_EQ(select->GetBox(i, box.ReleaseAndGetAddressOf()), S_OK);
            const Sides s = sidesOf(as<CFolioRect>(box));
            EXPECT_TRUE(s.left >= all.left && s.top >= all.top && s.right <= all.right && s.bottom <= all.bottom) << c.what;
            EXPECT_LT(s.left, s.right) << c.what;
            EXPECT_LT(s.top, s.bottom) << c.what;
        }
        if (c.rect && boxes > 0) {
            EXPECT_GE(all.left, c.rect->left - 12) << c.what;
            EXPECT_LE(all.bottom, c.rect->bottom + 12) << c.what;
        }
        ComPtr<IDispatch> none;
        EXPECT_EQ(select->GetBox(boxes, none.ReleaseAndGetAddressOf()), MakeHResult(0x80070057)) << c.what;
        EXPECT_FALSE(none);
    }
}

TEST_F(Text, ATextOfAPageThatIsNotOrOfAnotherObjectFailsAndSaysWhy)
{
    const auto doc = openSampler();
    ASSERT_TRUE(doc);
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
        ComPtr<IDispatch> made;
        EXPECT_EQ(doc->CreateTextSelect(c.page, c.rect, made.ReleaseAndGetAddressOf()), MakeHResult(0x80070057)) << c.what;
        EXPECT_FALSE(made) << c.what;
        const std::u16string description = lastDescription();
        EXPECT_NE(description.find(c.says), std::u16string::npos) << c.what << ": " << ToUtf8(description);
    }
}

} // namespace
