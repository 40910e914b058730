// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The document engine as the rest of the server sees it. Only the backend knows which library draws
// the pages; it translates that library's failures into EngineError and nothing else does.

#include "server/engine/DocumentEdit.h"
#include "server/engine/Geometry.h"
#include "server/engine/Links.h"
#include "server/engine/PageText.h"
#include "server/engine/Result.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace folio::server {

enum class EngineErrc {
    NotPdf,            // the file does not start like a PDF document
    Damaged,           // a PDF that the engine could not repair
    PasswordProtected, // a PDF that needs a password to be read
    NoPages,           // a PDF without a single page
    PageOutOfRange,
    OutOfMemory,
    TooComplex,        // the work went past its time or memory bound (EngineLimits)
    Cancelled,         // the work was stopped through its CancelFlag
    FileChanged,       // the file was written to since the document was read: what it holds now is another document
    WriteFailed,       // writing the document out failed; systemError says why
    Failed,            // any other failure of the engine
};

struct EngineError {
    EngineErrc code;
    std::string detail; // the engine's own words, for logs and descriptions; may be empty
    int systemError = 0; // the errno of a write that failed (WriteFailed)
};

// The pixels that render() fills: 32 bits a pixel, stored as one native 0xAARRGGBB word (bytes
// B, G, R, A on this machine), opaque, rows `stride` bytes apart.
struct PixelBuffer {
    std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t stride = 0;
};

// Raised by another thread to stop page work early: the work then fails with Cancelled soon after
// (within some milliseconds), wherever it is.
class CancelFlag {
public:
    void cancel() noexcept { m_raised.store(true, std::memory_order_relaxed); }
    bool raised() const noexcept { return m_raised.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_raised {false};
};

// One open document. Every method may be called from any thread; the backend serialises what the
// engine needs serialised and draws pages in parallel where it can.
class EngineDocument {
public:
    virtual ~EngineDocument() = default;

    virtual int pageCount() const = 0;

    // The page's rectangle in page space, normalised to start at (0, 0).
    virtual Result<PageRect, EngineError> pageBounds(int page, const CancelFlag* cancel = nullptr) = 0;

    // The bounding box of what the page draws, clipped to the page; the whole page when it draws
    // nothing. This interprets the page's content, so it costs about as much as a first render.
    virtual Result<PageRect, EngineError> contentBounds(int page, const CancelFlag* cancel = nullptr) = 0;

    // Draws the part `region` of the page scaled by `scale` (device pixels per point) into `out`,
    // whose size must be the region's. The page's background is white.
    virtual Result<Done, EngineError> render(int page, double scale, const PixelRect& region, const PixelBuffer& out,
                                             const CancelFlag* cancel = nullptr) = 0;

    // Whether drawing this page in several bands on several threads at once finishes sooner than
    // drawing it whole on one: true for pages of many paths, false where every band would decode
    // the same images again or the page is cheap anyway. Costs a pass over the page's content the
    // first time it is asked for a page.
    virtual bool drawsFasterInBands([[maybe_unused]] int page, [[maybe_unused]] const CancelFlag* cancel = nullptr)
    {
        return false;
    }

    // The document information entry `key` ("Title", "Author", "Subject", "Keywords", "Creator",
    // "Producer", "CreationDate", "ModDate") as UTF-8; empty when the document has none.
    virtual std::string metadata(const std::string& key) = 0;

    std::string title() { return metadata("Title"); }

    // The text of the page (PageText.h), read from its content, in reading order with each
    // character's box, in page space. A page without text gives an empty text, quickly. Texts read
    // are kept per page within a bound of the document's and go with it. Every document answers
    // for itself, as for mayPrint: a default would let a wrapper answer no text for every page.
    virtual Result<std::shared_ptr<const PageText>, EngineError> pageText(int page, const CancelFlag* cancel = nullptr) = 0;

    // Whether the document lets itself be printed: an encrypted document can forbid it, and
    // printing systems then print nothing while calling the job done. Every document answers for
    // itself: a default could let a wrapper forget to ask the document it wraps.
    virtual bool mayPrint() = 0;

    // Navigation: the links of a page (in the page's order) and the document's outline. A document
    // without any answers an empty list; so does one whose engine does not read them.
    virtual Result<PageLinks, EngineError> links([[maybe_unused]] int page,
                                                 [[maybe_unused]] const CancelFlag* cancel = nullptr)
    {
        return PageLinks{};
    }
    virtual Result<Outline, EngineError> outline() { return Outline{}; }

    // Editing and saving. An edit changes the document in memory and answers a new document that
    // shows the change; the document edited answers FileChanged from then on, as if its file had
    // been rewritten, so that nothing mixes pages of before and after the change.
    virtual Result<std::shared_ptr<EngineDocument>, EngineError> edit([[maybe_unused]] const DocumentEdit& change)
    {
        return EngineError {EngineErrc::Failed, "this document cannot be changed"};
    }
    // Writes the document as it is now to `fd`, from where it stands.
    virtual Result<Done, EngineError> write([[maybe_unused]] int fd, [[maybe_unused]] const WriteOptions& options)
    {
        return EngineError {EngineErrc::Failed, "this document cannot be written"};
    }
    virtual Result<DocumentFacts, EngineError> facts() { return DocumentFacts {}; }
    virtual Result<PageFacts, EngineError> pageFacts([[maybe_unused]] int page)
    {
        return EngineError {EngineErrc::Failed, "this document has no page objects"};
    }
    // The document that does the work, under the wrappers that watch over it: what an edit that
    // takes pages from another document needs to find.
    virtual EngineDocument* backend() { return this; }
};

class Engine {
public:
    virtual ~Engine() = default;

    // Opens the document read from `fd`, which the call duplicates and leaves open for the caller.
    virtual Result<std::shared_ptr<EngineDocument>, EngineError> open(int fd) = 0;
    // A new document without pages, in memory.
    virtual Result<std::shared_ptr<EngineDocument>, EngineError> create()
    {
        return EngineError {EngineErrc::Failed, "this engine cannot make documents"};
    }

    // Lets go of what the engine keeps between pages for reuse (decoded images, fonts, parsed
    // objects), for documents open or closed; work under way keeps what it uses.
    virtual void releaseMemory() {}
    // The memory the engine holds now, for figures and checks of the above.
    virtual std::size_t heldBytes() const { return 0; }

    // Pages as pictures: the pixels that render() filled, as the bytes of a PNG file (RGB, 8 bits
    // a channel).
    virtual Result<std::string, EngineError> encodePng(const PixelBuffer& pixels) = 0;
};

// Every piece of work the engine does for a document (opening it, reading a page, drawing one) is
// bounded, so that no file can hold a thread or the process's memory for long: past a bound the
// work stops and fails with TooComplex.
struct EngineLimits {
    // Memory that the engine may keep for decoded images, fonts and parsed objects between pages.
    std::size_t storeBytes = 64u << 20;
    // Everything the engine holds at once, store included.
    std::size_t memoryBytes = std::size_t {1} << 30;
    // What one piece of work may allocate beyond what it gives back.
    std::size_t workBytes = 384u << 20;
    // Opening a document: reading its structure, repairing it if need be, finding its pages.
    std::chrono::milliseconds openTime {8000};
    // Reading one page (its size, its content) or drawing one region of it.
    std::chrono::milliseconds pageTime {5000};
    // Changing a document in memory, or writing it out whole.
    std::chrono::milliseconds editTime {120000};
};

std::unique_ptr<Engine> createMuPdfEngine(const EngineLimits& limits = {});

} // namespace folio::server
