// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/com/BusErrors.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/com/Bus.h"
#include "platform/com/Messages.h"
#include "platform/com/Utf.h"

namespace com::bus {
namespace {

constexpr std::string_view kHResultErrorPrefix = "Folio.COM.HResult.h";
constexpr const char16_t* kSource = u"Folio.COM";

// When a row applies, besides its error name or errno.
enum class When { Always, ClassCall, ObjectCall, BeforeTimeout, AfterTimeout };

// A row of the mapping names its message (platform/com/Messages.cpp), which gives the code and the
// text. A description becomes the error info, with {ms} (the call timeout), {name} and {message}
// (the error's) and {errno} (the system's words for the errno) filled in; a system text sets no
// error info, so that the caller words the failure from the code.
struct ReplyRow {
    const char* name;  // an error name, or a prefix of names ending in '.'
    When when;
    Message message;
};

// Searched in order; the last row takes every other name.
constexpr ReplyRow kReplyRows[] = {
    // The connection answers a call that ran out of time with the same error as one whose peer
    // left without answering; the time taken tells them apart.
    {SD_BUS_ERROR_NO_REPLY, When::BeforeTimeout, Message::ServerEndedBeforeAnswer},
    {SD_BUS_ERROR_NO_REPLY, When::AfterTimeout, Message::NoAnswerInTime},
    {SD_BUS_ERROR_TIMEOUT, When::Always, Message::NoAnswerInTime},
    // No service file offers the class's name: the class is not registered.
    {SD_BUS_ERROR_SERVICE_UNKNOWN, When::ClassCall, Message::ClassNotRegistered},
    // A unique name that nobody has any more: the serving process has gone.
    {SD_BUS_ERROR_SERVICE_UNKNOWN, When::ObjectCall, Message::ServerGone},
    {SD_BUS_ERROR_NAME_HAS_NO_OWNER, When::Always, Message::ServerGone},
    {SD_BUS_ERROR_DISCONNECTED, When::Always, Message::ServerGone},
    // The bus found the service file but could not start its executable, or it exited first.
    {"org.freedesktop.DBus.Error.Spawn.", When::Always, Message::ServerExecFailure},
    {SD_BUS_ERROR_UNKNOWN_OBJECT, When::Always, Message::ObjectGone},
    {SD_BUS_ERROR_INVALID_ARGS, When::Always, Message::BusArgument},
    {"", When::Always, Message::BusFault},
};

struct ErrnoRow {
    Doing doing;  // Calling rows apply to every situation not matched before them
    int error;    // 0: any errno
    Message message;
};

constexpr ErrnoRow kErrnoRows[] = {
    {Doing::Connecting, 0, Message::CannotConnect},
    {Doing::Publishing, EEXIST, Message::ClassServedElsewhere},
    {Doing::Calling, ENOMEM, Message::OutOfMemory},
    {Doing::Calling, ENOTCONN, Message::ConnectionLost},
    {Doing::Calling, ECONNRESET, Message::ConnectionLost},
    {Doing::Calling, EPIPE, Message::ConnectionLost},
    {Doing::Calling, ESHUTDOWN, Message::ConnectionLost},
    {Doing::Calling, 0, Message::BusCallFailed},
};

struct Fills {
    std::string_view name, message;
    int error = 0;
};

Status Make(Message message, const Fills& fills)
{
    const MessageRow& row = MessageOf(message);
    if (row.kind != MessageKind::Description)
        return row.hr;
    std::u16string description;
    for (std::u16string_view rest = row.text; !rest.empty();) {
        std::size_t open = rest.find(u'{'), close = rest.find(u'}', open);
        if (open == rest.npos || close == rest.npos) {
            description += rest;
            break;
        }
        description += rest.substr(0, open);
        std::u16string_view key = rest.substr(open + 1, close - open - 1);
        if (key == u"ms")
            description += FromUtf8(std::to_string(CallTimeoutMicroseconds() / 1000));
        else if (key == u"name")
            description += FromUtf8(fills.name);
        else if (key == u"message")
            description += FromUtf8(fills.message);
        else if (key == u"errno")
            description += FromUtf8(std::strerror(fills.error));
        rest.remove_prefix(close + 1);
    }
    return Status(row.hr, ErrorFields{kSource, std::move(description), {}, 0});
}

bool Applies(When when, Callee callee, bool timedOut)
{
    switch (when) {
    case When::Always: return true;
    case When::ClassCall: return callee == Callee::Class;
    case When::ObjectCall: return callee == Callee::Object;
    case When::BeforeTimeout: return !timedOut;
    case When::AfterTimeout: return timedOut;
    }
    return false;
}

bool NameMatches(std::string_view row, std::string_view name)
{
    if (!row.empty() && row.back() == '.')
        return name.substr(0, row.size()) == row;
    return row.empty() || row == name;
}

}  // namespace

HRESULT Deliver(const Status& status)
{
    if (status.Ok())
        return status.hr;
    if (status.info)
        return ReportError(status.hr, *status.info);
    TakeErrorInfo(nullptr);
    return status.hr;
}

std::string HResultErrorName(HRESULT hr)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(hr));
    return std::string(kHResultErrorPrefix) + digits;
}

std::optional<HRESULT> ParseHResultErrorName(std::string_view name)
{
    if (name.substr(0, kHResultErrorPrefix.size()) != kHResultErrorPrefix)
        return std::nullopt;
    std::string digits(name.substr(kHResultErrorPrefix.size()));
    char* end = nullptr;
    unsigned long value = std::strtoul(digits.c_str(), &end, 16);
    if (digits.empty() || digits.size() > 8 || *end != '\0')
        return std::nullopt;
    return static_cast<HRESULT>(static_cast<std::uint32_t>(value));
}

Status FromBusError(std::string_view name, std::string_view message, Callee callee, bool timedOut)
{
    for (const auto& row : kReplyRows)
        if (NameMatches(row.name, name) && Applies(row.when, callee, timedOut))
            return Make(row.message, Fills{name, message});
    return RPC_E_SERVERFAULT;  // not reached: the last row takes every name
}

Status FromErrno(int r, Doing doing)
{
    int error = r < 0 ? -r : r;
    for (const auto& row : kErrnoRows)
        if ((row.doing == doing || row.doing == Doing::Calling) && (row.error == 0 || row.error == error))
            return Make(row.message, Fills{{}, {}, error});
    return RPC_E_SERVERFAULT;  // not reached: the last row takes every errno
}

}  // namespace com::bus
