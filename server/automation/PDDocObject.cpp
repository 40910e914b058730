#include "server/automation/PDDocObject.h"

namespace folio::server {

PDDocObject::PDDocObject(FolioServer& server) : m_server(server) {}

PDDocObject::PDDocObject(FolioServer& server, ShownDocument shown) : m_server(server), m_shown(std::move(shown)) {}

com::HRESULT PDDocObject::readOnly(std::u16string_view method)
{
    return fail(ServerErrc::ReadOnly, std::u16string(u"CFolioPDDoc.") + std::u16string(method));
}

const DocumentFile* PDDocObject::file() const
{
    if (m_own)
        return m_own.get();
    const DocumentSession* shown = m_shown.session();
    return shown ? shown->file().get() : nullptr;
}

com::HRESULT PDDocObject::Open(com::BSTR szFullPath, com::VARIANT_BOOL* pResult)
{
    *pResult = com::VARIANT_FALSE;
    auto opened = DocumentFile::open(m_server.services(), text(szFullPath));
    if (!opened)
        return fail(opened.error());
    m_own = std::move(opened).value();
    m_shown = {};
    *pResult = com::VARIANT_TRUE;
    return com::S_OK;
}

com::HRESULT PDDocObject::Close(com::VARIANT_BOOL* pResult)
{
    // Closing a document closes the view that shows it; one already closed answers false.
    bool closed = false;
    if (m_own) {
        m_own.reset();
        closed = true;
    } else {
        closed = m_shown.close();
    }
    m_shown = {};
    *pResult = truth(closed);
    return com::S_OK;
}

com::HRESULT PDDocObject::GetNumPages(com::LONG* pResult)
{
    const DocumentFile* f = file();
    *pResult = f ? f->pageCount() : -1;
    return com::S_OK;
}

com::HRESULT PDDocObject::GetInfo(com::BSTR szInfoKey, com::BSTR* pResult)
{
    *pResult = nullptr;
    return withDocument(file(), [&](const DocumentFile& f) {
        *pResult = com::BStr(f.metadata(text(szInfoKey)).toStdU16String()).Detach();
        return com::S_OK;
    });
}

com::HRESULT PDDocObject::GetFileName(com::BSTR* pResult)
{
    *pResult = nullptr;
    return withDocument(file(), [&](const DocumentFile& f) {
        *pResult = com::BStr(f.path().toStdU16String()).Detach();
        return com::S_OK;
    });
}

} // namespace folio::server
