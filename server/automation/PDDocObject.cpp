// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/automation/PDDocObject.h"

#include "server/document/PageImageFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include "Imports/Folio_Codes.h"
#include "server/automation/PDPageObject.h"
#include "server/automation/RectObject.h"


namespace folio::server {

namespace {

// Answers automation calls for one document, which is either the object's own, from Open or
// Create1, or the one a view shows. Most methods hand file() to needsDocument, and the row looked
// up here at compile time settles the answer when there is no document. Edits go through change,
// which has a new DocumentFile made and puts it in place of the old one. Text selection, outline
// and page pictures may run on the reader thread: the first pass checks and answers E_PENDING, and
// the second takes the finished result.
consteval WithoutDocument without(std::u16string_view method)
{
    return withoutDocument(u"CFolioPDDoc", method);
}

} // namespace

PDDocObject::PDDocObject(FolioServer& server) : m_server(server) {}

// m_own stays null here, so file(), sharedFile() and current() follow whatever file the view's
// session holds, including one put there by an edit.
PDDocObject::PDDocObject(FolioServer& server, ShownDocument shown) : m_server(server), m_shown(std::move(shown)) {}

// The object's own file comes before a shown one. The pointer is borrowed: it is good only while
// m_own or the session keeps that file, so work for another thread takes sharedFile() instead.
// Null means that the object speaks for no document, for example because its view has closed.
const DocumentFile* PDDocObject::file() const
{
    if (m_own)
        return m_own.get();
    const DocumentSession* shown = m_shown.session();
    return shown ? shown->file().get() : nullptr;
}

std::shared_ptr<DocumentFile> PDDocObject::sharedFile() const
{
    if (m_own)
        return m_own;
    const DocumentSession* shown = m_shown.session();
    return shown ? shown->file() : nullptr;
}

com::HRESULT PDDocObject::Open(com::BSTR szFullPath, com::VARIANT_BOOL* pResult)
{
    *pResult = com::VARIANT_FALSE;
    // The result goes to a local first, so a failed open leaves the object with the document it
    // had. A successful one replaces that document without asking, where Create1 refuses.
    auto opened = DocumentFile::open(m_server.services(), text(szFullPath));
    if (!opened)
        return fail(opened.error());
    m_own = std::move(opened).value();
    // Dropped so that the object speaks for one document only.
    m_shown = {};
    *pResult = com::VARIANT_TRUE;
    return com::S_OK;
}

com::HRESULT PDDocObject::Close(com::VARIANT_BOOL* pResult)
{
    // Closing a document closes the view that shows it; one already closed answers false.
    return needsDocument<without(u"Close")>(file(), pResult, [&](const DocumentFile&) {
        // An own file is just released, while a shown one has to be closed through its view. The
        // lambda leaves its document argument unnamed because the reset may destroy what it refers
        // to.
        if (m_own)
            m_own.reset();
        else
            m_shown.close();
        m_shown = {};
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    });
}

com::HRESULT PDDocObject::GetNumPages(com::LONG* pResult)
{
    return needsDocument<without(u"GetNumPages")>(file(), pResult, [&](const DocumentFile& f) {
        *pResult = f.pageCount();
        return com::S_OK;
    });
}

com::HRESULT PDDocObject::GetInfo(com::BSTR szInfoKey, com::BSTR* pResult)
{
    // Detach gives the string up to the caller, who frees it by the usual COM rule for returned
    // strings.
    return needsDocument<without(u"GetInfo")>(file(), pResult, [&](const DocumentFile& f) {
        *pResult = com::BStr(f.metadata(text(szInfoKey)).toStdU16String()).Detach();
        return com::S_OK;
    });
}

com::HRESULT PDDocObject::CreateTextSelect(com::LONG nPage, com::IDispatch* iFolioRect, com::IDispatch** pResult)
{
    *pResult = nullptr;
    // Asked first because the method runs a second time for a deferred call. The finished result
    // is then used without repeating the checks below, so it still reaches the caller if the
    // document was closed in the meantime.
    auto read = m_texts.take();
    if (!read) {
        // Filled only when there is a document and the page is in range, so a null engine
        // afterwards means that `checked` holds the failure. The shared pointer also keeps the
        // engine document alive for the reader thread after a Close.
        std::shared_ptr<EngineDocument> engine;
        const com::HRESULT checked = needsDocument<without(u"CreateTextSelect")>(file(), pResult, [&](const DocumentFile& f) {
            // Pages count from 0: a document of 10 pages takes 0 to 9, and the error names 9 as
            // the last.
            if (nPage < 0 || nPage >= f.pageCount())
                return fail(makeError(ServerErrc::TextPageOutOfRange, {}, {QString::number(nPage), QString::number(f.pageCount() - 1)}));
            engine = f.engine();
            return com::S_OK;
        });
        if (!engine)
            return checked;
        // No value means an object that cannot be used as a rectangle. A value whose `given` is
        // false is let through here and goes to readSelection as it is, while CropPages refuses
        // it.
        const auto rect = passedRect(iFolioRect);
        if (!rect)
            return fail(makeError(ServerErrc::NotOwnObject, {}, {QStringLiteral("CreateTextSelect"), QStringLiteral("Folio.CFolioRect")}));
        // The page's content is read on the reader thread: a long page does not hold up the
        // server's other callers.
        read = m_texts.runOrDefer(m_server.services().reader(), [engine, page = int(nPage), rect = *rect, path = file()->path()]() {
            return readSelection(*engine, page, rect, path);
        });
        // Still empty means that the call was deferred, so nothing may be reported yet. Work that
        // ran in place has filled `read` and goes on below.
        if (!read)
            return com::E_PENDING;
    }
    // Two layers: the optional tells whether the work is done, the result inside it whether the
    // work succeeded.
    if (!read->ok())
        return fail(read->error());
    // handOut takes a reference for the caller before the temporary pointer gives up its own, so
    // the new object outlives this statement.
    return handOut<CFolioTextSelect>(com::Make<TextSelectObject>(std::move(*read).value()), pResult);
}

com::HRESULT PDDocObject::GetFileName(com::BSTR* pResult)
{
    return needsDocument<without(u"GetFileName")>(file(), pResult, [&](const DocumentFile& f) {
        *pResult = com::BStr(f.path().toStdU16String()).Detach();
        return com::S_OK;
    });
}

com::HRESULT PDDocObject::GetOutline(com::BSTR* pResult)
{
    std::optional<Result<QString, ServerError>> outline = m_outlines.take();
    if (!outline) {
        // The lambda does nothing: this call only tests for a document and empties the result. The
        // outline itself is read below, where it can be deferred.
        const com::HRESULT checked = needsDocument<without(u"GetOutline")>(file(), pResult, [](const DocumentFile&) { return com::S_OK; });
        if (checked != com::S_OK)
            return checked;
        // The work holds a shared reference to the file, so a Close or an edit in the meantime
        // does not take it away, and the outline is that of the file as it was when the call came
        // in.
        outline = m_outlines.runOrDefer(m_server.services().reader(), [file = sharedFile()]() -> Result<QString, ServerError> {
            auto read = file->engine()->outline();
            if (!read)
                return DocumentFile::engineError(read.error(), file->path());
            // The outline is sent as a flat JSON array in which `level` carries the nesting. An
            // entry "Intro" at level 0 for page 2 becomes {"level":0,"page":2,"title":"Intro"};
            // `uri` appears only when the target has one, and no entries at all give [].
            QJsonArray entries;
            for (const OutlineEntry& entry : read.value()) {
                QJsonObject item {{"title", QString::fromStdString(entry.title)}, {"level", entry.level}, {"page", entry.target.page}};
                if (!entry.target.uri.empty())
                    item.insert("uri", QString::fromStdString(entry.target.uri));
                entries.append(item);
            }
            return QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact));
        });
        if (!outline)
            return com::E_PENDING;
    }
    if (!*outline)
        return fail(outline->error());
    *pResult = com::BStr(outline->value().toStdU16String()).Detach();
    return com::S_OK;
}

