// SPDX-License-Identifier: AGPL-3.0-or-later
#include "app/Unit1.h"

#include <array>

using namespace forms;
using namespace winapi;

// Builds the main window from a layout table and turns its button clicks into calls on the
// document server's automation objects. An open goes through OpenChosenFile, which shows the file
// inside Panel1, connects the document, page count and page view objects to it, and stores the
// page count and the view's window handle. The paging and printing handlers rely on that stored
// count, and the resize handler on that handle. Page numbers from the server count from 0, while
// the status text counts from 1. Closing the window closes the documents and then ends the server
// application.
TForm1* Form1 = nullptr;

namespace {

// Applied by the layout to the four server components, so that they share one way of connecting.
void ServerSettings(TOleServer& server)
{
    // Creating the form must not reach for the server; the open command connects the objects
    // explicitly.
    server.SetAutoConnect(false);
    server.SetConnectKind(ckRunningOrNew);
}

// The table binds each row to a member pointer of TForm1, which is how LoadLayout can fill the
// form's component fields. Rows that name Panel2 as Parent come after Panel2's own row. The widths
// add up to the client area: 683 for Panel1 and 109 for Panel2 make 792.
const TFormLayout<TForm1>& Form1Layout()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const TFormLayout<TForm1> layout{
        .Form =
            {
                .Left = 282,
                .Top = 139,
                .ClientWidth = 792,
                .ClientHeight = 476,
                .Caption = u"Form1",
                .Position = poMainFormCenter,
                .BorderIcons = {biSystemMenu},
                .Color = clBtnFace,
                .Font = {.Name = u"Tahoma", .Height = -11, .Charset = DEFAULT_CHARSET, .Color = clWindowText, .Style = {}},
                .Scaled = false,
                .OnClose = &TForm1::FormClose,
                .OnResize = &TForm1::FormResize,
            },
        .Rows =
            {
                Panel(u"Panel1", &TForm1::Panel1,
                      {.Align = alClient, .Width = 683, .Height = 476, .Caption = u"Panel1", .BevelOuter = bvNone, .TabOrder = 0}),
                Panel(u"Panel2", &TForm1::Panel2,
                      {.Align = alRight, .Left = 683, .Width = 109, .Height = 476, .Caption = u"",
                       .BevelInner = bvRaised, .BevelOuter = bvLowered, .TabOrder = 1}),
                Button(u"Button1", &TForm1::Button1,
                       {.Parent = &TForm1::Panel2, .Left = 14, .Top = 16, .Width = 75, .Height = 25, .Caption = u"Button1",
                        .OnClick = &TForm1::Button1Click, .TabOrder = 0}),
                Button(u"Button2", &TForm1::Button2,
                       {.Parent = &TForm1::Panel2, .Left = 14, .Top = 44, .Width = 75, .Height = 25, .Caption = u"Button2",
                        .OnClick = &TForm1::Button2Click, .TabOrder = 1}),
                Button(u"Button3", &TForm1::Button3,
                       {.Parent = &TForm1::Panel2, .Left = 14, .Top = 72, .Width = 75, .Height = 25, .Caption = u"Button3",
                        .OnClick = &TForm1::Button3Click, .TabOrder = 2}),
                Button(u"Button4", &TForm1::Button4,
                       {.Parent = &TForm1::Panel2, .Left = 14, .Top = 101, .Width = 75, .Height = 25, .Caption = u"Button4",
                        .OnClick = &TForm1::Button4Click, .TabOrder = 3}),
                Panel(u"Panel3", &TForm1::Panel3,
                      {.Parent = &TForm1::Panel2, .Align = alBottom, .Left = 2, .Top = 449, .Width = 105, .Height = 25,
                       .Caption = u"Panel3", .TabOrder = 4}),
                Button(u"Button5", &TForm1::Button5,
                       {.Parent = &TForm1::Panel2, .Left = 14, .Top = 130, .Width = 75, .Height = 25, .Caption = u"Button5",
                        .OnClick = &TForm1::Button5Click, .TabOrder = 5}),
                Button(u"Button6", &TForm1::Button6,
                       {.Parent = &TForm1::Panel2, .Left = 14, .Top = 159, .Width = 75, .Height = 25, .Caption = u"Button6",
                        .OnClick = &TForm1::Button6Click, .TabOrder = 6}),
                Component<TForm1, TFolioApp>(u"FolioApp1", &TForm1::FolioApp1, ServerSettings),
                Component<TForm1, TFolioAVDoc>(u"FolioAVDoc1", &TForm1::FolioAVDoc1, ServerSettings),
                Component<TForm1, TFolioPDDoc>(u"FolioPDDoc1", &TForm1::FolioPDDoc1, ServerSettings),
                Component<TForm1, TFolioAVPageView>(u"FolioAVPageView1", &TForm1::FolioAVPageView1, ServerSettings),
                Component(u"OpenDialog1", &TForm1::OpenDialog1),
            },
    };
    return layout;
}

