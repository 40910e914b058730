// SPDX-License-Identifier: AGPL-3.0-or-later
// The engine's text layer on documents of known text: what each page of the sampler reads as, the
// text of a part of a page, words and lines under a point, and hostile documents within bounds.

#include "server/engine/Engine.h"
#include "server/render/TextSearch.h"
#include "tests/fixtures/HostilePdf.h"
#include "tests/fixtures/TextPdf.h"
#include "tests/harness/Harness.h"
#include "tests/server/TestDocuments.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace folio::server {
namespace {

using namespace fixtures;

class PageTextTest : public ::testing::Test {
protected:
    std::shared_ptr<EngineDocument> open(const std::string& name, const std::string& bytes)
    {
        const std::string path = dir.file(name);
        test::writeFile(path, bytes);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto result = engine->open(fd);
        ::close(fd);
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().detail);
        return result.ok() ? result.value() : nullptr;
    }
    std::shared_ptr<const PageText> textOfPage(EngineDocument& doc, int page)
    {
        auto text = doc.pageText(page);
        EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().detail);
        return text.ok() ? text.value() : std::make_shared<const PageText>();
    }
    static std::string whole(const PageText& text) { return textOf(text, {{0, static_cast<int>(text.chars.size())}}); }

    folio::test::ScratchDir dir;
    std::unique_ptr<Engine> engine = createMuPdfEngine();
};

TEST_F(PageTextTest, EachPageOfTheSamplerReadsAsItsTextInReadingOrder)
{
    auto doc = open("sampler.pdf", makeTextSampler());
    ASSERT_TRUE(doc);
    const struct {
        int page;
        std::string text;
        std::size_t blocks; // at least
    } cases[] = {
        {kLatinPage,
         std::string(kLatinFirstLine) + "\n\n" + "Ligatures: the office finds efficient workflow." + "\n\n" + kLatinHyphenStart + "\n"
             + kLatinHyphenEnd + "\n\n" + kLatinSecondParagraph,
         3},
        {kJapanesePage, kJapaneseLine, 1},
        {kColumnsPage, "Left column one\nLeft column two\nLeft column three\n\nRight column one\nRight column two\nRight column three", 2},
        {kTurnedPage, "Rotated words read upwards", 1},
        {kNoTextPage, "", 0},
        {kLastWordPage, std::string("Only here: ") + kLastWord + ".", 1},
    };
    for (const auto& c : cases) {
        const auto text = textOfPage(*doc, c.page);
        EXPECT_EQ(whole(*text), c.text) << "page " << c.page;
        EXPECT_GE(text->blocks.size(), c.blocks) << "page " << c.page;
        // Every character but a space has a box on the page (the letters of a ligature after its
        // first share its box, and may be of no width).
        for (const TextChar& ch : text->chars) {
            if (ch.code != U' ') {
                EXPECT_GT(ch.box.height(), 0) << "page " << c.page << ": U+" << std::hex << unsigned(ch.code);
            }
            EXPECT_LE(ch.box.x1, 595.0) << "page " << c.page;
            EXPECT_LE(ch.box.y1, 842.0) << "page " << c.page;
        }
    }
}

TEST_F(PageTextTest, TheFirstLineLiesWhereItWasWrittenAndARectangleReadsWhatItHolds)
{
    auto doc = open("sampler.pdf", makeTextSampler());
    ASSERT_TRUE(doc);
    const auto text = textOfPage(*doc, kLatinPage);
    ASSERT_FALSE(text->empty());
    // "The" starts at the line's left end, its glyphs around the baseline, in page space.
    const PageRect t = text->chars[0].box;
    EXPECT_NEAR(t.x0, kLatinLeft, 1.0);
    EXPECT_LT(t.y0, kLatinBaseline);
    EXPECT_GT(t.y1, kLatinBaseline - 2);
    EXPECT_LT(t.y1, kLatinBaseline + kLatinSize);

    const struct {
        const char* what;
        PageRect rect;
        std::string text;
        std::size_t boxes;
    } cases[] = {
        {"the first line's left half", {60, 85, 125, 105}, "The office", 1},
        {"two lines of the hyphenated word", {60, 145, 300, 180}, std::string(kLatinHyphenStart) + "\n" + kLatinHyphenEnd, 2},
        {"nothing in an empty corner", {500, 700, 590, 840}, "", 0},
    };
    for (const auto& c : cases) {
        const auto ranges = rangesIn(*text, c.rect);
        EXPECT_EQ(textOf(*text, ranges), c.text) << c.what;
        EXPECT_EQ(boxesOf(*text, ranges).size(), c.boxes) << c.what;
    }
    // The two columns of the columns page: a rectangle around the right one reads it alone.
    const auto columns = textOfPage(*doc, kColumnsPage);
    EXPECT_EQ(textOf(*columns, rangesIn(*columns, {330, 80, 595, 150})), "Right column one\nRight column two\nRight column three");
}

