// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The document object: the document shown by a view, or one opened for reading on its own.

#include "server/automation/AVDocObject.h"
#include "server/automation/Automation.h"
#include "server/automation/CallResults.h"
#include "server/automation/FolioServer.h"
#include "server/automation/TextSelectObject.h"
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

    // The server reads documents and never writes one.
    com::HRESULT InsertPages(com::LONG, com::IDispatch*, com::LONG, com::LONG, com::LONG, com::VARIANT_BOOL*) override { return readOnly(u"InsertPages"); }
    com::HRESULT ReplacePages(com::LONG, com::IDispatch*, com::LONG, com::LONG, com::LONG, com::VARIANT_BOOL*) override { return readOnly(u"ReplacePages"); }
    com::HRESULT DeletePages(com::LONG, com::LONG, com::VARIANT_BOOL*) override { return readOnly(u"DeletePages"); }
    com::HRESULT Create1(com::VARIANT_BOOL*) override { return readOnly(u"Create"); }
    com::HRESULT SetInfo(com::BSTR, com::BSTR, com::VARIANT_BOOL*) override { return readOnly(u"SetInfo"); }
    com::HRESULT DeleteThumbs(com::LONG, com::LONG, com::VARIANT_BOOL*) override { return readOnly(u"DeleteThumbs"); }
    com::HRESULT MovePage(com::LONG, com::LONG, com::VARIANT_BOOL*) override { return readOnly(u"MovePage"); }
    com::HRESULT SetPageMode(com::LONG, com::VARIANT_BOOL*) override { return readOnly(u"SetPageMode"); }
    com::HRESULT CreateThumbs(com::LONG, com::LONG, com::VARIANT_BOOL*) override { return readOnly(u"CreateThumbs"); }
    com::HRESULT SetFlags(com::LONG, com::VARIANT_BOOL*) override { return readOnly(u"SetFlags"); }
    com::HRESULT Save(com::SHORT, com::BSTR, com::VARIANT_BOOL*) override { return readOnly(u"Save"); }
    com::HRESULT ClearFlags(com::LONG, com::VARIANT_BOOL*) override { return readOnly(u"ClearFlags"); }
    com::HRESULT SetOpenInfo(com::LONG, com::SHORT, com::BSTR, com::VARIANT_BOOL*) override { return readOnly(u"SetOpenInfo"); }
    com::HRESULT CropPages(com::LONG, com::LONG, com::SHORT, com::IDispatch*, com::VARIANT_BOOL*) override { return readOnly(u"CropPages"); }
    com::HRESULT OpenAVDoc(com::BSTR, com::IDispatch**) override { return fail(ServerErrc::NoOwnWindows, u"CFolioPDDoc.OpenAVDoc"); }

    // The document it speaks for, when a view handed it out.
    const ShownDocument& shown() const { return m_shown; }

private:
    static com::HRESULT readOnly(std::u16string_view method);
    // The file this object speaks for now, if any.
    const DocumentFile* file() const;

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
