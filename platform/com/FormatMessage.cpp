/*
 * Turns a status code into the Japanese system wording for it, in the manner of the Win32 call of
 * the same name. The code is looked up by a linear scan of one constant table, and the text found
 * is copied into the caller's buffer with a terminating zero. Nothing is allocated, and a result
 * of 0 is the one sign that no text was given.
 */
#include "platform/com/Runtime.h"

namespace com {
namespace {

struct MessageText {
    HRESULT code;
    const char16_t* text;
};

// The system's texts for the codes that this runtime, its transport and the server produce, worded as
// the Japanese system words them, each with its line break. A code outside this table has no text.
constexpr MessageText kMessages[] = {
    {S_OK, u"この操作を正しく終了しました。\r\n"},
    {E_NOTIMPL, u"実装されていません\r\n"},
    {E_NOINTERFACE, u"インターフェイスがサポートされていません\r\n"},
    {E_POINTER, u"無効なポインターです\r\n"},
    {E_ABORT, u"操作は中止されました\r\n"},
    {E_FAIL, u"エラーを特定できません\r\n"},
    {E_UNEXPECTED, u"致命的なエラーです\r\n"},
    {E_ACCESSDENIED, u"アクセスが拒否されました。\r\n"},
    {E_HANDLE, u"ハンドルが無効です。\r\n"},
    {E_OUTOFMEMORY, u"この操作を完了するのに十分な記憶域がありません。\r\n"},
    {E_INVALIDARG, u"パラメーターが間違っています。\r\n"},
    {ERROR_FILE_NOT_FOUND_HR, u"指定されたファイルが見つかりません。\r\n"},
    {ERROR_PATH_NOT_FOUND_HR, u"指定されたパスが見つかりません。\r\n"},
    {ERROR_INVALID_WINDOW_HANDLE_HR, u"ウィンドウ ハンドルが無効です。\r\n"},
    {CLASS_E_NOAGGREGATION, u"クラスは集約をサポートしていません (または、クラス オブジェクトがリモートです)\r\n"},
    {CLASS_E_CLASSNOTAVAILABLE, u"ClassFactory は要求されたクラスを提供できません\r\n"},
    {REGDB_E_CLASSNOTREG, u"クラスが登録されていません\r\n"},
    {CO_E_NOTINITIALIZED, u"CoInitialize は呼び出されていません。\r\n"},
    {CO_E_SERVER_EXEC_FAILURE, u"サーバーの実行に失敗しました\r\n"},
    {CO_E_SERVER_STOPPING, u"オブジェクト サーバーは停止中です。\r\n"},
    {MK_E_UNAVAILABLE, u"操作を使用できません\r\n"},
    {RPC_E_DISCONNECTED, u"呼び出し先のオブジェクトはクライアントから切断されています。\r\n"},
    {RPC_E_SERVERFAULT, u"サーバーが例外を返しました。\r\n"},
    {RPC_E_TIMEOUT, u"この操作はタイムアウトしました。\r\n"},
    {RPC_E_INVALID_DATA, u"受け取ったデータが無効です。\r\n"},
    {RPC_S_SERVER_UNAVAILABLE, u"RPC サーバーを利用できません。\r\n"},
    {DISP_E_MEMBERNOTFOUND, u"メンバーが見つかりません。\r\n"},
    {DISP_E_EXCEPTION, u"例外が発生しました。\r\n"},
};

}  // namespace

DWORD FormatMessageW(DWORD dwFlags, const void*, DWORD dwMessageId, DWORD, LPOLESTR lpBuffer, DWORD nSize, void*)
{
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, Win32 takes lpBuffer as the address of a pointer to
    // fill in, so characters must not be copied there.
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || !lpBuffer)
        return 0;
    for (const auto& m : kMessages) {
        if (static_cast<DWORD>(m.code) != dwMessageId)
            continue;
        std::u16string_view text(m.text);
        // The + 1 is for the terminating zero. The E_NOTIMPL text has 11 units with its line
        // break: nSize 12 returns 11, while nSize 11 returns 0 and leaves the buffer untouched.
        if (text.size() + 1 > nSize)
            return 0;
        text.copy(lpBuffer, text.size());
        lpBuffer[text.size()] = 0;
        return static_cast<DWORD>(text.size());
    }
    return 0;
}

}  // namespace com
