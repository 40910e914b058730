// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The document's file as the MuPDF backend reads it: a first look at whether it is a PDF, where its
// content ends, the stream MuPDF reads it through, and the count of the pages its page tree really
// holds. Only the MuPDF backend includes this.

#include "server/engine/MuPdfWork.h"

#include <mupdf/pdf.h>

#include <cstdint>
#include <ctime>

namespace folio::server::mupdf {

// Whether the first kilobyte holds the "%PDF-" header; readers accept it anywhere in there.
bool looksLikePdf(int fd);

// Where the file's content ends once the zeros after it are left out, found within `budget`.
// Readers look for the end of a PDF in its last kilobyte; zeros appended to a document (a sparse
// file, a disk image's slack) would otherwise send MuPDF to repair it from the first byte on,
// reading all of them. Holes are stepped over without reading them; past the budget, the file's
// size stands.
std::int64_t contentEnd(int fd, std::int64_t size, Clock::time_point budget);

// Counts the pages that the page tree really holds, as MuPDF's page lookup walks it, up to `most`:
// the /Count a file declares is only a claim. Loops and shared subtrees end the walk; so does a
// budget of nodes.
int countPages(fz_context* ctx, pdf_document* pdf, int most);

// The file as it was first opened, for further openings of it: a descriptor of its own (which the
// holder closes), where its content ends, and its size and times of change then, which a later
// opening checks so that it never reads the pages of what the file has become since.
struct FileOrigin {
    int fd = -1;
    std::int64_t length = 0;
    std::int64_t size = 0;
    timespec modified{};
    timespec changed{};
};

// A document read from `fd` (which stays the caller's) within the engine's time for an open: a PDF
// that is not locked and whose page tree holds at least one page.
struct OpenedPdf {
    fz_document* doc;
    int pages;
    FileOrigin origin;
};
Result<OpenedPdf, EngineError> openPdf(ContextPool& pool, int fd);

// Another opening of the file that `origin` describes, as `work` of the calling thread: the same
// file, unchanged since, holding the same `pages`. FileChanged when the file is another now.
Result<fz_document*, EngineError> reopenPdf(fz_context* ctx, Work& work, const FileOrigin& origin, int pages);

// The document's file as a MuPDF stream of its own: read with pread through a descriptor the
// stream owns, ending where the content ends, and failing every read once the current work is over
// so that no file (however large, however slow) holds a thread past its bound.
struct FileStream {
    int fd = -1;
    std::int64_t length = 0;
    std::int64_t offset = 0;
    unsigned char buffer[64 * 1024];

    static int next(fz_context* ctx, fz_stream* stm, std::size_t);
    static void seek(fz_context* ctx, fz_stream* stm, std::int64_t offset, int whence);
    static void drop(fz_context*, void* state);
};

} // namespace folio::server::mupdf