com::HRESULT PDDocObject::RenderPageToPNG(com::LONG nPage, com::LONG nWidth, com::BSTR szFullPath, com::VARIANT_BOOL* pResult)
{
    *pResult = com::VARIANT_FALSE;
    // On the second pass the picture has already been written, so this only collects the outcome
    // and the page is not rendered twice.
    std::optional<Result<Done, ServerError>> written = m_pictures.take();
    if (!written) {
        const com::HRESULT checked = needsDocument<without(u"RenderPageToPNG")>(file(), pResult, [](const DocumentFile&) { return com::S_OK; });
        if (checked != com::S_OK)
            return checked;
        *pResult = com::VARIANT_FALSE;
        // The path is copied into a QString now, because the caller's string need not live until
        // the reader thread gets to it. Page and width are not checked here but passed on to
        // writePageImage, whose error comes back through `written`.
        written = m_pictures.runOrDefer(m_server.services().reader(),
                                        [&engine = m_server.services().engine(), file = sharedFile(), page = nPage, width = nWidth, path = text(szFullPath)] {
                                            return writePageImage(engine, *file, page, width, path);
                                        });
        if (!written)
            return com::E_PENDING;
    }
    if (!*written)
        return fail(written->error());
    *pResult = com::VARIANT_TRUE;
    return com::S_OK;
}

