// The sign-in control: password, remembered-credential, account-only and QR-ticket requests
// against a drive service, the events they raise (never inside the request call), failures and
// their notices, log-out, the PVA list, the injector's scripts and the account store.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "GatewiseTestSupport.h"
#include "platform/com/registry.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/DriveNames.h"
#include "platform/gatewise/AxHost.h"
#include "platform/gatewise/GatewiseFiles.h"

using namespace gwtest;
using gatewise::GatewiseInjector;

namespace {

// Given to the control at initialisation and used again as part of what names the account store's
// file, so both must be the same number.
constexpr DWORD kServiceId = 501;

// Each test starts with an initialised control, a sink attached to it, and account 10001 with the
// password "hunter2". Request and Password build steps; the events they lead to are read from the
// sink's list.
class ViewTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    gatewise::RegisterClasses();
    GUID clsid;
    ASSERT_TRUE(com::IdFromText(gatewise::kClsidGatewiseUiCtrl, &clsid));
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, 1, __uuidof(IGatewiseUiCtrl),
                                          reinterpret_cast<void**>(&ctrl_)));
    sink_.Attach(new Sink);
    DWORD cookie = 0;
    // The cookie is not kept: no test detaches the sink by itself, and TearDown lets go of the
    // control as a whole.
    ASSERT_EQ(S_OK, ctrl_->Advise(sink_, &cookie));
    CZentComPtr<IZentSSOData> init;
    ctrl_->CreateData(&init);
    init->PutString(L"strGatewiseUiCtrl_Init_strAppName", L"tavlendesk");
    init->PutDWord(L"dwGatewiseUiCtrl_Init_dwServiceID", kServiceId);
    // The same record is handed over twice, as an option and then to Initialize, which must
    // succeed before RequestST is accepted; the last test shows a control without it answering
    // E_FAIL.
    ASSERT_EQ(S_OK, ctrl_->Option(gatewise::kOptionInitData, init, nullptr));
    ASSERT_EQ(S_OK, ctrl_->Initialize(0, init));
    ASSERT_EQ(0, service_->setPassword(10001, drivesvc::PasswordKind::kSignIn,
                                       drivesvc::passwordDigest("hunter2")));
  }
  void TearDown() override {
    // The test's hold on the sink and the control ends before the service they talk to is taken
    // down.
    sink_.Release();
    ctrl_.Release();
    ServiceFixture::TearDown();
  }

  // A request and its checks: nothing is raised inside the call; `events` arrive later.
  Step Request(const wchar_t* account, BYTE mode, const std::string& bytes, bool remember,
               size_t events) {
    // The step runs after this function has returned, so it captures by copy; references to the
    // parameters would dangle. The bytes are therefore those at the time the step is built, not
    // when it runs. The account is copied as a pointer and must outlive the run, as a literal
    // does.
    return Step{[=] {
                  CZentComPtr<IZentSSOBuffer> buffer;
                  buffer.Attach(gatewise::CreateBuffer(bytes.data(), static_cast<DWORD>(bytes.size())));
                  CZentComPtr<IZentSSOData> data, specify;
                  ctrl_->CreateData(&data);
                  ctrl_->CreateData(&specify);
                  specify->PutBool(L"bRememberPwdLogin", remember ? TRUE : FALSE);
                  data->PutData(L"dataSpecifyLoginData", specify);
                  // Cleared when the step runs, so the count waited for and the entries read
                  // afterwards belong to this request alone.
                  sink_->seen.clear();
                  // Empty bytes are sent as no buffer at all, which is how account-only requests
                  // are made.
                  EXPECT_EQ(S_OK, ctrl_->RequestST(account, mode, bytes.empty() ? nullptr : buffer.p(), data));
                  EXPECT_TRUE(sink_->seen.empty()) << "an event inside the request call";
                },
                [=] { return sink_->seen.size() >= events; }};
  }
  // The digest is taken here and the typed text goes no further; the control is given the digest.
  Step Password(const wchar_t* account, const std::string& typed, bool remember, size_t events) {
    return Request(account, gatewise::kModePassword, drivesvc::passwordDigest(typed), remember,
                   events);
  }
  // Refers into the sink's list, which must not be empty. The next Request clears that list, so a
  // test copies what it wants to keep.
  const Seen& Last() { return sink_->seen.back(); }
  // A file that cannot be opened reads as an empty string.
  std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  CZentComPtr<IGatewiseUiCtrl> ctrl_;
  CZentComPtr<Sink> sink_;
};

