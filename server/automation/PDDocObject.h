// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The document object: the document shown by a view, or one opened for reading on its own.

#include "server/automation/AVDocObject.h"
#include "server/automation/Automation.h"
#include "server/automation/CallResults.h"
#include "server/automation/FolioServer.h"
#include "server/automation/TextSelectObject.h"
#include "server/document/DocumentEditing.h"
#include "server/document/DocumentFile.h"

#include <memory>

namespace folio::server {

class PDDocObject final : public Automation<CFolioPDDoc> {
public:
    // Nothing open: what a new document object is until Open.
    explicit PDDocObject(FolioServer& server);
    // The document that a view shows, while it shows it.
    PDDocObject(FolioServer& server, ShownDocument shown);

    com::HRESULT Open(com::BSTR szFullPath, com::VARIANT_BOOL* pResult) override;
    com::HRESULT Close(com::VARIANT_BOOL* pResult) override;
    com::HRESULT GetNumPages(com::LONG* pResult) override;
    com::HRESULT GetInfo(com::BSTR szInfoKey, com::BSTR* pResult) override;
    com::HRESULT GetFileName(com::BSTR* pResult) override;
    // Navigation and pages as pictures: the outline, and a page drawn into a PNG file, on the
    // reader thread.
    com::HRESULT GetOutline(com::BSTR* pResult) override;
    com::HRESULT RenderPageToPNG(com::LONG nPage, com::LONG nWidth, com::BSTR szFullPath, com::VARIANT_BOOL* pResult) override;
    com::HRESULT CreateTextSelect(com::LONG nPage, com::IDispatch* iFolioRect, com::IDispatch** pResult) override;

    // Editing and saving (DocumentEditing.h): each change shows at once in the view that shows the
    // document, if any.
    com::HRESULT InsertPages(com::LONG nInsertPageAfter, com::IDispatch* iPDDocSource, com::LONG nStartPage, com::LONG nNumPages,
                             com::LONG bBookmarks, com::VARIANT_BOOL* pResult) override;
    com::HRESULT ReplacePages(com::LONG nStartPage, com::IDispatch* iPDDocSource, com::LONG nStartSourcePage, com::LONG nNumPages,
                              com::LONG bMergeTextAnnotations, com::VARIANT_BOOL* pResult) override;
    com::HRESULT DeletePages(com::LONG nStartPage, com::LONG nEndPage, com::VARIANT_BOOL* pResult) override;
    com::HRESULT MovePage(com::LONG nMoveAfterThisPage, com::LONG nPageToMove, com::VARIANT_BOOL* pResult) override;
    com::HRESULT Create1(com::VARIANT_BOOL* pResult) override;
    com::HRESULT SetInfo(com::BSTR szInfoKey, com::BSTR szBuffer, com::VARIANT_BOOL* pResult) override;
    com::HRESULT CreateThumbs(com::LONG nFirstPage, com::LONG nLastPage, com::VARIANT_BOOL* pResult) override;
    com::HRESULT DeleteThumbs(com::LONG nStartPage, com::LONG nEndPage, com::VARIANT_BOOL* pResult) override;
    com::HRESULT Save(com::SHORT nType, com::BSTR szFullPath, com::VARIANT_BOOL* pResult) override;
    com::HRESULT GetFlags(com::LONG* pResult) override;
    com::HRESULT SetFlags(com::LONG nFlags, com::VARIANT_BOOL* pResult) override;
    com::HRESULT ClearFlags(com::LONG nFlags, com::VARIANT_BOOL* pResult) override;
    com::HRESULT GetInstanceID(com::BSTR* pResult) override;
    com::HRESULT GetPermanentID(com::BSTR* pResult) override;

    // Settings of a viewer's own that this server has no use for.
    com::HRESULT SetPageMode(com::LONG, com::VARIANT_BOOL*) override { return notImplemented(u"CFolioPDDoc.SetPageMode"); }
    com::HRESULT SetOpenInfo(com::LONG, com::SHORT, com::BSTR, com::VARIANT_BOOL*) override { return notImplemented(u"CFolioPDDoc.SetOpenInfo"); }
    com::HRESULT CropPages(com::LONG nStartPage, com::LONG nEndPage, com::SHORT nEvenOrOddPagesOnly, com::IDispatch* iFolioRect,
                           com::VARIANT_BOOL* pResult) override;
    com::HRESULT AcquirePage(com::LONG nPage, com::IDispatch** pResult) override;
    com::HRESULT OpenAVDoc(com::BSTR, com::IDispatch**) override { return fail(ServerErrc::NoOwnWindows, u"CFolioPDDoc.OpenAVDoc"); }

    // The document it speaks for, when a view handed it out.
    const ShownDocument& shown() const { return m_shown; }
    // The document this object speaks for now, if any.
    std::shared_ptr<DocumentFile> current() const;
    // Makes `change` and shows the document it leaves (the page objects' changes come here too).
    com::HRESULT change(const DocumentEdit& change, com::VARIANT_BOOL* pResult);

private:
    // The file this object speaks for now, if any.
    const DocumentFile* file() const;
    // The document of another document object of this server's, handed in as `parameter`.
    Result<std::shared_ptr<DocumentFile>, ServerError> sourceOf(com::IDispatch* source, const char* parameter) const;

    std::shared_ptr<DocumentFile> sharedFile() const;

    FolioServer& m_server;
    ShownDocument m_shown;
    std::shared_ptr<DocumentFile> m_own;
    CallResults<Result<QString, ServerError>> m_outlines;
    CallResults<Result<Done, ServerError>> m_pictures;
    // Texts being read off the server's thread, by the call that asked for each.
    CallResults<Result<TextSelection, ServerError>> m_texts;
};

} // namespace folio::server
