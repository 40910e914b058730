// SPDX-License-Identifier: AGPL-3.0-or-later
// The four server components against fake server objects registered in process. Every fake
// records the calls it receives and whether its result slot was empty on entry.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Imports/Folio_TLB.h"
#include "tests/imports/FakeServer.h"

using namespace com;
using namespace folio;
using namespace folio::test;

namespace {

// Checks in process how a component finds its server object, what it hands back from a call and
// which exception a failure becomes. A test registers a fake as the running object or as a class
// factory, creates a component under `owner` and calls an operation, which connects the component
// on first use unless it already holds an object. Fakes and factories write to one shared log, so
// calls on different objects can be compared in order. Registrations are kept as cookies, and
// TearDown revokes them before OLE shuts down.
class Components : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr))); }
    void TearDown() override
    {
        // A registration left in place would be found by the next test in this process, which
        // would then reach this test's fake instead of its own.
        for (DWORD c : activeCookies)
            RevokeActiveObject(c, nullptr);
        for (DWORD c : classCookies)
            CoRevokeClassObject(c);
        OleUninitialize();
    }

    // The returned factory is the one registered, so a test can read how many objects it created
    // and the last of them, or set its `null` flag after registration.
    template <class I>
    ComPtr<FakeFactory<I>> RegisterFactory(const CLSID& clsid)
    {
        auto factory = Make<FakeFactory<I>>(log);
        DWORD cookie;
        // This has to be EXPECT: a fatal ASSERT returns without a value, which a function with a
        // result cannot do. The multiple-use flag lets one registration serve every creation in a
        // test.
        EXPECT_EQ(CoRegisterClassObject(clsid, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
        classCookies.push_back(cookie);
        return factory;
    }
    void RegisterActive(IUnknown* object, const CLSID& clsid)
    {
        DWORD cookie;
        // The strong registration holds a reference of its own, so a test may pass a temporary
        // object and the object lives until its cookie is revoked.
        ASSERT_EQ(RegisterActiveObject(object, clsid, ACTIVEOBJECT_STRONG, &cookie), S_OK);
        activeCookies.push_back(cookie);
    }

    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    // Components are created with plain `new` and handed this owner, which deletes those a test
    // has not deleted itself.
    forms::TComponent owner{nullptr};
    std::vector<DWORD> classCookies, activeCookies;
};

TEST_F(Components, ConnectOnFirstUsePrefersTheRunningObject)
{
    auto factory = RegisterFactory<CFolioPDDoc>(CLASS_FolioPDDoc);
    auto running = Make<Fake<CFolioPDDoc>>(log, nullptr);
    // The callback receives the address of the result. 12 is a number only this fake answers, so
    // reading it back shows the call arrived here.
    running->behaviour["GetNumPages"].fill = [](void* r) { *static_cast<LONG*>(r) = 12; };
    RegisterActive(static_cast<CFolioPDDoc*>(running.Get()), CLASS_FolioPDDoc);

    auto* doc = new TFolioPDDoc(&owner);
    EXPECT_EQ(doc->ConnectKind(), forms::ckRunningOrNew);
    EXPECT_FALSE(doc->AutoConnect());
    // The record is static, one for each component class, and counts live instances: 1 here, 2
    // once `other` exists, 1 again after its deletion.
    EXPECT_EQ(TFolioPDDoc::ServerDataRecord.InstanceCount, 1);
    EXPECT_EQ(doc->GetNumPages(), 12);
    EXPECT_EQ(factory->created, 0);

    // With nothing running, a new object is created; later operations stay with it.
    for (DWORD c : activeCookies)
        RevokeActiveObject(c, nullptr);
    // The cookies were just revoked by hand; left in the list, TearDown would revoke them a second
    // time.
    activeCookies.clear();
    auto* other = new TFolioPDDoc(&owner);
    EXPECT_EQ(TFolioPDDoc::ServerDataRecord.InstanceCount, 2);
    other->GetNumPages();
    other->Close();
    EXPECT_EQ(factory->created, 1);
    // The first entry comes from the running fake and the other two from the created one. A single
    // creation for two operations shows that the second reused the object.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"GetNumPages", "GetNumPages", "Close"}));
    delete other;
    EXPECT_EQ(TFolioPDDoc::ServerDataRecord.InstanceCount, 1);
}

TEST_F(Components, EachConnectKindReachesItsObjectOrFailsAsItSays)
{
    auto factory = RegisterFactory<CFolioPDDoc>(CLASS_FolioPDDoc);
    auto running = Make<Fake<CFolioPDDoc>>(log, nullptr);
    // Kept as a plain pointer so that the table can compare identity: the component must hold this
    // very object, not merely one that behaves alike.
    CFolioPDDoc* const runningDoc = running.Get();
    RegisterActive(runningDoc, CLASS_FolioPDDoc);
    enum class Gets { Running, New, Failure, Assertion };
    const struct {
        const char* name;
        forms::TConnectKind kind;
        bool remote;
        Gets gets;
        // Compared only for the failing kinds; in the other rows S_OK is filler.
        HRESULT hr;
    } cases[] = {
        {"running or new", forms::ckRunningOrNew, false, Gets::Running, S_OK},
        {"new instance", forms::ckNewInstance, false, Gets::New, S_OK},
        {"running instance", forms::ckRunningInstance, false, Gets::Running, S_OK},
        {"a remote machine", forms::ckRunningOrNew, true, Gets::Failure, REGDB_E_CLASSNOTREG},
        {"remote", forms::ckRemote, false, Gets::Failure, REGDB_E_CLASSNOTREG},
        {"attach to interface", forms::ckAttachToInterface, false, Gets::Assertion, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* doc = new TFolioPDDoc(&owner);
        doc->SetConnectKind(c.kind);
        if (c.remote)
            doc->RemoteMachineName = u"elsewhere";
        // The factory counts over the whole table, so each row compares against the count at its
        // own start.
        const int created = factory->created;
        try {
            CFolioPDDoc* got = doc->DefaultInterface().Get();
            // Kinds that fail throw from DefaultInterface, so the two comparisons are meant for
            // rows that get an object: the registered one or the factory's latest.
            EXPECT_EQ(c.gets == Gets::Running ? runningDoc : static_cast<CFolioPDDoc*>(factory->last.Get()), got);
            EXPECT_EQ(factory->created, created + (c.gets == Gets::New ? 1 : 0));
        } catch (const forms::EAssertionFailed&) {
            EXPECT_EQ(c.gets, Gets::Assertion) << "only a component that attaches waits for ConnectTo";
        } catch (const forms::EOleSysError& e) {
            EXPECT_EQ(c.gets, Gets::Failure);
            EXPECT_EQ(e.ErrorCode, c.hr);
            EXPECT_EQ(e.Message(), u"クラスが登録されていません, ClassID: {FF76CB60-2E68-101B-B02E-04021C009402}");
        }
        delete doc;
    }

    // Without a running object, "running instance" fails and creates nothing.
    for (DWORD c : activeCookies)
        RevokeActiveObject(c, nullptr);
    activeCookies.clear();
    auto* doc = new TFolioPDDoc(&owner);
    doc->SetConnectKind(forms::ckRunningInstance);
    const int created = factory->created;
    try {
        // Setting the kind does not connect; the failure comes from the first operation. A class
        // factory is still registered here, so an unwanted fallback to creation would raise the
        // count.
        doc->GetNumPages();
        ADD_FAILURE() << "no failure";
    } catch (const forms::EOleSysError& e) {
        EXPECT_EQ(e.ErrorCode, MK_E_UNAVAILABLE);
    }
    EXPECT_EQ(factory->created, created);
}

TEST_F(Components, AutoConnectConnectsWhenTheOwnersSettingsAreRead)
{
    auto factory = RegisterFactory<CFolioAVDoc>(CLASS_FolioAVDoc);
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic);
        auto* view = new TFolioAVDoc(&owner);
        view->SetAutoConnect(automatic);
        const int created = factory->created;
        // Loaded reads the setting, which is why SetAutoConnect comes first. With false the count
        // stays, with true it rises by one.
        view->Loaded();
        EXPECT_EQ(factory->created, created + (automatic ? 1 : 0));
        // A component that attaches to an interface never connects by itself.
        view->SetConnectKind(forms::ckAttachToInterface);
        // The second round is the telling one: there the setting was true, and choosing this kind
        // makes it read false.
        EXPECT_FALSE(view->AutoConnect());
    }
    EXPECT_TRUE(log->calls.empty()) << "connecting calls no method";
}

