// SPDX-License-Identifier: AGPL-3.0-or-later
// The transport between processes: a private bus, the test server started by it, and the viewer's
// server components on this side.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "Imports/Folio_TLB.h"
#include "platform/com/Bus.h"
#include "tests/bus/ActivationBus.h"
#include "tests/bus/RuntimeOnBus.h"

using namespace com;
using namespace folio;

namespace {

test::ActivationBus* g_bus = nullptr;

const std::string kAppName = bus::ClassBusName(CLASS_FolioApp);
const std::string kViewName = bus::ClassBusName(CLASS_FolioAVDoc);
const std::string kDocName = bus::ClassBusName(CLASS_FolioPDDoc);

class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The page view class has no service file: it is not registered.
        g_bus = test::StartRuntimeOnBus({kAppName, kViewName, kDocName}, FOLIO_BUS_TEST_SERVER);
    }
    void TearDown() override
    {
        test::StopRuntimeOnBus(g_bus);
    }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

class Bus : public ::testing::Test {
protected:
    void TearDown() override
    {
        owner.reset();
        // Whatever server the test started is ended, so the next test starts from none.
        for (int i = 0; i < 200; ++i) {
            pid_t pid = g_bus->OwnerPid(kAppName);
            if (pid == 0)
                break;
            kill(pid, SIGCONT);
            kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        TakeErrorInfo(nullptr);
    }

    // Polls the server's count of client references until it is `expected` or time runs out.
    int WaitForRefs(TFolioPDDoc* doc, int expected)
    {
        int refs = -1;
        for (int i = 0; i < 300 && refs != expected; ++i) {
            BStr key(u"refs");
            refs = std::stoi(ToUtf8(doc->GetInfo(key.Get()).View()));
            if (refs != expected)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return refs;
    }

    std::unique_ptr<forms::TComponent> owner = std::make_unique<forms::TComponent>(nullptr);
};

TEST_F(Bus, FirstUseStartsTheServerAndLaterOnesAttach)
{
    ComPtr<IUnknown> none;
    EXPECT_EQ(GetActiveObject(CLASS_FolioApp, nullptr, none.ReleaseAndGetAddressOf()), MK_E_UNAVAILABLE);
    EXPECT_FALSE(g_bus->HasOwner(kAppName)) << "GetActiveObject must not start the server";

    auto* doc = new TFolioPDDoc(owner.get());
    EXPECT_EQ(doc->GetNumPages(), 10);
    pid_t server = g_bus->OwnerPid(kDocName);
    EXPECT_NE(server, 0);
    EXPECT_EQ(g_bus->OwnerPid(kAppName), server) << "one server serves every class";

    // The running server's active application object is found, and no second server starts.
    ASSERT_EQ(GetActiveObject(CLASS_FolioApp, nullptr, none.ReleaseAndGetAddressOf()), S_OK);
    auto* app = new TFolioApp(owner.get());
    auto view = forms::IntfCast<CFolioAVDoc>(app->GetAVDoc(0).Get());
    ASSERT_TRUE(view);
    BStr title;
    ASSERT_EQ(view->GetTitle(title.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(title.Str(), u"テスト文書");
    EXPECT_EQ(g_bus->OwnerPid(kAppName), server);

    // An object reference past the end is null, and casts to null.
    EXPECT_FALSE(app->GetAVDoc(5));
}

// Started ahead, the server is there for the first call, which finds it instead of starting a
// second one; a class that is not registered starts nothing and changes nothing for later calls.
TEST_F(Bus, AServerStartedAheadServesTheFirstCall)
{
    auto& transport = bus::UseSessionBus();
    transport.StartServer(CLASS_FolioAVPageView);
    transport.StartServer(CLASS_FolioAVDoc);
    pid_t server = 0;
    for (int i = 0; i < 500 && !(server = g_bus->OwnerPid(kAppName)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(server, 0) << "no call was made, yet the server runs";
    auto* doc = new TFolioPDDoc(owner.get());
    EXPECT_EQ(doc->GetNumPages(), 10);
    EXPECT_EQ(g_bus->OwnerPid(kDocName), server);
}

TEST_F(Bus, ObjectReferencesBecomeProxiesAndQueryAcross)
{
    auto* app = new TFolioApp(owner.get());
    ComPtr<IDispatch> disp = app->GetAVDoc(0);
    ASSERT_TRUE(disp);
    auto view = forms::IntfCast<CFolioAVDoc>(disp.Get());
    ComPtr<IDispatch> docDisp;
    ASSERT_EQ(view->GetPDDoc(docDisp.ReleaseAndGetAddressOf()), S_OK);
    auto doc = forms::IntfCast<CFolioPDDoc>(docDisp.Get());
    LONG pages = 0;
    ASSERT_EQ(doc->GetNumPages(&pages), S_OK);
    EXPECT_EQ(pages, 10);
    // The document view is not a document.
    EXPECT_THROW(forms::IntfCast<CFolioPDDoc>(disp.Get()), forms::EIntfCastError);

    // Text crosses unchanged both ways; text that is not valid UTF-16 is refused, not altered.
    BStr key(u"日本語 ✓ 😀"), answer;
    ASSERT_EQ(doc->GetInfo(key.Get(), answer.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(answer.Str(), u"echo:日本語 ✓ 😀");
    const char16_t broken[] = {u'a', 0xDC00};
    BStr bad(std::u16string_view(broken, 2));
    EXPECT_EQ(doc->GetInfo(bad.Get(), answer.ReleaseAndGetAddressOf()), E_INVALIDARG);
}

// An object of one interface names it in its path: the cast to that interface is answered by the
// client's runtime alone (it succeeds while the server is stopped), a cast to another still asks
// the object, and a client that ignores the name asks QueryInterface at the same path as ever.
TEST_F(Bus, ACastToTheInterfaceThatAnObjectsPathNamesMakesNoCall)
{
    auto* app = new TFolioApp(owner.get());
    ComPtr<IDispatch> viewDisp = app->GetAVDoc(0);
    ASSERT_TRUE(viewDisp);
    auto view = forms::IntfCast<CFolioAVDoc>(viewDisp.Get());
    ComPtr<IDispatch> docDisp;
    ASSERT_EQ(view->GetPDDoc(docDisp.ReleaseAndGetAddressOf()), S_OK);
    pid_t server = g_bus->OwnerPid(kAppName);
    ASSERT_NE(server, 0);

    setenv("FOLIO_RPC_TIMEOUT_MS", "300", 1);
    kill(server, SIGSTOP);
    // A call to the stopped server would fail after the bound, as the second cast does.
    ComPtr<CFolioPDDoc> doc;
    EXPECT_EQ(docDisp->QueryInterface(IID_OF<CFolioPDDoc>, doc.ReleaseAndGetVoidAddressOf()), S_OK)
        << "the cast asked the server";
    ComPtr<CFolioAVPageView> notAPageView;
    EXPECT_EQ(docDisp->QueryInterface(IID_OF<CFolioAVPageView>, notAPageView.ReleaseAndGetVoidAddressOf()), RPC_E_TIMEOUT)
        << "a cast to an interface the path does not name asks the object";
    unsetenv("FOLIO_RPC_TIMEOUT_MS");
    kill(server, SIGCONT);
    ASSERT_TRUE(doc);
    LONG pages = 0;
    ASSERT_EQ(doc->GetNumPages(&pages), S_OK);
    EXPECT_EQ(pages, 10);

    // What a client that knows nothing of the name sees, on a connection of its own: an object
    // path, and QueryInterface there.
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_open_user(&raw), 0);
    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call_method(raw, kAppName.c_str(), bus::ClassObjectPath(CLASS_FolioApp).c_str(), "Folio.COM.ClassObject",
                                 "GetActiveObject", nullptr, &reply, "a{ss}", 0), 0);
    const char* path = nullptr;
    ASSERT_GT(sd_bus_message_read_basic(reply, 'o', &path), 0);
    const std::string object = path;
    sd_bus_message_unref(reply);
    EXPECT_NE(object.find("_Folio_2eCFolioApp"), std::string::npos) << object;
    const std::string iid = GuidToString(IID_OF<CFolioApp>);
    ASSERT_GE(sd_bus_call_method(raw, kAppName.c_str(), object.c_str(), "Folio.COM.Unknown", "QueryInterface", nullptr, &reply,
                                 "s", iid.c_str()), 0);
    int supported = 0;
    EXPECT_GT(sd_bus_message_read_basic(reply, 'b', &supported), 0);
    EXPECT_TRUE(supported);
    sd_bus_message_unref(reply);

    // A class without a running object says so in words under the code's name, so that gdbus and
    // busctl show more than an empty message.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    EXPECT_LT(sd_bus_call_method(raw, bus::ClassBusName(CLASS_FolioAVDoc).c_str(),
                                 bus::ClassObjectPath(CLASS_FolioAVDoc).c_str(), "Folio.COM.ClassObject", "GetActiveObject",
                                 &error, &reply, "a{ss}", 1, "LANG", "C.UTF-8"),
              0);
    EXPECT_STREQ(error.name, "Folio.COM.HResult.h800401E3");
    EXPECT_NE(std::string(error.message ? error.message : "").find(GuidToString(CLASS_FolioAVDoc)), std::string::npos)
        << (error.message ? error.message : "(no message)");
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(raw);
}

TEST_F(Bus, ServerErrorArrivesWithAllFields)
{
    auto* doc = new TFolioPDDoc(owner.get());
    BStr key(u"error");
    try {
        doc->GetInfo(key.Get());
        FAIL();
    } catch (const forms::EOleException& e) {
        EXPECT_EQ(e.ErrorCode, MakeHResult(0x80041234));
        EXPECT_EQ(e.Message(), u"ファイルを開けません: 壊れています。");
        EXPECT_EQ(e.Source, u"Folio.Test");
        EXPECT_EQ(e.HelpFile, u"folio.hlp");
        EXPECT_EQ(e.HelpContext, 42u);
    }
}

TEST_F(Bus, ADeferredCallIsAnsweredLaterFromASecondInvocationWhileOtherCallsAreServed)
{
    auto* doc = new TFolioPDDoc(owner.get());
    BStr pid(u"pid");
    ASSERT_FALSE(BStr(doc->GetInfo(pid.Get())).Str().empty()); // the server is up

    // Another client reaches the server's class object while the deferred call waits.
    std::string other;
    auto otherAt = std::chrono::steady_clock::time_point::max();
    std::thread meanwhile([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other = test::shell("busctl --user call " + kAppName + " " + bus::ClassObjectPath(CLASS_FolioApp) +
                            " Folio.COM.ClassObject GetActiveObject 'a{ss}' 0 2>&1");
        otherAt = std::chrono::steady_clock::now();
    });
    const auto start = std::chrono::steady_clock::now();
    BStr key(u"later:1000");
    std::u16string answer;
    try {
        answer = BStr(doc->GetInfo(key.Get())).Str();
    } catch (const forms::EOleException& e) {
        ADD_FAILURE() << "the deferred call failed: " << ToUtf8(e.Message());
    }
    const auto answered = std::chrono::steady_clock::now();
    meanwhile.join();

    // The method ran twice with the same arguments and the same call id; its second answer is
    // the reply.
    EXPECT_EQ(answer.rfind(u"later:1000 invoked 2 times as call ", 0), 0u) << ToUtf8(answer);
    EXPECT_GE(answered - start, std::chrono::milliseconds(1000));
    EXPECT_NE(other.find("o \"/Folio/Object"), std::string::npos) << other;
    EXPECT_LT(otherAt, answered) << "the other call waited for the deferred one";
}

TEST_F(Bus, UnregisteredClassIsACreationFailure)
{
    auto* page = new TFolioAVPageView(owner.get());
    try {
        page->GetPageNum();
        FAIL();
    } catch (const forms::EOleSysError& e) {
        EXPECT_EQ(e.ErrorCode, REGDB_E_CLASSNOTREG);
        EXPECT_EQ(e.Message(), u"クラスが登録されていません, ClassID: {E0E2408B-F751-4C49-8543-A11266600EB6}");
    }
}

TEST_F(Bus, KilledClientFreesItsReferences)
{
    auto* doc = new TFolioPDDoc(owner.get());
    int before = WaitForRefs(doc, 1);
    ASSERT_EQ(before, 1);  // ours
    test::ChildProcess client({FOLIO_BUS_TEST_SERVER, "--client"});
    EXPECT_EQ(WaitForRefs(doc, 4), 4);  // the client's three: application, view, document
    client.signal(SIGKILL);
    client.wait(std::chrono::seconds(10));
    EXPECT_EQ(WaitForRefs(doc, 1), 1);
}

TEST_F(Bus, ServerDyingMidCallFailsThatCallOnceAndTheNextOperationConnectsAnew)
{
    auto* doc = new TFolioPDDoc(owner.get());
    auto* app = new TFolioApp(owner.get());
    ASSERT_EQ(doc->GetNumPages(), 10);
    app->GetNumAVDocs();
    BStr pidKey(u"pid"), crash(u"crash");
    const std::u16string first = doc->GetInfo(pidKey.Get()).Str();
    try {
        doc->GetInfo(crash.Get());
        FAIL();
    } catch (const forms::EOleSysError& e) {
        EXPECT_EQ(e.ErrorCode, RPC_E_DISCONNECTED);
        EXPECT_FALSE(e.Message().empty());
    }
    for (int i = 0; i < 100 && g_bus->HasOwner(kDocName); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The dead reference was let go: the next operation reaches a new server.
    EXPECT_EQ(doc->GetNumPages(), 10);
    EXPECT_NE(doc->GetInfo(pidKey.Get()).Str(), first);
    // Another component bound to the dead server learnt of its going from the bus (its name lost
    // its owner): it connects anew without failing first.
    EXPECT_NO_THROW(app->GetNumAVDocs());
}

TEST_F(Bus, AKilledServerFailsOneCallAndEveryComponentBoundToItConnectsAnew)
{
    auto* doc = new TFolioPDDoc(owner.get());
    auto* app = new TFolioApp(owner.get());
    auto* view = new TFolioAVDoc(owner.get());
    ASSERT_EQ(doc->GetNumPages(), 10);
    app->GetNumAVDocs();
    view->IsValid();
    const pid_t server = g_bus->OwnerPid(kDocName);
    ASSERT_NE(server, 0);
    kill(server, SIGKILL);
    for (int i = 0; i < 100 && g_bus->HasOwner(kDocName); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The first call after the death fails with the server's going, once.
    try {
        doc->GetNumPages();
        FAIL();
    } catch (const forms::EOleSysError& e) {
        EXPECT_EQ(e.ErrorCode, RPC_S_SERVER_UNAVAILABLE);
        EXPECT_EQ(e.Message(), u"サーバーは終了しています。");
    }
    EXPECT_FALSE(g_bus->HasOwner(kDocName)) << "a failed call starts no server";
    // Every component that was bound to the dead server connects anew, to one new server.
    EXPECT_NO_THROW(view->IsValid());
    const pid_t next = g_bus->OwnerPid(kViewName);
    EXPECT_NE(next, 0);
    EXPECT_NE(next, server);
    EXPECT_NO_THROW(app->GetNumAVDocs());
    EXPECT_EQ(doc->GetNumPages(), 10);
    EXPECT_EQ(g_bus->OwnerPid(kDocName), next);
}

TEST_F(Bus, StoppedServerFailsTheCallAfterTheBound)
{
    auto* doc = new TFolioPDDoc(owner.get());
    ASSERT_EQ(doc->GetNumPages(), 10);
    pid_t server = g_bus->OwnerPid(kDocName);
    ASSERT_NE(server, 0);
    BStr idKey(u"id");
    const std::u16string id = doc->GetInfo(idKey.Get()).Str();
    setenv("FOLIO_RPC_TIMEOUT_MS", "300", 1);
    kill(server, SIGSTOP);
    try {
        doc->GetNumPages();
        ADD_FAILURE();
    } catch (const forms::EOleSysError& e) {
        EXPECT_EQ(e.ErrorCode, RPC_E_TIMEOUT);
        EXPECT_EQ(e.Message(), u"サーバーが 300 ミリ秒以内に応答しませんでした。");
    }
    unsetenv("FOLIO_RPC_TIMEOUT_MS");
    kill(server, SIGCONT);
    // A timeout is no reason to let go: the server woke up, and the same object answers.
    EXPECT_EQ(doc->GetInfo(idKey.Get()).Str(), id);
}

TEST_F(Bus, ObjectsAnswerIntrospection)
{
    auto* doc = new TFolioPDDoc(owner.get());
    ASSERT_EQ(doc->GetNumPages(), 10);
    std::string cmd = "busctl --address='" + g_bus->Address() + "' introspect --xml-interface " + kAppName +
                      " " + bus::ClassObjectPath(CLASS_FolioApp);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string xml;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, p))
        xml.append(buffer, n);
    pclose(p);
    EXPECT_NE(xml.find("<interface name=\"Folio.COM.ClassObject\">"), std::string::npos) << xml;

    // An object handed out lists its interface with the methods' names and parameters.
    auto* app = new TFolioApp(owner.get());
    ComPtr<IDispatch> view = app->GetAVDoc(0);
    cmd = "busctl --address='" + g_bus->Address() + "' tree --list " + kAppName;
    p = popen(cmd.c_str(), "r");
    std::string tree;
    while (size_t n = fread(buffer, 1, sizeof buffer, p))
        tree.append(buffer, n);
    pclose(p);
    bool found = false;
    for (size_t at = 0; (at = tree.find("/Folio/Object/", at)) != std::string::npos; ++at) {
        std::string path = tree.substr(at, tree.find('\n', at) - at);
        cmd = "busctl --address='" + g_bus->Address() + "' introspect --xml-interface " + kAppName + " " + path;
        p = popen(cmd.c_str(), "r");
        xml.clear();
        while (size_t n = fread(buffer, 1, sizeof buffer, p))
            xml.append(buffer, n);
        pclose(p);
        if (xml.find("<method name=\"OpenInWindowEx\">") != std::string::npos) {
            found = true;
            EXPECT_NE(xml.find("<arg type=\"s\" name=\"szFullPath\" direction=\"in\"/>"), std::string::npos) << xml;
            EXPECT_NE(xml.find("<arg type=\"n\" name=\"pResult\" direction=\"out\"/>"), std::string::npos) << xml;
        }
    }
    EXPECT_TRUE(found) << tree;
}

// A transport of its own on another bus, for the failures of the bus itself; the test's bus stays
// the process's session bus.
class OtherBus {
public:
    OtherBus(std::shared_ptr<void> bus, const std::string& address) : bus_(std::move(bus))
    {
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        EXPECT_EQ(transport_.Open(), S_OK);
        setenv("DBUS_SESSION_BUS_ADDRESS", g_bus->Address().c_str(), 1);
    }
    HRESULT Create(REFCLSID clsid)
    {
        ComPtr<IUnknown> object;
        return Create(clsid, &object);
    }
    template <class I>
    HRESULT Create(REFCLSID clsid, ComPtr<I>* object)
    {
        return transport_.CreateInstance(clsid, IID_OF<I>, object->ReleaseAndGetVoidAddressOf());
    }
    void EndBus() { bus_.reset(); }

private:
    std::shared_ptr<void> bus_;
    bus::SessionTransport transport_;
};

TEST_F(Bus, AServerThatCannotStartIsAnExecutionFailure)
{
    const std::string pageName = bus::ClassBusName(CLASS_FolioAVPageView);
    // One executable that is not there, one that exits at once: the bus reports each as a failure to
    // start the service, and neither is a class that is not registered.
    for (const char* exec : {"/nonexistent/folio-server", "/bin/false"}) {
        SCOPED_TRACE(exec);
        auto activation = std::make_shared<test::ActivationBus>(std::vector{pageName}, exec);
        OtherBus other(activation, activation->Address());
        EXPECT_EQ(other.Create(CLASS_FolioAVPageView), CO_E_SERVER_EXEC_FAILURE);
        ComPtr<IErrorInfo> info;
        EXPECT_EQ(GetErrorInfo(0, info.ReleaseAndGetAddressOf()), S_FALSE) << "the code's system text speaks";
    }
}

TEST_F(Bus, ALostBusConnectionIsNotAnUnregisteredClass)
{
    auto empty = std::make_shared<test::PrivateBus>();
    OtherBus other(empty, empty->address());
    EXPECT_EQ(other.Create(CLASS_FolioApp), REGDB_E_CLASSNOTREG) << "no service file on that bus";
    empty->killDaemon();
    // The call that finds the connection closed says so; every one after it tries to connect anew
    // to the same address and says that it cannot, until a bus is there again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(other.Create(CLASS_FolioApp), RPC_S_SERVER_UNAVAILABLE);
        ErrorFields fields;
        ASSERT_TRUE(TakeErrorInfo(&fields));
        if (attempt == 0)
            EXPECT_EQ(fields.description, u"セッション バスとの接続が失われました。");
        else
            EXPECT_EQ(fields.description.rfind(u"セッション バスに接続できません: ", 0), 0u) << ToUtf8(fields.description);
    }
    // A bus started again at that address is a new bus, used as one: it has no service file either.
    empty->start();
    EXPECT_EQ(other.Create(CLASS_FolioApp), REGDB_E_CLASSNOTREG);
    empty.reset();
    other.EndBus();
}

// A client whose bus was restarted connects anew, and a server's failure still reaches it whole:
// the code and the source, help file and help context that come ahead of the error reply.
TEST_F(Bus, AServersErrorInfoArrivesWholeAlsoOnAConnectionMadeAnew)
{
    auto activation = std::make_shared<test::ActivationBus>(std::vector{kDocName}, FOLIO_BUS_TEST_SERVER);
    OtherBus other(activation, activation->Address());
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        ComPtr<CFolioPDDoc> doc;
        // The first call after the restart may be the one that finds the old connection lost.
        HRESULT hr = other.Create(CLASS_FolioPDDoc, &doc);
        if (connection == 1 && hr == RPC_S_SERVER_UNAVAILABLE)
            hr = other.Create(CLASS_FolioPDDoc, &doc);
        ASSERT_EQ(hr, S_OK);
        BStr key(u"error"), answer;
        EXPECT_EQ(doc->GetInfo(key.Get(), answer.ReleaseAndGetAddressOf()), MakeHResult(0x80041234));
        ErrorFields fields;
        ASSERT_TRUE(TakeErrorInfo(&fields));
        EXPECT_EQ(fields.description, u"ファイルを開けません: 壊れています。");
        EXPECT_EQ(fields.source, u"Folio.Test");
        EXPECT_EQ(fields.helpFile, u"folio.hlp");
        EXPECT_EQ(fields.helpContext, 42u);
        if (connection == 0)
            activation->Restart();
    }
}

}  // namespace