TEST_F(ViewTest, APasswordSignInRaisesTheTicketOnALaterTurn) {
  Seen ticket;
  RunSteps({
      Password(L"10001", "hunter2", false, 1),
      {[&] {
         // A copy, because the next request clears the list and the first ticket is compared with
         // the second below.
         ticket = Last();
         EXPECT_EQ(gatewise::kEventTicket, ticket.code);
         EXPECT_EQ(10001u, ticket.uin);
         EXPECT_EQ(L"10001", ticket.account);
         EXPECT_EQ(L"Local drive", ticket.nickname);
         EXPECT_EQ(16u, ticket.key.size());
         EXPECT_EQ(32u, ticket.ticket.size());
         EXPECT_TRUE(ticket.credential.empty()) << "nothing remembered unless asked";
         // The event's ticket is checked against the service itself, so a made-up value of the
         // right size would not pass.
         EXPECT_TRUE(service_->ticketIsLive(10001, ticket.ticket));
       },
       nullptr},
      // An account-only request of an account with a live ticket renews it.
      Request(L"10001", gatewise::kModeAccountOnly, "", false, 1),
      {[&] {
         EXPECT_EQ(gatewise::kEventTicket, Last().code);
         // A renewal hands out a new ticket and ends the old one, so an account's earlier ticket
         // cannot be used beside it.
         EXPECT_NE(ticket.ticket, Last().ticket);
         EXPECT_FALSE(service_->ticketIsLive(10001, ticket.ticket));
       },
       nullptr},
      // The sign-in name works as the account text.
      Password(L"local", "hunter2", false, 1),
      {[&] { EXPECT_EQ(gatewise::kEventTicket, Last().code); }, nullptr},
  });
}

// Each refused request is still accepted by the call, with S_OK, and fails later through two
// events: a notice that carries the reason, then the final failure.
TEST_F(ViewTest, RefusedRequestsRaiseANoticeThenTheFinalFailure) {
  struct {
    const wchar_t* account;
    // The way of signing in; for a remembered credential this is the credential's type.
    BYTE mode;
    std::string bytes;
    // The error expected in the notice. A digest of the wrong size counts as a wrong password, and
    // an account-only request fails here because none of the cases before it left a live ticket.
    int32_t errorType;
  } cases[] = {
      {L"10001", gatewise::kModePassword, drivesvc::passwordDigest("wrong"),
       gatewise::kErrorWrongPassword},
      {L"10001", gatewise::kModePassword, "short", gatewise::kErrorWrongPassword},
      {L"4242", gatewise::kModePassword, drivesvc::passwordDigest("hunter2"),
       gatewise::kErrorNoAccount},
      {L"10001", gatewise::kModeAccountOnly, "", gatewise::kErrorReason},
      {L"10001", gatewise::kSavedCredentialType, std::string(32, 'x'),
       gatewise::kErrorCredentialExpired},
      {L"10001", gatewise::kModeQrTicket, std::string(32, 'x'), gatewise::kErrorReason},
  };
  std::vector<Step> steps;
  for (const auto& c : cases) {
    steps.push_back(Request(c.account, c.mode, c.bytes, false, 2));
    // These lambdas run in RunSteps, after the loop. Here c is a reference into cases, which still
    // exists then; a loop variable held by value would be gone.
    steps.push_back({[&] {
                       // Names the failing case by its error, since all the cases share these
                       // lines.
                       SCOPED_TRACE(c.errorType);
                       // The wait is met by two or more events; this makes it exactly two, and
                       // guards the indexing below.
                       ASSERT_EQ(2u, sink_->seen.size());
                       EXPECT_EQ(gatewise::kEventNotice, sink_->seen[0].code);
                       EXPECT_EQ(c.errorType, sink_->seen[0].errorType);
                       EXPECT_EQ(gatewise::kEventFinalFailure, sink_->seen[1].code);
                       EXPECT_EQ(1, GatewiseInjector::LastDontPopup());
                     },
                     nullptr});
  }
  // An account without a password is told how to set one.
  service_->addAccount(20002, "other", "Other");
  // The account was added without a password, so even a well-formed digest cannot match. The
  // notice then carries a text with the command that sets one.
  steps.push_back(Password(L"20002", "x", false, 2));
  steps.push_back({[&] {
                     EXPECT_EQ(gatewise::kErrorReason, sink_->seen[0].errorType);
                     EXPECT_NE(std::wstring::npos, sink_->seen[0].reason.find(L"tavlenctl passwd"));
                     // The failure names the account it belongs to, not just the error.
                     EXPECT_EQ(20002u, sink_->seen[1].uin);
                   },
                   nullptr});
  RunSteps(steps);
}

