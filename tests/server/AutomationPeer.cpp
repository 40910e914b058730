// SPDX-License-Identifier: AGPL-3.0-or-later
// A second automation client of the document server, in a process (and so on a bus connection) of
// its own, for tests that need two clients on one server. It reads one command per line on its
// standard input and answers each with one line on its standard output:
//
//   open PATH HWND   opens PATH in window HWND as the viewer does: "ok PAGES" or "fail HRESULT TEXT"
//   attach           binds to the application's view at index 0 (another client's, if this one opened
//                    none), its document and page view: "ok PAGES"
//   goto N           GoTo_ on the page view of the document opened last: "ok PAGE" (the page then shown)
//   close            Close on the view bound last: "ok"
//   count            GetNumAVDocs: "ok N"
//   shutdown         the viewer's five shut-down calls: "ok", or "fail HRESULT TEXT" at the first failure
//   release          lets go of every object it holds: "ok"
//
// It ends at the end of its input.

#include "Imports/Folio_Interfaces.h"
#include "platform/com/Bus.h"
#include "platform/com/com.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

using namespace com;
using namespace folio;

namespace {

struct Held {
    ComPtr<CFolioApp> app;
    ComPtr<CFolioAVDoc> view;
    ComPtr<CFolioPDDoc> doc;
    ComPtr<CFolioAVPageView> pageView;
};

std::string failure(HRESULT hr)
{
    ErrorFields fields;
    const std::string text = TakeErrorInfo(&fields) ? ToUtf8(fields.description) : std::string();
    char code[16];
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(hr));
    return std::string("fail ") + code + " " + text;
}

template <class I>
HRESULT as(const ComPtr<IDispatch>& dispatch, ComPtr<I>* out)
{
    if (!dispatch)
        return E_POINTER;
    return dispatch.As(out);
}

HRESULT connectApp(Held& held)
{
    if (held.app)
        return S_OK;
    ComPtr<IUnknown> unknown;
    HRESULT hr = GetActiveObject(CLASS_FolioApp, nullptr, unknown.ReleaseAndGetAddressOf());
    if (FAILED(hr))
        hr = CoCreateInstance(CLASS_FolioApp, nullptr, CLSCTX_LOCAL_SERVER, IID_OF<IUnknown>, unknown.ReleaseAndGetVoidAddressOf());
    return SUCCEEDED(hr) ? unknown.As(&held.app) : hr;
}

// Binds to the application's newest view, its document and page view, as the viewer rebinds.
std::string attach(Held& held)
{
    HRESULT hr = connectApp(held);
    if (FAILED(hr))
        return failure(hr);
    ComPtr<IDispatch> dispatch;
    if (FAILED(hr = held.app->GetAVDoc(0, dispatch.ReleaseAndGetAddressOf())) || FAILED(hr = as(dispatch, &held.view)))
        return failure(hr);
    if (FAILED(hr = held.view->GetPDDoc(dispatch.ReleaseAndGetAddressOf())) || FAILED(hr = as(dispatch, &held.doc)))
        return failure(hr);
    if (FAILED(hr = held.view->GetAVPageView(dispatch.ReleaseAndGetAddressOf())) || FAILED(hr = as(dispatch, &held.pageView)))
        return failure(hr);
    LONG pages = 0;
    if (FAILED(hr = held.doc->GetNumPages(&pages)))
        return failure(hr);
    return "ok " + std::to_string(pages);
}

std::string open(Held& held, const std::string& path, unsigned long window)
{
    ComPtr<CFolioAVDoc> view;
    HRESULT hr = CoCreateInstance(CLASS_FolioAVDoc, nullptr, CLSCTX_LOCAL_SERVER, IID_OF<CFolioAVDoc>, view.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr))
        return failure(hr);
    BStr file(FromUtf8(path));
    VARIANT_BOOL ok = 0;
    hr = view->OpenInWindowEx(file.Get(), static_cast<LONG>(window), 4, 0, 0, 0, 1, 100, 100, 0, &ok);
    if (FAILED(hr))
        return failure(hr);
    return attach(held);
}

std::string run(Held& held, const std::string& line)
{
    std::istringstream words(line);
    std::string command;
    words >> command;
    HRESULT hr = S_OK;
    VARIANT_BOOL ok = 0;
    if (command == "open") {
        std::string path;
        unsigned long window = 0;
        words >> path >> window;
        return open(held, path, window);
    }
    if (command == "goto") {
        LONG page = 0;
        words >> page;
        if (!held.pageView)
            return "fail 80004003 nothing open";
        if (FAILED(hr = held.pageView->GoTo_(page, &ok)) || FAILED(hr = held.pageView->GetPageNum(&page)))
            return failure(hr);
        return "ok " + std::to_string(page);
    }
    if (command == "attach")
        return attach(held);
    if (command == "close") {
        if (!held.view)
            return "fail 80004003 nothing bound";
        if (FAILED(hr = held.view->Close(1, &ok)))
            return failure(hr);
        return "ok";
    }
    if (command == "count") {
        LONG count = 0;
        if (FAILED(hr = connectApp(held)) || FAILED(hr = held.app->GetNumAVDocs(&count)))
            return failure(hr);
        return "ok " + std::to_string(count);
    }
    if (command == "shutdown") {
        if (held.view && FAILED(hr = held.view->Close(1, &ok)))
            return failure(hr);
        if (held.doc && FAILED(hr = held.doc->Close(&ok)))
            return failure(hr);
        if (FAILED(hr = connectApp(held)) || FAILED(hr = held.app->CloseAllDocs(&ok)) || FAILED(hr = held.app->Hide(&ok)) ||
            FAILED(hr = held.app->Exit(&ok)))
            return failure(hr);
        return "ok";
    }
    if (command == "release") {
        held = Held();
        return "ok";
    }
    return "fail 80070057 unknown command " + command;
}

} // namespace

int main()
{
    OleInitialize(nullptr);
    RegisterFolioInterfaces();
    bus::UseSessionBus();
    {
        Held held;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::cout << run(held, line) << std::endl;
        }
    }
    OleUninitialize();
    return 0;
}
