// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/document/DocumentEditing.h"

#include "Imports/Folio_Codes.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace folio::server {

namespace {

QString number(long long value)
{
    return QString::number(value);
}

// The error of a value outside low to high, naming the parameter.
std::optional<ServerError> outside(const char* parameter, int value, int low, int high)
{
    if (value >= low && value <= high)
        return std::nullopt;
    return makeError(ServerErrc::PageArgument, {}, {QString::fromLatin1(parameter), number(value), number(low), number(high)});
}

// Every argument of the change, in the order the method takes them, against the document and its
// source: the first one out of range.
std::optional<ServerError> checkRanges(const DocumentEdit& change, int n)
{
    if (const auto* e = std::get_if<edit::DeletePages>(&change)) {
        if (auto bad = outside("nStartPage", e->first, 0, n - 1))
            return bad;
        if (auto bad = outside("nEndPage", e->last, e->first, n - 1))
            return bad;
        if (e->first == 0 && e->last == n - 1)
            return makeError(ServerErrc::DeleteAllPages, {}, {number(n)});
    } else if (const auto* e = std::get_if<edit::InsertPages>(&change)) {
        const int sn = e->source->pageCount();
        if (auto bad = outside("nInsertPageAfter", e->after, -1, n - 1))
            return bad;
        if (auto bad = outside("nStartPage", e->first, 0, sn - 1))
            return bad;
        if (auto bad = outside("nNumPages", e->count, 1, sn - e->first))
            return bad;
    } else if (const auto* e = std::get_if<edit::ReplacePages>(&change)) {
        const int sn = e->source->pageCount();
        if (auto bad = outside("nStartPage", e->start, 0, n - 1))
            return bad;
        if (auto bad = outside("nStartSourcePage", e->first, 0, sn - 1))
            return bad;
        if (auto bad = outside("nNumPages", e->count, 1, std::min(n - e->start, sn - e->first)))
            return bad;
    } else if (const auto* e = std::get_if<edit::MovePage>(&change)) {
        if (auto bad = outside("nMoveAfterThisPage", e->after, -1, n - 1))
            return bad;
        if (auto bad = outside("nPageToMove", e->page, 0, n - 1))
            return bad;
    } else if (const auto* e = std::get_if<edit::CropPages>(&change)) {
        if (auto bad = outside("nStartPage", e->first, 0, n - 1))
            return bad;
        if (auto bad = outside("nEndPage", e->last, e->first, n - 1))
            return bad;
        if (e->box.isEmpty())
            return makeError(ServerErrc::BadCropBox);
    } else if (const auto* e = std::get_if<edit::RotatePage>(&change)) {
        if (auto bad = outside("nPage", e->page, 0, n - 1))
            return bad;
        if (e->degrees % 90 != 0 || e->degrees < 0 || e->degrees > 270)
            return makeError(ServerErrc::BadRotation, {}, {number(e->degrees)});
    } else if (const auto* e = std::get_if<edit::SetInfo>(&change)) {
        // A name of the information dictionary: no white space, no delimiters, nothing invisible.
        static const QRegularExpression name(QStringLiteral("^[!-~]+$"));
        static const QRegularExpression delimiters(QStringLiteral("[()<>\\[\\]{}/%#]"));
        const QString key = QString::fromStdString(e->key);
        if (!name.match(key).hasMatch() || delimiters.match(key).hasMatch())
            return makeError(ServerErrc::BadInfoKey, {}, {key});
    } else if (const auto* e = std::get_if<edit::CreateThumbs>(&change)) {
        if (auto bad = outside("nFirstPage", e->first, 0, n - 1))
            return bad;
        if (auto bad = outside("nLastPage", e->last, e->first, n - 1))
            return bad;
    } else if (const auto* e = std::get_if<edit::DeleteThumbs>(&change)) {
        if (auto bad = outside("nStartPage", e->first, 0, n - 1))
            return bad;
        if (auto bad = outside("nEndPage", e->last, e->first, n - 1))
            return bad;
    }
    return std::nullopt;
}

} // namespace

