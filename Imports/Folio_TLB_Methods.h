// SPDX-License-Identifier: AGPL-3.0-or-later
// The automation interfaces of the document server, each declared once as a list of its
// methods in the order of the interface's table. Each entry is
//
//   M(Interface, Method, Result, (in-parameters...), (their names...))
//
// The interface declarations, the server components' forwarding operations, the proxies and the
// method records for the bus are all derived from these lists (Folio_Interfaces.h/.cpp and
// Folio_TLB.h/.cpp). Every method returns an HRESULT and has its value, of type Result, as a last
// out-parameter pResult.
// Types: SHORT and LONG are 16- and 32-bit signed, VARIANT_BOOL 16-bit, BSTR text, IDispatch* an
// object reference.
//
// Each interface also has a list of its signals, what its objects tell their listeners of their own
// accord, each entry
//
//   S(Interface, Signal, (parameters...), (their names...))
//
// with integer and text parameters only. The signal records for the bus and the functions that
// send them (Folio_Interfaces.h) are derived from these lists. The methods after GetParentPDDoc
// and GetJSObject and the signals are additions of this server's for hosts other than the viewer,
// which uses none of them (but for LinkActivated).
//
// No include guard: this file is meant to be included where the lists are expanded.

// clang-format off
#define FOLIO_TLB_CFolioApp(M) \
    M(CFolioApp, Exit, VARIANT_BOOL, (), ()) \
    M(CFolioApp, Hide, VARIANT_BOOL, (), ()) \
    M(CFolioApp, Show, VARIANT_BOOL, (), ()) \
    M(CFolioApp, CloseAllDocs, VARIANT_BOOL, (), ()) \
    M(CFolioApp, MenuItemExecute, VARIANT_BOOL, (BSTR szMenuItemName), (szMenuItemName)) \
    M(CFolioApp, GetActiveTool, BSTR, (), ()) \
    M(CFolioApp, SetActiveTool, VARIANT_BOOL, (BSTR szButtonName, LONG bPersistent), (szButtonName, bPersistent)) \
    M(CFolioApp, ToolButtonRemove, VARIANT_BOOL, (BSTR szButtonName), (szButtonName)) \
    M(CFolioApp, ToolButtonIsEnabled, VARIANT_BOOL, (BSTR szButtonName), (szButtonName)) \
    M(CFolioApp, MenuItemRemove, VARIANT_BOOL, (BSTR szMenuItemName), (szMenuItemName)) \
    M(CFolioApp, MenuItemIsEnabled, VARIANT_BOOL, (BSTR szMenuItemName), (szMenuItemName)) \
    M(CFolioApp, MenuItemIsMarked, VARIANT_BOOL, (BSTR szMenuItemName), (szMenuItemName)) \
    M(CFolioApp, GetNumAVDocs, LONG, (), ()) \
    M(CFolioApp, GetAVDoc, IDispatch*, (LONG lIndex), (lIndex)) \
    M(CFolioApp, GetActiveDoc, IDispatch*, (), ()) \
    M(CFolioApp, GetLanguage, BSTR, (), ()) \
    M(CFolioApp, Lock, VARIANT_BOOL, (BSTR szLockedBy), (szLockedBy)) \
    M(CFolioApp, Unlock, VARIANT_BOOL, (), ()) \
    M(CFolioApp, SetPreference, VARIANT_BOOL, (SHORT nType, LONG nValue), (nType, nValue)) \
    M(CFolioApp, GetPreference, LONG, (SHORT nType), (nType)) \
    M(CFolioApp, Maximize, VARIANT_BOOL, (LONG bMaximize), (bMaximize)) \
    M(CFolioApp, SetFrame, VARIANT_BOOL, (IDispatch* iFolioRect), (iFolioRect)) \
    M(CFolioApp, GetFrame, IDispatch*, (), ()) \
    M(CFolioApp, Minimize, VARIANT_BOOL, (LONG bMinimize), (bMinimize)) \
    M(CFolioApp, Restore, VARIANT_BOOL, (LONG bRestore), (bRestore)) \
    M(CFolioApp, UnlockEx, VARIANT_BOOL, (BSTR szLockedBy), (szLockedBy)) \
    M(CFolioApp, GetInterface, IDispatch*, (BSTR szName), (szName)) \
    M(CFolioApp, SetPreferenceEx, VARIANT_BOOL, (SHORT nType, BSTR szValue), (nType, szValue)) \
    M(CFolioApp, GetPreferenceEx, BSTR, (SHORT nType), (nType))

