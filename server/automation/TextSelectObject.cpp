// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/automation/TextSelectObject.h"

#include "server/automation/RectObject.h"

#include <algorithm>

namespace folio::server {

// Turns a page's text into a selection and serves it to callers. readSelection gets the text from
// the engine and picks character ranges, and selectionOf makes a string and boxes from them; the
// getters answer from the stored selection alone, without going back to the document.
// passedSelection leads the other way, from an object a caller hands in to the selection inside
// it.
com::HRESULT TextSelectObject::GetText(com::BSTR* pResult)
{
    *pResult = com::SysAllocString(m_selection.text.toStdU16String().c_str());
    return com::S_OK;
}

com::HRESULT TextSelectObject::GetPage(com::LONG* pResult)
{
    *pResult = m_selection.page;
    return com::S_OK;
}

com::HRESULT TextSelectObject::GetNumBoxes(com::LONG* pResult)
{
    *pResult = static_cast<com::LONG>(m_selection.boxes.size());
    return com::S_OK;
}

com::HRESULT TextSelectObject::GetBox(com::LONG nIndex, com::IDispatch** pResult)
{
    *pResult = nullptr;
    // Boxes count from 0, so with 3 boxes the last index is 2.
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= m_selection.boxes.size())
        return fail(makeError(ServerErrc::BoxOutOfRange, {},
                              {QString::number(nIndex), QString::number(m_selection.boxes.size())}));
    return handOut<CFolioRect>(com::Make<RectObject>(m_selection.boxes[static_cast<std::size_t>(nIndex)]), pResult);
}

com::HRESULT TextSelectObject::GetBoundingRect(com::IDispatch** pResult)
{
    *pResult = nullptr;
    // An empty selection is bounded by the empty rectangle at the page's corner.
    PageRect bound;
    for (std::size_t k = 0; k < m_selection.boxes.size(); ++k) {
        const PageRect& box = m_selection.boxes[k];
        // The first box replaces the starting value, since joining it with 0, 0 would pull the
        // corner there. Boxes 10, 20, 50, 30 and 40, 25, 90, 40 give 10, 20, 90, 40.
        bound = k == 0 ? box
                       : PageRect{std::min(bound.x0, box.x0), std::min(bound.y0, box.y0), std::max(bound.x1, box.x1),
                                  std::max(bound.y1, box.y1)};
    }
    return handOut<CFolioRect>(com::Make<RectObject>(bound), pResult);
}

TextSelection selectionOf(const PageText& text, int page, const std::vector<TextRange>& ranges)
{
    return {page, QString::fromStdString(textOf(text, ranges)), boxesOf(text, ranges)};
}

Result<TextSelection, ServerError> readSelection(EngineDocument& document, int page, const PassedRect& rect, const QString& path)
{
    auto text = document.pageText(page);
    if (!text)
        return makeError(ServerErrc::TextUnreadable, path, {QString::number(page), QString::fromStdString(text.error().detail)});
    const PageText& read = *text.value();
    // Without a rectangle, a single range from 0 to the character count takes the whole page.
    return selectionOf(read, page, rect.given ? rangesIn(read, rect.rect) : std::vector<TextRange> {{0, static_cast<int>(read.chars.size())}});
}

const TextSelection* passedSelection(com::IDispatch* object)
{
    if (!object)
        return nullptr;
    com::ComPtr<CFolioTextSelect> select;
    if (com::FAILED(object->QueryInterface(com::IID_OF<CFolioTextSelect>, select.ReleaseAndGetVoidAddressOf())) ||
        !select)
        return nullptr;
    const auto* own = dynamic_cast<const TextSelectObject*>(select.Get());
    // The pointer leads into the object, and the reference held here ends on return, so the caller
    // must keep the object alive while using it.
    return own ? &own->selection() : nullptr;
}

} // namespace folio::server
