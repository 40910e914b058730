// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The application object: one per server, registered as the running object of its class.

#include "server/automation/Automation.h"
#include "server/automation/FolioServer.h"

namespace folio::server {

class AppObject final : public Automation<CFolioApp> {
public:
    explicit AppObject(FolioServer& server) : m_server(server) {}

    com::HRESULT Exit(com::VARIANT_BOOL* pResult) override;
    com::HRESULT Hide(com::VARIANT_BOOL* pResult) override;
    com::HRESULT Show(com::VARIANT_BOOL* pResult) override;
    com::HRESULT CloseAllDocs(com::VARIANT_BOOL* pResult) override;
    com::HRESULT GetNumAVDocs(com::LONG* pResult) override;
    com::HRESULT GetAVDoc(com::LONG lIndex, com::IDispatch** pResult) override;
    com::HRESULT GetActiveDoc(com::IDispatch** pResult) override;
    com::HRESULT GetLanguage(com::BSTR* pResult) override;

    // The server has no frame of its own to size.
    com::HRESULT Maximize(com::LONG, com::VARIANT_BOOL*) override { return fail(ServerErrc::NoOwnWindows, u"CFolioApp.Maximize"); }
    com::HRESULT Minimize(com::LONG, com::VARIANT_BOOL*) override { return fail(ServerErrc::NoOwnWindows, u"CFolioApp.Minimize"); }
    com::HRESULT Restore(com::LONG, com::VARIANT_BOOL*) override { return fail(ServerErrc::NoOwnWindows, u"CFolioApp.Restore"); }

private:
    FolioServer& m_server;
};

// Creates the objects of one class for the transport: the one application object, or a new
// document view, document or page view with nothing open, or a new rectangle or point of zeros.
class ClassFactory final : public com::Object<com::IClassFactory> {
public:
    enum class Kind { App, AVDoc, PDDoc, PageView, Rect, Point };
    ClassFactory(FolioServer& server, Kind kind, com::ComPtr<AppObject> app) : m_server(server), m_kind(kind), m_app(std::move(app)) {}

    com::HRESULT CreateInstance(com::IUnknown* outer, com::REFIID riid, void** ppv) override;
    com::HRESULT LockServer(int) override { return com::S_OK; }

private:
    FolioServer& m_server;
    Kind m_kind;
    com::ComPtr<AppObject> m_app;
};

} // namespace folio::server