#define FOLIO_TLB_CFolioAVDoc(M) \
    M(CFolioAVDoc, Open, VARIANT_BOOL, (BSTR szFullPath, BSTR szTempTitle), (szFullPath, szTempTitle)) \
    M(CFolioAVDoc, GetPDDoc, IDispatch*, (), ()) \
    M(CFolioAVDoc, GetAVPageView, IDispatch*, (), ()) \
    M(CFolioAVDoc, SetViewMode, VARIANT_BOOL, (LONG nType), (nType)) \
    M(CFolioAVDoc, FindText, VARIANT_BOOL, (BSTR szText, LONG bCaseSensitive, LONG bWholeWordsOnly, LONG bReset), (szText, bCaseSensitive, bWholeWordsOnly, bReset)) \
    M(CFolioAVDoc, Close, VARIANT_BOOL, (LONG bNoSave), (bNoSave)) \
    M(CFolioAVDoc, GetViewMode, LONG, (), ()) \
    M(CFolioAVDoc, PrintPages, VARIANT_BOOL, (LONG nFirstPage, LONG nLastPage, LONG nPSLevel, LONG bBinaryOk, LONG bShrinkToFit), (nFirstPage, nLastPage, nPSLevel, bBinaryOk, bShrinkToFit)) \
    M(CFolioAVDoc, ClearSelection, VARIANT_BOOL, (), ()) \
    M(CFolioAVDoc, BringToFront, VARIANT_BOOL, (), ()) \
    M(CFolioAVDoc, GetTitle, BSTR, (), ()) \
    M(CFolioAVDoc, Maximize, VARIANT_BOOL, (LONG bMaxSize), (bMaxSize)) \
    M(CFolioAVDoc, SetTitle, VARIANT_BOOL, (BSTR szTitle), (szTitle)) \
    M(CFolioAVDoc, OpenInWindow, VARIANT_BOOL, (BSTR szFullPath, LONG hWnd), (szFullPath, hWnd)) \
    M(CFolioAVDoc, SetTextSelection, VARIANT_BOOL, (IDispatch* iFolioTextSelect), (iFolioTextSelect)) \
    M(CFolioAVDoc, ShowTextSelect, VARIANT_BOOL, (), ()) \
    M(CFolioAVDoc, SetFrame, VARIANT_BOOL, (IDispatch* iFolioRect), (iFolioRect)) \
    M(CFolioAVDoc, GetFrame, IDispatch*, (), ()) \
    M(CFolioAVDoc, IsValid, VARIANT_BOOL, (), ()) \
    M(CFolioAVDoc, OpenInWindowEx, VARIANT_BOOL, (BSTR szFullPath, LONG hWnd, LONG openFlgs, LONG UseOpenParams, LONG pgNum, SHORT pageMode, SHORT ZoomType, LONG Zoom, SHORT Top, SHORT Left), (szFullPath, hWnd, openFlgs, UseOpenParams, pgNum, pageMode, ZoomType, Zoom, Top, Left)) \
    M(CFolioAVDoc, PrintPagesSilent, VARIANT_BOOL, (LONG nFirstPage, LONG nLastPage, LONG nPSLevel, LONG bBinaryOk, LONG bShrinkToFit), (nFirstPage, nLastPage, nPSLevel, bBinaryOk, bShrinkToFit)) \
    M(CFolioAVDoc, PrintPagesEx, VARIANT_BOOL, (LONG nFirstPage, LONG nLastPage, LONG nPSLevel, LONG bBinaryOk, LONG bShrinkToFit, LONG bReverse, LONG bFarEastFontOpt, LONG bEmitHalftones, LONG iPageOption), (nFirstPage, nLastPage, nPSLevel, bBinaryOk, bShrinkToFit, bReverse, bFarEastFontOpt, bEmitHalftones, iPageOption)) \
    M(CFolioAVDoc, PrintPagesSilentEx, VARIANT_BOOL, (LONG nFirstPage, LONG nLastPage, LONG nPSLevel, LONG bBinaryOk, LONG bShrinkToFit, LONG bReverse, LONG bFarEastFontOpt, LONG bEmitHalftones, LONG iPageOption), (nFirstPage, nLastPage, nPSLevel, bBinaryOk, bShrinkToFit, bReverse, bFarEastFontOpt, bEmitHalftones, iPageOption)) \
    M(CFolioAVDoc, GetParentPDDoc, IDispatch*, (), ()) \
    M(CFolioAVDoc, GetWindowHandle, LONG, (), ()) \
    M(CFolioAVDoc, GetTextSelect, IDispatch*, (), ())

