#include "server/document/DocumentFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace folio::server {

namespace {

// The failure of a path that names something other than a regular file, by what it names.
ServerErrc notRegular(mode_t mode)
{
    if (S_ISDIR(mode))
        return ServerErrc::NotRegularFolder;
    if (S_ISFIFO(mode))
        return ServerErrc::NotRegularPipe;
    if (S_ISSOCK(mode))
        return ServerErrc::NotRegularSocket;
    return ServerErrc::NotRegularDevice;
}

} // namespace

ServerError DocumentFile::fileError(int error, const QString& path)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return makeError(ServerErrc::FileNotFound, path);
    case EACCES:
    case EPERM: return makeError(ServerErrc::FileUnreadable, path);
    default: return makeError(ServerErrc::FileReadFailed, path, {QString::number(error)});
    }
}

Result<int, ServerError> DocumentFile::openReadOnly(const QString& path)
{
    if (path.isEmpty())
        return makeError(ServerErrc::FileNotFound, path);
    const QByteArray name = QFile::encodeName(path);
    struct stat before {};
    if (stat(name.constData(), &before) != 0)
        return fileError(errno, path);
    if (!S_ISREG(before.st_mode))
        return makeError(notRegular(before.st_mode), path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return fileError(errno, path);
    // The name may have been pointed elsewhere between the two looks; what counts is what is open.
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        const mode_t mode = opened.st_mode;
        ::close(fd);
        return makeError(notRegular(mode), path);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

ServerError DocumentFile::engineError(const EngineError& error, const QString& path)
{
    switch (error.code) {
    case EngineErrc::NotPdf: return makeError(ServerErrc::NotPdf, path);
    case EngineErrc::Damaged: return makeError(ServerErrc::Damaged, path);
    case EngineErrc::PasswordProtected: return makeError(ServerErrc::PasswordProtected, path);
    case EngineErrc::NoPages: return makeError(ServerErrc::NoPages, path);
    case EngineErrc::OutOfMemory: return makeError(ServerErrc::OutOfMemory, path);
    case EngineErrc::TooComplex: return makeError(ServerErrc::TooComplex, path);
    case EngineErrc::Cancelled:
    case EngineErrc::PageOutOfRange:
    case EngineErrc::Failed: break;
    }
    return makeError(ServerErrc::EngineFailed, path, {QString::fromStdString(error.detail)});
}

Result<std::shared_ptr<DocumentFile>, ServerError> DocumentFile::open(DocumentServices& services, const QString& path)
{
    auto file = openReadOnly(path);
    if (!file)
        return file.error();
    const int fd = file.value();
    auto opened = services.engine().open(fd);
    if (!opened) {
        ::close(fd);
        return engineError(opened.error(), path);
    }
    QString title = QString::fromStdString(opened.value()->title()).trimmed();
    if (title.isEmpty())
        title = QFileInfo(path).fileName();
    return std::shared_ptr<DocumentFile>(
        new DocumentFile(fd, std::move(opened).value(), path, std::move(title), services.nextDocumentSerial()));
}

DocumentFile::DocumentFile(int fd, std::shared_ptr<EngineDocument> engine, QString path, QString title, std::uint64_t serial)
    : m_fd(fd), m_engine(std::move(engine)), m_path(std::move(path)), m_title(std::move(title)), m_serial(serial)
{
}

DocumentFile::~DocumentFile()
{
    ::close(m_fd);
}

QString DocumentFile::metadata(const QString& key) const
{
    return QString::fromStdString(m_engine->metadata(key.toStdString()));
}

} // namespace folio::server
