// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Searching a document's text: what one query matches on a page, and a search that reads the
// pages on the render threads, one after another from where it starts, once round the document,
// and tells its owner of the first hit or of none. A search is stopped by being dropped; the
// render threads then stop reading its pages.

#include "server/engine/PageText.h"
#include "server/render/RenderScheduler.h"

#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace folio::server {

struct SearchQuery {
    QString text;
    bool caseSensitive = false;
    bool wholeWords = false;
};

// A query ready to match page texts. Matching folds case by Unicode's simple case folding unless
// asked not to, takes every run of spaces, and a line break, as one space, and a word hyphenated
// at a line's end as the word whole ("hyphen-" then "ation" matches "hyphenation").
class TextMatcher {
public:
    explicit TextMatcher(const SearchQuery& query);
    // Whether there is anything to look for: a query of spaces only matches nothing.
    bool valid() const { return !m_needle.empty(); }
    // The first match on the page that starts at character `from` or later and ends at `until`
    // or before; nothing when there is none.
    std::optional<TextRange> find(const PageText& text, int from = 0, int until = -1) const;

private:
    // The needle with the search's table of its characters, made once for every page the query
    // is matched against, in one place that copies of the matcher share (the table points into it).
    using Searcher = std::boyer_moore_horspool_searcher<std::u32string::const_iterator>;
    struct Compiled {
        explicit Compiled(std::u32string text) : needle(std::move(text)), searcher(needle.begin(), needle.end()) {}
        const std::u32string needle;
        const Searcher searcher;
    };
    std::u32string m_needle;
    bool m_caseSensitive;
    bool m_wholeWords;
    std::shared_ptr<const Compiled> m_compiled;
};

struct SearchHit {
    int page = -1;
    TextRange range;
    std::shared_ptr<const PageText> text; // the page's
};

class DocumentSearch {
public:
    // The outcome: a hit, nothing found round the whole document, or the bound passed.
    enum class End { Found, NotFound, TimedOut };
    using Done = std::function<void(End, SearchHit)>;

    // Starts looking at `startChar` of `startPage`, goes on through the following pages, round to
    // the first, and ends with the start page's characters before `startChar`. `done` is called
    // once, on the scheduler's thread, unless the search is dropped first. Pages whose text cannot
    // be read count as pages without it.
    DocumentSearch(RenderScheduler& scheduler, std::shared_ptr<EngineDocument> document, std::uint64_t documentSerial,
                   TextMatcher matcher, int startPage, int startChar, std::chrono::milliseconds bound, Done done);
    ~DocumentSearch();

    DocumentSearch(const DocumentSearch&) = delete;
    DocumentSearch& operator=(const DocumentSearch&) = delete;

    // How many pages it has read so far.
    int pagesRead() const { return m_step; }

private:
    // The page of the `step`th step round the document; the start page comes twice, first and last.
    int pageOfStep(int step) const;
    void askAhead();
    void delivered(RenderOutcome outcome);
    void finish(End end, SearchHit hit);

    RenderScheduler& m_scheduler;
    RenderScheduler::Client m_client = 0;
    std::shared_ptr<EngineDocument> m_document;
    std::uint64_t m_serial;
    TextMatcher m_matcher;
    int m_pageCount;
    int m_startPage;
    int m_startChar;
    int m_step = 0; // the next step to match
    std::map<int, std::shared_ptr<const PageText>> m_arrived; // by page, read ahead of their turn
    static constexpr int kAhead = 16; // pages asked for ahead, in the order they are matched in
    int m_awaited = 0;                // of those asked for last, how many have not come yet
    QTimer m_bound;
    std::chrono::steady_clock::time_point m_deadline; // the bound, also checked at each page
    Done m_done;
};

} // namespace folio::server