#define FOLIO_TLB_CFolioAVPageView(M) \
    M(CFolioAVPageView, GoTo_, VARIANT_BOOL, (LONG nPage), (nPage)) \
    M(CFolioAVPageView, ZoomTo, VARIANT_BOOL, (SHORT nType, SHORT nScale), (nType, nScale)) \
    M(CFolioAVPageView, ScrollTo, VARIANT_BOOL, (SHORT nX, SHORT nY), (nX, nY)) \
    M(CFolioAVPageView, ReadPageUp, VARIANT_BOOL, (), ()) \
    M(CFolioAVPageView, ReadPageDown, VARIANT_BOOL, (), ()) \
    M(CFolioAVPageView, DoGoBack, VARIANT_BOOL, (), ()) \
    M(CFolioAVPageView, DoGoForward, VARIANT_BOOL, (), ()) \
    M(CFolioAVPageView, GetAVDoc, IDispatch*, (), ()) \
    M(CFolioAVPageView, GetPage, IDispatch*, (), ()) \
    M(CFolioAVPageView, GetDoc, IDispatch*, (), ()) \
    M(CFolioAVPageView, GetZoom, LONG, (), ()) \
    M(CFolioAVPageView, GetZoomType, SHORT, (), ()) \
    M(CFolioAVPageView, GetPageNum, LONG, (), ()) \
    M(CFolioAVPageView, PointToDevice, IDispatch*, (IDispatch* iFolioPagePt), (iFolioPagePt)) \
    M(CFolioAVPageView, DevicePointToPage, IDispatch*, (IDispatch* iFolioPoint), (iFolioPoint)) \
    M(CFolioAVPageView, GetAperture, IDispatch*, (), ()) \
    M(CFolioAVPageView, ShowPlace, VARIANT_BOOL, (LONG nPage, LONG nLeft, LONG nTop, LONG nRight, LONG nBottom), (nPage, nLeft, nTop, nRight, nBottom))

