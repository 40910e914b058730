// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/automation/PDPageObject.h"

#include "server/automation/RectObject.h"

namespace folio::server {

// Answers for one page, counted from 0, by asking the document object for its current file anew on
// each call. Size and rotation first pass through document(), which fails when nothing is open or
// the number lies past the last page; GetNumber and GetDoc answer from the members without that
// check.
Result<std::shared_ptr<DocumentFile>, ServerError> PDPageObject::document() const
{
    std::shared_ptr<DocumentFile> file = m_document->current();
    if (!file)
        return makeError(ServerErrc::NoDocument);
    // In a document of 3 pages, number 3 fails here, and the error names 0 to 2 as the range.
    if (m_page >= file->pageCount())
        return makeError(ServerErrc::PageArgument, {},
                         {QStringLiteral("nPage"), QString::number(m_page), QStringLiteral("0"), QString::number(file->pageCount() - 1)});
    return file;
}

com::HRESULT PDPageObject::GetNumber(com::LONG* pResult)
{
    *pResult = m_page;
    return com::S_OK;
}

com::HRESULT PDPageObject::GetSize(com::IDispatch** pResult)
{
    *pResult = nullptr;
    auto file = document();
    if (!file)
        return fail(file.error());
    auto bounds = file.value()->engine()->pageBounds(m_page);
    if (!bounds)
        return fail(DocumentFile::engineError(bounds.error(), file.value()->path()));
    // Only width and height count, so the rectangle starts at 0, 0; RectObject rounds a width of
    // 595.3 up to 596.
    return handOut<CFolioRect>(com::Make<RectObject>(PageRect {0, 0, bounds.value().width(), bounds.value().height()}), pResult);
}

com::HRESULT PDPageObject::GetRotate(com::SHORT* pResult)
{
    *pResult = 0;
    auto file = document();
    if (!file)
        return fail(file.error());
    auto facts = file.value()->engine()->pageFacts(m_page);
    if (!facts)
        return fail(DocumentFile::engineError(facts.error(), file.value()->path()));
    *pResult = static_cast<com::SHORT>(facts.value().rotation);
    return com::S_OK;
}

com::HRESULT PDPageObject::SetRotate(com::SHORT nRotate, com::VARIANT_BOOL* pResult)
{
    *pResult = com::VARIANT_FALSE;
    // The file is fetched only for its check and released before the change.
    if (auto file = document(); !file)
        return fail(file.error());
    return m_document->change(edit::RotatePage {m_page, nRotate}, pResult);
}

com::HRESULT PDPageObject::GetDoc(com::IDispatch** pResult)
{
    return handOut<CFolioPDDoc>(m_document, pResult);
}

} // namespace folio::server
