// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/engine/MuPdfFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace folio::server::mupdf {

// Whether the first kilobyte holds the "%PDF-" header; readers accept it anywhere in there.
bool looksLikePdf(int fd)
{
    char head[1024];
    const ssize_t n = pread(fd, head, sizeof head, 0);
    if (n < 5)
        return false;
    return memmem(head, static_cast<std::size_t>(n), "%PDF-", 5) != nullptr;
}

// Where the file's content ends once the zeros after it are left out, found within `budget`.
// Readers look for the end of a PDF in its last kilobyte; zeros appended to a document (a sparse
// file, a disk image's slack) would otherwise send MuPDF to repair it from the first byte on,
// reading all of them. Holes are stepped over without reading them; past the budget, the file's
// size stands.
std::int64_t contentEnd(int fd, std::int64_t size, Clock::time_point budget)
{
    // The file's data as the file system stores it, in order: runs of data between holes.
    struct Run {
        std::int64_t begin, end;
    };
    std::vector<Run> runs;
    std::int64_t at = 0;
    for (int i = 0; i < 4096 && at < size; ++i) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno != ENXIO)
                runs.push_back({at, size}); // no hole support: all of it is data
            break;
        }
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || hole > size)
            hole = static_cast<off_t>(size);
        runs.push_back({data, hole});
        at = hole;
        if (i == 4095 && at < size)
            runs.push_back({at, size});
    }
    // Nearly every file ends in its content, so the first look is at its last few kilobytes only;
    // the reads grow while they find nothing but zeros.
    constexpr std::size_t kFirstChunk = 16u << 10;
    constexpr std::size_t kLargestChunk = 1u << 20;
    std::vector<unsigned char> chunk(static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, kFirstChunk)));
    // Runs of zeros are the common case and are recognised by comparison with zeros, which the
    // library does many bytes at a time; only the chunk where the content ends is searched byte
    // by byte.
    std::vector<unsigned char> zeros(chunk.size(), 0);
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        std::int64_t end = run->end;
        while (end > run->begin) {
            if (Clock::now() >= budget)
                return size;
            const std::int64_t begin = std::max(run->begin, end - static_cast<std::int64_t>(chunk.size()));
            const ssize_t n = pread(fd, chunk.data(), static_cast<std::size_t>(end - begin), begin);
            if (n != end - begin)
                return size;
            if (std::memcmp(chunk.data(), zeros.data(), static_cast<std::size_t>(n)) == 0) {
                end = begin;
                if (chunk.size() < kLargestChunk && static_cast<std::int64_t>(chunk.size()) < size) {
                    chunk.resize(std::min(chunk.size() * 4, kLargestChunk));
                    zeros.resize(chunk.size(), 0);
                }
                continue;
            }
            for (std::int64_t i = n; i > 0; --i) {
                if (chunk[static_cast<std::size_t>(i - 1)] != 0)
                    return begin + i;
            }
            end = begin;
        }
    }
    return size;
}

int FileStream::next(fz_context* ctx, fz_stream* stm, std::size_t)
{
    auto* state = static_cast<FileStream*>(stm->state);
    // A failed read of an object makes MuPDF repair the document's cross-reference table,
    // which a failing stream leaves half done: only work past a bound, whose document is
    // hostile anyway, fails its reads. Cancelled work reads on; its cookie stops it.
    if (Work* work = t_work; work && work->over() && work->stop.load(std::memory_order_relaxed) != Stop::Cancelled)
        fz_throw(ctx, FZ_ERROR_GENERIC, "reading stopped");
    const std::int64_t left = state->length - state->offset;
    if (left <= 0)
        return EOF;
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof state->buffer));
    ssize_t n;
    do
        n = pread(state->fd, state->buffer, want, state->offset);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        fz_throw(ctx, FZ_ERROR_GENERIC, "read error: %s", std::strerror(errno));
    if (n == 0)
        return EOF; // the file was made shorter since it was opened
    state->offset += n;
    stm->pos = state->offset;
    stm->rp = state->buffer;
    stm->wp = state->buffer + n;
    return *stm->rp++;
}

void FileStream::seek(fz_context* ctx, fz_stream* stm, std::int64_t offset, int whence)
{
    auto* state = static_cast<FileStream*>(stm->state);
    std::int64_t to = whence == SEEK_END ? state->length + offset : offset;
    if (to < 0)
        fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek before the start of the file");
    state->offset = std::min(to, state->length);
    stm->pos = state->offset;
    stm->rp = stm->wp = state->buffer;
}

void FileStream::drop(fz_context*, void* state)
{
    auto* self = static_cast<FileStream*>(state);
    ::close(self->fd);
    delete self;
}