#define FOLIO_TLB_CFolioPDDoc(M) \
    M(CFolioPDDoc, Open, VARIANT_BOOL, (BSTR szFullPath), (szFullPath)) \
    M(CFolioPDDoc, Close, VARIANT_BOOL, (), ()) \
    M(CFolioPDDoc, InsertPages, VARIANT_BOOL, (LONG nInsertPageAfter, IDispatch* iPDDocSource, LONG nStartPage, LONG nNumPages, LONG bBookmarks), (nInsertPageAfter, iPDDocSource, nStartPage, nNumPages, bBookmarks)) \
    M(CFolioPDDoc, ReplacePages, VARIANT_BOOL, (LONG nStartPage, IDispatch* iPDDocSource, LONG nStartSourcePage, LONG nNumPages, LONG bMergeTextAnnotations), (nStartPage, iPDDocSource, nStartSourcePage, nNumPages, bMergeTextAnnotations)) \
    M(CFolioPDDoc, DeletePages, VARIANT_BOOL, (LONG nStartPage, LONG nEndPage), (nStartPage, nEndPage)) \
    M(CFolioPDDoc, GetNumPages, LONG, (), ()) \
    M(CFolioPDDoc, Create1, VARIANT_BOOL, (), ()) \
    M(CFolioPDDoc, GetInfo, BSTR, (BSTR szInfoKey), (szInfoKey)) \
    M(CFolioPDDoc, SetInfo, VARIANT_BOOL, (BSTR szInfoKey, BSTR szBuffer), (szInfoKey, szBuffer)) \
    M(CFolioPDDoc, DeleteThumbs, VARIANT_BOOL, (LONG nStartPage, LONG nEndPage), (nStartPage, nEndPage)) \
    M(CFolioPDDoc, MovePage, VARIANT_BOOL, (LONG nMoveAfterThisPage, LONG nPageToMove), (nMoveAfterThisPage, nPageToMove)) \
    M(CFolioPDDoc, GetFileName, BSTR, (), ()) \
    M(CFolioPDDoc, GetPageMode, LONG, (), ()) \
    M(CFolioPDDoc, SetPageMode, VARIANT_BOOL, (LONG nPageMode), (nPageMode)) \
    M(CFolioPDDoc, CreateThumbs, VARIANT_BOOL, (LONG nFirstPage, LONG nLastPage), (nFirstPage, nLastPage)) \
    M(CFolioPDDoc, CreateTextSelect, IDispatch*, (LONG nPage, IDispatch* iFolioRect), (nPage, iFolioRect)) \
    M(CFolioPDDoc, AcquirePage, IDispatch*, (LONG nPage), (nPage)) \
    M(CFolioPDDoc, GetInstanceID, BSTR, (), ()) \
    M(CFolioPDDoc, GetPermanentID, BSTR, (), ()) \
    M(CFolioPDDoc, GetFlags, LONG, (), ()) \
    M(CFolioPDDoc, SetFlags, VARIANT_BOOL, (LONG nFlags), (nFlags)) \
    M(CFolioPDDoc, OpenAVDoc, IDispatch*, (BSTR szTempTitle), (szTempTitle)) \
    M(CFolioPDDoc, Save, VARIANT_BOOL, (SHORT nType, BSTR szFullPath), (nType, szFullPath)) \
    M(CFolioPDDoc, ClearFlags, VARIANT_BOOL, (LONG nFlags), (nFlags)) \
    M(CFolioPDDoc, SetOpenInfo, VARIANT_BOOL, (LONG pgNum, SHORT viewMode, BSTR szMagnification), (pgNum, viewMode, szMagnification)) \
    M(CFolioPDDoc, CropPages, VARIANT_BOOL, (LONG nStartPage, LONG nEndPage, SHORT nEvenOrOddPagesOnly, IDispatch* iFolioRect), (nStartPage, nEndPage, nEvenOrOddPagesOnly, iFolioRect)) \
    M(CFolioPDDoc, GetJSObject, IDispatch*, (), ()) \
    M(CFolioPDDoc, GetOutline, BSTR, (), ()) \
    M(CFolioPDDoc, RenderPageToPNG, VARIANT_BOOL, (LONG nPage, LONG nWidth, BSTR szFullPath), (nPage, nWidth, szFullPath))

