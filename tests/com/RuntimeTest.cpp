// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tests/harness/DocumentedFailures.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <thread>

#include "platform/com/Messages.h"
#include "platform/com/Paths.h"
#include "platform/com/com.h"

using namespace com;

namespace {

// Exercises the com runtime through its public calls: GUID text, BSTR memory, apartment counting,
// class and running-object registration, per-thread error info, message tables, UTF conversion and
// file paths. Apartment pairs initialisation with its undoing for a scope, while ThingFactory
// builds Thing objects that are reached through ITestThing. The registration test drives these
// together: a lookup fails, succeeds once something is registered, and fails again after the
// cookie is revoked. The message tests walk the runtime's own table, so a new row is checked
// without being listed here.
class Apartment {
public:
    Apartment() { EXPECT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    ~Apartment() { CoUninitialize(); }
};

struct ITestThing : IUnknown {
    virtual int Value() = 0;
};

}  // namespace

COM_INTERFACE_ID(ITestThing, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");

namespace {

// Returns the number it was built with, which tells a test where an object came from: 7 means the
// factory made it, 42 means it was the registered running object.
class Thing final : public Object<ITestThing> {
public:
    explicit Thing(int v) : v_(v) {}
    int Value() override { return v_; }

private:
    int v_;
};

class ThingFactory final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        // Counted before the aggregation check, so a refused call counts too.
        ++created;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // The reference the caller receives is the one QueryInterface adds. The temporary drops
        // its own at the end of the statement, so an unsupported riid leaves no object behind.
        return Make<Thing>(7)->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(int) override { return S_OK; }
    int created = 0;
};

// Serves both as class id and as running-object id. The round-trip test spells the same text out,
// so the two must change together.
constexpr CLSID kThingClass = MakeGuid("{85DE1C45-2C66-101B-B02E-04021C009402}");

TEST(Guid, RegistryFormRoundTrip)
{
    LPOLESTR text = nullptr;
    // ASSERT rather than EXPECT, because the next line reads through the pointer.
    ASSERT_EQ(StringFromCLSID(kThingClass, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"{85DE1C45-2C66-101B-B02E-04021C009402}");
    CLSID back;
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, kThingClass);
    CoTaskMemFree(text);

    // Lower-case input parses; the registry form is always upper case.
    GUID g;
    ASSERT_TRUE(ParseGuid(std::string_view("{e0e2408b-f751-4c49-8543-a11266600eb6}"), g));
    EXPECT_EQ(GuidToString(g), "{E0E2408B-F751-4C49-8543-A11266600EB6}");
    // Apart from the empty text, each entry breaks one rule: a last group of 11 digits instead of
    // 12, an underscore for a dash, a G that is no hex digit, and parentheses for braces.
    for (const char* bad : {"", "{E0E2408B-F751-4C49-8543-A11266600EB}", "{E0E2408B_F751-4C49-8543-A11266600EB6}",
                            "{G0E2408B-F751-4C49-8543-A11266600EB6}", "(E0E2408B-F751-4C49-8543-A11266600EB6)"})
        EXPECT_FALSE(ParseGuid(std::string_view(bad), g)) << bad;
}

TEST(BStr, LengthPrefixedAndTerminated)
{
    const char16_t text[] = u"a\0b";
    // The length is passed explicitly, since a scan for the terminator would stop after "a".
    BSTR b = SysAllocStringLen(text, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);  // an embedded NUL is part of the text
    EXPECT_EQ(b[3], u'\0');
    std::uint32_t bytes;
    // The four bytes before the text hold its size in bytes, not characters, and leave out the
    // terminator: 3 characters of 2 bytes give 6.
    std::memcpy(&bytes, reinterpret_cast<char*>(b) - 4, 4);
    EXPECT_EQ(bytes, 6u);
    SysFreeString(b);

    BSTR c = SysAllocString(u"Folio");
    EXPECT_EQ(SysStringLen(c), 5u);
    SysFreeString(c);
    // A null BSTR stands for an empty string: its length is 0 and freeing it does nothing.
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);
}

TEST(Apartment, CountedPerThreadWithSystemCodes)
{
    EXPECT_EQ(OleInitialize(nullptr), S_OK);
    // S_FALSE is still a success: the thread was already initialised, but the call counts and
    // needs its own uninitialise. Three calls in, two out, leaves one, so the apartment is still
    // there until the last OleUninitialize.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(OleInitialize(nullptr), S_FALSE);
    OleUninitialize();
    CoUninitialize();
    EXPECT_TRUE(IsApartmentInitialized());
    OleUninitialize();
    EXPECT_FALSE(IsApartmentInitialized());

    // A thread that never initialised.
    std::thread([] {
        ComPtr<IUnknown> unk;
        // The class is not registered either, so this code shows that the apartment is checked
        // before the lookup.
        EXPECT_EQ(GetActiveObject(kThingClass, nullptr, unk.ReleaseAndGetAddressOf()), CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_INPROC_SERVER, IID_OF<IUnknown>,
                                   unk.ReleaseAndGetVoidAddressOf()),
                  CO_E_NOTINITIALIZED);
    }).join();
}