TEST_F(PageTextTest, APointFindsItsCharacterWordAndLine)
{
    auto doc = open("sampler.pdf", makeTextSampler());
    ASSERT_TRUE(doc);
    const auto text = textOfPage(*doc, kLatinPage);
    const struct {
        const char* what;
        PagePoint point;
        bool nearest;
        std::string word, line; // empty: no character there
    } cases[] = {
        {"on the first word", {kLatinLeft + 4, kLatinBaseline - 4}, false, "The", kLatinFirstLine},
        {"on a word inside the line", {kLatinLeft + 40, kLatinBaseline - 4}, false, "office", kLatinFirstLine},
        {"beyond the line's end, nearest", {580, kLatinBaseline - 4}, true, ".", kLatinFirstLine},
        {"beyond the line's end, exact", {580, kLatinBaseline - 4}, false, "", ""},
    };
    for (const auto& c : cases) {
        const int at = charAt(*text, c.point, c.nearest);
        if (c.word.empty()) {
            EXPECT_EQ(at, -1) << c.what;
            continue;
        }
        ASSERT_GE(at, 0) << c.what;
        EXPECT_EQ(textOf(*text, {wordAt(*text, at)}), c.word) << c.what;
        EXPECT_EQ(textOf(*text, {lineAt(*text, at)}), c.line) << c.what;
    }
    // The Japanese line is one word of its script's letters.
    const auto japanese = textOfPage(*doc, kJapanesePage);
    ASSERT_FALSE(japanese->empty());
    EXPECT_EQ(textOf(*japanese, {wordAt(*japanese, 2)}), kJapaneseLine);
}

TEST_F(PageTextTest, ATextIsReadOnceAndKeptAndAPageOutOfRangeIsRefused)
{
    auto doc = open("sampler.pdf", makeTextSampler());
    ASSERT_TRUE(doc);
    const auto first = textOfPage(*doc, kLatinPage);
    EXPECT_EQ(textOfPage(*doc, kLatinPage).get(), first.get());
    for (int page : {-1, int(kSamplerPages)}) {
        auto refused = doc->pageText(page);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, EngineErrc::PageOutOfRange);
    }
    // A raised flag stops the reading of a page not read yet.
    CancelFlag cancel;
    cancel.cancel();
    auto stopped = doc->pageText(kColumnsPage, &cancel);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().code, EngineErrc::Cancelled);
}

TEST_F(PageTextTest, PagesReadOnManyThreadsAtOnceReadAsOneByOneAndTheirOpeningsGoWithTheDocument)
{
    // The document's pages are read through further openings of its file, side by side; they
    // must give each page's own text, whichever thread reads which page when.
    engine->releaseMemory();
    const std::size_t before = engine->heldBytes();
    constexpr int kPages = 48;
    const std::string prose = makeProse(kPages);
    auto reference = open("one-by-one.pdf", prose);
    auto doc = open("at-once.pdf", prose);
    ASSERT_TRUE(reference && doc);
    std::vector<std::string> expected;
    for (int page = 0; page < kPages; ++page)
        expected.push_back(whole(*textOfPage(*reference, page)));
    EXPECT_NE(expected.front(), expected.back());
    std::vector<std::vector<std::string>> got(8, std::vector<std::string>(kPages));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPages; ++i) {
                const int page = (t * 7 + i) % kPages;
                auto text = doc->pageText(page);
                got[t][page] = text.ok() ? whole(*text.value()) : "failed: " + text.error().detail;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        for (int page = 0; page < kPages; ++page)
            ASSERT_EQ(got[t][page], expected[page]) << "thread " << t << ", page " << page;
    reference.reset();
    doc.reset();
    engine->releaseMemory();
    EXPECT_LT(engine->heldBytes(), before + (1u << 20));
}

TEST_F(PageTextTest, TheTextsKeptCountAmongWhatTheEngineHoldsUntilTheirDocumentGoes)
{
    // More pages than the texts kept hold (16 MiB): what the document's going gives back is at
    // least most of that, beside the few megabytes of MuPDF's own that go with it.
    auto doc = open("long.pdf", makeProse(200));
    ASSERT_TRUE(doc);
    std::size_t read = 0;
    for (int page = 0; page < 200; ++page)
        read += textOfPage(*doc, page)->bytes();
    ASSERT_GT(read, std::size_t{20} << 20);
    engine->releaseMemory();
    const std::size_t open = engine->heldBytes();
    doc.reset();
    engine->releaseMemory();
    EXPECT_GT(open - engine->heldBytes(), std::size_t{14} << 20);
}