// Null when the object speaks for nothing. sourceOf tests for that; change, Save and the flag
// methods do not, as they run only inside needsDocument.
std::shared_ptr<DocumentFile> PDDocObject::current() const
{
    if (m_own)
        return m_own;
    const DocumentSession* shown = m_shown.session();
    return shown ? shown->file() : nullptr;
}

// Needs a document, since `before` is dereferenced untested: call it only from inside
// needsDocument.
com::HRESULT PDDocObject::change(const DocumentEdit& change, com::VARIANT_BOOL* pResult)
{
    const std::shared_ptr<DocumentFile> before = current();
    // The edit yields a new file and leaves this object's pointers alone, so when it fails the
    // object goes on with the document it had.
    auto edited = editDocument(m_server.services(), *before, change);
    if (!edited)
        return fail(edited.error());
    if (m_own) {
        m_own = std::move(edited).value();
    } else if (DocumentSession* shown = m_shown.session()) {
        // Worked out before the next line moves the edited file away, because it needs the new
        // page count. It picks the page to show from the edit, the page now in view and that
        // count.
        const int page = followPage(change, shown->view()->page(), edited.value()->pageCount());
        shown->showEdited(std::move(edited).value(), page);
    }
    *pResult = com::VARIANT_TRUE;
    return com::S_OK;
}

Result<std::shared_ptr<DocumentFile>, ServerError> PDDocObject::sourceOf(com::IDispatch* source, const char* parameter) const
{
    // One error serves every refusal: a null source, an object without the interface, one from
    // elsewhere, and one with no document open. `parameter` tells the caller which argument was
    // meant.
    const ServerError notOne = makeError(ServerErrc::NotSourceDocument, {}, {QString::fromLatin1(parameter)});
    if (!source)
        return notOne;
    com::ComPtr<CFolioPDDoc> document;
    if (com::FAILED(source->QueryInterface(com::IID_OF<CFolioPDDoc>, reinterpret_cast<void**>(document.ReleaseAndGetAddressOf()))))
        return notOne;
    // Only an object of this server's own is one whose pages can be taken: a proxy is not.
    const auto* own = dynamic_cast<const PDDocObject*>(document.Get());
    // The shared reference keeps the source's file alive for the caller even if the source object
    // is closed or edited later.
    std::shared_ptr<DocumentFile> file = own ? own->current() : nullptr;
    if (!file)
        return notOne;
    return file;
}

com::HRESULT PDDocObject::InsertPages(com::LONG nInsertPageAfter, com::IDispatch* iPDDocSource, com::LONG nStartPage, com::LONG nNumPages,
                                      com::LONG bBookmarks, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"InsertPages")>(file(), pResult, [&](const DocumentFile&) {
        auto source = sourceOf(iPDDocSource, "iPDDocSource");
        if (!source)
            return fail(source.error());
        // The edit takes the engine of the source's current file, so edits already made to the
        // source count even when they are unsaved. Page numbers go on unchecked, and a refusal by
        // editDocument comes back through change. Any nonzero bBookmarks counts as true, so both 1
        // and the -1 of VARIANT_TRUE work.
        return change(edit::InsertPages {nInsertPageAfter, source.value()->engine(), nStartPage, nNumPages, bBookmarks != 0}, pResult);
    });
}

com::HRESULT PDDocObject::ReplacePages(com::LONG nStartPage, com::IDispatch* iPDDocSource, com::LONG nStartSourcePage,
                                       com::LONG nNumPages, com::LONG bMergeTextAnnotations, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"ReplacePages")>(file(), pResult, [&](const DocumentFile&) {
        auto source = sourceOf(iPDDocSource, "iPDDocSource");
        if (!source)
            return fail(source.error());
        // nStartPage belongs to this document and nStartSourcePage to the source. The one
        // nNumPages serves for both, so as many pages go out as come in.
        return change(edit::ReplacePages {nStartPage, source.value()->engine(), nStartSourcePage, nNumPages,
                                          bMergeTextAnnotations != 0},
                      pResult);
    });
}

