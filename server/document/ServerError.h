// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The failures that the server answers automation calls with. Every text a client can be shown
// is in one table (ServerError.cpp), each with its code, its HRESULT, its name on the bus
// (Folio.Error.NoDocument, ...) and its description in Japanese, the viewer's language, and in
// English, for every caller whose language is not Japanese.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string_view>
#include <vector>

namespace folio::server {

enum class ServerErrc {
    FileNotFound,
    NotRegularFolder,  // the path names something that is not a regular file
    NotRegularPipe,
    NotRegularSocket,
    NotRegularDevice,
    FileUnreadable,    // permission denied
    FileReadFailed,    // argument: the system's error number
    NotPdf,
    Damaged,
    PasswordProtected,
    NoPages,
    NotAWindow,        // argument: the handle
    WindowIsRoot,      // argument: the handle; a window that cannot hold a view
    WindowInputOnly,
    WindowOtherScreen,
    DisplayUnavailable, // argument: the display; it cannot be opened (or went away during the open)
    NoDisplay,         // neither the caller nor the server has a display
    OutOfMemory,
    TooComplex,        // the document went past the time or memory that opening may take
    TooManyDocuments,  // argument: how many documents one client may have open
    EngineFailed,      // argument: the engine's words
    FileIncomplete,    // a file being written: not whole yet, or written to while it was read
    NoDocument,
    BadZoom,           // arguments: type, scale
    PrintRange,        // arguments: first, last (1-based), page count
    PrintLevel,        // argument: the value of nPSLevel
    PrintFlag,         // arguments: parameter, value (of a parameter that takes 0 or 1)
    PrintPageOption,   // argument: the value of iPageOption
    PrintNoEvenPage,   // arguments: first, last (1-based)
    PrintNoOddPage,    // arguments: first, last (1-based)
    NoDefaultPrinter,
    PrintServiceUnavailable,
    PrintRefused,      // arguments: destination, CUPS's words
    PrintTimedOut,     // argument: the bound in seconds
    PrintFileChanged,  // the file was rewritten since it was shown, and the new one cannot be read
    PrintNothingSent,  // the file had nothing to send
    PrintForbidden,    // the document does not allow printing
    NotImplemented,    // argument: the method
    NoOwnWindows,      // argument: the method
    RelativePath,      // the path is not absolute: the server's folder is not the caller's
    NoSuchInterface,   // arguments: the class, the interface identifier asked for
    BoxOutOfRange,     // arguments: the index asked for, the number of boxes
    // Navigation and pages as pictures.
    BadPage,           // arguments: the page asked for, the last page (0-based)
    BadImageWidth,     // arguments: the width asked for, the largest side
    ImageWriteFailed,  // argument: the system's error number
    NotOwnObject,      // arguments: the method, the interface it takes
    TextPageOutOfRange, // arguments: the page asked for (0-based), the last page
    TextUnreadable,    // arguments: the page (0-based), the engine's words
    PageNotLaidOut,    // the page on show has no size yet (just after an open or a page turn)
    SearchCancelled,   // a page change, another search, a reload or a close came first
    SearchTimedOut,    // argument: the bound in seconds
    // Descriptors and the documents of all clients.
    OutOfDescriptors,  // argument: the system's error number; the server has no file descriptor left
    ServerAtCapacity,  // argument: how many documents the server may have open for all its clients
    // Editing and saving.
    PageArgument,      // arguments: the parameter, its value, the lowest and the highest it may take
    DeleteAllPages,    // arguments: the page count
    NotSourceDocument, // argument: the parameter; not a document of this server with a document open
    EditForbidden,     // the document's permissions do not allow changing it
    DocumentInUse,     // argument: the method; the object speaks for an open document already
    BadRotation,       // argument: the value
    BadFlags,          // argument: the value
    BadSaveType,       // argument: the value
    BadInfoKey,        // argument: the key
    BadCropBox,        // the rectangle holds no part of a page
    EditFailed,        // argument: the engine's words
    SaveNoPath,        // a new document saved without a path
    SaveTargetChanged, // the file at the path changed since it was read
    SaveDiskFull,
    SavePermission,
    SaveFolderGone,
    SaveNotRegular,    // the path names a folder, a pipe, a device or a socket
    SaveFailed,        // argument: the system's error number
};

enum class Language { Japanese, English };

struct ServerError {
    ServerErrc code;
    std::int32_t hresult;
    const char* name;
    QString description;  // Japanese
    // What the description was filled with, so that it can be worded in another language.
    QString path;
    QStringList arguments;
};

// The error of `code`, its description filled with `path` (where the text names a file) and the
// code's further arguments.
ServerError makeError(ServerErrc code, const QString& path = {}, const QStringList& arguments = {});

// The description of `error` in `language`.
QString describe(const ServerError& error, Language language);

// Every row of the table: its code, HRESULT and name on the bus, in the table's order (for the
// checks that the documentation for other programs names every one of them).
struct ServerErrorName {
    ServerErrc code;
    std::uint32_t hresult;
    const char* name;
};
std::vector<ServerErrorName> serverErrorNames();

// The language of a caller that names its locale as the environment variable LANG does: Japanese
// for a value that starts with "ja", English for every other (and for none).
Language languageOf(std::string_view lang);

} // namespace folio::server
