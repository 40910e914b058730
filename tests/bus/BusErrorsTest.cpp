// SPDX-License-Identifier: AGPL-3.0-or-later
// The transport's failures, row by row: each sd-bus error or condition, the HRESULT it becomes and
// the text a user is shown for it (the error info's description, or else the code's system text).
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/com/BusErrors.h"
#include "platform/com/Runtime.h"

using namespace com;
using namespace com::bus;

namespace {

// The call returns the number of characters written, or 0 on failure, which gives an empty string.
// System messages end in a line break, which is why some expected texts below end in \r\n and
// those from error info do not.
std::u16string SystemText(HRESULT hr)
{
    char16_t buffer[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(hr), 0, buffer, 512, nullptr);
    return std::u16string(buffer, n);
}

// What the user reads for a status.
std::u16string TextOf(const Status& s)
{
    return s.info ? s.info->description : SystemText(s.hr);
}

// One row of the table: what came back from the bus, to whom the call was made, and what must
// become of it. The name alone does not decide the result, so callee and timedOut are inputs too.
struct ReplyCase {
    const char* name;
    const char* message;
    Callee callee;
    bool timedOut;
    HRESULT hr;
    std::u16string text;
};

TEST(BusErrors, EveryErrorReplyOfTheBusHasItsCodeAndText)
{
    // The timeout texts quote the bound, so it is fixed at 1500 here and appears as that number in
    // the rows. It is removed at the end so that later tests do not inherit it.
    setenv("FOLIO_RPC_TIMEOUT_MS", "1500", 1);
    // The same name gives different codes by context. An unknown service is an unregistered class
    // when a class was called, but a server that has gone when an object was. No reply means a
    // disconnected server unless the call timed out. Names without a row of their own become
    // RPC_E_SERVERFAULT with "name: message" as text.
    const ReplyCase cases[] = {
        {SD_BUS_ERROR_NO_REPLY, "", Callee::Object, false, RPC_E_DISCONNECTED, u"サーバーが応答する前に終了しました。"},
        {SD_BUS_ERROR_NO_REPLY, "", Callee::Object, true, RPC_E_TIMEOUT, u"サーバーが 1500 ミリ秒以内に応答しませんでした。"},
        {SD_BUS_ERROR_TIMEOUT, "", Callee::Class, false, RPC_E_TIMEOUT, u"サーバーが 1500 ミリ秒以内に応答しませんでした。"},
        {SD_BUS_ERROR_SERVICE_UNKNOWN, "not provided", Callee::Class, false, REGDB_E_CLASSNOTREG,
         u"クラスが登録されていません\r\n"},
        {SD_BUS_ERROR_SERVICE_UNKNOWN, "not provided", Callee::Object, false, RPC_S_SERVER_UNAVAILABLE,
         u"サーバーは終了しています。"},
        {SD_BUS_ERROR_NAME_HAS_NO_OWNER, "", Callee::Object, false, RPC_S_SERVER_UNAVAILABLE, u"サーバーは終了しています。"},
        {SD_BUS_ERROR_DISCONNECTED, "", Callee::Class, false, RPC_S_SERVER_UNAVAILABLE, u"サーバーは終了しています。"},
        {"org.freedesktop.DBus.Error.Spawn.ExecFailed", "no such file", Callee::Class, false,
         CO_E_SERVER_EXEC_FAILURE, u"サーバーの実行に失敗しました\r\n"},
        {"org.freedesktop.DBus.Error.Spawn.ChildExited", "status 1", Callee::Class, false, CO_E_SERVER_EXEC_FAILURE,
         u"サーバーの実行に失敗しました\r\n"},
        {SD_BUS_ERROR_UNKNOWN_OBJECT, "", Callee::Object, false, RPC_E_DISCONNECTED,
         u"オブジェクトはサーバーにもうありません。"},
        {SD_BUS_ERROR_INVALID_ARGS, "型が違います", Callee::Object, false, E_INVALIDARG, u"型が違います"},
        {SD_BUS_ERROR_UNKNOWN_METHOD, "no Foo", Callee::Object, false, RPC_E_SERVERFAULT,
         u"org.freedesktop.DBus.Error.UnknownMethod: no Foo"},
        // A prefix of a name is not the name.
        {"org.freedesktop.DBus.Error.Spawn", "x", Callee::Class, false, RPC_E_SERVERFAULT,
         u"org.freedesktop.DBus.Error.Spawn: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.callee == Callee::Class ? " to a class" : " to an object") +
                     (c.timedOut ? ", timed out" : ""));
        Status s = FromBusError(c.name, c.message, c.callee, c.timedOut);
        EXPECT_EQ(s.hr, c.hr);
        EXPECT_EQ(TextOf(s), c.text);
        // Statuses that rely on the system text carry no info, so the source is checked only where
        // there is one.
        if (s.info) {
            EXPECT_EQ(s.info->source, u"Folio.COM");
        }
    }
    unsetenv("FOLIO_RPC_TIMEOUT_MS");
}

// Here r is a negative errno, as sd-bus returns it, and doing is the step that failed.
struct ErrnoCase {
    int r;
    Doing doing;
    HRESULT hr;
    std::u16string text;
};

TEST(BusErrors, EveryFailingSdBusCallHasItsCodeAndText)
{
    // The step matters for some codes: -EEXIST while publishing means that another server has the
    // class, but while calling it is a general failure with the errno's own text. The connection
    // errors share one code and one text, and lack of memory is reported alike for both steps
    // shown.
    const ErrnoCase cases[] = {
        {-ENOENT, Doing::Connecting, RPC_S_SERVER_UNAVAILABLE, u"セッション バスに接続できません: No such file or directory。"},
        {-EEXIST, Doing::Publishing, CO_E_SERVER_EXEC_FAILURE, u"このクラスは別のサーバーが提供しています。"},
        {-ENOMEM, Doing::Publishing, E_OUTOFMEMORY, u"この操作を完了するのに十分な記憶域がありません。\r\n"},
        {-ENOMEM, Doing::Calling, E_OUTOFMEMORY, u"この操作を完了するのに十分な記憶域がありません。\r\n"},
        {-ENOTCONN, Doing::Calling, RPC_S_SERVER_UNAVAILABLE, u"セッション バスとの接続が失われました。"},
        {-ECONNRESET, Doing::Calling, RPC_S_SERVER_UNAVAILABLE, u"セッション バスとの接続が失われました。"},
        {-EPIPE, Doing::Calling, RPC_S_SERVER_UNAVAILABLE, u"セッション バスとの接続が失われました。"},
        {-ESHUTDOWN, Doing::Publishing, RPC_S_SERVER_UNAVAILABLE, u"セッション バスとの接続が失われました。"},
        {-EEXIST, Doing::Calling, RPC_E_SERVERFAULT, u"セッション バスの呼び出しに失敗しました: File exists。"},
        {-EINVAL, Doing::Calling, RPC_E_SERVERFAULT, u"セッション バスの呼び出しに失敗しました: Invalid argument。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "errno " << -c.r << ", doing " << static_cast<int>(c.doing));
        Status s = FromErrno(c.r, c.doing);
        EXPECT_EQ(s.hr, c.hr);
        EXPECT_EQ(TextOf(s), c.text);
    }
}

TEST(BusErrors, ServerFailuresTravelUnderOneNamePerCode)
{
    // The name is a fixed prefix and the code as eight hex digits, and parsing takes exactly that
    // form back. No digits, letters that are not hex, nine digits and a foreign name are all
    // refused, so other errors of the bus are not mistaken for a server's code.
    EXPECT_EQ(HResultErrorName(MakeHResult(0x80040205)), "Folio.COM.HResult.h80040205");
    EXPECT_EQ(ParseHResultErrorName("Folio.COM.HResult.h80070057"), E_INVALIDARG);
    for (const char* other : {"Folio.COM.HResult.h", "Folio.COM.HResult.hXYZ", "Folio.COM.HResult.h800700570",
                              "org.freedesktop.DBus.Error.Failed"})
        EXPECT_FALSE(ParseHResultErrorName(other)) << other;
}

TEST(BusErrors, DeliverSetsTheThreadsErrorInfoOnlyForFailures)
{
    // Old error info is planted first, so that finding it afterwards proves that a success did not
    // touch it.
    ReportError(E_FAIL, u"old", u"stale");
    EXPECT_EQ(Deliver(S_OK), S_OK);
    ErrorFields fields;
    ASSERT_TRUE(TakeErrorInfo(&fields)) << "a success leaves the error info alone";

    // A failure that brings its own fields puts them in the thread's error info and still returns
    // the bare code.
    EXPECT_EQ(Deliver(Status(RPC_E_TIMEOUT, ErrorFields{u"Folio.COM", u"遅い", {}, 0})), RPC_E_TIMEOUT);
    ASSERT_TRUE(TakeErrorInfo(&fields));
    EXPECT_EQ(fields.description, u"遅い");

    // Planted once more, so that an empty result below can only mean that Deliver cleared it.
    // Otherwise a caller would show the text of an earlier failure for this one.
    ReportError(E_FAIL, u"old", u"stale");
    EXPECT_EQ(Deliver(REGDB_E_CLASSNOTREG), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(TakeErrorInfo(nullptr)) << "a failure without error info leaves none, not a stale one";
}

}  // namespace