TEST_F(Components, ConnectToNullAndToTheObjectAlreadyHeld)
{
    auto factory = RegisterFactory<CFolioAVDoc>(CLASS_FolioAVDoc);
    auto* view = new TFolioAVDoc(&owner);

    bool alive = false;
    {
        // The fake reports its lifetime through `alive`. The inner scope drops the test's
        // reference, leaving the component's as the last one.
        auto held = Make<Fake<CFolioAVDoc>>(log, &alive);
        view->ConnectTo(held.Get());
    }
    ASSERT_TRUE(alive);  // the component's reference keeps it
    // The same object given again, with no reference but the component's own: released and held
    // again, not lost on the way.
    CFolioAVDoc* held = view->DefaultInterface().Get();
    view->ConnectTo(held);
    EXPECT_TRUE(alive);
    view->IsValid();
    EXPECT_EQ(factory->created, 0);

    // Null leaves the component unconnected; the next operation connects by its kind.
    view->ConnectTo(nullptr);
    EXPECT_FALSE(alive);
    view->IsValid();
    EXPECT_EQ(factory->created, 1);
}

TEST_F(Components, DestroyingReleasesWithoutCallingTheServer)
{
    bool alive = false;
    auto* app = new TFolioApp(&owner);
    {
        auto object = Make<Fake<CFolioApp>>(log, &alive);
        app->ConnectTo(object.Get());
    }
    // This call shows that the component really uses the object. The log is then cleared so that
    // anything in it afterwards comes from the destructor.
    app->Hide();
    log->calls.clear();
    delete app;
    EXPECT_FALSE(alive);
    EXPECT_TRUE(log->calls.empty());
    EXPECT_EQ(TFolioApp::ServerDataRecord.InstanceCount, 0);
}