TEST(Classes, RegisteredFactoryAndRunningObject)
{
    // Declared first so that it is destroyed last: the interface pointers below are released
    // before CoUninitialize runs.
    Apartment apartment;
    ComPtr<IUnknown> unk;
    EXPECT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_OF<IUnknown>,
                               unk.ReleaseAndGetVoidAddressOf()),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(GetActiveObject(kThingClass, nullptr, unk.ReleaseAndGetAddressOf()), MK_E_UNAVAILABLE);
    EXPECT_FALSE(unk);

    auto factory = Make<ThingFactory>();
    DWORD classCookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kThingClass, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &classCookie),
              S_OK);
    ComPtr<ITestThing> thing;
    ASSERT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_INPROC_SERVER, IID_OF<ITestThing>,
                               thing.ReleaseAndGetVoidAddressOf()),
              S_OK);
    EXPECT_EQ(thing->Value(), 7);
    // One activation reached the registered factory exactly once.
    EXPECT_EQ(factory->created, 1);

    auto running = Make<Thing>(42);
    DWORD activeCookie = 0;
    ASSERT_EQ(RegisterActiveObject(static_cast<ITestThing*>(running.Get()), kThingClass, ACTIVEOBJECT_STRONG,
                                   &activeCookie),
              S_OK);
    ASSERT_EQ(GetActiveObject(kThingClass, nullptr, unk.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(unk.As(&thing), S_OK);
    // The same class id has a factory and a running object at this point; 42 rather than 7 shows
    // that GetActiveObject found the latter and created nothing.
    EXPECT_EQ(thing->Value(), 42);

    EXPECT_EQ(RevokeActiveObject(activeCookie, nullptr), S_OK);
    // A cookie is spent by its first revocation.
    EXPECT_EQ(RevokeActiveObject(activeCookie, nullptr), E_INVALIDARG);
    // The object itself is still alive through `running`; only its registration has gone.
    EXPECT_EQ(GetActiveObject(kThingClass, nullptr, unk.ReleaseAndGetAddressOf()), MK_E_UNAVAILABLE);
    EXPECT_EQ(CoRevokeClassObject(classCookie), S_OK);
    EXPECT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_INPROC_SERVER, IID_OF<IUnknown>,
                               unk.ReleaseAndGetVoidAddressOf()),
              REGDB_E_CLASSNOTREG);
}