// Signs in with "remember" set to get a credential, then shows that the credential works once and
// is replaced by another when used.
TEST_F(ViewTest, ARememberedCredentialSignsInOnceAndLogOutRevokesIt) {
  std::string credential;
  RunSteps({
      Password(L"10001", "hunter2", true, 1),
      {[&] {
         // Copied out of the event for the second run below.
         credential = Last().credential;
         EXPECT_EQ(32u, credential.size());
         EXPECT_EQ(gatewise::kSavedCredentialType, Last().credentialType);
       },
       nullptr},
      Request(L"10001", gatewise::kSavedCredentialType, "", true, 2),
  });
  // Read after the run: the sink's list keeps the last request's events until the next request
  // clears it.
  ASSERT_EQ(2u, sink_->seen.size()) << "no credential: notice and final failure";
  EXPECT_EQ(gatewise::kErrorCredentialExpired, sink_->seen[0].errorType);

  std::string next;
  // A run of its own, because Request copies its bytes while the list is being built; credential
  // must already have been filled by the run before.
  RunSteps({
      Request(L"10001", gatewise::kSavedCredentialType, credential, true, 1),
      {[&] {
         // The ASSERT keeps next from being taken from a failure event.
         ASSERT_EQ(gatewise::kEventTicket, Last().code);
         next = Last().credential;
         EXPECT_EQ(32u, next.size());
         EXPECT_NE(credential, next) << "a used credential is replaced";
       },
       nullptr},
      Request(L"10001", gatewise::kSavedCredentialType, credential, true, 2),
      {[&] { EXPECT_EQ(gatewise::kErrorCredentialExpired, sink_->seen[0].errorType); }, nullptr},
      {[&] {
         CZentComPtr<IZentSSOData> in;
         ctrl_->CreateData(&in);
         // Log-out finds the account by its text, the same form that RequestST takes.
         in->PutString(L"strSSO_In_Params_strInAccountValue", L"10001");
         EXPECT_EQ(S_OK, ctrl_->Option(gatewise::kOptionLogout, in, nullptr));
       },
       nullptr},
      Request(L"10001", gatewise::kSavedCredentialType, next, true, 2),
      {[&] { EXPECT_EQ(gatewise::kErrorCredentialExpired, sink_->seen[0].errorType); }, nullptr},
      // No ticket is held after log-out: account-only needs a password again.
      Request(L"10001", gatewise::kModeAccountOnly, "", false, 2),
      {[&] { EXPECT_EQ(gatewise::kErrorReason, sink_->seen[0].errorType); }, nullptr},
  });
}

