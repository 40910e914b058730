// SPDX-License-Identifier: AGPL-3.0-or-later
// Every failure text that a user of this process can be shown by the runtime, its transport or the
// framework over it, in one table (Messages.cpp), each with its HRESULT and its name.
//
// Three kinds of row: the system's texts of codes (what FormatMessageW gives, one per code), the
// descriptions that the runtime itself puts into error info, and the messages of the framework's
// exceptions. The server's descriptions are its own (server/document/ServerError.cpp).
#pragma once

#include <span>

#include "platform/com/Types.h"

namespace com {

enum class Message {
    // System texts.
    Ok, NotImplemented, NoInterface, BadPointer, Aborted, Unspecified, Unexpected, AccessDenied, BadHandle,
    OutOfMemory, InvalidArgument, FileNotFound, PathNotFound, BadWindowHandle, NoAggregation, ClassNotAvailable,
    ClassNotRegistered, NotInitialized, ServerExecFailure, ServerStopping, Unavailable, Disconnected, ServerFault, TimedOut,
    InvalidData, ServerUnavailable, MemberNotFound, ExceptionOccurred,
    // The transport's descriptions; {ms}, {name}, {message} and {errno} are filled in where they occur.
    ServerEndedBeforeAnswer, NoAnswerInTime, ServerGone, ObjectGone, BusArgument, BusFault, CannotConnect,
    ClassServedElsewhere, ConnectionLost, BusCallFailed, ServerEnding, TooManyObjects, InterfaceIdMalformed,
    NoRunningObject,
    // The framework's exceptions.
    InterfaceNotSupported, NotConnected, OleError,
};

enum class MessageKind { System, Description, Framework };

struct MessageRow {
    Message id;
    MessageKind kind;
    HRESULT hr;
    const char* name;  // the code's symbol for a system text; otherwise the row's own name
    const char16_t* text;
    // For the descriptions that a serving process sends its callers: the words for a caller whose
    // language is not Japanese (its class call's LANG). Null for the texts that stay in this process.
    const char16_t* english = nullptr;
};

std::span<const MessageRow> Messages();
const MessageRow& MessageOf(Message id);
// The system text of a code (with its line break), or null when the code has none.
const char16_t* SystemText(HRESULT hr);

}  // namespace com