// What each button says of itself, in English and in Japanese: its name for assistive programs and
// its tooltip, which names its key. The captions stay those of the layout.
struct CommandText {
    // Views of string literals, which outlive every use; text built at run time would dangle here.
    std::u16string_view name, hint;
};
// The button is a pointer to member, so the table can be constant and exist before any form does.
struct CommandHelp {
    TButton* TForm1::*button;
    CommandText en, ja;
    std::u16string_view keys;  // empty: no key
};

const CommandHelp kCommands[] = {
    {&TForm1::Button1, {u"Open document", u"Open a PDF document (Ctrl+O)"},
     {u"文書を開く", u"PDF 文書を開きます (Ctrl+O)"}, u"Ctrl+O"},
    {&TForm1::Button2, {u"Previous page", u"Show the previous page (Page Up)"},
     {u"前のページ", u"前のページを表示します (Page Up)"}, u"PgUp"},
    {&TForm1::Button3, {u"Next page", u"Show the next page (Page Down)"},
     {u"次のページ", u"次のページを表示します (Page Down)"}, u"PgDown"},
    {&TForm1::Button4, {u"Actual size", u"Show the page at its actual size, 100 % (Ctrl+1)"},
     {u"実際のサイズ", u"ページを実際のサイズ (100 %) で表示します (Ctrl+1)"}, u"Ctrl+1"},
    {&TForm1::Button5, {u"Fit visible width", u"Fit the width of what the page draws, its empty margins left out, to the window (Ctrl+2)"},
     {u"描画部分の幅に合わせる", u"ページの余白を除いた描画部分の幅をウィンドウの幅に合わせます (Ctrl+2)"}, u"Ctrl+2"},
    // Printing every page without a dialog is never one key away.
    {&TForm1::Button6, {u"Print all pages", u"Print every page on the default printer, without a dialog"},
     {u"すべてのページを印刷", u"すべてのページを既定のプリンターにダイアログなしで印刷します"}, u""},
};

// Folds a to z only and leaves other characters alone, so the result does not depend on the
// locale.
std::u16string AsciiUpper(std::u16string text)
{
    for (char16_t& ch : text)
        if (ch >= u'a' && ch <= u'z')
            ch = static_cast<char16_t>(ch - u'a' + u'A');
    return text;
}

}  // namespace

TForm1::TForm1(TComponent* Owner) : TForm(Owner)
{
    // Has to come first: the component pointers are null until the layout is loaded, and the lines
    // below dereference them.
    LoadLayout(*this, Form1Layout());
    DescribeCommands();
    // The handler captures this, so it may only run while the form exists.
    FolioAVDoc1->OnReloaded = [this](TComponent* sender, int32_t count) { FolioAVDoc1Reloaded(sender, count); };
    // The address arrives unfiltered from the server; OpenOutsideLink decides whether it is opened
    // at all.
    FolioAVDoc1->OnLinkActivated = [](TComponent*, com::BSTR uri) { OpenOutsideLink(com::ToUtf8(com::BstrView(uri))); };
}

