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

} // namespace
