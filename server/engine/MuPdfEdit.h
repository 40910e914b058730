// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The document's changes and its writing as MuPDF's PDF layer makes them. Every function here
// throws MuPDF's error on failure: it is called inside the caller's fz_try, with the mutexes of
// the documents it touches held and no page of theirs loaded (MuPDF hands out a page it has
// loaded again for the same number, also once the page tree has changed under it). None keeps a
// C++ object with a destructor across a call that may throw. Only the MuPDF backend includes this.

#include "server/engine/DocumentEdit.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

namespace folio::server::mupdf {

void deletePages(fz_context* ctx, pdf_document* pdf, int first, int last);
// Places pages of `source` (which may be `pdf` itself) before page `at` of `pdf`, with their
// annotations: links to pages inserted with them lead to their copies, links to the source's other
// pages are left out; the widgets of form fields bring their fields into `pdf`'s form (renamed
// where the name is taken), unless the pages are the document's own.
void insertPages(fz_context* ctx, pdf_document* pdf, int at, pdf_document* source, int first, int count);
// Adds the outline entries of `source` that lead to its pages first to first + count - 1 at the end
// of `pdf`'s outline, leading to the same pages where they were placed (from `at` on).
void copyOutline(fz_context* ctx, pdf_document* pdf, int at, pdf_document* source, int first, int count);
// Moves the text annotations (notes, with their pop-ups) of page `from` to page `to`, after its own.
void moveTextAnnotations(fz_context* ctx, pdf_document* pdf, int from, int to);
void movePage(fz_context* ctx, pdf_document* pdf, int after, int page);
void cropPage(fz_context* ctx, pdf_document* pdf, int page, const PageRect& box);
void rotatePage(fz_context* ctx, pdf_document* pdf, int page, int degrees);
void setInfo(fz_context* ctx, pdf_document* pdf, const char* key, const char* value);
void deleteThumb(fz_context* ctx, pdf_document* pdf, int page);
void createThumb(fz_context* ctx, pdf_document* pdf, int page);

DocumentFacts documentFacts(fz_context* ctx, pdf_document* pdf);
PageFacts pageFacts(fz_context* ctx, pdf_document* pdf, int page);

// The output that writes to `fd` from where it stands, with write(2); `*error` takes the errno of a
// write that failed, for the caller to name the cause (a full disk, say).
fz_output* newDescriptorOutput(fz_context* ctx, int fd, int* error);
void writeDocument(fz_context* ctx, pdf_document* pdf, fz_output* out, const WriteOptions& options);

} // namespace folio::server::mupdf