// Counts the pages that the page tree really holds, as MuPDF's page lookup walks it, up to `most`:
// the /Count a file declares is only a claim. Loops and shared subtrees end the walk; so does a
// budget of nodes.
int countPages(fz_context* ctx, pdf_document* pdf, int most)
{
    // Plain C state only: the walk runs inside fz_try. The nodes on the current path are marked,
    // which is how a loop shows; a failure halfway must unmark them, or MuPDF's own lookups would
    // take them for a loop later.
    struct Walk {
        fz_context* ctx;
        int most;
        int pages = 0;
        long budget = 4'000'000;
        int depth = 0;
        pdf_obj* path[64] {};

        static bool isNode(fz_context* ctx, pdf_obj* obj)
        {
            pdf_obj* type = pdf_dict_get(ctx, obj, PDF_NAME(Type));
            if (type)
                return pdf_name_eq(ctx, type, PDF_NAME(Pages));
            return pdf_dict_get(ctx, obj, PDF_NAME(Kids)) && !pdf_dict_get(ctx, obj, PDF_NAME(MediaBox));
        }

        void visit(pdf_obj* node)
        {
            if (depth == 64 || pdf_mark_obj(ctx, node))
                return;
            path[depth++] = node;
            pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
            const int n = pdf_array_len(ctx, kids);
            for (int i = 0; i < n && pages < most && --budget > 0; ++i) {
                pdf_obj* kid = pdf_array_get(ctx, kids, i);
                if (isNode(ctx, kid))
                    visit(kid);
                else if (pdf_is_dict(ctx, kid))
                    ++pages;
            }
            pdf_unmark_obj(ctx, path[--depth]);
        }
    };
    Walk walk {ctx, most};
    fz_var(walk);
    fz_try(ctx)
    {
        if (pdf_obj* root = pdf_dict_getp(ctx, pdf_trailer(ctx, pdf), "Root/Pages"))
            walk.visit(root);
    }
    fz_catch(ctx)
    {
        while (walk.depth > 0)
            pdf_unmark_obj(ctx, walk.path[--walk.depth]);
    }
    return walk.pages;
}

Result<OpenedPdf, EngineError> openPdf(ContextPool& pool, int fd)
{
    if (!looksLikePdf(fd))
        return EngineError {EngineErrc::NotPdf, {}};
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return EngineError {EngineErrc::Failed, std::strerror(errno)};
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return EngineError {EngineErrc::Failed, std::strerror(errno)};

    Work work;
    const WorkScope scope(pool, work, pool.limits().openTime, nullptr);
    // Most of the open's time may go to finding where the content ends: a file whose end is not
    // found in that time would not be repaired in what is left either.
    const std::int64_t length = contentEnd(own, info.st_size, Clock::now() + pool.limits().openTime * 3 / 4);

    auto* state = new FileStream;
    state->fd = own;
    state->length = length;
    fz_context* ctx = pool.current();
    fz_stream* stream = nullptr;
    fz_document* doc = nullptr;
    int pages = 0;
    int declared = 0;
    bool failed = false;
    fz_var(failed);
    bool locked = false;
    fz_var(failed);
    fz_var(pages);
    fz_var(declared);
    fz_var(locked);
    fz_var(stream);
    fz_var(doc);
    fz_try(ctx)
    {
        stream = fz_new_stream(ctx, state, FileStream::next, FileStream::drop);
        stream->seek = FileStream::seek;
        doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
        if (fz_needs_password(ctx, doc) && !fz_authenticate_password(ctx, doc, ""))
            locked = true;
        else {
            declared = fz_count_pages(ctx, doc);
            // Every page is an object of its own: a count beyond the file's objects is a lie,
            // and only then is the tree walked, since walking it loads every page object.
            pdf_document* pdf = pdf_specifics(ctx, doc);
            pages = pdf && declared > pdf_xref_len(ctx, pdf) ? countPages(ctx, pdf, declared) : declared;
        }
    }
    fz_always(ctx) { fz_drop_stream(ctx, stream); }
    fz_catch(ctx) { failed = true; }

    std::optional<EngineError> error;
    if (failed)
        error = caughtError(ctx, work, EngineErrc::Damaged);
    else if (work.stop.load() != Stop::None)
        error = stoppedError(work);
    else if (locked)
        error = EngineError {EngineErrc::PasswordProtected, {}};
    else if (pages <= 0 && declared > 0)
        error = EngineError {EngineErrc::Damaged, "the page tree holds none of the pages it declares"};
    else if (pages <= 0)
        error = EngineError {EngineErrc::NoPages, {}};
    if (error) {
        fz_drop_document(ctx, doc);
        return *error;
    }
    FileOrigin origin{fcntl(fd, F_DUPFD_CLOEXEC, 0), length, info.st_size, info.st_mtim, info.st_ctim};
    return OpenedPdf{doc, pages, origin};
}

Result<fz_document*, EngineError> reopenPdf(fz_context* ctx, Work& work, const FileOrigin& origin, int pages)
{
    // A file rewritten in place since the first opening would give the pages of another document.
    struct stat info { };
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (origin.fd < 0 || fstat(origin.fd, &info) != 0 || info.st_size != origin.size ||
        !same(info.st_mtim, origin.modified) || !same(info.st_ctim, origin.changed))
        return EngineError{EngineErrc::FileChanged, {}};
    const int own = fcntl(origin.fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return EngineError{EngineErrc::Failed, std::strerror(errno)};
    auto* state = new FileStream;
    state->fd = own;
    state->length = origin.length;
    fz_stream* stream = nullptr;
    fz_document* doc = nullptr;
    int count = -1;
    bool failed = false;
    fz_var(stream);
    fz_var(doc);
    fz_var(count);
    fz_var(failed);
    fz_try(ctx)
    {
        stream = fz_new_stream(ctx, state, FileStream::next, FileStream::drop);
        stream->seek = FileStream::seek;
        doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
        if (!fz_needs_password(ctx, doc) || fz_authenticate_password(ctx, doc, ""))
            count = fz_count_pages(ctx, doc);
    }
    fz_always(ctx) { fz_drop_stream(ctx, stream); }
    fz_catch(ctx) { failed = true; }
    if (failed || work.stop.load() != Stop::None || count != pages) {
        fz_drop_document(ctx, doc);
        if (failed)
            return caughtError(ctx, work, EngineErrc::Damaged);
        if (work.stop.load() != Stop::None)
            return stoppedError(work);
        return EngineError{EngineErrc::Damaged, "the file does not open as it did"};
    }
    return doc;
}

} // namespace folio::server::mupdf
