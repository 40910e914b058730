#include "app/Unit1.h"

#include <array>

using namespace forms;
using namespace winapi;

TForm1* Form1 = nullptr;

namespace {

void ServerSettings(TOleServer& server)
{
    server.SetAutoConnect(false);
    server.SetConnectKind(ckRunningOrNew);
}

const TFormLayout<TForm1>& Form1Layout()
{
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

constexpr std::u16string_view kViewWindowClass = u"Folio External Window";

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
    LoadLayout(*this, Form1Layout());
}

std::u16string GetWindowClassName(HWND hWnd)
{
    std::array<char16_t, 260> buffer{};
    if (GetClassNameW(hWnd, buffer.data(), static_cast<int>(buffer.size())) <= 0)
        return {};
    return std::u16string(buffer.data());
}

BOOL FolioWindowEnumProc(HWND hwnd, LPARAM lParam)
{
    if (AsciiUpper(GetWindowClassName(hwnd)) == AsciiUpper(std::u16string(kViewWindowClass))) {
        *reinterpret_cast<HWND*>(lParam) = hwnd;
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
    return std::u16string(text.begin(), text.end());
}

void TForm1::FormResize(TComponent*)
{
    if (FolioHandle == 0)
        return;
    // Window ids are reused once a window is gone: a handle that no longer names a window inside
    // Panel1 may name some other program's window by now, which must not be resized.
    if (!IsChild(Panel1->Handle(), FolioHandle))
        return;
    SetWindowPos(FolioHandle, 0, 0, 0, Panel1->Width(), Panel1->Height(), SWP_NOZORDER | SWP_NOMOVE);
}

void TForm1::Button1Click(TComponent*)
{
    // FIXME: the commands arrive with the server.
}

void TForm1::FormClose(TComponent*, TCloseAction&)
{
    // FIXME: the commands arrive with the server.
}

void TForm1::Button2Click(TComponent*)
{
    // FIXME: the commands arrive with the server.
}

void TForm1::Button3Click(TComponent*)
{
    // FIXME: the commands arrive with the server.
}

void TForm1::Button4Click(TComponent*)
{
    // FIXME: the commands arrive with the server.
}

void TForm1::Button5Click(TComponent*)
{
    // FIXME: the commands arrive with the server.
}

void TForm1::Button6Click(TComponent*)
{
    // FIXME: the commands arrive with the server.
}