// The interfaces below are the server's own, for hosts other than the viewer: values that the
// methods above take and give (a rectangle to read the text in, the text read). Coordinates are in
// page space: points from the top left corner of the page as shown.
#define FOLIO_TLB_CFolioRect(M) \
    M(CFolioRect, GetLeft, LONG, (), ()) \
    M(CFolioRect, SetLeft, VARIANT_BOOL, (LONG nLeft), (nLeft)) \
    M(CFolioRect, GetTop, LONG, (), ()) \
    M(CFolioRect, SetTop, VARIANT_BOOL, (LONG nTop), (nTop)) \
    M(CFolioRect, GetRight, LONG, (), ()) \
    M(CFolioRect, SetRight, VARIANT_BOOL, (LONG nRight), (nRight)) \
    M(CFolioRect, GetBottom, LONG, (), ()) \
    M(CFolioRect, SetBottom, VARIANT_BOOL, (LONG nBottom), (nBottom))

// A point: a page's point in page space, or a pixel of a view's window, as the method that takes
// or gives it says (PointToDevice, DevicePointToPage).
#define FOLIO_TLB_CFolioPoint(M) \
    M(CFolioPoint, GetX, LONG, (), ()) \
    M(CFolioPoint, SetX, VARIANT_BOOL, (LONG nX), (nX)) \
    M(CFolioPoint, GetY, LONG, (), ()) \
    M(CFolioPoint, SetY, VARIANT_BOOL, (LONG nY), (nY))

// A page of a document, from CFolioPDDoc.AcquirePage.
#define FOLIO_TLB_CFolioPDPage(M) \
    M(CFolioPDPage, GetNumber, LONG, (), ()) \
    M(CFolioPDPage, GetSize, IDispatch*, (), ()) \
    M(CFolioPDPage, GetRotate, SHORT, (), ()) \
    M(CFolioPDPage, SetRotate, VARIANT_BOOL, (SHORT nRotate), (nRotate)) \
    M(CFolioPDPage, GetDoc, IDispatch*, (), ())

#define FOLIO_TLB_CFolioTextSelect(M) \
    M(CFolioTextSelect, GetText, BSTR, (), ()) \
    M(CFolioTextSelect, GetPage, LONG, (), ()) \
    M(CFolioTextSelect, GetNumBoxes, LONG, (), ()) \
    M(CFolioTextSelect, GetBox, IDispatch*, (LONG nIndex), (nIndex)) \
    M(CFolioTextSelect, GetBoundingRect, IDispatch*, (), ())

#define FOLIO_TLB_CFolioApp_SIGNALS(S)

// The document view tells of every change of what it shows, whatever made it (keys, wheel, a
// client's call, the file rewritten), and of its end.
#define FOLIO_TLB_CFolioAVDoc_SIGNALS(S) \
    S(CFolioAVDoc, PageChanged, (LONG nPage, LONG nPageCount), (nPage, nPageCount)) \
    S(CFolioAVDoc, ZoomChanged, (SHORT nType, LONG nScale), (nType, nScale)) \
    S(CFolioAVDoc, Reloaded, (LONG nPageCount), (nPageCount)) \
    S(CFolioAVDoc, DocumentChanged, (LONG nPageCount), (nPageCount)) \
    S(CFolioAVDoc, Closed, (BSTR szReason), (szReason)) \
    S(CFolioAVDoc, LinkActivated, (BSTR szUri), (szUri)) \
    S(CFolioAVDoc, SelectionChanged, (LONG nPage, LONG nLength), (nPage, nLength)) \
    S(CFolioAVDoc, InverseSearch, (LONG nPage, LONG nX, LONG nY), (nPage, nX, nY))

#define FOLIO_TLB_CFolioAVPageView_SIGNALS(S)
#define FOLIO_TLB_CFolioPDDoc_SIGNALS(S)
#define FOLIO_TLB_CFolioRect_SIGNALS(S)
#define FOLIO_TLB_CFolioPoint_SIGNALS(S)
#define FOLIO_TLB_CFolioTextSelect_SIGNALS(S)
#define FOLIO_TLB_CFolioPDPage_SIGNALS(S)
// clang-format on
