// SPDX-License-Identifier: AGPL-3.0-or-later
#include "platform/com/Messages.h"

#include <string_view>

#include "platform/com/Runtime.h"

namespace com {
namespace {

using enum Message;
using enum MessageKind;

// The system texts are worded as the Japanese system words them, each with its line break.
constexpr MessageRow kRows[] = {
    {Ok, System, S_OK, "S_OK", u"この操作を正しく終了しました。\r\n"},
    {NotImplemented, System, E_NOTIMPL, "E_NOTIMPL", u"実装されていません\r\n"},
    {NoInterface, System, E_NOINTERFACE, "E_NOINTERFACE", u"インターフェイスがサポートされていません\r\n"},
    {BadPointer, System, E_POINTER, "E_POINTER", u"無効なポインターです\r\n"},
    {Aborted, System, E_ABORT, "E_ABORT", u"操作は中止されました\r\n"},
    {Unspecified, System, E_FAIL, "E_FAIL", u"エラーを特定できません\r\n"},
    {Unexpected, System, E_UNEXPECTED, "E_UNEXPECTED", u"致命的なエラーです\r\n"},
    {AccessDenied, System, E_ACCESSDENIED, "E_ACCESSDENIED", u"アクセスが拒否されました。\r\n"},
    {BadHandle, System, E_HANDLE, "E_HANDLE", u"ハンドルが無効です。\r\n"},
    {OutOfMemory, System, E_OUTOFMEMORY, "E_OUTOFMEMORY", u"この操作を完了するのに十分な記憶域がありません。\r\n"},
    {InvalidArgument, System, E_INVALIDARG, "E_INVALIDARG", u"パラメーターが間違っています。\r\n"},
    {FileNotFound, System, ERROR_FILE_NOT_FOUND_HR, "ERROR_FILE_NOT_FOUND", u"指定されたファイルが見つかりません。\r\n"},
    {PathNotFound, System, ERROR_PATH_NOT_FOUND_HR, "ERROR_PATH_NOT_FOUND", u"指定されたパスが見つかりません。\r\n"},
    {BadWindowHandle, System, ERROR_INVALID_WINDOW_HANDLE_HR, "ERROR_INVALID_WINDOW_HANDLE",
     u"ウィンドウ ハンドルが無効です。\r\n"},
    {NoAggregation, System, CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION",
     u"クラスは集約をサポートしていません (または、クラス オブジェクトがリモートです)\r\n"},
    {ClassNotAvailable, System, CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE",
     u"ClassFactory は要求されたクラスを提供できません\r\n"},
    {ClassNotRegistered, System, REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG", u"クラスが登録されていません\r\n"},
    {NotInitialized, System, CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED", u"CoInitialize は呼び出されていません。\r\n"},
    {ServerExecFailure, System, CO_E_SERVER_EXEC_FAILURE, "CO_E_SERVER_EXEC_FAILURE", u"サーバーの実行に失敗しました\r\n"},
    {ServerStopping, System, CO_E_SERVER_STOPPING, "CO_E_SERVER_STOPPING", u"オブジェクト サーバーは停止中です。\r\n"},
    {Unavailable, System, MK_E_UNAVAILABLE, "MK_E_UNAVAILABLE", u"操作を使用できません\r\n"},
    {Disconnected, System, RPC_E_DISCONNECTED, "RPC_E_DISCONNECTED",
     u"呼び出し先のオブジェクトはクライアントから切断されています。\r\n"},
    {ServerFault, System, RPC_E_SERVERFAULT, "RPC_E_SERVERFAULT", u"サーバーが例外を返しました。\r\n"},
    {TimedOut, System, RPC_E_TIMEOUT, "RPC_E_TIMEOUT", u"この操作はタイムアウトしました。\r\n"},
    {InvalidData, System, RPC_E_INVALID_DATA, "RPC_E_INVALID_DATA", u"受け取ったデータが無効です。\r\n"},
    {ServerUnavailable, System, RPC_S_SERVER_UNAVAILABLE, "RPC_S_SERVER_UNAVAILABLE", u"RPC サーバーを利用できません。\r\n"},
    {MemberNotFound, System, DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND", u"メンバーが見つかりません。\r\n"},
    {ExceptionOccurred, System, DISP_E_EXCEPTION, "DISP_E_EXCEPTION", u"例外が発生しました。\r\n"},

    {ServerEndedBeforeAnswer, Description, RPC_E_DISCONNECTED, "Folio.COM.ServerEndedBeforeAnswer",
     u"サーバーが応答する前に終了しました。"},
    {NoAnswerInTime, Description, RPC_E_TIMEOUT, "Folio.COM.NoAnswerInTime",
     u"サーバーが {ms} ミリ秒以内に応答しませんでした。"},
    {ServerGone, Description, RPC_S_SERVER_UNAVAILABLE, "Folio.COM.ServerGone", u"サーバーは終了しています。"},
    {ObjectGone, Description, RPC_E_DISCONNECTED, "Folio.COM.ObjectGone", u"オブジェクトはサーバーにもうありません。"},
    {BusArgument, Description, E_INVALIDARG, "Folio.COM.BusArgument", u"{message}"},
    {BusFault, Description, RPC_E_SERVERFAULT, "Folio.COM.BusFault", u"{name}: {message}"},
    {CannotConnect, Description, RPC_S_SERVER_UNAVAILABLE, "Folio.COM.CannotConnect",
     u"セッション バスに接続できません: {errno}。"},
    {ClassServedElsewhere, Description, CO_E_SERVER_EXEC_FAILURE, "Folio.COM.ClassServedElsewhere",
     u"このクラスは別のサーバーが提供しています。"},
    {ConnectionLost, Description, RPC_S_SERVER_UNAVAILABLE, "Folio.COM.ConnectionLost",
     u"セッション バスとの接続が失われました。"},
    {BusCallFailed, Description, RPC_E_SERVERFAULT, "Folio.COM.BusCallFailed",
     u"セッション バスの呼び出しに失敗しました: {errno}。"},
    // An ending server's refusal of a class call, which the caller's runtime retries on a new server.
    {ServerEnding, Description, CO_E_SERVER_STOPPING, "Folio.COM.ServerEnding", u"サーバーは終了するところです。",
     u"The server is ending: ask again, and a new server answers."},
    // A class call whose interface identifier is not one.
    {InterfaceIdMalformed, Description, E_INVALIDARG, "Folio.COM.InterfaceIdMalformed",
     u"\"{id}\" はインターフェイス識別子ではありません。{9B4CD3E8-4981-101B-9CA8-9240CE2738AE} の形で指定してください。",
     u"\"{id}\" is not an interface identifier: give one such as {9B4CD3E8-4981-101B-9CA8-9240CE2738AE}."},
    // A client that holds as many of a server's objects as one client may (kObjectsPerClient).
    {TooManyObjects, Description, E_OUTOFMEMORY, "Folio.COM.TooManyObjects",
     u"このクライアントはサーバーのオブジェクトを上限の {count} 個持っています。"
     u"使い終わったオブジェクトを解放 (Release) してから、もう一度呼び出してください。",
     u"This client holds as many of the server's objects as one client may, {count}: release (Release) the ones "
     u"it is done with, then call again."},
    // GetActiveObject of a class without a running object. The name is the one that the code's
    // failure had on the bus before it had words, which callers match.
    {NoRunningObject, Description, MK_E_UNAVAILABLE, "Folio.COM.HResult.h800401E3",
     u"クラス {clsid} には実行中のオブジェクトがありません。CreateInstance で作成してください。",
     u"No object of class {clsid} is running (only the application class has a running object): make one with "
     u"CreateInstance."},

    {InterfaceNotSupported, Framework, E_NOINTERFACE, "EIntfCastError", u"Interface はサポートされていません"},
    // Raised as an assertion by a server component that holds no object after connecting; the
    // component adds where.
    {NotConnected, Framework, E_POINTER, "EAssertionFailed",
     u"DefaultInterface が NULL です。コンポーネントはサーバーに接続していません。"
     u"このオペレーションの前に \"Connect\" または \"ConnectTo\" を呼び出す必要があります。"},
    // The words for a failure code that has no system text; the code follows in hexadecimal.
    {OleError, Framework, E_FAIL, "EOleSysError", u"OLE エラー "},
};

}  // namespace

// Gives the rows in table order: the system texts, then the descriptions, then the framework rows.
// The span views the constant table itself, with no copy, so it stays valid for the whole run and
// can be read from several threads without a lock. Texts come as stored: placeholders such as {ms}
// are still there for the user of the row to fill in.
std::span<const MessageRow> Messages()
{
    return kRows;
}

// Searches by id because an HRESULT does not single out a row: TimedOut and NoAnswerInTime both
// carry RPC_E_TIMEOUT, the first with the system text, the second with a description that holds an
// {ms} placeholder. The answer is a reference into the table, so callers have no null to check for
// and nothing to free.
const MessageRow& MessageOf(Message id)
{
    for (const auto& row : kRows)
        if (row.id == id)
            return row;
    // An id without a row gets the E_FAIL row. This indexes the table by the enumerator's value,
    // so it relies on Unspecified having the value of its row's position, which is 5 counting from
    // 0. Adding, removing or moving rows above that one must keep the two in step.
    return kRows[static_cast<int>(Unspecified)];
}

// Answers null for a code that has no system row, which lets a caller tell an unknown code from a
// known one; MessageOf would fall back instead. The pointer leads to constant text that ends in a
// line break and must not be freed.
const char16_t* SystemText(HRESULT hr)
{
    // The kind has to match as well as the code: RPC_E_DISCONNECTED stands in three rows,
    // Disconnected, ServerEndedBeforeAnswer and ObjectGone, and just the first is a system text.
    // The test keeps the answer independent of the order of the rows.
    for (const auto& row : kRows)
        if (row.kind == System && row.hr == hr)
            return row.text;
    return nullptr;
}

// Covers system messages written to a caller's buffer; the source, language and insert arguments
// are ignored. Returns the number of characters written, not counting the terminator. Every
// failure returns 0 and leaves the buffer untouched, since all checks come before the copy.
DWORD FormatMessageW(DWORD dwFlags, const void*, DWORD dwMessageId, DWORD, LPOLESTR lpBuffer, DWORD nSize, void*)
{
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is really the address of a pointer that
    // receives the allocated text. Copying characters there would overwrite that pointer and what
    // lies after it, so the flag is refused.
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || !lpBuffer)
        return 0;
    // The id arrives unsigned while the rows hold signed codes. The cast keeps the bits, so
    // 0x80004004 finds the E_ABORT row.
    const char16_t* found = SystemText(static_cast<HRESULT>(dwMessageId));
    if (!found)
        return 0;
    std::u16string_view text(found);
    // nSize counts characters, not bytes, and must leave room for the terminator. The E_ABORT text
    // has 10 characters and a two-character line break: with nSize 13 the call returns 12, with
    // nSize 12 it returns 0. Text is never cut short to fit.
    if (text.size() + 1 > nSize)
        return 0;
    text.copy(lpBuffer, text.size());
    // Copying from a string view adds no terminator; the extra character in the size check
    // reserved this place.
    lpBuffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

}  // namespace com