// Drives the control through the injector: scripted outcomes first, then events raised without a
// request, then the list of accounts signed in elsewhere.
TEST_F(ViewTest, TheInjectorScriptsNoticesTimeOutsRefreshesAndThePvaList) {
  // Three entries, one of them with uin 0, to show that the control hands the list on unfiltered:
  // the count read back below is still three.
  std::vector<gatewise::PvaAccount> pva(3);
  pva[0].uin = 10001;
  pva[0].nickname = L"Local drive";
  pva[0].accountValues = {L"local"};
  pva[1].uin = 0;  // the control passes it on; the list reader skips it
  pva[2].uin = 30003;
  // Added to the service without a password, so a sign-in for it can succeed only by way of the
  // list.
  service_->addAccount(30003, "third", "Third");
  RunSteps({
      {[] { GatewiseInjector::ScriptNotice(51); }, nullptr},
      Password(L"10001", "hunter2", false, 2),
      {[&] {
         // The password was right, so this failure comes from the script. It serves one request:
         // the next one, also with the right password, meets the time-out script and not this
         // notice.
         EXPECT_EQ(51, sink_->seen[0].errorType);
         EXPECT_EQ(gatewise::kEventFinalFailure, sink_->seen[1].code);
       },
       nullptr},
      {[] { GatewiseInjector::ScriptTimeout(); }, nullptr},
      Password(L"10001", "hunter2", false, 1),
      {[&] { EXPECT_EQ(gatewise::kEventTimeout, Last().code); }, nullptr},
      {[&] {
         // Emptied by hand because no Request runs in this step, and the wait counts just the
         // three events asked for here.
         sink_->seen.clear();
         GatewiseInjector::RequestTicketRefresh(10001);
         GatewiseInjector::RaiseTimeout(10001);
         // Raises an event of its own, so the three calls make three events, in the order of the
         // calls.
         GatewiseInjector::SetPvaList(pva);
         // The injector keeps the rule the requests keep: nothing reaches the sink until a later
         // turn.
         EXPECT_TRUE(sink_->seen.empty());
       },
       [&] { return sink_->seen.size() == 3; }},
      {[&] {
         EXPECT_EQ(gatewise::kEventTicketWanted, sink_->seen[0].code);
         EXPECT_EQ(10001u, sink_->seen[0].uin);
         EXPECT_EQ(gatewise::kEventTimeout, sink_->seen[1].code);
         EXPECT_EQ(gatewise::kEventPvaChanged, sink_->seen[2].code);
         CZentComPtr<IZentSSOData> out, list, first, values;
         ctrl_->CreateData(&out);
         // The list comes back through the out record, under a key of its own, with each account
         // as a nested record.
         ASSERT_EQ(S_OK, ctrl_->Option(gatewise::kOptionPvaList, nullptr, out));
         ASSERT_EQ(S_OK, out->GetData(L"PVALIST", &list));
         ASSERT_EQ(3u, list->GetCount());
         ASSERT_EQ(S_OK, list->GetAt(0, &first));
         ASSERT_EQ(S_OK, first->GetData(L"SSO_Account_AccountValueList", &values));
         // The entries of the value list have no names; a null key reads the text.
         EXPECT_EQ(L"local", gatewise::ReadString(values, nullptr));
       },
       nullptr},
      // An account signed in elsewhere needs no password.
      Request(L"30003", gatewise::kModeAccountOnly, "", false, 1),
      {[&] {
         // Account 30003 has neither a password nor an earlier ticket here; being in the list set
         // above is enough.
         EXPECT_EQ(gatewise::kEventTicket, Last().code);
         EXPECT_EQ(30003u, Last().uin);
       },
       nullptr},
  });
}

// What the host window of the control passes on (subclassed by the test): for each message of
// WM_USER and above, how many events the sink had seen when it arrived.
std::vector<size_t> g_hostMessages;
// The sink's list, looked at by CountingHostProc. Null outside the hosted test, which turns the
// counting off.
const std::vector<Seen>* g_hostSeen = nullptr;
// The host window's own procedure, kept when the test puts CountingHostProc in its place, so that
// messages can be passed on to it.
WNDPROC g_hostProc = nullptr;
bool g_destroyOnEvent = false;  // the window goes instead of passing the next event on

// Notes the sink's count before passing a message on. A notice and a failure, each in its own
// message, thus leave {0, 1}: the first message came with nothing delivered, the second after one
// event.
LRESULT CountingHostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message >= WM_USER && g_hostSeen) g_hostMessages.push_back(g_hostSeen->size());
  if (message >= WM_USER && g_destroyOnEvent) {
    // Reset first, because DestroyWindow sends further messages to this procedure before it
    // returns, and one window is to be destroyed, not more.
    g_destroyOnEvent = false;
    DestroyWindow(hwnd);
    // Not passed on: the window this message was for is gone, and the event has to reach the sink
    // another way.
    return 0;
  }
  return g_hostProc(hwnd, message, wParam, lParam);
}

