// SPDX-License-Identifier: AGPL-3.0-or-later
// Exceptions of the framework. Every failure that ends an event handler is one of these; the
// application's default handler shows Message() (UTF-16) in a message box, except for EAbort,
// which ends the handler silently.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/com/Utf.h"

namespace forms {

using com::FromUtf8;
using com::ToUtf8;

// The full path of the running program's executable file.
std::u16string ExecutablePath();

// Everything before the last "/" of a path, without it; a path in the root folder keeps the "/".
std::u16string ExtractFileDir(const std::u16string& path);

class Exception : public std::exception {
public:
    explicit Exception(std::u16string message);
    ~Exception() override;

    const std::u16string& Message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    std::u16string message_;
    std::string utf8_;
};

// Ends a handler without any report ("silent exception").
class EAbort : public Exception {
public:
    using Exception::Exception;
};

// An assertion on the program's own state failed; the message names the source location.
class EAssertionFailed : public Exception {
public:
    using Exception::Exception;
};

// An object did not answer the interface asked of it.
class EIntfCastError : public Exception {
public:
    using Exception::Exception;
};

}  // namespace forms
