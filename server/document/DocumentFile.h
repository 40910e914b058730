// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// A PDF file opened read-only for showing and printing: the descriptor the engine and the printer
// read from, so that both see the file that was opened even if its name is pointed elsewhere later.
// A file rewritten in place is another document under the same descriptor: the engine's work on it
// then fails with FileChanged instead of reading the new bytes as the old document, and a print
// refuses it.

#include "server/document/DocumentServices.h"
#include "server/document/ServerError.h"
#include "server/engine/Result.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include <sys/types.h>

namespace folio::server {

// What tells one content of a file from another without reading it: which file it is, its size and
// when it was last written to.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;

    static std::optional<FileIdentity> of(int fd);
    static std::optional<FileIdentity> at(const QString& path);
};

class DocumentFile {
public:
    // Refuses what cannot be shown (missing, not a regular file, unreadable, not a PDF, damaged,
    // password-protected, without pages) with an error naming the file and the reason.
    static Result<std::shared_ptr<DocumentFile>, ServerError> open(DocumentServices& services, const QString& path);
    // The same for a file that has just been written: it must also be whole (a PDF's last
    // kilobyte holds its end mark) and not be written to while it is read, else it fails with
    // FileIncomplete, to be tried again later.
    static Result<std::shared_ptr<DocumentFile>, ServerError> openWritten(DocumentServices& services, const QString& path);
    // A new document without pages and without a file, until it is saved.
    static Result<std::shared_ptr<DocumentFile>, ServerError> created(DocumentServices& services);
    // The same document and file after an edit, shown by `engine`, the edit's outcome.
    std::shared_ptr<DocumentFile> edited(DocumentServices& services, std::shared_ptr<EngineDocument> engine) const;
    ~DocumentFile();

    DocumentFile(const DocumentFile&) = delete;
    DocumentFile& operator=(const DocumentFile&) = delete;

    const QString& path() const { return m_path; }
    // The document's title, else its file name.
    const QString& title() const { return m_title; }
    int pageCount() const { return m_engine->pageCount(); }
    QString metadata(const QString& key) const;
    int fd() const { return m_fd; }
    const std::shared_ptr<EngineDocument>& engine() const { return m_engine; }
    std::uint64_t serial() const { return m_serial; }
    // The file as it was when it was read.
    const FileIdentity& identity() const { return m_identity; }
    // Whether the descriptor still holds what was read: false once the file has been written to.
    bool unchanged() const;

    // What the document's path holds as far as this server knows: the file as it was read, or as
    // a save wrote it since. Anything else there was put there by somebody else.
    const std::optional<FileIdentity>& onDisk() const { return m_onDisk; }
    // Whether the document was changed since it was read or last saved.
    bool changed() const { return m_changed; }
    void setChanged(bool changed) { m_changed = changed; }
    // Whether the document in memory differs from the bytes of the descriptor (an edit, ever):
    // what prints is then the document written out anew.
    bool edited() const { return m_edited; }
    // Whether a save may append only what changed to the file as it was read: the first save of
    // a document read from a file.
    bool appendable() const { return m_fd >= 0 && !m_saved; }
    // After a save to `path` that left `identity` there: the document now is that file's.
    void savedAs(const QString& path, const FileIdentity& identity);

    // Opens the regular file at `path` for reading, without waiting on a pipe and without touching
    // a device: the descriptor, or why not (fileError, or what else the path names).
    static Result<int, ServerError> openReadOnly(const QString& path);
    // The failure `error` (an errno) of opening the file at `path`, as the error that names it.
    static ServerError fileError(int error, const QString& path);
    // The engine's failure as the error that names this file.
    static ServerError engineError(const EngineError& error, const QString& path);

private:
    DocumentFile(int fd, std::shared_ptr<EngineDocument> engine, QString path, QString title, std::uint64_t serial,
                 FileIdentity identity);
    static Result<std::shared_ptr<DocumentFile>, ServerError> open(DocumentServices& services, const QString& path, bool written);

    int m_fd;
    FileIdentity m_identity;
    std::optional<FileIdentity> m_onDisk;
    bool m_changed = false;
    bool m_edited = false;
    bool m_saved = false;
    std::shared_ptr<EngineDocument> m_engine;
    QString m_path;
    QString m_title;
    std::uint64_t m_serial;
};

} // namespace folio::server
