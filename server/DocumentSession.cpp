#include "server/DocumentSession.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace folio::server {

namespace {

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("フォルダー");
    if (S_ISFIFO(mode))
        return QStringLiteral("名前付きパイプ");
    if (S_ISSOCK(mode))
        return QStringLiteral("ソケット");
    return QStringLiteral("デバイス");
}

ServerError fileError(int error, const QString& path)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return makeError(ServerErrc::FileNotFound, path);
    case EACCES:
    case EPERM: return makeError(ServerErrc::FileUnreadable, path);
    default: return makeError(ServerErrc::FileReadFailed, path, {QString::number(error)});
    }
}

// Opens a regular file for reading without waiting on a pipe and without touching a device.
Result<int, ServerError> openRegularFile(const QString& path)
{
    if (path.isEmpty())
        return makeError(ServerErrc::FileNotFound, path);
    const QByteArray name = QFile::encodeName(path);
    struct stat before {};
    if (stat(name.constData(), &before) != 0)
        return fileError(errno, path);
    if (!S_ISREG(before.st_mode))
        return makeError(ServerErrc::NotRegularFile, path, {kindOf(before.st_mode)});
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return fileError(errno, path);
    // The name may have been pointed elsewhere between the two looks; what counts is what is open.
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        const mode_t mode = opened.st_mode;
        ::close(fd);
        return makeError(ServerErrc::NotRegularFile, path, {kindOf(mode)});
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

ServerError engineError(const EngineError& error, const QString& path)
{
    switch (error.code) {
    case EngineErrc::NotPdf: return makeError(ServerErrc::NotPdf, path);
    case EngineErrc::Damaged: return makeError(ServerErrc::Damaged, path);
    case EngineErrc::PasswordProtected: return makeError(ServerErrc::PasswordProtected, path);
    case EngineErrc::NoPages: return makeError(ServerErrc::NoPages, path);
    case EngineErrc::OutOfMemory: return makeError(ServerErrc::OutOfMemory, path);
    case EngineErrc::PageOutOfRange:
    case EngineErrc::Failed: break;
    }
    return makeError(ServerErrc::EngineFailed, path, {QString::fromStdString(error.detail)});
}

class FdGuard {
public:
    explicit FdGuard(int fd) : m_fd(fd) {}
    ~FdGuard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int release() { return std::exchange(m_fd, -1); }
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

DocumentSession::DocumentSession(DocumentServices& services) : m_services(services) {}

DocumentSession::~DocumentSession()
{
    close();
}

Result<Done, ServerError> DocumentSession::open(const OpenRequest& request)
{
    auto zoom = makeZoom(request.zoomType, request.zoomPercent);
    if (!zoom)
        return makeError(ServerErrc::BadZoom, request.path, {QString::number(request.zoomType), QString::number(request.zoomPercent)});

    auto file = openRegularFile(request.path);
    if (!file)
        return file.error();
    FdGuard fd(file.value());

    auto host = HostWindow::watch(request.hostWindow);
    if (!host) {
        return makeError(ServerErrc::NotAWindow, request.path,
                         {QStringLiteral("0x%1").arg(request.hostWindow, 8, 16, QLatin1Char('0')).toUpper().replace(u'X', u'x')});
    }

    auto opened = m_services.engine().open(fd.get());
    if (!opened)
        return engineError(opened.error(), request.path);
    std::shared_ptr<EngineDocument> document = std::move(opened).value();

    // The first page's geometry is found here, so that the view lays it out and asks for its
    // pixels at once; nobody else uses the document yet.
    const int pages = document->pageCount();
    const int page = std::clamp(request.page, 0, pages - 1);
    ViewDocument viewDocument {document, m_services.nextDocumentSerial(), pages, {}};
    viewDocument.geometry.resize(static_cast<std::size_t>(pages));
    auto bounds = document->pageBounds(page);
    if (!bounds)
        return engineError(bounds.error(), request.path);
    PageGeometry geometry {bounds.value(), std::nullopt};
    if (zoom->type == ZoomType::FitVisibleWidth) {
        if (auto content = document->contentBounds(page))
            geometry.content = content.value();
    }
    viewDocument.geometry[static_cast<std::size_t>(page)] = geometry;

    QString title = QString::fromStdString(document->title()).trimmed();
    if (title.isEmpty())
        title = QFileInfo(request.path).fileName();

    close();
    const std::uint64_t serial = viewDocument.serial;
    m_view = ViewWindow::open({m_services.scheduler(), m_services.cache(), m_services.dotsPerInch()},
                              std::move(viewDocument), std::move(host), page, *zoom);
    m_view->onHostDestroyed = [this] {
        close();
        if (onClosedByHost)
            onClosedByHost();
    };
    m_document = std::move(document);
    m_serial = serial;
    m_fd = fd.release();
    m_path = request.path;
    m_title = title;
    return Done {};
}

void DocumentSession::close()
{
    m_view.reset();
    if (m_serial)
        m_services.cache().dropDocument(m_serial);
    m_document.reset();
    m_serial = 0;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_path.clear();
    m_title.clear();
}

int DocumentSession::pageCount() const
{
    return m_view ? m_view->pageCount() : -1;
}

int DocumentSession::currentPage() const
{
    return m_view ? m_view->page() : -1;
}

bool DocumentSession::goTo(int page)
{
    return m_view && m_view->goTo(page);
}

bool DocumentSession::zoomTo(int type, int percent)
{
    const auto zoom = makeZoom(type, percent);
    return m_view && zoom && m_view->setZoom(*zoom);
}

bool DocumentSession::scrollTo(int x, int y)
{
    return m_view && m_view->scrollTo(x, y);
}

bool DocumentSession::readPageDown()
{
    return m_view && m_view->readPageDown();
}

bool DocumentSession::readPageUp()
{
    return m_view && m_view->readPageUp();
}

Zoom DocumentSession::zoom() const
{
    return m_view ? m_view->zoom() : Zoom {};
}

int DocumentSession::zoomPercent() const
{
    return m_view ? m_view->effectivePercent() : 0;
}

QString DocumentSession::title() const
{
    return m_title;
}

QString DocumentSession::metadata(const QString& key) const
{
    if (!m_document)
        return {};
    return QString::fromStdString(m_document->metadata(key.toStdString()));
}

Result<int, ServerError> DocumentSession::print(const PrintRequest& request)
{
    if (!m_document)
        return makeError(ServerErrc::NoDocument);
    auto job = preparePrintJob(request, m_document->pageCount());
    if (!job)
        return job.error();
    return submitPrintJob(m_fd, m_title.toStdString(), job.value());
}

} // namespace folio::server
