// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The text-selection object: a piece of a page's text as read when it was made (CreateTextSelect,
// a search's hit), with its page and the boxes of its lines. It is a value: it stays what it was
// when the document changes or closes, and a view selects it again by its page and boxes.

#include "server/automation/Automation.h"
#include "server/automation/RectObject.h"
#include "server/engine/Engine.h"
#include "server/engine/Result.h"

#include <QString>

#include <vector>

namespace folio::server {

struct TextSelection {
    int page = -1;
    QString text;
    std::vector<PageRect> boxes; // in reading order, in page space
};

class TextSelectObject final : public Automation<CFolioTextSelect> {
public:
    explicit TextSelectObject(TextSelection selection) : m_selection(std::move(selection)) { }

    com::HRESULT GetText(com::BSTR* pResult) override;
    com::HRESULT GetPage(com::LONG* pResult) override;
    com::HRESULT GetNumBoxes(com::LONG* pResult) override;
    com::HRESULT GetBox(com::LONG nIndex, com::IDispatch** pResult) override;
    com::HRESULT GetBoundingRect(com::IDispatch** pResult) override;

    const TextSelection& selection() const { return m_selection; }

private:
    TextSelection m_selection;
};

// The text of `page` inside `rect` (all of it for no rectangle), read now on the calling thread:
// the characters whose box's centre is in the rectangle, in reading order. Fails with TextUnreadable,
// naming the file `path`, when the engine cannot read the page.
Result<TextSelection, ServerError> readSelection(EngineDocument& document, int page, const PassedRect& rect, const QString& path);
// The selection of `range` of a page's text.
TextSelection selectionOf(const PageText& text, int page, const std::vector<TextRange>& ranges);

// The selection of one of this server's own text-selection objects; null for no object or any
// other.
const TextSelection* passedSelection(com::IDispatch* object);

} // namespace folio::server
