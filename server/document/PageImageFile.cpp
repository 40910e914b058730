// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/document/PageImageFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <random>
#include <vector>

namespace folio::server {

namespace {

// Writes all of `bytes` to a new file beside `target` and renames it over `target`; on any failure
// the new file goes and the target is as it was. Answers 0 or the system's error number.
int writeBeside(const QByteArray& target, const std::string& bytes)
{
    std::random_device random;
    const QByteArray temporary = target + ".folio-" + QByteArray::number(random(), 16) + QByteArray::number(random(), 16);
    // A name of our own that nobody else has (O_EXCL, no link followed), with the permissions the
    // caller's files get (0666 less the server's umask).
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    int error = 0;
    for (std::size_t written = 0; written < bytes.size() && !error;) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            written += static_cast<std::size_t>(n);
    }
    if (!error && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && ::rename(temporary.constData(), target.constData()) != 0)
        error = errno;
    if (error)
        ::unlink(temporary.constData());
    return error;
}

} // namespace

Result<Done, ServerError> writePageImage(Engine& engine, const DocumentFile& file, int page, int width, const QString& path)
{
    if (!QDir::isAbsolutePath(path))
        return makeError(ServerErrc::RelativePath, path);
    if (page < 0 || page >= file.pageCount())
        return makeError(ServerErrc::BadPage, file.path(), {QString::number(page), QString::number(file.pageCount() - 1)});
    if (width < 1 || width > kMaxPageImageSide)
        return makeError(ServerErrc::BadImageWidth, file.path(), {QString::number(width), QString::number(kMaxPageImageSide)});
    const QFileInfo target(path);
    if (target.isDir())
        return makeError(ServerErrc::ImageWriteFailed, path, {QString::number(EISDIR)});

    EngineDocument& doc = *file.engine();
    auto bounds = doc.pageBounds(page);
    if (!bounds)
        return DocumentFile::engineError(bounds.error(), file.path());
    const double scale = width / std::max(bounds.value().width(), 1e-3);
    const PixelRect pixels = pagePixelRect(bounds.value(), scale);
    if (pixels.height > kMaxPageImageSide)
        return makeError(ServerErrc::BadImageWidth, file.path(), {QString::number(width), QString::number(kMaxPageImageSide)});
    std::vector<std::uint32_t> canvas(static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height));
    const PixelBuffer buffer {reinterpret_cast<std::uint8_t*>(canvas.data()), pixels.width, pixels.height, pixels.width * 4};
    if (auto drawn = doc.render(page, scale, pixels, buffer); !drawn)
        return DocumentFile::engineError(drawn.error(), file.path());
    auto png = engine.encodePng(buffer);
    if (!png)
        return DocumentFile::engineError(png.error(), file.path());
    if (const int error = writeBeside(QFile::encodeName(path), png.value()))
        return makeError(ServerErrc::ImageWriteFailed, path, {QString::number(error)});
    return Done {};
}

} // namespace folio::server