Result<std::shared_ptr<DocumentFile>, ServerError> editDocument(DocumentServices& services, const DocumentFile& file,
                                                                const DocumentEdit& change)
{
    auto facts = file.engine()->facts();
    if (facts && !facts.value().mayChange)
        return makeError(ServerErrc::EditForbidden, file.path());
    if (auto bad = checkRanges(change, file.pageCount()))
        return *bad;
    auto edited = file.engine()->edit(change);
    if (!edited) {
        if (edited.error().code == EngineErrc::FileChanged)
            return makeError(ServerErrc::PrintFileChanged, file.path());
        if (std::holds_alternative<edit::CropPages>(change) && edited.error().detail.find("crop box") != std::string::npos)
            return makeError(ServerErrc::BadCropBox);
        return makeError(ServerErrc::EditFailed, file.path(), {QString::fromStdString(edited.error().detail)});
    }
    return file.edited(services, std::move(edited).value());
}

int followPage(const DocumentEdit& change, int page, int pageCount)
{
    int followed = page;
    if (const auto* e = std::get_if<edit::DeletePages>(&change)) {
        if (page > e->last)
            followed = page - (e->last - e->first + 1);
        else if (page >= e->first)
            followed = e->first;
    } else if (const auto* e = std::get_if<edit::InsertPages>(&change)) {
        if (page > e->after)
            followed = page + e->count;
    } else if (const auto* e = std::get_if<edit::MovePage>(&change)) {
        if (page == e->page)
            followed = e->page > e->after ? e->after + 1 : e->after;
        else if (e->page > e->after && page > e->after && page < e->page)
            followed = page + 1;
        else if (e->page < e->after && page > e->page && page <= e->after)
            followed = page - 1;
    }
    return std::clamp(followed, 0, std::max(pageCount - 1, 0));
}

namespace {

// The journal of saves under way: one entry a save, named by the server's process and the save,
// holding the path of its temporary file.
QString journalFolder()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !state.startsWith(u'/'))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/folio/saves");
}

// The temporary files that saves make, and nothing else: the journal never names another file, but
// an entry is only trusted as far as this pattern goes.
const QRegularExpression& temporaryName()
{
    static const QRegularExpression pattern(QStringLiteral("^\\..+\\.folio-save-[A-Za-z0-9]{6}$"));
    return pattern;
}

class JournalEntry {
public:
    explicit JournalEntry(const QString& temporary)
    {
        static std::atomic<unsigned> next {0};
        const QString folder = journalFolder();
        if (!QDir().mkpath(folder))
            return;
        m_path = folder + QStringLiteral("/%1-%2").arg(getpid()).arg(++next);
        QFile entry(m_path);
        if (!entry.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            m_path.clear();
            return;
        }
        entry.write(QFile::encodeName(temporary));
        entry.close();
    }
    ~JournalEntry()
    {
        if (!m_path.isEmpty())
            QFile::remove(m_path);
    }
    JournalEntry(const JournalEntry&) = delete;
    JournalEntry& operator=(const JournalEntry&) = delete;

private:
    QString m_path;
};

ServerErrc saveErrorOf(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ServerErrc::SaveDiskFull;
    case EACCES:
    case EPERM:
    case EROFS: return ServerErrc::SavePermission;
    case ENOENT:
    case ENOTDIR: return ServerErrc::SaveFolderGone;
    default: return ServerErrc::SaveFailed;
    }
}

ServerError saveError(int error, const QString& path)
{
    const ServerErrc code = saveErrorOf(error);
    return makeError(code, path, code == ServerErrc::SaveFailed ? QStringList {number(error)} : QStringList {});
}

// Six characters of the kind mkstemp puts in a temporary file's name, at random.
QByteArray randomSuffix()
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<unsigned> fallback {static_cast<unsigned>(getpid()) * 2654435761u};
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>((fallback += 0x9E3779B9u) >> 24);
    }
    QByteArray suffix;
    for (const unsigned char b : bytes)
        suffix.append(kLetters[b % (sizeof kLetters - 1)]);
    return suffix;
}

// The temporary file of one save: removed unless it has been renamed over the target.
class Temporary {
public:
    Temporary(int folder, QByteArray name, int fd) : m_folder(folder), m_name(std::move(name)), m_fd(fd) {}
    ~Temporary()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_name.isEmpty())
            ::unlinkat(m_folder, m_name.constData(), 0);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    int fd() const { return m_fd; }
    const QByteArray& name() const { return m_name; }
    // Closes the file, answering the errno of a close that failed (a write that only then fails).
    int close()
    {
        const int result = ::close(std::exchange(m_fd, -1));
        return result == 0 ? 0 : errno;
    }
    // Once renamed, nothing of it is left to remove.
    void renamed() { m_name.clear(); }

private:
    int m_folder;
    QByteArray m_name;
    int m_fd;
};

} // namespace

