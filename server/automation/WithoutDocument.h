// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What each method that speaks for a document answers when its object has none open (a view that
// opened nothing, a document or page view handed out for a document closed since), in one table
// for the three objects. server/README.md's "with nothing open" answers are this table's rows;
// a method calls needsDocument (Automation.h) with its row, and a method missing from the table
// does not compile.

#include <string_view>

namespace folio::server {

enum class WithoutDocument {
    Fails,    // fails with NoDocument (0x80040205), its result empty
    False,    // answers VARIANT_FALSE, not a failure
    MinusOne, // answers -1, not a failure
};

struct MethodWithoutDocument {
    std::u16string_view interface;
    std::u16string_view method;
    WithoutDocument answer;
};

inline constexpr MethodWithoutDocument kMethodsWithoutDocument[] = {
    {u"CFolioAVDoc", u"Close", WithoutDocument::False},
    {u"CFolioAVDoc", u"IsValid", WithoutDocument::False},
    {u"CFolioAVDoc", u"BringToFront", WithoutDocument::False},
    {u"CFolioAVDoc", u"SetTitle", WithoutDocument::False},
    {u"CFolioAVDoc", u"GetTitle", WithoutDocument::Fails},
    {u"CFolioAVDoc", u"GetPDDoc", WithoutDocument::Fails},
    {u"CFolioAVDoc", u"GetParentPDDoc", WithoutDocument::Fails},
    {u"CFolioAVDoc", u"GetAVPageView", WithoutDocument::Fails},
    {u"CFolioAVDoc", u"GetWindowHandle", WithoutDocument::Fails},
    {u"CFolioAVDoc", u"PrintPagesSilentEx", WithoutDocument::Fails},
    {u"CFolioAVDoc", u"FindText", WithoutDocument::False},
    {u"CFolioAVDoc", u"SetTextSelection", WithoutDocument::False},
    {u"CFolioAVDoc", u"ShowTextSelect", WithoutDocument::False},
    {u"CFolioAVDoc", u"ClearSelection", WithoutDocument::False},
    {u"CFolioAVDoc", u"GetTextSelect", WithoutDocument::Fails},
    {u"CFolioAVDoc", u"SetViewMode", WithoutDocument::False},
    {u"CFolioAVDoc", u"GetViewMode", WithoutDocument::Fails},

    {u"CFolioPDDoc", u"Close", WithoutDocument::False},
    {u"CFolioPDDoc", u"GetNumPages", WithoutDocument::MinusOne},
    {u"CFolioPDDoc", u"GetInfo", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"GetFileName", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"GetOutline", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"RenderPageToPNG", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"CreateTextSelect", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"InsertPages", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"ReplacePages", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"DeletePages", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"MovePage", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"SetInfo", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"Save", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"GetFlags", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"SetFlags", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"ClearFlags", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"GetInstanceID", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"GetPermanentID", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"CreateThumbs", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"DeleteThumbs", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"CropPages", WithoutDocument::Fails},
    {u"CFolioPDDoc", u"AcquirePage", WithoutDocument::Fails},

    {u"CFolioAVPageView", u"GetPageNum", WithoutDocument::MinusOne},
    {u"CFolioAVPageView", u"GoTo_", WithoutDocument::False},
    {u"CFolioAVPageView", u"ZoomTo", WithoutDocument::False},
    {u"CFolioAVPageView", u"ScrollTo", WithoutDocument::False},
    {u"CFolioAVPageView", u"ReadPageDown", WithoutDocument::False},
    {u"CFolioAVPageView", u"ReadPageUp", WithoutDocument::False},
    {u"CFolioAVPageView", u"DoGoBack", WithoutDocument::False},
    {u"CFolioAVPageView", u"DoGoForward", WithoutDocument::False},
    {u"CFolioAVPageView", u"PointToDevice", WithoutDocument::Fails},
    {u"CFolioAVPageView", u"DevicePointToPage", WithoutDocument::Fails},
    {u"CFolioAVPageView", u"GetAperture", WithoutDocument::Fails},
    {u"CFolioAVPageView", u"ShowPlace", WithoutDocument::False},
    {u"CFolioAVPageView", u"GetZoom", WithoutDocument::Fails},
    {u"CFolioAVPageView", u"GetZoomType", WithoutDocument::Fails},
    {u"CFolioAVPageView", u"GetAVDoc", WithoutDocument::Fails},
    {u"CFolioAVPageView", u"GetDoc", WithoutDocument::Fails},
};

// The row of a method; evaluated while compiling, so that a method missing from the table is an
// error there.
consteval WithoutDocument withoutDocument(std::u16string_view interface, std::u16string_view method)
{
    for (const auto& row : kMethodsWithoutDocument)
        if (row.interface == interface && row.method == method)
            return row.answer;
    throw "the method is missing from kMethodsWithoutDocument";
}

} // namespace folio::server
