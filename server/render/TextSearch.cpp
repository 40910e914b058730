// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/render/TextSearch.h"

#include <QChar>

#include <algorithm>
#include <functional>
#include <vector>

namespace folio::server {

namespace {

bool isSpace(char32_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200B);
}

bool isHyphen(char32_t c)
{
    return c == '-' || c == 0xAD || c == 0x2010;
}

char32_t folded(char32_t c, bool caseSensitive)
{
    if (caseSensitive)
        return c;
    // Most text is ASCII, whose folding is its lower case.
    if (c < 0x80)
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    return QChar::toCaseFolded(c);
}

// The page's text as the matcher reads it: one space for every run of spaces and every line break,
// a hyphen that ends a line before a letter left out, and for each of its characters the page's
// character it stands for (-1 for a space put in).
struct Haystack {
    std::u32string text;
    std::vector<int> source;
};

Haystack haystackOf(const PageText& page, bool caseSensitive)
{
    Haystack hay;
    hay.text.reserve(page.chars.size() + page.lines.size());
    hay.source.reserve(page.chars.size() + page.lines.size());
    const auto space = [&hay] {
        if (!hay.text.empty() && hay.text.back() != U' ') {
            hay.text.push_back(U' ');
            hay.source.push_back(-1);
        }
    };
    for (std::size_t l = 0; l < page.lines.size(); ++l) {
        const TextLine& line = page.lines[l];
        int end = line.end;
        // "hyphen-" at a line's end, a letter at the next one's start: one word.
        const bool joined = end - line.first >= 2 && l + 1 < page.lines.size()
            && isHyphen(page.chars[static_cast<std::size_t>(end - 1)].code)
            && isWordChar(page.chars[static_cast<std::size_t>(end - 2)].code)
            && isWordChar(page.chars[static_cast<std::size_t>(page.lines[l + 1].first)].code);
        if (joined)
            --end;
        for (int i = line.first; i < end; ++i) {
            const char32_t c = page.chars[static_cast<std::size_t>(i)].code;
            if (isSpace(c)) {
                space();
                continue;
            }
            hay.text.push_back(folded(c, caseSensitive));
            hay.source.push_back(i);
        }
        if (!joined)
            space();
    }
    return hay;
}

} // namespace

TextMatcher::TextMatcher(const SearchQuery& query) : m_caseSensitive(query.caseSensitive), m_wholeWords(query.wholeWords)
{
    const QList<uint> codes = query.text.toUcs4();
    for (uint code : codes) {
        const char32_t c = static_cast<char32_t>(code);
        if (isSpace(c)) {
            if (!m_needle.empty() && m_needle.back() != U' ')
                m_needle.push_back(U' ');
            continue;
        }
        m_needle.push_back(folded(c, m_caseSensitive));
    }
    if (!m_needle.empty() && m_needle.back() == U' ')
        m_needle.pop_back();
    m_compiled = std::make_shared<const Compiled>(m_needle);
}

std::optional<TextRange> TextMatcher::find(const PageText& text, int from, int until) const
{
    if (m_needle.empty() || text.empty())
        return std::nullopt;
    const Haystack hay = haystackOf(text, m_caseSensitive);
    auto at = hay.text.begin();
    for (;;) {
        const auto [first, last] = m_compiled->searcher(at, hay.text.end());
        if (first == hay.text.end())
            return std::nullopt;
        at = first + 1;
        const auto begin = static_cast<std::size_t>(first - hay.text.begin());
        const auto end = static_cast<std::size_t>(last - hay.text.begin());
        const int firstChar = hay.source[begin];
        const int lastChar = hay.source[end - 1];
        if (firstChar < from)
            continue;
        if (until >= 0 && lastChar + 1 > until)
            return std::nullopt;
        if (m_wholeWords) {
            const bool before = begin > 0 && isWordChar(hay.text[begin - 1]);
            const bool after = end < hay.text.size() && isWordChar(hay.text[end]);
            if (before || after)
                continue;
        }
        return TextRange {firstChar, lastChar + 1};
    }
}