TEST_F(Components, OwnerDestroysThemLastFirst)
{
    auto* owner2 = new forms::TComponent(nullptr);
    // The pointers are not kept: the constructor enters the component with its owner, and the
    // counts falling to zero show that both were destroyed with it.
    new TFolioApp(owner2);
    new TFolioAVDoc(owner2);
    EXPECT_EQ(owner2->ComponentCount(), 2);
    delete owner2;
    EXPECT_EQ(TFolioApp::ServerDataRecord.InstanceCount, 0);
    EXPECT_EQ(TFolioAVDoc::ServerDataRecord.InstanceCount, 0);
}

TEST_F(Components, ResultsAreEmptiedBeforeTheCallAndHandedBack)
{
    auto view = Make<Fake<CFolioAVDoc>>(log, nullptr);
    auto page = Make<Fake<CFolioAVPageView>>(log, nullptr);
    view->behaviour["GetTitle"].fill = [](void* r) { *static_cast<BSTR*>(r) = SysAllocString(u"Report 2026"); };
    view->behaviour["GetAVPageView"].fill = [&](void* r) {
        // QueryInterface adds the reference that the receiver later releases; storing the bare
        // pointer would leave the count one short.
        static_cast<CFolioAVPageView*>(page.Get())->QueryInterface(IID_OF<IDispatch>, static_cast<void**>(r));
    };
    view->behaviour["OpenInWindowEx"].fill = [](void* r) { *static_cast<VARIANT_BOOL*>(r) = VARIANT_TRUE; };
    auto* component = new TFolioAVDoc(&owner);
    component->ConnectTo(view.Get());

    EXPECT_EQ(component->GetTitle().Str(), u"Report 2026");
    ComPtr<IDispatch> disp = component->GetAVPageView();
    // The page view comes back as a plain IDispatch. Casting it must lead to the same object, not
    // to a wrapper around it.
    auto pageView = forms::IntfCast<CFolioAVPageView>(disp.Get());
    EXPECT_EQ(pageView.Get(), static_cast<CFolioAVPageView*>(page.Get()));
    BStr path(u"/tmp/x.pdf");
    EXPECT_EQ(component->OpenInWindowEx(path.Get(), 1, 4, 0, 0, 0, 1, 100, 100, 0), VARIANT_TRUE);
    EXPECT_TRUE(log->resultSlotsEmpty);

    // A null answer casts to null without failing.
    EXPECT_FALSE(forms::IntfCast<CFolioPDDoc>(nullptr));
}

TEST_F(Components, CreationFailureNamesTheClass)
{
    auto* view = new TFolioAVDoc(&owner);
    try {
        view->Close(-1);
        FAIL() << "no failure";
    } catch (const forms::EOleSysError& e) {
        EXPECT_EQ(e.Message(), u"クラスが登録されていません, ClassID: {72498821-3203-101B-B02E-04021C009402}");
        EXPECT_EQ(e.ErrorCode, REGDB_E_CLASSNOTREG);
    }
    EXPECT_TRUE(log->calls.empty());
}

