// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The changes that the engine makes to a document in memory, and how it writes one out. Pages are
// counted from 0. The document layer checks every argument before it asks; the engine checks again
// and fails with PageOutOfRange rather than change anything on a wrong one.

#include "server/engine/Geometry.h"

#include <memory>
#include <string>
#include <variant>

namespace folio::server {

class EngineDocument;

namespace edit {

// Pages first to last, both included.
struct DeletePages {
    int first = 0, last = 0;
};
// `count` pages of `source` from its page `first` on, placed after page `after` (-1: before the
// first page); with `outline`, the source's outline entries that lead to them come along.
struct InsertPages {
    int after = -1;
    std::shared_ptr<EngineDocument> source;
    int first = 0, count = 0;
    bool outline = false;
};
// Pages `start` to `start + count - 1` replaced by `count` pages of `source` from `first` on.
struct ReplacePages {
    int start = 0;
    std::shared_ptr<EngineDocument> source;
    int first = 0, count = 0;
    // Whether the text annotations (notes) of the pages replaced stay, on the pages that replace them.
    bool mergeTextAnnotations = false;
};
// Page `page` placed after page `after` (-1: before the first page).
struct MovePage {
    int after = -1, page = 0;
};
// Which pages of a range a crop applies to; numbers counted from 1, as people count pages.
enum class Parity { All, Even, Odd };
// The crop box of pages first to last set to `box`, in page space as the page is shown.
struct CropPages {
    int first = 0, last = 0;
    Parity parity = Parity::All;
    PageRect box;
};
// The page's rotation, in degrees, a multiple of 90.
struct RotatePage {
    int page = 0, degrees = 0;
};
// The information entry `key` set to `value` (UTF-8); an empty value removes it.
struct SetInfo {
    std::string key, value;
};
// Embedded thumbnail images of pages first to last made anew, or removed.
struct CreateThumbs {
    int first = 0, last = 0;
};
struct DeleteThumbs {
    int first = 0, last = 0;
};

} // namespace edit

using DocumentEdit = std::variant<edit::DeletePages, edit::InsertPages, edit::ReplacePages, edit::MovePage, edit::CropPages,
                                  edit::RotatePage, edit::SetInfo, edit::CreateThumbs, edit::DeleteThumbs>;

// How a document is written out.
struct WriteOptions {
    // The file as it was read with what changed since appended to it; else the whole document
    // written anew, without what nothing uses any more.
    bool incremental = false;
    // Written without its encryption; else an encrypted document stays encrypted as it was.
    bool decrypt = false;
};

// What the document layer needs to know before it edits or writes.
struct DocumentFacts {
    bool mayChange = true;   // the document's permissions allow changing it
    bool encrypted = false;
    bool repaired = false;   // the cross-reference table was rebuilt: only a whole rewrite is sound
    std::string permanentId; // the file identifier's two halves, in hexadecimal; empty without one
    std::string instanceId;
};

// One page as the page object shows it.
struct PageFacts {
    // As the file holds them: points in the page's own space, y upwards, before its rotation.
    PageRect mediaBox;
    PageRect cropBox;
    int rotation = 0; // degrees: 0, 90, 180 or 270
};

} // namespace folio::server
