// SPDX-License-Identifier: AGPL-3.0-or-later
// How the transport's failures become HRESULTs and error info: the error names on the bus, one
// table from sd-bus errors and conditions to codes and texts, and the value that carries a failure
// up to where the runtime hands it to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/com/ErrorInfo.h"

namespace com::bus {

// A failure code and, when there is one, the error info that the caller's GetErrorInfo is to see.
// The transport passes this value up; only the runtime's entry points (Deliver) set the thread's
// error info from it.
struct Status {
    Status() = default;
    Status(HRESULT code) : hr(code) {}  // NOLINT: a bare code is a status without error info
    Status(HRESULT code, ErrorFields fields) : hr(code), info(std::move(fields)) {}
    bool Ok() const { return SUCCEEDED(hr); }

    HRESULT hr = S_OK;
    std::optional<ErrorFields> info;
};

// Sets the thread's error info from a failed status (clearing it when the status has none, so that
// nothing stale is read) and answers the code. A success leaves the error info alone.
HRESULT Deliver(const Status& status);

// The names of the failures that servers of this runtime answer start so; the bus's do not.
inline constexpr std::string_view kServerErrorPrefix = "Folio.";

// The error name of a failure answered by a server object without a name of its own:
// "Folio.COM.HResult.hXXXXXXXX".
std::string HResultErrorName(HRESULT hr);
// The code in such a name; nothing for any other name.
std::optional<HRESULT> ParseHResultErrorName(std::string_view name);

// What a call addressed: a class's well-known name, which the bus may start a server for, or an
// object on the unique name of a connection that is serving it.
enum class Callee { Class, Object };

// The status of an error reply that did not come from a server object: an error of the bus, of the
// bus daemon or of sd-bus itself. `timedOut` says whether the call's time had run out when it came.
Status FromBusError(std::string_view name, std::string_view message, Callee callee, bool timedOut);

// What the transport was doing when an sd-bus function failed with a negative errno.
enum class Doing { Connecting, Calling, Publishing };
Status FromErrno(int r, Doing doing = Doing::Calling);

}  // namespace com::bus