TEST(ErrorInfo, ReadingTakesIt)
{
    ReportError(E_INVALIDARG, ErrorFields{u"Folio.Test", u"Broken.", u"help.chm", 12});
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.ReleaseAndGetAddressOf()), S_OK);
    BStr source, description, helpFile;
    DWORD context = 0;
    info->GetSource(source.ReleaseAndGetAddressOf());
    info->GetDescription(description.ReleaseAndGetAddressOf());
    info->GetHelpFile(helpFile.ReleaseAndGetAddressOf());
    info->GetHelpContext(&context);
    EXPECT_EQ(source.Str(), u"Folio.Test");
    EXPECT_EQ(description.Str(), u"Broken.");
    EXPECT_EQ(helpFile.Str(), u"help.chm");
    EXPECT_EQ(context, 12u);

    // The first read emptied the slot, so the second finds nothing and also clears the pointer it
    // was given.
    EXPECT_EQ(GetErrorInfo(0, info.ReleaseAndGetAddressOf()), S_FALSE);
    EXPECT_FALSE(info);

    // Each thread has its own slot.
    ReportError(E_FAIL, u"a", u"b");
    std::thread([] { EXPECT_FALSE(TakeErrorInfo(nullptr)); }).join();
    // Still present, so the other thread's look took nothing from this one. This call empties the
    // slot for the next step.
    EXPECT_TRUE(TakeErrorInfo(nullptr));

    // Made through ICreateErrorInfo, as a server object would.
    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(create.ReleaseAndGetAddressOf()), S_OK);
    create->SetDescription(u"made");
    ComPtr<IErrorInfo> made;
    // SetErrorInfo takes the reading interface, so the object is asked for it after being filled
    // in through the writing one.
    ASSERT_EQ(create.As(&made), S_OK);
    SetErrorInfo(0, made.Get());
    ErrorFields fields;
    ASSERT_TRUE(TakeErrorInfo(&fields));
    EXPECT_EQ(fields.description, u"made");
}

TEST(FormatMessage, SystemTextsOnlyForKnownCodes)
{
    char16_t buffer[256];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(REGDB_E_CLASSNOTREG), 0, buffer, 256, nullptr);
    // The returned count leaves out the terminator, so exactly n characters are compared, the
    // closing line break included.
    EXPECT_EQ(std::u16string(buffer, n), u"クラスが登録されていません\r\n");
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x80041234u, 0, buffer, 256, nullptr), 0u);
    // A buffer of 4 characters is too short, and the result is 0 rather than a cut text.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_INVALIDARG), 0, buffer, 4, nullptr),
              0u);
}

TEST(Messages, OneRowPerMessageAndOneSystemTextPerCode)
{
    // The closing count relies on OleError being the last enumerator, with values running from 0
    // without gaps; a message added after it would upset the sum.
    std::set<Message> ids;
    std::set<std::string> names;
    std::set<HRESULT> systemCodes;
    for (const MessageRow& row : Messages()) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(ids.insert(row.id).second) << "a message with two rows";
        EXPECT_TRUE(names.insert(row.name).second) << "two rows of one name";
        // Compares addresses: the lookup must return the table's own row, not an equal one.
        EXPECT_EQ(&MessageOf(row.id), &row);
        EXPECT_NE(std::u16string_view(row.text), u"");
        if (row.kind == MessageKind::System) {
            // SystemText finds a text by code alone, so a code may have just one system row. Other
            // rows may share a code.
            EXPECT_TRUE(systemCodes.insert(row.hr).second) << "a code with two system texts";
            EXPECT_EQ(SystemText(row.hr), row.text);
        } else {
            EXPECT_TRUE(FAILED(row.hr)) << "a failure text of a success code";
        }
    }
    // Every message has its row.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(Message::OleError) + 1);
}

