// SPDX-License-Identifier: AGPL-3.0-or-later
// What each interface and method of the document server does, in words for the programmers of
// other programs. The build writes these texts into the interface description files that it
// installs under share/dbus-1/interfaces (packaging/dbus/make_interface_files.cpp), beside the
// methods, arguments and wire types that come from the method lists (Folio_TLB_Methods.h). A text
// that names a method or interface missing from the lists stops the build, so that the two cannot
// drift apart. A method without a text of its own is one that the server does not offer, and its
// file says so.
//
// Only the programs that write descriptions include this; the viewer and the server do not.
#pragma once

namespace folio::docs {

// One row of kTexts. The three fields are all const char* and the rows fill them by position, so
// the order interface, member, text is part of the table's format: swapping two fields here still
// compiles and silently gives every row the wrong meaning. The comma between a row's strings
// matters in the same way. Without the one after the member, the compiler joins member and text
// into one string and leaves text null, again without an error. The pointers lead to string
// literals, which live as long as the program, so a row owns nothing, can be copied freely and the
// table can be constexpr.
struct Text {
    // This is the interface's name, with the leading C and without the bus prefix: "CFolioAVDoc"
    // here is "Folio.CFolioAVDoc" in the record that Folio_Interfaces.cpp builds, and FolioAVDoc
    // without the C is the class that makes it. FolioClass::interfaceName has the same form, since
    // both spell the name used in the class table. Each row repeats the name instead of standing
    // under a group heading, so a row keeps its meaning wherever it is moved. By convention the
    // row for the interface itself comes first and its members follow.
    const char* interfaceName;  // as in the method lists: "CFolioAVDoc"
    // A member's name alone does not identify a row; the pair with interfaceName does. Close
    // stands under both CFolioAVDoc and CFolioPDDoc, and GetAVDoc takes an index under CFolioApp
    // but answers the view of a page view under CFolioAVPageView. The spelling is that of the
    // method lists, with the trailing underscore in GoTo_. Nothing in a row tells a method from a
    // signal: PageChanged and Closed stand among the methods of CFolioAVDoc, so the kind has to
    // come from the list where the name is found. Compare names by their characters, since equal
    // literals need not share an address.
    const char* member;         // a method or a signal, or "" for the interface itself
    // Long texts are several adjacent literals that the compiler joins with nothing in between, so
    // each piece but the last must end with its own space. Numbers in a text are typed by hand,
    // not taken from Folio_Codes.h: Save's 1, 2, 16 and 32 are kSaveFull, kSaveCopy,
    // kSaveOverwrite (0x10) and kSaveDecrypt (0x20), and the -3, -4 and -5 of PrintPagesSilentEx
    // are the kPrint constants. A changed code needs its text changed too. A row may itself say
    // "Not offered" to give the reason, as Maximize does; kNotOffered is the wording for methods
    // without a row.
    const char* text;
};

// clang-format off
inline constexpr Text kTexts[] = {
    {"CFolioApp", "",
     "The application object: the server itself. Reach it with GetActiveObject or CreateInstance on "
     "the class object of its class; every client gets the same object. It lists the document views "
     "of all clients and ends the caller's part in the server."},
    {"CFolioApp", "Exit",
     "Closes the caller's documents and lets go of every object the caller holds, then answers true. "
     "The process ends once no other client holds an object or shows a view."},
    {"CFolioApp", "Hide", "Hides the caller's view windows (the server has no windows of its own). Answers true."},
    {"CFolioApp", "Show", "Shows the caller's view windows again. Answers true."},
    {"CFolioApp", "CloseAllDocs", "Closes the caller's documents and destroys their view windows; other clients' views stay. Answers true."},
    {"CFolioApp", "GetNumAVDocs", "The number of document views with a document open, of all clients."},
    {"CFolioApp", "GetAVDoc",
     "The document view at lIndex (0-based): the caller's own views first, then the other clients', "
     "each most recently opened or brought to front first. Past the end or below 0 the answer is the "
     "null object path \"/\", not a failure."},
    {"CFolioApp", "GetActiveDoc", "GetAVDoc(0)."},
    {"CFolioApp", "GetLanguage", "\"JPN\": the language of the server's texts for the viewer."},
    {"CFolioApp", "Maximize", "Not offered: the server has no frame of its own (E_NOTIMPL)."},
    {"CFolioApp", "Minimize", "Not offered: the server has no frame of its own (E_NOTIMPL)."},
    {"CFolioApp", "Restore", "Not offered: the server has no frame of its own (E_NOTIMPL)."},

    {"CFolioAVDoc", "",
     "A document view: one document shown in one window that the caller handed over. Make an empty "
     "one with CreateInstance on its class object, then OpenInWindowEx. Truth values are 16-bit "
     "integers (D-Bus n): true is -1, false 0."},
    {"CFolioAVDoc", "OpenInWindowEx",
     "Opens szFullPath (an absolute path) read-only and shows it in a new X child window of hWnd, "
     "a 32-bit X window id that must already exist on the X server (flush or sync the toolkit "
     "first); the view has hWnd's size and follows it. pgNum is the 0-based first page, held to "
     "the document; ZoomType (0 fixed scale, 1 fit page, 2 fit width, 3 fit height, 4 fit visible "
     "width) and Zoom (percent, 1 to 6400, for type 0) set the zoom; Top and Left are the page "
     "point, in points from its top left corner, at the window's top left corner (below 0: the "
     "page's own edge). openFlgs, UseOpenParams and pageMode are accepted and ignored. Answers "
     "true; the view that this object showed before is closed once the new one has opened. Fails "
     "for a file that is missing, unreadable, not a PDF, damaged beyond repair, protected by a "
     "password, without pages, or past the open's time or memory bound; for a relative path; for a "
     "window id that names no window, a root or InputOnly window or one of another screen; for a "
     "display that cannot be opened; and for a bad zoom."},
    {"CFolioAVDoc", "OpenInWindow", "OpenInWindowEx(szFullPath, hWnd, 0, 0, 0, 0, 1, 100, -1, -1): the first page, fit page."},
    {"CFolioAVDoc", "Close",
     "Closes the document and destroys its view window. True if one was open, false if none (not a "
     "failure). bNoSave does not matter: nothing is ever written."},
    {"CFolioAVDoc", "GetPDDoc", "A document object for the document on show. Fails with nothing open."},
    {"CFolioAVDoc", "GetParentPDDoc", "The same as GetPDDoc."},
    {"CFolioAVDoc", "GetAVPageView",
     "A page view object for the document on show, through which it is paged and zoomed. Fails "
     "with nothing open."},
    {"CFolioAVDoc", "GetTitle", "The document's /Title, else its file name (or what SetTitle gave). Fails with nothing open."},
    {"CFolioAVDoc", "SetTitle", "Sets what GetTitle answers, in memory only. False with nothing open."},
    {"CFolioAVDoc", "BringToFront", "Makes this view index 0 of GetAVDoc and raises its window. False with nothing open."},
    {"CFolioAVDoc", "IsValid", "True while a document is open in this view."},
    {"CFolioAVDoc", "PrintPagesSilentEx",
     "Prints pages nFirstPage to nLastPage (0-based, inclusive) of the open file to the default CUPS "
     "destination without a dialog, and answers true once CUPS has accepted the whole job. "
     "iPageOption: -3 all, -4 even, -5 odd pages. bReverse and bShrinkToFit (0 or 1) become "
     "outputorder and fit-to-page; nPSLevel (1 to 3), bBinaryOk, bFarEastFontOpt and bEmitHalftones "
     "(0 or 1) are checked and left to the driver. Fails with nothing open, for a range or argument "
     "out of range, without a default destination, when CUPS cannot be reached, refuses the job or "
     "does not answer in time; nothing is printed half."},
    {"CFolioAVDoc", "PrintPagesSilent", "PrintPagesSilentEx with bReverse 0 and iPageOption -3."},
    {"CFolioAVDoc", "GetWindowHandle",
     "The X window id of the view's own window, inside the host window (for XSetInputFocus, or to "
     "watch it). A new open in the same view makes a new window. Fails with nothing open."},
    {"CFolioAVDoc", "FindText",
     "Looks for szText after the selection (from the start of the page on show when bReset is not 0 "
     "or nothing is selected), through the following pages and once round the document. Case is "
     "folded by Unicode's rules unless bCaseSensitive is not 0; with bWholeWordsOnly not 0 a match "
     "must not have a letter or digit on either side; runs of spaces and a line break count as one "
     "space, and a word hyphenated at a line's end matches whole. A hit is selected and shown (its "
     "page, scrolled so that it is in view) and the answer is true; with none the answer is false and "
     "nothing changes. The pages are read on the render threads while the server serves others. "
     "Fails with Folio.Error.SearchCancelled when a page change, another search, a reload or a close "
     "comes first, and with Folio.Error.SearchTimedOut past the search's bound (15 s)."},
    {"CFolioAVDoc", "SetTextSelection",
     "Selects in the view the text of iFolioTextSelect, a text selection that this server handed out "
     "(CreateTextSelect, GetTextSelect): its boxes are highlighted while its page is on show. It does "
     "not turn the page (ShowTextSelect does). False for a text of a page that the document does not "
     "have; fails for any other object."},
    {"CFolioAVDoc", "ShowTextSelect", "Shows the selection: its page, scrolled so that its boxes are in view. False when nothing is selected."},
    {"CFolioAVDoc", "ClearSelection", "Clears the selection in the view. True with a document open."},
    {"CFolioAVDoc", "GetTextSelect",
     "A text selection (Folio.CFolioTextSelect) of what is selected in the view now, by the user or a "
     "call: its text, page and boxes; the null object \"/\" when nothing is selected. Fails with "
     "nothing open."},
    {"CFolioAVDoc", "SelectionChanged",
     "Sent when the selection in the view changed, whatever changed it (a drag, a click, Ctrl+A, "
     "FindText, SetTextSelection, ClearSelection): nPage is its 0-based page, -1 when nothing is "
     "selected now, and nLength the number of UTF-16 units of its text."},
    {"CFolioAVDoc", "PageChanged",
     "Sent from the document view's path when the page on show (0-based nPage) or the page count "
     "changed, whatever did it: keys, wheel, dragging, any client's call, an open, a reload."},
    {"CFolioAVDoc", "ZoomChanged",
     "Sent when the zoom type or the scale on show (percent, as GetZoom answers) changed: ZoomTo, an "
     "open, and for the fit types a new window size."},
    {"CFolioAVDoc", "Reloaded", "Sent when the file was rewritten or replaced and the view shows the new one."},
    {"CFolioAVDoc", "DocumentChanged",
     "Sent when the document on show was changed through a document object (pages deleted, inserted, "
     "moved or replaced, its information set) and the view shows the change; nPageCount is the new count."},
    {"CFolioAVDoc", "Closed",
     "Sent when the view closed. szReason: Client (its own Close, its owner's CloseAllDocs or Exit, its "
     "owner leaving the bus, or another open in the same view), DocumentGone (closed through a document "
     "object), HostWindowGone (the host window was destroyed) or ServerEnding."},
    {"CFolioAVDoc", "LinkActivated",
     "Sent when a link to outside the document was clicked in the view, with its address (szUri) as "
     "the file gives it, of any kind (http, mailto, file, ...). The server follows none of them: the "
     "host decides, and must not hand a PDF's file: or launch addresses to anything that runs them."},
    {"CFolioAVDoc", "InverseSearch",
     "Sent when the page was clicked with Control held: the 0-based nPage and the point (nX, nY) of it "
     "under the pointer, in page space. An editor's inverse search (folio-remote inverse) asks SyncTeX "
     "for the source line there."},
    {"CFolioAVDoc", "Open", "Not offered: documents are shown only inside windows that callers hand over (E_NOTIMPL)."},
    {"CFolioAVDoc", "Maximize", "Not offered: documents are shown only inside windows that callers hand over (E_NOTIMPL)."},

    {"CFolioPDDoc", "",
     "A document: from GetPDDoc of a view (it speaks for that view's document while it stays open) or "
     "from CreateInstance (nothing open until Open, or Create1). Its changes show at once in the view that shows it; Save writes them."},
    {"CFolioPDDoc", "GetNumPages", "The page count; -1 with nothing open."},
    {"CFolioPDDoc", "Open", "Opens the file (an absolute path) for reading, without a view. The same failures as OpenInWindowEx, without the window's."},
    {"CFolioPDDoc", "Close", "Closes the document, and with it the view that shows it. False when nothing was open."},
    {"CFolioPDDoc", "GetFileName", "The path as given to the open. Fails with nothing open."},
    {"CFolioPDDoc", "GetInfo",
     "The document's information entry szInfoKey (Title, Author, Subject, Keywords, Creator, "
     "Producer, CreationDate, ModDate or any other key); empty when absent. Fails with nothing open."},
    {"CFolioPDDoc", "GetOutline",
     "The document's outline (bookmarks) as JSON text: an array, in the outline's order, of objects "
     "with title (text), level (1 at the top), page (0-based, -1 for an entry that leads outside the "
     "document) and, where the entry names one, uri (its address). An empty array without an "
     "outline. Fails with nothing open."},
    {"CFolioPDDoc", "RenderPageToPNG",
     "Draws page nPage (0-based) nWidth pixels wide (1 to 16384; the height follows the page) and "
     "writes it as a PNG file to szFullPath, an absolute path: written beside it and renamed over it, "
     "so the file is whole or as it was. Fails with nothing open, for a page or width out of range, "
     "or when the file cannot be written."},
    {"CFolioPDDoc", "CreateTextSelect",
     "A new text selection (Folio.CFolioTextSelect) of the text of the 0-based page nPage inside "
     "iFolioRect, a rectangle that this server handed out (CreateInstance of its class): the "
     "characters whose box's middle is inside it, in reading order. The null object \"/\" takes "
     "the whole page. A page without text gives an empty text. The page is read off the server's "
     "thread, within the page's time bound. Fails with nothing open, for a page outside the "
     "document, for any other object than one of this server's rectangles, and when the page's text "
     "cannot be read."},
    {"CFolioPDDoc", "OpenAVDoc", "Not offered: the server has no windows of its own (E_NOTIMPL)."},
    {"CFolioPDDoc", "Create1", "Makes a new document without pages, in memory, in an object that has nothing open. It has no file until Save gives it one."},
    {"CFolioPDDoc", "DeletePages", "Deletes pages nStartPage to nEndPage (0-based, inclusive); at least one page stays. The view that shows the document follows at once."},
    {"CFolioPDDoc", "InsertPages",
     "Places nNumPages pages of the document object iPDDocSource (one of this server's) from its page nStartPage on after page "
     "nInsertPageAfter (-1: before the first), with their annotations and form fields (links to pages inserted with them lead to their copies; a field whose name is "
     "taken is renamed NAME-2) and "
     "with their outline entries when bBookmarks is non-zero."},
    {"CFolioPDDoc", "ReplacePages",
     "Replaces pages nStartPage on by nNumPages pages of iPDDocSource from nStartSourcePage on, with their annotations; with "
     "bMergeTextAnnotations non-zero the notes of the pages replaced stay, on the new pages."},
    {"CFolioPDDoc", "MovePage", "Moves page nPageToMove after page nMoveAfterThisPage (-1: before the first)."},
    {"CFolioPDDoc", "SetInfo", "Sets the information entry szInfoKey to szBuffer (Unicode); an empty szBuffer removes it."},
    {"CFolioPDDoc", "CreateThumbs", "Makes the embedded thumbnail images of pages nFirstPage to nLastPage, written with the next save."},
    {"CFolioPDDoc", "DeleteThumbs", "Removes the embedded thumbnail images of pages nStartPage to nEndPage."},
    {"CFolioPDDoc", "CropPages",
     "Sets the crop box of pages nStartPage to nEndPage to the rectangle iFolioRect (a FolioRect of this server, in points of the "
     "page as shown); nEvenOrOddPagesOnly 0 all, 1 odd, 2 even pages (counted from 1)."},
    {"CFolioPDDoc", "AcquirePage", "A page object for the 0-based page nPage: its size and rotation."},
    {"CFolioPDDoc", "Save",
     "Saves to szFullPath (absolute; empty: the document's own file), replacing it whole or not at all. nType adds up 1 (whole "
     "rewrite; else only the changes are appended where the document allows), 2 (a copy), 16 (replace a file somebody else "
     "changed since it was read), 32 (without encryption)."},
    {"CFolioPDDoc", "GetFlags", "1 when the document changed since it was read or last saved, else 0."},
    {"CFolioPDDoc", "SetFlags", "Sets the flag 1 (changed since last saved). Other bits fail."},
    {"CFolioPDDoc", "ClearFlags", "Clears the flag 1 (changed since last saved). Other bits fail."},
    {"CFolioPDDoc", "GetPermanentID", "The first half of the file identifier in hexadecimal: the same for every version of the document."},
    {"CFolioPDDoc", "GetInstanceID", "The second half of the file identifier in hexadecimal: new with each save."},

    {"CFolioAVPageView", "",
     "A page view: pages and zooms the document of the view that handed it out, while that document "
     "stays open. Pages are 0-based."},
    {"CFolioAVPageView", "GetPageNum", "The 0-based page on show; -1 with nothing open."},
    {"CFolioAVPageView", "GoTo_",
     "Shows the 0-based page nPage from its top. False, and no change, outside 0 to count - 1 or "
     "with nothing open."},
    {"CFolioAVPageView", "ZoomTo",
     "Sets the zoom: nType 0 (nScale percent of the actual size, 1 to 6400), 1 fit page, 2 fit "
     "width, 3 fit height, 4 fit visible width (nScale ignored). An unknown type or a scale out of "
     "range answers false and changes nothing."},
    {"CFolioAVPageView", "ScrollTo",
     "Shows the page's point (nX, nY), in points from its top left corner, at the window's top left "
     "corner, held to what can be scrolled."},
    {"CFolioAVPageView", "ReadPageDown",
     "A window's height (less a tenth) further down the page; at its end the next page's top. False at the document's end."},
    {"CFolioAVPageView", "ReadPageUp",
     "A window's height (less a tenth) further up the page; at its top the previous page's bottom. False at the document's start."},
    {"CFolioAVPageView", "GetZoom", "The scale on show in percent (for a fit type, the scale it gives now). Fails with nothing open."},
    {"CFolioAVPageView", "GetZoomType", "The zoom type (0 to 4, as ZoomTo). Fails with nothing open."},
    {"CFolioAVPageView", "GetAVDoc", "The document view of this page view. Fails with nothing open."},
    {"CFolioAVPageView", "GetDoc", "A document object for the document on show. Fails with nothing open."},
    {"CFolioAVPageView", "PointToDevice",
     "A new point object: the pixel of the view's window (from its top left corner) where the point "
     "iFolioPagePt (a point object of this server's, in page space) of the page on show is, rounded "
     "to the nearest pixel; off the window where the point is not on show. Fails with nothing open "
     "or before the page's size is known."},
    {"CFolioAVPageView", "DevicePointToPage",
     "A new point object: the point of the page on show (page space, rounded to whole points) under "
     "the pixel iFolioPoint of the view's window; outside the page's box where the pixel is off the page."},
    {"CFolioAVPageView", "ShowPlace",
     "A forward search's target: shows the rectangle (nLeft, nTop, nRight, nBottom) of the 0-based page "
     "nPage, in page space (a point where the sides meet), as a jump, brought into the window, and marks "
     "it with a ring for a moment. False outside the document or with nothing open."},
    {"CFolioAVPageView", "GetAperture",
     "A new rectangle object: the part of the page on show that the window shows, in page space, "
     "rounded outwards to whole points."},

    {"CFolioRect", "",
     "A rectangle in page space: whole points from the top left corner of the page as shown (y grows "
     "downwards). Make one with CreateInstance on the FolioRect class object, set its sides and pass "
     "it to a method that reads a part of a page; the server also hands them out for the boxes of a "
     "text. A rectangle is a value: it speaks for no document. Its sides may be given in any order."},
    {"CFolioRect", "GetLeft", "The left side, in points."},
    {"CFolioRect", "SetLeft", "Sets the left side, in points. Answers true."},
    {"CFolioRect", "GetTop", "The top side, in points from the page's top."},
    {"CFolioRect", "SetTop", "Sets the top side, in points from the page's top. Answers true."},
    {"CFolioRect", "GetRight", "The right side, in points."},
    {"CFolioRect", "SetRight", "Sets the right side, in points. Answers true."},
    {"CFolioRect", "GetBottom", "The bottom side, in points from the page's top."},
    {"CFolioRect", "SetBottom", "Sets the bottom side, in points from the page's top. Answers true."},

    {"CFolioPoint", "",
     "A point: whole numbers X and Y, a point of a page in page space (points from the top left "
     "corner of the page as shown) or a pixel of a view's window (from its top left corner), as the "
     "method that takes or gives it says. Make one with CreateInstance on the FolioPoint class "
     "object; it is a value and speaks for no document."},
    {"CFolioPoint", "GetX", "X: points from the page's left edge, or pixels from the window's left edge."},
    {"CFolioPoint", "SetX", "Sets X. Answers true."},
    {"CFolioPoint", "GetY", "Y: points from the page's top (growing downwards), or pixels from the window's top."},
    {"CFolioPoint", "SetY", "Sets Y. Answers true."},

    {"CFolioPDPage", "",
     "A page of a document, from AcquirePage. It speaks for that page number of the document object it came from, "
     "for as long as that object speaks for a document with such a page."},
    {"CFolioPDPage", "GetNumber", "The 0-based page number."},
    {"CFolioPDPage", "GetSize", "A new rectangle object from 0, 0 to the page's width and height as shown, in points, rounded outwards."},
    {"CFolioPDPage", "GetRotate", "The page's rotation in degrees: 0, 90, 180 or 270."},
    {"CFolioPDPage", "SetRotate", "Sets the page's rotation (0, 90, 180 or 270); the view that shows the document follows at once."},
    {"CFolioPDPage", "GetDoc", "The document object the page came from."},

    {"CFolioTextSelect", "",
     "A piece of a page's text as it was read: from CreateTextSelect of a document. It keeps its "
     "text, page and boxes when the document changes or closes."},
    {"CFolioTextSelect", "GetText",
     "The text in reading order, as UTF-8 on the wire: a line break between two lines, an empty line "
     "between two blocks (paragraphs, columns), no break after the last character. Ligatures come "
     "as their letters."},
    {"CFolioTextSelect", "GetPage", "The 0-based page that the text is on."},
    {"CFolioTextSelect", "GetNumBoxes", "How many boxes the text has: one for each line (or part of a line) that it covers."},
    {"CFolioTextSelect", "GetBox",
     "A new rectangle object for box nIndex (0-based, in reading order), rounded outwards to whole "
     "points. Fails for an index outside 0 to GetNumBoxes - 1."},
    {"CFolioTextSelect", "GetBoundingRect", "A new rectangle object that holds every box; all zeros for a text without boxes."},
};
// clang-format on

// What the server answers for a method that has no text above.
inline constexpr const char* kNotOffered =
    "Not offered by this server: fails with E_NOTIMPL (0x80004001) and a description naming the method.";

}  // namespace folio::docs