void TForm1::DescribeCommands()
{
    const bool japanese = UserInterfaceLanguage() == u"ja";
    for (const CommandHelp& command : kCommands) {
        TButton* button = this->*command.button;
        const CommandText& text = japanese ? command.ja : command.en;
        button->SetAccessibleName(std::u16string(text.name));
        button->SetHint(std::u16string(text.hint));
        // Button6 has an empty key and so gets no shortcut.
        if (!command.keys.empty())
            AddShortCut(command.keys, button);
    }
    // Both close the window as its close button does, through the close handler.
    AddShortCut(u"Ctrl+W", nullptr);
    AddShortCut(u"Ctrl+Q", nullptr);
}

std::u16string GetWindowClassName(HWND hWnd)
{
    std::array<char16_t, 260> buffer{};
    // Zero means the call failed, and the empty name returned then matches no view class.
    if (GetClassNameW(hWnd, buffer.data(), static_cast<int>(buffer.size())) <= 0)
        return {};
    return std::u16string(buffer.data());
}

BOOL FolioWindowEnumProc(HWND hwnd, LPARAM lParam)
{
    // Both sides are folded to upper case, because window class names are compared without regard
    // to case.
    if (AsciiUpper(GetWindowClassName(hwnd)) == AsciiUpper(folio::kViewWindowClassW)) {
        *reinterpret_cast<HWND*>(lParam) = hwnd;
        // FALSE ends the enumeration, so a later match cannot overwrite the first.
        return FALSE;
    }
    return TRUE;
}

void SearchFolioWindow(HWND root, HWND* folioHandle)
{
    EnumChildWindows(root, FolioWindowEnumProc, reinterpret_cast<LPARAM>(folioHandle));
}

void TForm1::SearchViewWindow()
{
    SearchFolioWindow(Panel1->Handle(), &FolioHandle);
}

std::u16string PageStatusText(int32_t currentPage, int32_t pageCount)
{
    const std::string text = std::to_string(currentPage) + " / " + std::to_string(pageCount);
    // Widening char by char is enough, as digits, the minus sign, the space and the slash are all
    // ASCII.
    return std::u16string(text.begin(), text.end());
}

void TForm1::FormResize(TComponent*)
{
    // No search has found a view window yet, as when the form is resized before the first open.
    if (FolioHandle == 0)
        return;
    // Window ids are reused once a window is gone: a handle that no longer names a window inside
    // Panel1 may name some other program's window by now, which must not be resized.
    if (!IsChild(Panel1->Handle(), FolioHandle))
        return;
    // The two flags make the call ignore the zero position and the zero insert-after handle, so
    // only the size changes.
    SetWindowPos(FolioHandle, 0, 0, 0, Panel1->Width(), Panel1->Height(), SWP_NOZORDER | SWP_NOMOVE);
}