// The runtime's descriptions that a serving process sends its callers (those with English words)
// are named in doc/automation.md's table of failures with their codes, and every Folio.COM name
// there is one of them.
TEST(Messages, TheDocumentationNamesEveryFailureThatCallersAreSent)
{
    auto documented = folio::test::documentedFailures(FOLIO_AUTOMATION_DOC);
    // Stops here if nothing was read from the document, instead of reporting every row as missing.
    ASSERT_FALSE(documented.empty()) << FOLIO_AUTOMATION_DOC;
    std::set<std::string> sent;
    for (const MessageRow& row : Messages()) {
        if (row.kind != MessageKind::Description || !row.english)
            continue;
        // Recorded before the lookup, so a row missing from the document is reported once, and the
        // second loop finds only the opposite case.
        sent.insert(row.name);
        const auto it = documented.find(row.name);
        if (it == documented.end())
            ADD_FAILURE() << row.name << " is missing from the documentation's table of failures";
        else
            EXPECT_EQ(it->second, static_cast<std::uint32_t>(row.hr)) << row.name << ": the documentation gives another code";
    }
    for (const auto& [name, code] : documented) {
        // rfind from position 0 tests for a prefix. Names outside it are not this table's and are
        // passed over.
        if (name.rfind("Folio.COM.", 0) == 0) {
            EXPECT_TRUE(sent.count(name)) << name << " is documented, but no caller is sent it";
        }
    }
}

TEST(Utf, StrictConversionRefusesIllFormedText)
{
    EXPECT_EQ(Utf16ToUtf8Strict(u"OLE エラー 😀"), std::optional<std::string>("OLE エラー 😀"));
    // 0xD800 opens a surrogate pair, but "b" cannot close it. The array has no terminator, hence
    // the explicit length 3.
    const char16_t lone[] = {u'a', 0xD800, u'b'};
    EXPECT_FALSE(Utf16ToUtf8Strict(std::u16string_view(lone, 3)));
    // C0 AF would decode to 0x2F, a slash, which has a one-byte form.
    EXPECT_FALSE(Utf8ToUtf16Strict("\xC0\xAF"));  // overlong
    // ED A0 80 would decode to 0xD800.
    EXPECT_FALSE(Utf8ToUtf16Strict("\xED\xA0\x80"));  // encoded surrogate
    EXPECT_EQ(Utf8ToUtf16Strict("パラメーター"), std::optional<std::u16string>(u"パラメーター"));
}

// What a caller's runtime sends for a file argument: absolute and normal, or, for what names no
// local file, the text as given, for the server to refuse.
TEST(Paths, AFileArgumentGoesAbsoluteOrAsGiven)
{
    const std::string here = std::filesystem::current_path().lexically_normal().string();
    const char* oldHome = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", "/home/someone", 1);
    // "~" expands only alone or before a slash, so "~other" is an ordinary relative name. In a
    // file URL %20 is decoded and a stray % is kept, but another host, a missing path or %00 sends
    // the whole text back unchanged.
    const struct {
        const char* given;
        std::string sent;
    } cases[] = {
        {"/tmp/a/../b.pdf", "/tmp/b.pdf"},
        {"b.pdf", here + "/b.pdf"},
        {"./sub/b.pdf", here + "/sub/b.pdf"},
        {"~", "/home/someone"},
        {"~/doc/b.pdf", "/home/someone/doc/b.pdf"},
        {"~other/b.pdf", here + "/~other/b.pdf"},
        {"file:///tmp/a%20b.pdf", "/tmp/a b.pdf"},
        {"file://localhost/tmp/b.pdf", "/tmp/b.pdf"},
        {"file:///tmp/100%.pdf", "/tmp/100%.pdf"},
        {"file://elsewhere/tmp/b.pdf", "file://elsewhere/tmp/b.pdf"},
        {"file://", "file://"},
        {"file:///tmp/b.pdf%00.txt", "file:///tmp/b.pdf%00.txt"},
        {"", ""},
    };
    // EXPECT lets the loop run on after a mismatch, so HOME is put back below in any case.
    for (const auto& c : cases)
        EXPECT_EQ(AbsolutePath(c.given), c.sent) << c.given;
    // The old pointer is only tested for null, which tells an unset HOME from an empty one; the
    // value comes from the copy.
    if (oldHome)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

}  // namespace
