// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The page object: one page number of the document object it came from (AcquirePage), its size as
// shown and its rotation. It holds that document object, so that it speaks for whatever document
// the object speaks for now; a page number that document no longer has fails.

#include "server/automation/Automation.h"
#include "server/automation/PDDocObject.h"

namespace folio::server {

class PDPageObject final : public Automation<CFolioPDPage> {
public:
    PDPageObject(com::ComPtr<PDDocObject> document, int page) : m_document(std::move(document)), m_page(page) {}

    com::HRESULT GetNumber(com::LONG* pResult) override;
    com::HRESULT GetSize(com::IDispatch** pResult) override;
    com::HRESULT GetRotate(com::SHORT* pResult) override;
    com::HRESULT SetRotate(com::SHORT nRotate, com::VARIANT_BOOL* pResult) override;
    com::HRESULT GetDoc(com::IDispatch** pResult) override;

private:
    // The document, while it has the page; else the failure that says why not.
    Result<std::shared_ptr<DocumentFile>, ServerError> document() const;

    com::ComPtr<PDDocObject> m_document;
    int m_page;
};

} // namespace folio::server