// Page numbers are 32-bit and wrap around as the window's arithmetic always has; a page number at the
// end of the range must not make the comparison undefined.
static int32_t Add32(int32_t a, int32_t b)
{
    // Unsigned addition wraps where signed overflow would be undefined: 2147483647 plus 1 gives
    // -2147483648, and 0 plus -1 gives -1.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

void TForm1::Button1Click(TComponent*)
{
    OpenDialog1->InitialDir = ExtractFileDir(ExecutablePath());
    OpenDialog1->DefaultExt = u"PDF";
    OpenDialog1->Filter = u"PDF|*.PDF";
    OpenDialog1->Options = TOpenOptions{ofReadOnly};
    // Cancelling returns before anything is closed, so the current document stays open.
    if (!OpenDialog1->Execute())
        return;
    OpenChosenFile();
}

void TForm1::OpenFile(const std::u16string& path)
{
    // As if the dialog had been shown and confirmed with this file: it proposes it next time.
    OpenDialog1->FileName = path;
    OpenChosenFile();
}

void TForm1::OpenChosenFile()
{
    Update();
    com::BStr path(OpenDialog1->FileName);
    // The previous document is closed before the new one is opened in the same panel.
    FolioAVDoc1->Close(-1);
    FolioAVDoc1->OpenInWindowEx(path.Get(), static_cast<com::LONG>(Panel1->Handle()), 4, 0, 0, 0, 1, 100, 100, 0);
    // The order matters: FolioAVDoc1 is first connected to the application's document at index 0,
    // and the next two objects are then obtained through it.
    FolioAVDoc1->ConnectTo(IntfCast<folio::CFolioAVDoc>(FolioApp1->GetAVDoc(0).Get()).Get());
    FolioPDDoc1->ConnectTo(IntfCast<folio::CFolioPDDoc>(FolioAVDoc1->GetPDDoc().Get()).Get());
    FolioAVPageView1->ConnectTo(IntfCast<folio::CFolioAVPageView>(FolioAVDoc1->GetAVPageView().Get()).Get());
    int32_t n = FolioAVPageView1->GetPageNum();
    PageCount = FolioPDDoc1->GetNumPages();
    // Index 0 of a 12-page document is shown as "1 / 12".
    Panel3->SetCaption(PageStatusText(Add32(n, 1), PageCount));
    SetCaption(FolioAVDoc1->GetTitle().Str());
    // Runs after the open, since the search can only find a view window that already exists under
    // Panel1.
    SearchViewWindow();
}

// The file was rewritten or replaced and the view shows the new one: the window shows what it shows
// after an open (the page count it keeps for paging and printing, the status text and the caption),
// read as the open reads them, so that no command goes on with the old document's count.
void TForm1::FolioAVDoc1Reloaded(TComponent*, int32_t)
{
    // The count passed with the event is not used; page and count are read from the connected
    // objects.
    int32_t n = FolioAVPageView1->GetPageNum();
    PageCount = FolioPDDoc1->GetNumPages();
    Panel3->SetCaption(PageStatusText(Add32(n, 1), PageCount));
    SetCaption(FolioAVDoc1->GetTitle().Str());
}

void TForm1::FormClose(TComponent*, TCloseAction&)
{
    // Exit comes last, because the calls before it still need the running server.
    FolioAVDoc1->Close(1);
    FolioPDDoc1->Close();
    FolioApp1->CloseAllDocs();
    FolioApp1->Hide();
    FolioApp1->Exit();
}

void TForm1::Button2Click(TComponent*)
{
    if (FolioPDDoc1->GetNumPages() < 0)
        return;
    int32_t n = FolioAVPageView1->GetPageNum();
    // On the first page n is 0 and 1 > 1 fails, so there is no step back.
    if (!(Add32(n, 1) > 1))
        return;
    FolioAVPageView1->GoTo_(Add32(n, -1));
    // The target index is n - 1, which counted from 1 is n: from index 4 the view goes to index 3,
    // shown as page 4.
    Panel3->SetCaption(PageStatusText(n, PageCount));
}

void TForm1::Button3Click(TComponent*)
{
    if (FolioPDDoc1->GetNumPages() < 0)
        return;
    int32_t n = FolioAVPageView1->GetPageNum();
    // With 12 pages, index 10 passes (11 < 12) and moves to index 11, shown as "12 / 12"; index 11
    // fails (12 < 12) and stays.
    if (!(Add32(n, 1) < PageCount))
        return;
    FolioAVPageView1->GoTo_(Add32(n, 1));
    Panel3->SetCaption(PageStatusText(Add32(n, 2), PageCount));
}

void TForm1::Button4Click(TComponent*)
{
    if (FolioPDDoc1->GetNumPages() < 0)
        return;
    // The 100 is the percentage the button's tooltip promises.
    FolioAVPageView1->ZoomTo(0, 100);
}

void TForm1::Button5Click(TComponent*)
{
    if (FolioPDDoc1->GetNumPages() < 0)
        return;
    FolioAVPageView1->ZoomTo(4, 0);
}

void TForm1::Button6Click(TComponent*)
{
    if (FolioPDDoc1->GetNumPages() < 0)
        return;
    // The first two arguments are the page range counted from 0, both ends included: 12 pages give
    // 0 to 11.
    FolioAVDoc1->PrintPagesSilentEx(0, Add32(PageCount, -1), 3, 1, 0, 0, 0, 0, -3);
}