DocumentSearch::DocumentSearch(RenderScheduler& scheduler, std::shared_ptr<EngineDocument> document,
                               std::uint64_t documentSerial, TextMatcher matcher, int startPage, int startChar,
                               std::chrono::milliseconds bound, Done done)
    : m_scheduler(scheduler)
    , m_document(std::move(document))
    , m_serial(documentSerial)
    , m_matcher(std::move(matcher))
    , m_pageCount(m_document->pageCount())
    , m_startPage(std::clamp(startPage, 0, std::max(m_pageCount - 1, 0)))
    , m_startChar(std::max(startChar, 0))
    , m_done(std::move(done))
{
    m_client = m_scheduler.addClient([this](RenderOutcome outcome) { delivered(std::move(outcome)); });
    m_bound.setSingleShot(true);
    QObject::connect(&m_bound, &QTimer::timeout, [this] { finish(End::TimedOut, {}); });
    m_bound.start(bound);
    m_deadline = std::chrono::steady_clock::now() + bound;
    if (!m_matcher.valid()) {
        // Nothing to look for is found nowhere; told from the event loop, as any other outcome.
        QTimer::singleShot(0, &m_bound, [this] { finish(End::NotFound, {}); });
        return;
    }
    askAhead();
}

DocumentSearch::~DocumentSearch()
{
    if (m_client)
        m_scheduler.removeClient(m_client);
}

int DocumentSearch::pageOfStep(int step) const
{
    return step == m_pageCount ? m_startPage : (m_startPage + step) % m_pageCount;
}

void DocumentSearch::askAhead()
{
    // A few pages ahead for every render thread, in the order they are matched in: the page the
    // search waits for first.
    std::vector<RenderJob> jobs;
    for (int step = m_step; step <= m_pageCount && static_cast<int>(jobs.size()) < kAhead; ++step) {
        const int page = pageOfStep(step);
        if (m_arrived.contains(page))
            continue;
        RenderJob job;
        job.kind = RenderJob::Kind::Text;
        job.document = m_document;
        job.documentSerial = m_serial;
        job.page = page;
        jobs.push_back(std::move(job));
    }
    m_awaited = static_cast<int>(jobs.size());
    m_scheduler.setQueue(m_client, std::move(jobs));
}

void DocumentSearch::delivered(RenderOutcome outcome)
{
    if (!m_done)
        return;
    // A busy server thread may see its timer late: the bound is also looked at with each page.
    if (std::chrono::steady_clock::now() >= m_deadline) {
        finish(End::TimedOut, {});
        return;
    }
    // A page that could not be read has no text to find.
    m_arrived[outcome.job.page] = outcome.text ? outcome.text : std::make_shared<const PageText>();
    while (m_step <= m_pageCount && m_done) {
        const int page = pageOfStep(m_step);
        auto it = m_arrived.find(page);
        if (it == m_arrived.end())
            break;
        const std::shared_ptr<const PageText> held = it->second;
        const PageText& text = *held;
        std::optional<TextRange> hit;
        if (m_step == 0)
            hit = m_matcher.find(text, m_startChar);
        else if (m_step == m_pageCount)
            // Round again to the start page: what starts before the starting point.
            hit = m_startChar > 0 ? m_matcher.find(text, 0, -1) : std::nullopt;
        else
            hit = m_matcher.find(text);
        if (m_step == m_pageCount && hit && hit->from >= m_startChar)
            hit.reset();
        // The start page stays for the last step; the others are done with.
        if (m_step != 0)
            m_arrived.erase(it);
        ++m_step;
        if (hit) {
            finish(End::Found, {page, *hit, held});
            return;
        }
    }
    if (m_step > m_pageCount) {
        finish(End::NotFound, {});
        return;
    }
    // Asked again once half of what was asked for has come, rather than at every page: each
    // asking replaces the queue, which the server's thread does between its other work.
    if (--m_awaited <= kAhead / 2)
        askAhead();
}

void DocumentSearch::finish(End end, SearchHit hit)
{
    if (!m_done)
        return;
    m_bound.stop();
    m_scheduler.setQueue(m_client, {});
    // Called last: the owner may drop the search from inside.
    Done done = std::move(m_done);
    m_done = nullptr;
    done(end, hit);
}

} // namespace folio::server
