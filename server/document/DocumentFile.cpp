// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/document/DocumentFile.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // The server's own want, not the file's: said as such, so that nobody looks for a fault in it.
    case EMFILE:
    case ENFILE: return makeError(ServerErrc::OutOfDescriptors, path, {QString::number(error)});
    case ENOMEM: return makeError(ServerErrc::OutOfMemory, path);
    default: return makeError(ServerErrc::FileReadFailed, path, {QString::number(error)});
    }
}

Result<int, ServerError> DocumentFile::openReadOnly(const QString& path)
{
    if (path.isEmpty())
        return makeError(ServerErrc::FileNotFound, path);
    // A relative path would be taken from the server's folder, which is not the caller's.
    if (!path.startsWith(u'/'))
        return makeError(ServerErrc::RelativePath, path);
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

namespace {

// Whether the file ends like a whole PDF: its end mark in its last kilobyte, where readers look
// for it, once the zeros that may follow a document are left out. A file being written has not got
// it yet (or, being appended to, has the old one further back).
bool endsWhole(int fd, off_t size)
{
    constexpr off_t kTail = 64 * 1024;
    std::vector<char> tail(static_cast<std::size_t>(std::min(size, kTail)));
    const off_t from = size - static_cast<off_t>(tail.size());
    std::size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n = pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    std::size_t end = tail.size();
    while (end > 0 && tail[end - 1] == '\0')
        --end;
    const std::string_view text(tail.data(), end);
    const std::size_t mark = text.rfind("%%EOF");
    return mark != std::string_view::npos && end - mark <= 1024;
}

// Whether some process holds the file open for writing: a writer still at work, whatever the file
// looks like so far. A read lease is refused exactly then (and given back at once); where leases
// cannot be had (a file of another owner, a file system without them) nothing is known, and the
// file's end and its staying the same while it is read are what tell.
bool heldForWriting(int fd)
{
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

// A change of the file under an open document: its work delivers nothing rather than read the
// new bytes as the old document. What was already read (display lists kept for reuse) is the old
// document's and consistent with its page count, but is refused as well, for one simple rule.
class CheckedDocument final : public EngineDocument {
public:
    CheckedDocument(std::shared_ptr<EngineDocument> inner, int fd, FileIdentity identity)
        : m_inner(std::move(inner)), m_fd(::dup(fd)), m_identity(identity)
    {
    }
    ~CheckedDocument() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int pageCount() const override { return m_inner->pageCount(); }
    Result<PageRect, EngineError> pageBounds(int page, const CancelFlag* cancel) override
    {
        return checked([&] { return m_inner->pageBounds(page, cancel); });
    }
    Result<PageRect, EngineError> contentBounds(int page, const CancelFlag* cancel) override
    {
        return checked([&] { return m_inner->contentBounds(page, cancel); });
    }
    Result<Done, EngineError> render(int page, double scale, const PixelRect& region, const PixelBuffer& out,
                                     const CancelFlag* cancel) override
    {
        return checked([&] { return m_inner->render(page, scale, region, out, cancel); });
    }
    bool drawsFasterInBands(int page, const CancelFlag* cancel) override
    {
        return unchanged() && m_inner->drawsFasterInBands(page, cancel);
    }
    Result<std::shared_ptr<const PageText>, EngineError> pageText(int page, const CancelFlag* cancel) override
    {
        return checked([&] { return m_inner->pageText(page, cancel); });
    }
    std::string metadata(const std::string& key) override { return unchanged() ? m_inner->metadata(key) : std::string(); }
    // What the file allowed when it was opened; a file changed since cannot be printed anyway.
    bool mayPrint() override { return m_inner->mayPrint(); }
    Result<PageLinks, EngineError> links(int page, const CancelFlag* cancel) override
    {
        return checked([&] { return m_inner->links(page, cancel); });
    }
    Result<Outline, EngineError> outline() override
    {
        return checked([&] { return m_inner->outline(); });
    }

    // The edited document reads the same file, and is checked on as this one is.
    Result<std::shared_ptr<EngineDocument>, EngineError> edit(const DocumentEdit& change) override
    {
        auto edited = checked([&] { return m_inner->edit(change); });
        if (!edited)
            return edited.error();
        return std::shared_ptr<EngineDocument>(std::make_shared<CheckedDocument>(std::move(edited).value(), m_fd, m_identity));
    }
    Result<Done, EngineError> write(int fd, const WriteOptions& options) override
    {
        return checked([&] { return m_inner->write(fd, options); });
    }
    Result<DocumentFacts, EngineError> facts() override { return m_inner->facts(); }
    Result<PageFacts, EngineError> pageFacts(int page) override
    {
        return checked([&] { return m_inner->pageFacts(page); });
    }
    EngineDocument* backend() override { return m_inner->backend(); }

private:
    bool unchanged() const { return FileIdentity::of(m_fd) == m_identity; }

    // Checked before, so that a changed file is not read at all, and after, since what the work
    // read counts only if nothing was written meanwhile.
    template <class Work>
    auto checked(Work work) -> decltype(work())
    {
        if (!unchanged())
            return EngineError {EngineErrc::FileChanged, {}};
        auto result = work();
        if (!unchanged())
            return EngineError {EngineErrc::FileChanged, {}};
        return result;
    }

    std::shared_ptr<EngineDocument> m_inner;
    int m_fd;
    FileIdentity m_identity;
};

} // namespace

std::optional<FileIdentity> FileIdentity::of(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return std::nullopt;
    return FileIdentity {st.st_dev, st.st_ino, st.st_size, std::int64_t {st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<FileIdentity> FileIdentity::at(const QString& path)
{
    struct stat st {};
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileIdentity {st.st_dev, st.st_ino, st.st_size, std::int64_t {st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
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
    case EngineErrc::FileChanged: return makeError(ServerErrc::FileIncomplete, path);
    case EngineErrc::Cancelled:
    case EngineErrc::WriteFailed:
    case EngineErrc::PageOutOfRange:
    case EngineErrc::Failed: break;
    }
    return makeError(ServerErrc::EngineFailed, path, {QString::fromStdString(error.detail)});
}

Result<std::shared_ptr<DocumentFile>, ServerError> DocumentFile::open(DocumentServices& services, const QString& path)
{
    return open(services, path, false);
}

Result<std::shared_ptr<DocumentFile>, ServerError> DocumentFile::openWritten(DocumentServices& services, const QString& path)
{
    return open(services, path, true);
}

Result<std::shared_ptr<DocumentFile>, ServerError> DocumentFile::open(DocumentServices& services, const QString& path, bool written)
{
    auto file = openReadOnly(path);
    if (!file)
        return file.error();
    const int fd = file.value();
    const auto identity = FileIdentity::of(fd);
    if (!identity) {
        const int error = errno;
        ::close(fd);
        return fileError(error, path);
    }
    if (written && (heldForWriting(fd) || !endsWhole(fd, identity->size))) {
        ::close(fd);
        return makeError(ServerErrc::FileIncomplete, path);
    }
    auto opened = services.engine().open(fd);
    if (!opened) {
        ::close(fd);
        return engineError(opened.error(), path);
    }
    // Written to while it was read: what was read may be neither the old file nor the new one.
    if (FileIdentity::of(fd) != identity) {
        ::close(fd);
        return makeError(ServerErrc::FileIncomplete, path);
    }
    QString title = QString::fromStdString(opened.value()->title()).trimmed();
    if (title.isEmpty())
        title = QFileInfo(path).fileName();
    auto engine = std::make_shared<CheckedDocument>(std::move(opened).value(), fd, *identity);
    return std::shared_ptr<DocumentFile>(
        new DocumentFile(fd, std::move(engine), path, std::move(title), services.nextDocumentSerial(), *identity));
}

DocumentFile::DocumentFile(int fd, std::shared_ptr<EngineDocument> engine, QString path, QString title, std::uint64_t serial,
                           FileIdentity identity)
    : m_fd(fd), m_identity(identity), m_engine(std::move(engine)), m_path(std::move(path)), m_title(std::move(title)), m_serial(serial)
{
    if (m_fd >= 0)
        m_onDisk = identity;
}

Result<std::shared_ptr<DocumentFile>, ServerError> DocumentFile::created(DocumentServices& services)
{
    auto made = services.engine().create();
    if (!made)
        return engineError(made.error(), {});
    auto file = std::shared_ptr<DocumentFile>(new DocumentFile(-1, std::move(made).value(), {}, {}, services.nextDocumentSerial(), {}));
    file->m_edited = true;
    return file;
}

std::shared_ptr<DocumentFile> DocumentFile::edited(DocumentServices& services, std::shared_ptr<EngineDocument> engine) const
{
    const int fd = m_fd >= 0 ? fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : -1;
    auto file = std::shared_ptr<DocumentFile>(new DocumentFile(fd, std::move(engine), m_path, m_title, services.nextDocumentSerial(), m_identity));
    file->m_onDisk = m_onDisk;
    file->m_changed = true;
    file->m_edited = true;
    file->m_saved = m_saved;
    return file;
}

void DocumentFile::savedAs(const QString& path, const FileIdentity& identity)
{
    m_path = path;
    m_onDisk = identity;
    m_changed = false;
    m_saved = true;
    if (m_title.isEmpty())
        m_title = QFileInfo(path).fileName();
}

bool DocumentFile::unchanged() const
{
    // A document without a file has nothing that could change under it.
    return m_fd < 0 || FileIdentity::of(m_fd) == m_identity;
}

DocumentFile::~DocumentFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString DocumentFile::metadata(const QString& key) const
{
    return QString::fromStdString(m_engine->metadata(key.toStdString()));
}

} // namespace folio::server