com::HRESULT PDDocObject::DeletePages(com::LONG nStartPage, com::LONG nEndPage, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"DeletePages")>(file(), pResult, [&](const DocumentFile&) {
        // The range is passed on as given; whether it fits the document is for editDocument to
        // judge.
        return change(edit::DeletePages {nStartPage, nEndPage}, pResult);
    });
}

com::HRESULT PDDocObject::MovePage(com::LONG nMoveAfterThisPage, com::LONG nPageToMove, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"MovePage")>(file(), pResult, [&](const DocumentFile&) {
        // The place comes first and the page to move second. Both are plain numbers, so the
        // compiler would not notice them swapped.
        return change(edit::MovePage {nMoveAfterThisPage, nPageToMove}, pResult);
    });
}

com::HRESULT PDDocObject::SetInfo(com::BSTR szInfoKey, com::BSTR szBuffer, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"SetInfo")>(file(), pResult, [&](const DocumentFile&) {
        // toStdString gives UTF-8, so key and value reach the edit in that encoding and not in the
        // caller's UTF-16.
        return change(edit::SetInfo {text(szInfoKey).toStdString(), text(szBuffer).toStdString()}, pResult);
    });
}

com::HRESULT PDDocObject::CreateThumbs(com::LONG nFirstPage, com::LONG nLastPage, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"CreateThumbs")>(file(), pResult, [&](const DocumentFile&) {
        // Thumbnails count as an edit like the others: the object gets a new file and a view that
        // shows the document is given it too.
        return change(edit::CreateThumbs {nFirstPage, nLastPage}, pResult);
    });
}

com::HRESULT PDDocObject::DeleteThumbs(com::LONG nStartPage, com::LONG nEndPage, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"DeleteThumbs")>(file(), pResult, [&](const DocumentFile&) {
        return change(edit::DeleteThumbs {nStartPage, nEndPage}, pResult);
    });
}

com::HRESULT PDDocObject::CropPages(com::LONG nStartPage, com::LONG nEndPage, com::SHORT nEvenOrOddPagesOnly, com::IDispatch* iFolioRect,
                                    com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"CropPages")>(file(), pResult, [&](const DocumentFile&) {
        const auto passed = passedRect(iFolioRect);
        // The rectangle must be usable and also have been given. This comes before the edit, so a
        // refusal leaves the document as it was.
        if (!passed || !passed->given)
            return fail(makeError(ServerErrc::BadCropBox));
        edit::Parity parity = edit::Parity::All;
        // All pages is the starting value, so only odd and even change it. Any other number is
        // refused with the range 0 to 2 in the error, rather than being taken as all pages.
        switch (nEvenOrOddPagesOnly) {
        case kCropAllPages: break;
        case kCropOddPages: parity = edit::Parity::Odd; break;
        case kCropEvenPages: parity = edit::Parity::Even; break;
        default:
            return fail(makeError(ServerErrc::PageArgument, {},
                                  {QStringLiteral("nEvenOrOddPagesOnly"), QString::number(nEvenOrOddPagesOnly), QStringLiteral("0"),
                                   QStringLiteral("2")}));
        }
        return change(edit::CropPages {nStartPage, nEndPage, parity, passed->rect}, pResult);
    });
}

com::HRESULT PDDocObject::AcquirePage(com::LONG nPage, com::IDispatch** pResult)
{
    return needsDocument<without(u"AcquirePage")>(file(), pResult, [&](const DocumentFile& f) {
        // A document of 5 pages takes 0 to 4. The check is made only now, so a later edit can
        // leave a page object with a number that is past the end.
        if (nPage < 0 || nPage >= f.pageCount())
            return fail(makeError(ServerErrc::PageArgument, {},
                                  {QStringLiteral("nPage"), QString::number(nPage), QStringLiteral("0"), QString::number(f.pageCount() - 1)}));
        // The page object receives a counted reference to this object and a page number, not the
        // page's content.
        return handOut<CFolioPDPage>(com::Make<PDPageObject>(com::ComPtr<PDDocObject>(this), nPage), pResult);
    });
}