TEST_F(Components, AnObjectWithoutTheInterfaceIsACastFailure)
{
    // The running object is found, so nothing is created; it then lacks the requested interface,
    // which is reported as a cast error rather than as an OLE error.
    RegisterActive(Make<Stranger>().Get(), CLASS_FolioApp);
    auto* app = new TFolioApp(&owner);
    try {
        app->Exit();
        FAIL();
    } catch (const forms::EIntfCastError& e) {
        EXPECT_EQ(e.Message(), u"Interface はサポートされていません");
    }
}

TEST_F(Components, EachComponentThatStaysUnconnectedNamesItsOwnLine)
{
    // With `null` set, connecting ends without an object and without an error, so the operation
    // meets the check for an unconnected component.
    RegisterFactory<CFolioApp>(CLASS_FolioApp)->null = true;
    RegisterFactory<CFolioAVDoc>(CLASS_FolioAVDoc)->null = true;
    RegisterFactory<CFolioAVPageView>(CLASS_FolioAVPageView)->null = true;
    RegisterFactory<CFolioPDDoc>(CLASS_FolioPDDoc)->null = true;
    const struct {
        const char* component;
        std::function<void()> call;
        // The number is part of the expected message and differs for each component, so it tells
        // which of the four raised it.
        int line;
    } cases[] = {
        {"TFolioApp", [this] { (new TFolioApp(&owner))->Exit(); }, 2044},
        {"TFolioAVDoc", [this] { (new TFolioAVDoc(&owner))->GetTitle(); }, 2281},
        {"TFolioAVPageView", [this] { (new TFolioAVPageView(&owner))->GetPageNum(); }, 2509},
        {"TFolioPDDoc", [this] { (new TFolioPDDoc(&owner))->GetNumPages(); }, 2681},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.component);
        try {
            c.call();
            ADD_FAILURE() << "no failure";
        } catch (const forms::EAssertionFailed& e) {
            EXPECT_EQ(e.Message(),
                      u"DefaultInterface が NULL です。コンポーネントはサーバーに接続していません。このオペレーションの前に "
                      u"\"Connect\" または \"ConnectTo\" を呼び出す必要があります。 (Imports/Folio_TLB.cpp, " +
                          FromUtf8(std::to_string(c.line)) + u" 行)");
        }
    }
    EXPECT_TRUE(log->calls.empty());
}

struct CallFailureCase {
    const char* name;
    HRESULT hr;
    std::u16string description;
    std::u16string expected;
};

TEST_F(Components, CallFailureMessages)
{
    const CallFailureCase cases[] = {
        {"description as given", E_FAIL, u"ファイルを開けません", u"ファイルを開けません"},
        {"trailing period and blanks trimmed", E_FAIL, u"Cannot open.  \r\n", u"Cannot open"},
        {"only blanks falls back to system text", E_INVALIDARG, u" . ", u"パラメーターが間違っています。"},
        {"no description, system text", E_INVALIDARG, u"", u"パラメーターが間違っています。"},
        {"no text at all", MakeHResult(0x80041234), u"", u"OLE エラー 80041234"},
    };
    auto doc = Make<Fake<CFolioPDDoc>>(log, nullptr);
    auto* component = new TFolioPDDoc(&owner);
    component->ConnectTo(doc.Get());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole behaviour is replaced in each round, so no text or code from an earlier case
        // can carry over.
        doc->behaviour["GetNumPages"] = Behaviour{c.hr, ErrorFields{u"Folio.Server", c.description, u"folio.hlp", 7}, {}};
        try {
            component->GetNumPages();
            FAIL();
        } catch (const forms::EOleException& e) {
            EXPECT_EQ(e.Message(), c.expected);
            EXPECT_EQ(e.ErrorCode, c.hr);
            if (!c.description.empty()) {
                EXPECT_EQ(e.Source, u"Folio.Server");
                EXPECT_EQ(e.HelpFile, u"folio.hlp");
                EXPECT_EQ(e.HelpContext, 7u);
            }
        }
        // Error info belongs to the thread. If the component left it there, a later failure
        // without a description would show this one's text.
        EXPECT_FALSE(TakeErrorInfo(nullptr)) << "the error info was not taken";
    }

    // The abort code ends the handler silently.
    doc->behaviour["Close"] = Behaviour{forms::kSilentAbortCode, ErrorFields{{}, u"cancelled", {}, 0}, {}};
    // This code becomes a different exception type even though the fake supplies a description.
    EXPECT_THROW(component->Close(), forms::EAbort);
    // A failed call changes nothing: the component keeps its object.
    EXPECT_EQ(component->DefaultInterface().Get(), static_cast<CFolioPDDoc*>(doc.Get()));
}

}  // namespace
