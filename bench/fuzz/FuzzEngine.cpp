// SPDX-License-Identifier: AGPL-3.0-or-later
// libFuzzer target over the server's document path, through the engine interface only: the bytes
// as a file, opened, counted, titled, two pages drawn at two scales each, closed. What the server
// does with a document before it shows it is exactly this, so a crash or hang here is one there.

#include "server/engine/Engine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace folio::server;

// The server's bounds, shortened so that an input that reaches one costs the run little time.
EngineLimits fuzzLimits()
{
    EngineLimits limits;
    limits.openTime = std::chrono::milliseconds(1000);
    limits.pageTime = std::chrono::milliseconds(250);
    return limits;
}

Engine& engine()
{
    // One engine for the whole run, as one server keeps one for all its documents: state that
    // leaks from one document into the next shows up here too.
    static std::unique_ptr<Engine> instance = createMuPdfEngine(fuzzLimits());
    return *instance;
}

int fileOf(const std::uint8_t* data, std::size_t size)
{
    const int fd = memfd_create("folio-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

void draw(EngineDocument& doc, int page, double scale)
{
    auto bounds = doc.pageBounds(page);
    if (!bounds)
        return;
    const PixelRect whole = pagePixelRect(bounds.value(), scale);
    // The view draws large pages only around the part on show; a window's worth is enough here.
    PixelRect region {whole.x, whole.y, std::min(whole.width, 640), std::min(whole.height, 480)};
    if (whole.width > 640)
        region.x = (whole.width - 640) / 2;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(region.width) * static_cast<std::size_t>(region.height));
    doc.render(page, scale, region,
               PixelBuffer {reinterpret_cast<std::uint8_t*>(pixels.data()), region.width, region.height,
                            static_cast<std::ptrdiff_t>(region.width) * 4});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = fileOf(data, size);
    if (fd < 0)
        return 0;
    auto opened = engine().open(fd);
    close(fd);
    if (!opened)
        return 0;
    EngineDocument& doc = *opened.value();
    const int pages = doc.pageCount();
    (void)doc.title();
    (void)doc.metadata("Author");
    const int other = pages > 1 ? 1 + static_cast<int>(size % static_cast<std::size_t>(pages - 1)) : 0;
    for (int page : {0, other}) {
        (void)doc.contentBounds(page);
        draw(doc, page, 0.5);
        draw(doc, page, 1.75);
    }
    return 0;
}