TEST_F(PageTextTest, AChangedDocumentReadsItsOwnPagesNotTheFilesAndTheStateBeforeFails)
{
    auto doc = open("sampler.pdf", makeTextSampler());
    ASSERT_TRUE(doc);
    std::vector<std::string> pages;
    for (int page = 0; page < kSamplerPages; ++page)
        pages.push_back(whole(*textOfPage(*doc, page)));
    const struct {
        const char* name;
        DocumentEdit change;
        std::vector<int> order; // the file's pages that the changed document holds, in order
    } cases[] = {
        {"the first page deleted", edit::DeletePages{0, 0}, {1, 2, 3, 4, 5}},
        {"the last page moved first", edit::MovePage{-1, 5}, {5, 0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        auto reopened = open("sampler.pdf", makeTextSampler());
        ASSERT_TRUE(reopened);
        // Read once before the change: its file's openings are there, and its text is kept.
        textOfPage(*reopened, 0);
        auto changed = reopened->edit(c.change);
        ASSERT_TRUE(changed.ok()) << c.name;
        ASSERT_EQ(changed.value()->pageCount(), int(c.order.size())) << c.name;
        for (std::size_t i = 0; i < c.order.size(); ++i)
            EXPECT_EQ(whole(*textOfPage(*changed.value(), int(i))), pages[std::size_t(c.order[i])])
                << c.name << ", page " << i;
        auto before = reopened->pageText(0);
        ASSERT_FALSE(before.ok()) << c.name;
        EXPECT_EQ(before.error().code, EngineErrc::FileChanged) << c.name;
    }
}

TEST_F(PageTextTest, AQueryMatchesByItsCaseWordsSpacesAndHyphens)
{
    auto doc = open("sampler.pdf", makeTextSampler());
    ASSERT_TRUE(doc);
    const struct {
        const char* query;
        bool caseSensitive, wholeWords;
        int page;
        std::string found; // the text of the first match; empty for none
    } cases[] = {
        {"office", false, false, kLatinPage, "office"},
        {"OFFICE", false, false, kLatinPage, "office"},
        {"OFFICE", true, false, kLatinPage, ""},
        {"The", true, false, kLatinPage, "The"},
        {"fice", false, false, kLatinPage, "fice"},
        {"fice", false, true, kLatinPage, ""},
        {"efficient", false, true, kLatinPage, "efficient"},
        // A ligature's letters match one by one.
        {"workflow.", false, false, kLatinPage, "workflow."},
        // A line break between two words is a space; runs of spaces in the query are one.
        {"rules.   Ligatures:", false, false, kLatinPage, "rules.\n\nLigatures:"},
        {"column one Left", false, false, kColumnsPage, "column one\nLeft"},
        // A word hyphenated at a line's end is found whole.
        {"hyphenation", false, true, kLatinPage, "hyphen-\nation"},
        {"検索", false, false, kJapanesePage, "検索"},
        {"ROTATED words", false, false, kTurnedPage, "Rotated words"},
        {"anything", false, false, kNoTextPage, ""},
        {"   ", false, false, kLatinPage, ""},
    };
    for (const auto& c : cases) {
        const auto text = textOfPage(*doc, c.page);
        const TextMatcher matcher({QString::fromUtf8(c.query), c.caseSensitive, c.wholeWords});
        const auto hit = matcher.find(*text);
        EXPECT_EQ(hit ? textOf(*text, {*hit}) : std::string(), c.found) << c.query;
    }
    // From a character on, and up to one.
    const auto latin = textOfPage(*doc, kLatinPage);
    const TextMatcher office({QStringLiteral("office"), false, false});
    const auto first = office.find(*latin);
    ASSERT_TRUE(first);
    const auto second = office.find(*latin, first->from + 1);
    ASSERT_TRUE(second);
    EXPECT_GT(second->from, first->to);
    EXPECT_FALSE(office.find(*latin, second->from + 1));
    EXPECT_FALSE(office.find(*latin, 0, first->to - 1));
}

TEST(PageTextHostile, HostileDocumentsGiveTheirTextOrFailWithinTheBounds)
{
    EngineLimits limits;
    limits.openTime = std::chrono::milliseconds(2000);
    limits.pageTime = std::chrono::milliseconds(1500);
    auto engine = createMuPdfEngine(limits);
    folio::test::ScratchDir dir;
    const std::string sampler = makeTextSampler();
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"10^9 fills in nested forms", nestedFormsPdf(9, 10)},
        {"a form that draws itself", formLoopPdf()},
        {"a MediaBox of 10^30", mediaBoxPdf("0 0 1e30 1e30")},
        {"a line of 300,000 characters", makeProse(1, std::string(300000, 'W'))},
        {"the sampler with bytes flipped (broken fonts and streams)", bitFlippedCopy(sampler, 40, 7)},
        {"the sampler cut short", truncatedCopy(sampler, sampler.size() / 2)},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("hostile.pdf");
        test::writeFile(path, c.bytes);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto opened = engine->open(fd);
        ::close(fd);
        if (!opened.ok())
            continue;
        for (int page = 0; page < std::min(opened.value()->pageCount(), int(kSamplerPages)); ++page) {
            const auto started = std::chrono::steady_clock::now();
            auto text = opened.value()->pageText(page);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.name << ", page " << page;
            if (text.ok()) {
                EXPECT_EQ(textOf(*text.value(), {{0, static_cast<int>(text.value()->chars.size())}}).empty(),
                          text.value()->empty()) << c.name;
            }
        }
    }
}

} // namespace
} // namespace folio::server