com::HRESULT PDDocObject::Create1(com::VARIANT_BOOL* pResult)
{
    *pResult = com::VARIANT_FALSE;
    // A new document goes into an object that speaks for nothing yet, as an Open does.
    if (file())
        return fail(ServerErrc::DocumentInUse, u"CFolioPDDoc.Create");
    // m_own is set only after success, so a failure leaves the object free for another Create or
    // Open.
    auto made = DocumentFile::created(m_server.services());
    if (!made)
        return fail(made.error());
    m_own = std::move(made).value();
    // file() is also null when the view has closed, so a link to that view may still be here and
    // is dropped.
    m_shown = {};
    *pResult = com::VARIANT_TRUE;
    return com::S_OK;
}

com::HRESULT PDDocObject::Save(com::SHORT nType, com::BSTR szFullPath, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"Save")>(file(), pResult, [&](const DocumentFile&) {
        const std::shared_ptr<DocumentFile> document = current();
        // Read before the save, which may give the document a new path; the session is told the
        // old one.
        const QString before = document->path();
        auto saved = saveDocument(*document, SaveRequest {text(szFullPath), nType});
        if (!saved)
            return fail(saved.error());
        // There is no session when the object owns its file, so only a document shown in a view
        // has one to tell.
        if (DocumentSession* shown = m_shown.session())
            shown->saved(before);
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    });
}

com::HRESULT PDDocObject::GetFlags(com::LONG* pResult)
{
    // The answer is either kDocNeedsSave or 0, taken from the file's changed mark, which SetFlags
    // and ClearFlags also write.
    return needsDocument<without(u"GetFlags")>(file(), pResult, [&](const DocumentFile& f) {
        *pResult = f.changed() ? kDocNeedsSave : 0;
        return com::S_OK;
    });
}

com::HRESULT PDDocObject::SetFlags(com::LONG nFlags, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"SetFlags")>(file(), pResult, [&](const DocumentFile&) {
        // Any bit other than kDocNeedsSave refuses the whole call before anything is set, even
        // when kDocNeedsSave is among the bits.
        if (nFlags & ~kDocNeedsSave)
            return fail(makeError(ServerErrc::BadFlags, {}, {QString::number(nFlags)}));
        // Flags of 0 change nothing and still answer true. The mark is set through current()
        // because the lambda's document is const.
        if (nFlags & kDocNeedsSave)
            current()->setChanged(true);
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    });
}

com::HRESULT PDDocObject::ClearFlags(com::LONG nFlags, com::VARIANT_BOOL* pResult)
{
    return needsDocument<without(u"ClearFlags")>(file(), pResult, [&](const DocumentFile&) {
        if (nFlags & ~kDocNeedsSave)
            return fail(makeError(ServerErrc::BadFlags, {}, {QString::number(nFlags)}));
        // This only takes the mark away and saves nothing: GetFlags answers 0 afterwards, although
        // the edits are still only in memory.
        if (nFlags & kDocNeedsSave)
            current()->setChanged(false);
        *pResult = com::VARIANT_TRUE;
        return com::S_OK;
    });
}

com::HRESULT PDDocObject::GetInstanceID(com::BSTR* pResult)
{
    return needsDocument<without(u"GetInstanceID")>(file(), pResult, [&](const DocumentFile& f) {
        // Asked of the current file's engine on each call and not kept, so after an edit or an
        // Open the answer comes from the new file. A failure is reported with the document's path.
        auto facts = f.engine()->facts();
        if (!facts)
            return fail(DocumentFile::engineError(facts.error(), f.path()));
        *pResult = com::BStr(QString::fromStdString(facts.value().instanceId).toStdU16String()).Detach();
        return com::S_OK;
    });
}

com::HRESULT PDDocObject::GetPermanentID(com::BSTR* pResult)
{
    return needsDocument<without(u"GetPermanentID")>(file(), pResult, [&](const DocumentFile& f) {
        // Works as GetInstanceID does and differs only in the field it takes from the facts.
        auto facts = f.engine()->facts();
        if (!facts)
            return fail(DocumentFile::engineError(facts.error(), f.path()));
        *pResult = com::BStr(QString::fromStdString(facts.value().permanentId).toStdU16String()).Detach();
        return com::S_OK;
    });
}

} // namespace folio::server