// Placed in a hidden host window, the control raises every event through that window's queue,
// one message per event, on a later turn; a host window that goes with an event on its way
// hands it to the loop, so none is lost.  A host window titled with the control's ProgID makes
// the control itself.
TEST_F(ViewTest, AHostedControlRaisesItsEventsThroughItsHostWindow) {
  // Must come first: the host class has to exist before a window of it can be made.
  ASSERT_TRUE(gatewise::AxWinInit());
  HWND host = nullptr;
  // Globals outlive a test, so both are set afresh for this one.
  g_hostMessages.clear();
  g_hostSeen = &sink_->seen;
  RunSteps({
      {[&] {
         host = CreateWindowExW(0, gatewise::kAxHostClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
         ASSERT_TRUE(host);
         ASSERT_EQ(S_OK, gatewise::AxAttachControl(ctrl_, host));
         CZentComPtr<IUnknown> held, mine;
         ASSERT_EQ(S_OK, gatewise::AxGetControl(host, &held));
         // COM promises one address per object for IUnknown alone, so the control is asked for
         // that interface before the two pointers are compared.
         ctrl_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&mine));
         EXPECT_EQ(mine.p(), held.p());
         // Put in place after the control is attached, so messages of the attaching itself are not
         // counted, and before the first request.
         g_hostProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
             host, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CountingHostProc)));
       },
       nullptr},
      Password(L"10001", "hunter2", false, 1),
      {[&] {
         EXPECT_EQ(gatewise::kEventTicket, Last().code);
         // One entry with the value 0: a single message went through the window, and it came
         // before the event reached the sink.
         EXPECT_EQ(std::vector<size_t>{0}, g_hostMessages) << "the ticket came through the host";
         g_hostMessages.clear();
       },
       nullptr},
      // A notice and the final failure: each through the host; the handler's answer is read
      // after it ran.
      Password(L"10001", "wrong", false, 2),
      {[&] {
         // A list of {0, 0} would mean both messages were handled before either event was
         // delivered; {0, 1} shows them taking turns.
         EXPECT_EQ((std::vector<size_t>{0, 1}), g_hostMessages);
         EXPECT_EQ(gatewise::kEventNotice, sink_->seen[0].code);
         EXPECT_EQ(gatewise::kEventFinalFailure, sink_->seen[1].code);
         EXPECT_EQ(1, GatewiseInjector::LastDontPopup());
         // No Request runs in this step, so the list is emptied here for the wait to count the one
         // event to come.
         sink_->seen.clear();
         g_hostMessages.clear();
         // An event on its way when the host window goes: delivered once all the same.
         g_destroyOnEvent = true;
         // Queues the event through the host. Its message meets the flag set above, the window is
         // destroyed in place of passing it on, and the wait still expects one event.
         GatewiseInjector::RaiseTimeout(10001);
       },
       [&] { return sink_->seen.size() == 1; }},
      {[&] {
         EXPECT_EQ(gatewise::kEventTimeout, Last().code);
         // The message did arrive at the window, with nothing delivered yet, so the event came
         // after the window was destroyed.
         EXPECT_EQ(std::vector<size_t>{0}, g_hostMessages) << "the window went first";
         EXPECT_FALSE(IsWindow(host));
         CZentComPtr<IUnknown> held;
         // Asking a window that is gone is answered with S_FALSE, not with a failure code.
         EXPECT_EQ(S_FALSE, gatewise::AxGetControl(host, &held));
       },
       nullptr},
      {[&] {
         // The window's title is what selects the control: no AxAttachControl follows, and the
         // host makes one by itself.
         HWND named = CreateWindowExW(0, gatewise::kAxHostClass, gatewise::kProgIdGatewiseUiCtrl,
                                      0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr),
                                      nullptr);
         ASSERT_TRUE(named);
         CZentComPtr<IUnknown> held;
         ASSERT_EQ(S_OK, gatewise::AxGetControl(named, &held));
         CZentComPtr<IGatewiseUiCtrl> made;
         EXPECT_EQ(S_OK, held->QueryInterface(__uuidof(IGatewiseUiCtrl),
                                              reinterpret_cast<void**>(&made)));
         // The control is a new one, not the fixture's. Both pointers are of the same interface,
         // so they can be compared directly.
         EXPECT_NE(ctrl_.p(), made.p());
         DestroyWindow(named);
       },
       nullptr},
  });
  // Set back before the fixture lets go of the sink, as the pointer would otherwise outlive the
  // list.
  g_hostSeen = nullptr;
}

