#pragma once

// The failures that the server answers automation calls with. Each code has its HRESULT and the
// wording of its description in one table (ServerError.cpp); the descriptions are Japanese, like
// the runtime's other texts.

#include <QString>
#include <QStringList>

#include <cstdint>

namespace folio::server {

enum class ServerErrc {
    FileNotFound,
    NotRegularFile,    // a folder, pipe, device or socket; argument: what it is
    FileUnreadable,    // permission denied
    FileReadFailed,    // argument: the system's error number
    NotPdf,
    Damaged,
    PasswordProtected,
    NoPages,
    NotAWindow,        // argument: the handle
    OutOfMemory,
    EngineFailed,      // argument: the engine's words
    NoDocument,
    BadZoom,           // arguments: type, scale
    PrintRange,        // arguments: first, last (1-based), page count
    PrintArgument,     // arguments: parameter, value, what it accepts
    PrintNothingSelected, // arguments: first, last (1-based), "even" or "odd" in words
    NoDefaultPrinter,
    PrintServiceUnavailable,
    PrintRefused,      // arguments: destination, CUPS's words
    PrintTimedOut,     // argument: the bound in seconds
    NotImplemented,    // argument: the method
    ReadOnly,          // argument: the method
    NoOwnWindows,      // argument: the method
};

struct ServerError {
    ServerErrc code;
    std::int32_t hresult;
    QString description;
};

// The error of `code`, its description filled with `path` (where the text names a file) and the
// code's further arguments.
ServerError makeError(ServerErrc code, const QString& path = {}, const QStringList& arguments = {});

// The HRESULT of `code`, the same one makeError gives.
std::int32_t hresultOf(ServerErrc code);

} // namespace folio::server
