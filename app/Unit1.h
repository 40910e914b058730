// SPDX-License-Identifier: AGPL-3.0-or-later
// The main window: the host panel for the document server's view window, the command column and
// the page status panel, and the handlers of their events.
#pragma once

#include <cstdint>
#include <string>

#include "Imports/Folio_TLB.h"
#include "app/LinkOpener.h"
#include "platform/forms/FormLayout.h"
#include "platform/winapi/Windows.h"

using folio::TFolioApp;
using folio::TFolioAVDoc;
using folio::TFolioAVPageView;
using folio::TFolioPDDoc;
using forms::TButton;
using forms::TCloseAction;
using forms::TComponent;
using forms::TForm;
using forms::TOpenDialog;
using forms::TPanel;

class TForm1 : public TForm {
public:
    TPanel* Panel1 = nullptr;
    TFolioApp* FolioApp1 = nullptr;
    TFolioAVDoc* FolioAVDoc1 = nullptr;
    TFolioPDDoc* FolioPDDoc1 = nullptr;
    TFolioAVPageView* FolioAVPageView1 = nullptr;
    TPanel* Panel2 = nullptr;
    TButton* Button1 = nullptr;
    TButton* Button2 = nullptr;
    TButton* Button3 = nullptr;
    TButton* Button4 = nullptr;
    TPanel* Panel3 = nullptr;
    TOpenDialog* OpenDialog1 = nullptr;
    TButton* Button5 = nullptr;
    TButton* Button6 = nullptr;

    void Button1Click(TComponent* Sender);
    void FormClose(TComponent* Sender, TCloseAction& Action);
    void FormResize(TComponent* Sender);
    void Button2Click(TComponent* Sender);
    void Button3Click(TComponent* Sender);
    void Button4Click(TComponent* Sender);
    void Button5Click(TComponent* Sender);
    void Button6Click(TComponent* Sender);
    void FolioAVDoc1Reloaded(TComponent* Sender, int32_t nPageCount);

    explicit TForm1(TComponent* Owner);

    // Opens path as the open command opens a file chosen in its dialog (a file named on the
    // command line): the same calls in the same order, status text, caption and search.
    void OpenFile(const std::u16string& path);

    // The view-window search: stores in FolioHandle the first descendant of Panel1's window whose
    // class is the server's view window class; leaves it alone when there is none.
    void SearchViewWindow();

    // Read-outs of the private state, for tests.
    winapi::HWND ViewWindowHandle() const noexcept { return FolioHandle; }
    int32_t StoredPageCount() const noexcept { return PageCount; }

private:
    // Tooltips, names for assistive programs and keys of the buttons, in the user's language.
    void DescribeCommands();

    // The open command's steps after the dialog has given a file (FileName of OpenDialog1).
    void OpenChosenFile();

    winapi::HWND FolioHandle = 0;
    int32_t PageCount = 0;
};

extern TForm1* Form1;

// The class name of a window, read into a buffer of 260 UTF-16 code units; empty when unreadable.
std::u16string GetWindowClassName(winapi::HWND hWnd);

// The enumeration callback of the view-window search. lParam is the address of the handle
// variable that receives a match; answers FALSE at the first match.
winapi::BOOL FolioWindowEnumProc(winapi::HWND hwnd, winapi::LPARAM lParam);

// The view-window search from root: a found handle goes to *folioHandle.
void SearchFolioWindow(winapi::HWND root, winapi::HWND* folioHandle);

// "n / count", both as plain signed decimal numbers.
std::u16string PageStatusText(int32_t currentPage, int32_t pageCount);