TEST_F(ViewTest, AccountStoreListsSurviveInAPrivateFileAndNothingIsInTheClear) {
  std::string credential;
  // Run first to get a real credential; it also gives the service and the logs a chance to write
  // something the search below could find.
  RunSteps({Password(L"10001", "hunter2", true, 1),
            {[&] { credential = Last().credential; }, nullptr}});
  {
    // This store pointer and its records go at the end of the block, and the checks after it start
    // again from GetAccountStore and a new load.
    CZentComPtr<IGatewiseAccountStore> store;
    ASSERT_EQ(S_OK, ctrl_->GetAccountStore(&store));
    CZentComPtr<IZentSSOData> list, record;
    // With nothing saved yet, loading succeeds and gives an empty list, which can be filled and
    // saved.
    ASSERT_EQ(S_OK, store->LoadAccountList(3, kServiceId, &list));
    EXPECT_EQ(0u, list->GetCount());
    ctrl_->CreateData(&record);
    record->PutDWord(L"dwAccoutUin", 10001);
    record->PutString(L"strAccountValue", L"10001");
    record->PutBool(L"bSavedPwd", TRUE);
    record->PutByte(L"cSCT", gatewise::kSavedCredentialType);
    gatewise::PutBytes(record, L"pSC", credential);
    // The loaded list itself is changed and handed back to be saved; SaveAccountList takes the
    // whole list, not single records.
    list->InsertAt(0, record);
    ASSERT_EQ(S_OK, store->SaveAccountList(3, kServiceId, list));
  }
  CZentComPtr<IGatewiseAccountStore> store;
  ASSERT_EQ(S_OK, ctrl_->GetAccountStore(&store));
  CZentComPtr<IZentSSOData> list, record;
  ASSERT_EQ(S_OK, store->LoadAccountList(3, kServiceId, &list));
  ASSERT_EQ(1u, list->GetCount());
  ASSERT_EQ(S_OK, list->GetAt(0, &record));
  // Compared byte for byte: the credential is raw data and has to come back unchanged to be of any
  // use in a sign-in.
  EXPECT_EQ(credential, gatewise::ReadBytes(record, L"pSC"));
  struct stat st;
  std::string path = gatewise::AccountStorePath(3, kServiceId);
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The mask drops the file type bits. What is left must be read and write for the owner and
  // nothing for others; the folder below adds the owner's search bit.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(gatewise::DataFolder().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // The password, its digest and the key derivation's input appear in no file of the home,
  // the data folder (logs included) or the drive service's folder.
  std::string all;
  int files = 0;
  // Searches everything under the fixture's folder, so a file added later by any part is covered
  // without naming it.
  for (auto it = std::filesystem::recursive_directory_iterator(dir_);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) {
      all += ReadAll(it->path().string());
      ++files;
    }
  // Guards the search against passing for want of files to look in.
  EXPECT_GE(files, 3);
  const std::string digest = drivesvc::passwordDigest("hunter2");
  // Three forms are looked for: the typed password, the digest as raw bytes and the digest as hex
  // text, as a log might print it.
  for (const std::string& secret : {std::string("hunter2"), digest, drivesvc::toHex(digest)})
    EXPECT_EQ(std::string::npos, all.find(secret));
  // A damaged store file reads as an empty list.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "GWR1\xff\xff\xff\xff";
  CZentComPtr<IZentSSOData> damaged;
  // The same store object is asked again and finds no records where it found one before, so a load
  // reads the file anew. Damage is not reported as an error: the caller gets S_OK and a list it
  // can fill.
  ASSERT_EQ(S_OK, store->LoadAccountList(3, kServiceId, &damaged));
  EXPECT_EQ(0u, damaged->GetCount());
}

// Two ends of a control's life: before Initialize a request is refused by the call itself, with no
// event, and after its release a pending answer is dropped.
TEST_F(ViewTest, AnUninitialisedControlRefusesAndALostControlGetsNoEvents) {
  CZentComPtr<IGatewiseUiCtrl> fresh;
  GUID clsid;
  com::IdFromText(gatewise::kClsidGatewiseUiCtrl, &clsid);
  ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, 1, __uuidof(IGatewiseUiCtrl),
                                        reinterpret_cast<void**>(&fresh)));
  EXPECT_EQ(E_FAIL, fresh->RequestST(L"10001", gatewise::kModeAccountOnly, nullptr, nullptr));
  // A request whose control goes before the answer: the answer finds nobody (the sanitizer
  // build sees any use of the gone control).
  int turns = 0;
  // Zero events to wait for, so this step ends as soon as the request is made and the next one can
  // release the control while the answer is still due.
  RunSteps({Password(L"10001", "hunter2", false, 0),
            {[&] {
               // The test's only reference to the control goes here, before the service is
               // drained, so the answer has to cope with a control that is no longer there.
               ctrl_.Release();
               service_->drain();
             },
             [&] { return ++turns > 20; }}});
  EXPECT_TRUE(sink_->seen.empty());
}

}  // namespace