Result<Done, ServerError> saveDocument(DocumentFile& file, const SaveRequest& request)
{
    if (request.type & ~(kSaveFull | kSaveCopy | kSaveOverwrite | kSaveDecrypt))
        return makeError(ServerErrc::BadSaveType, {}, {number(request.type)});
    QString path = request.path.isEmpty() ? file.path() : request.path;
    if (path.isEmpty())
        return makeError(ServerErrc::SaveNoPath);
    if (!path.startsWith(u'/'))
        return makeError(ServerErrc::RelativePath, path);
    // A link is followed: what it points at is the file saved, and the link stays a link.
    if (const QFileInfo info(path); info.isSymLink() && info.exists())
        path = info.canonicalFilePath();
    path = QDir::cleanPath(path);

    const bool ownFile = file.fd() >= 0 && !file.path().isEmpty() && QDir::cleanPath(QFileInfo(file.path()).absoluteFilePath()) == path;
    const QByteArray target = QFile::encodeName(path);
    struct stat existing {};
    const bool exists = ::stat(target.constData(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return makeError(ServerErrc::SaveNotRegular, path);
    // Somebody else's change to the file since it was read would be lost without a word.
    if (ownFile && exists && !(request.type & kSaveOverwrite) && FileIdentity::at(path) != file.onDisk())
        return makeError(ServerErrc::SaveTargetChanged, path);

    const auto facts = file.engine()->facts();
    const bool decrypt = (request.type & kSaveDecrypt) != 0;
    if (decrypt && facts && facts.value().encrypted && !facts.value().mayChange)
        return makeError(ServerErrc::EditForbidden, path);
    const bool incremental = !(request.type & kSaveFull) && ownFile && file.appendable() && file.unchanged() && !decrypt
        && facts && !facts.value().repaired;

    const QFileInfo where(path);
    const QByteArray folderName = QFile::encodeName(where.path());
    const int folder = ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return saveError(errno, path);
    struct FolderCloser {
        int fd;
        ~FolderCloser() { ::close(fd); }
    } folderCloser {folder};

    // The temporary file is named in the journal before it is made, and its entry goes after it
    // (declared first, so destroyed last): a save killed at any moment leaves no file that the
    // next start does not know of.
    std::optional<JournalEntry> journal;
    QByteArray name;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        name = "." + QFile::encodeName(where.fileName()) + ".folio-save-" + randomSuffix();
        journal.emplace(QFile::decodeName(folderName + "/" + name));
        fd = ::openat(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 100))
            return saveError(errno, path);
    }
    Temporary temporary(folder, name, fd);

    // The new file gets the old one's permissions; a new one what the user's umask leaves.
    mode_t mode = 0;
    if (exists) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0)
        return saveError(errno, path);

    auto written = file.engine()->write(fd, WriteOptions {incremental, decrypt});
    if (!written) {
        if (written.error().code == EngineErrc::WriteFailed)
            return saveError(written.error().systemError, path);
        if (written.error().code == EngineErrc::FileChanged)
            return makeError(ServerErrc::PrintFileChanged, file.path());
        return makeError(ServerErrc::EditFailed, path, {QString::fromStdString(written.error().detail)});
    }
    if (::fsync(fd) != 0)
        return saveError(errno, path);
    if (const int error = temporary.close(); error != 0)
        return saveError(error, path);
    if (::renameat(folder, name.constData(), folder, QFile::encodeName(where.fileName()).constData()) != 0)
        return saveError(errno, path);
    temporary.renamed();
    // The rename is only as lasting as the folder that records it.
    ::fsync(folder);

    const auto identity = FileIdentity::at(path);
    if (!(request.type & kSaveCopy) && identity)
        file.savedAs(path, *identity);
    return Done {};
}

void removeUnfinishedSaves()
{
    const QDir journal(journalFolder());
    for (const QString& entry : journal.entryList(QDir::Files)) {
        // An entry of a server still running is a save under way.
        const int dash = entry.indexOf(u'-');
        bool isNumber = false;
        const int pid = entry.left(dash).toInt(&isNumber);
        if (isNumber && pid > 0 && pid != getpid() && (::kill(pid, 0) == 0 || errno == EPERM))
            continue;
        QFile file(journal.filePath(entry));
        if (file.open(QIODevice::ReadOnly)) {
            const QString temporary = QFile::decodeName(file.readAll());
            if (temporary.startsWith(u'/') && temporaryName().match(QFileInfo(temporary).fileName()).hasMatch())
                QFile::remove(temporary);
            file.close();
        }
        file.remove();
    }
}

} // namespace folio::server
