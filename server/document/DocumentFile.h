#pragma once

// A PDF file opened read-only for showing and printing: the descriptor the engine and the printer
// read from, so that both see the file that was opened even if its name is pointed elsewhere later.

#include "server/document/DocumentServices.h"
#include "server/document/ServerError.h"
#include "server/engine/Result.h"

#include <QString>

#include <memory>

namespace folio::server {

class DocumentFile {
public:
    // Refuses what cannot be shown (missing, not a regular file, unreadable, not a PDF, damaged,
    // password-protected, without pages) with an error naming the file and the reason.
    static Result<std::shared_ptr<DocumentFile>, ServerError> open(DocumentServices& services, const QString& path);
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

    // Opens the regular file at `path` for reading, without waiting on a pipe and without touching
    // a device: the descriptor, or why not (fileError, or what else the path names).
    static Result<int, ServerError> openReadOnly(const QString& path);
    // The failure `error` (an errno) of opening the file at `path`, as the error that names it.
    static ServerError fileError(int error, const QString& path);
    // The engine's failure as the error that names this file.
    static ServerError engineError(const EngineError& error, const QString& path);

private:
    DocumentFile(int fd, std::shared_ptr<EngineDocument> engine, QString path, QString title, std::uint64_t serial);

    int m_fd;
    std::shared_ptr<EngineDocument> m_engine;
    QString m_path;
    QString m_title;
    std::uint64_t m_serial;
};

} // namespace folio::server
