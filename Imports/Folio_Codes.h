// SPDX-License-Identifier: AGPL-3.0-or-later
// The codes that the server's methods take, named, and the class of the window in which the server
// shows a document: what the viewer and the server must agree on beyond the method lists. The
// viewer's commands pass the codes as the bare numbers of their calls; tests/app pins that those
// numbers are these codes, and the server's tests pin what each code does there.
#pragma once

namespace folio {

// WM_CLASS class of the view window that the server makes inside the host window it is given; the
// viewer finds the window by it (ASCII case ignored).
#define FOLIO_VIEW_WINDOW_CLASS "Folio External Window"
inline constexpr char kViewWindowClass[] = FOLIO_VIEW_WINDOW_CLASS;
inline constexpr char16_t kViewWindowClassW[] = u"" FOLIO_VIEW_WINDOW_CLASS;
#undef FOLIO_VIEW_WINDOW_CLASS

// nType of ZoomTo and ZoomType of OpenInWindowEx.
enum class ZoomType : int {
    FixedScale = 0,      // the percentage given; 100 is the page's actual size on the screen
    FitPage = 1,         // the whole page in the window
    FitWidth = 2,        // the page's width fills the window's width
    FitHeight = 3,       // the page's height fills the window's height
    FitVisibleWidth = 4, // the width of what the page draws fills the window's width
};

// nType of CFolioAVDoc.SetViewMode and what GetViewMode answers.
enum class ViewMode : int {
    SinglePage = 1, // one page at a time: scrolling past its end turns the page (the default)
    Continuous = 2, // the pages one under the other with a gap between them, scrolled through as one strip
};

// iPageOption of PrintPagesSilentEx: which pages of the range (numbered from 1) are printed.
inline constexpr int kPrintAllPages = -3;
inline constexpr int kPrintEvenPages = -4;
inline constexpr int kPrintOddPages = -5;

// nType of CFolioPDDoc.Save, bits that add up. Without kSaveFull, only what changed is appended to
// the file as it was read, where the document allows it (its first save, to its own file, not
// repaired, its encryption kept); else, and with it, the whole document is written anew.
inline constexpr int kSaveFull = 0x01;
// A copy: the document stays the file it was, and stays marked changed.
inline constexpr int kSaveCopy = 0x02;
// Replaces the document's own file also when somebody else changed it since it was read.
inline constexpr int kSaveOverwrite = 0x10;
// Writes the document without its encryption (only where its permissions allow changes).
inline constexpr int kSaveDecrypt = 0x20;

// The flags of CFolioPDDoc.GetFlags, SetFlags and ClearFlags.
inline constexpr int kDocNeedsSave = 0x01; // changed since it was read or last saved

// nEvenOrOddPagesOnly of CFolioPDDoc.CropPages: which pages of the range (counted from 1).
inline constexpr int kCropAllPages = 0;
inline constexpr int kCropOddPages = 1;
inline constexpr int kCropEvenPages = 2;

}  // namespace folio
