// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/automation/AppObject.h"

#include "server/automation/AVDocObject.h"
#include "server/automation/PDDocObject.h"
#include "server/automation/PageViewObject.h"
#include "server/automation/PointObject.h"
#include "server/automation/RectObject.h"

namespace folio::server {

// Several clients may share the server: Exit, Hide, Show and CloseAllDocs act on the caller's own
// documents only, and Exit ends the process once no other client is left.
com::HRESULT AppObject::Exit(com::VARIANT_BOOL* pResult)
{
    m_server.requestExit(m_server.caller());
    *pResult = com::VARIANT_TRUE;
    return com::S_OK;
}

com::HRESULT AppObject::Hide(com::VARIANT_BOOL* pResult)
{
    m_server.setVisible(m_server.caller(), false);
    *pResult = com::VARIANT_TRUE;
    return com::S_OK;
}

com::HRESULT AppObject::Show(com::VARIANT_BOOL* pResult)
{
    m_server.setVisible(m_server.caller(), true);
    *pResult = com::VARIANT_TRUE;
    return com::S_OK;
}

com::HRESULT AppObject::CloseAllDocs(com::VARIANT_BOOL* pResult)
{
    m_server.closeAll(m_server.caller());
    *pResult = com::VARIANT_TRUE;
    return com::S_OK;
}

com::HRESULT AppObject::GetNumAVDocs(com::LONG* pResult)
{
    *pResult = m_server.count();
    return com::S_OK;
}

com::HRESULT AppObject::GetAVDoc(com::LONG lIndex, com::IDispatch** pResult)
{
    // Past the end (or before the start) there is no view: an empty answer, not a failure.
    return handOut<CFolioAVDoc>(m_server.at(lIndex, m_server.caller()), pResult);
}

com::HRESULT AppObject::GetActiveDoc(com::IDispatch** pResult)
{
    return handOut<CFolioAVDoc>(m_server.at(0, m_server.caller()), pResult);
}

com::HRESULT AppObject::GetLanguage(com::BSTR* pResult)
{
    // The language of the server's texts.
    *pResult = com::SysAllocString(u"JPN");
    return com::S_OK;
}

com::HRESULT ClassFactory::CreateInstance(com::IUnknown* outer, com::REFIID riid, void** ppv)
{
    if (!ppv)
        return com::E_POINTER;
    *ppv = nullptr;
    if (outer)
        return com::CLASS_E_NOAGGREGATION;
    com::HRESULT hr = com::E_UNEXPECTED;
    const char* name = "";
    switch (m_kind) {
    case Kind::App:
        name = "FolioApp";
        hr = static_cast<CFolioApp*>(m_app.Get())->QueryInterface(riid, ppv);
        break;
    case Kind::AVDoc:
        name = "FolioAVDoc";
        hr = static_cast<CFolioAVDoc*>(com::Make<AVDocObject>(m_server).Get())->QueryInterface(riid, ppv);
        break;
    case Kind::PDDoc:
        name = "FolioPDDoc";
        hr = static_cast<CFolioPDDoc*>(com::Make<PDDocObject>(m_server).Get())->QueryInterface(riid, ppv);
        break;
    case Kind::PageView:
        name = "FolioAVPageView";
        hr = static_cast<CFolioAVPageView*>(com::Make<PageViewObject>(m_server).Get())->QueryInterface(riid, ppv);
        break;
    case Kind::Rect:
        name = "FolioRect";
        hr = static_cast<CFolioRect*>(com::Make<RectObject>().Get())->QueryInterface(riid, ppv);
        break;
    case Kind::Point:
        name = "FolioPoint";
        hr = static_cast<CFolioPoint*>(com::Make<PointObject>().Get())->QueryInterface(riid, ppv);
        break;
    }
    // An interface of another class, or none of ours: the caller learns which one it asked for.
    if (hr == com::E_NOINTERFACE)
        return fail(makeError(ServerErrc::NoSuchInterface, {},
                              {QString::fromLatin1(name), QString::fromStdString(com::GuidToString(riid))}));
    return hr;
}

} // namespace folio::server
