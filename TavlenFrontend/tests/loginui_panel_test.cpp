// The login panel in its modes, its account form, the fast-login list, the QR warning and the
// messenger QR code, and the second-password window, against a recording login manager.
#include <cstdlib>

#include "LoginUiTestSupport.h"
#include "PlacementTestSupport.h"
#include "TavlenFrontend/loginui/LoginViewPanel.h"
#include "TavlenFrontend/loginui/Query2ndPswView.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/stores/KvStoreDB.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "platform/veld/VeldTesting.h"
#include "platform/win/codepage.h"
#include "platform/zentcommon/ZentText.h"

namespace {

using loginuitest::Account;
using loginuitest::FakeLoginLink;
using loginuitest::RunSteps;
using loginuitest::Step;
using namespace VurUrar::GUI;

// Tests act on the real panel through its named elements and then compare link_.calls with a
// complete list, so one request too many fails just like a missing one. The static helpers take a
// CVeldView, so they also serve the second-password window.
class LoginPanelTest : public frontendtest::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    loginuitest::MountTheme();
    // Constructing the store also makes it the singleton, so the object is made once and stays for
    // later tests.
    if (!CKvStoreDB::GetSingletonPtr()) new CKvStoreDB;
    // Emptied for each test: a ShowQRCWarning value of FALSE left by an earlier one would keep the
    // next panel from asking its question.
    CKvStoreDB::GetSingletonPtr()->Clear();
  }

  // Runs fn on a UI loop with a registry and the panel shown.
  void WithPanel(const wchar_t* id, std::function<void(CLoginViewPanel*)> fn) {
    // The registry lives only inside this callback, so fn must not keep the panel pointer. A
    // second WithPanel call in the same test builds a new panel over the same link_ and the same
    // stored values.
    frontendtest::RunOnUiLoop([&] {
      CDiskViewMgr views;
      views.ShowView(id, 5, nullptr, nullptr);
      // The cast gives null both for a missing view and for a view of another class. The assertion
      // then leaves the callback before fn can use the pointer.
      auto* panel = dynamic_cast<CLoginViewPanel*>(views.FindView(id).get());
      ASSERT_TRUE(panel);
      fn(panel);
      views.DestroyView(CZentStringW());
    });
  }
  // Gives a null pointer when the view has no root, as happens when its layout cannot be loaded.
  // Shown and the empty-view test depend on that.
  static CZentComPtr<IVeldElement> Root(CVeldView* view) {
    CZentComPtr<IVeldElement> root;
    view->GetRootElement(&root);
    return root;
  }
  static CZentComPtr<IVeldElement> El(CVeldView* view, const wchar_t* name) {
    return Child<IVeldElement>(Root(view), name);
  }
  // Sends the click straight to the element's node, so no mouse position or hit test is involved.
  // A failed assertion returns from this helper only, and the calling test goes on.
  static void Click(CVeldView* view, const wchar_t* name) {
    auto element = El(view, name);
    ASSERT_TRUE(element) << name;
    veld::NodeOf(element)->SendVeldMessage(VeldMsg::kClick, 0, 0);
  }
  // A missing tip becomes a readable text, so a comparison reports a mismatch instead of
  // dereferencing null.
  static std::wstring TipText(IVeldBubbleTip* tip) { return tip ? Text(tip) : L"(no tip)"; }
  // False for a hidden view and also for a view without a root.
  static bool Shown(CVeldView* view) { return Root(view) && Root(view)->IsVisible(); }

  // Made anew with the fixture for each test, so its call list starts empty. Tests fill its
  // account lists before the panel is built, because the panel shows them as soon as it opens.
  FakeLoginLink link_;
};

TEST_F(LoginPanelTest, TheFirstStartShowsTheAccountFormAndOpensNoPage) {
  WithPanel(L"LoginPanel@LoginViewPanel", [&](CLoginViewPanel* panel) {
    // The mode numbers used in these tests: 0 is the account form, 1 the fast-login list, 2 the
    // KyxCode page and 3 the YomoCode page.
    EXPECT_EQ(0, panel->GetLoginMode());
    for (const wchar_t* shown : {L"AccountLoginFrame", L"KyxCodeLoginBtn", L"YomoCodeLoginBtn"})
      EXPECT_FALSE(El(panel, shown)->IsHidden()) << shown;
    // QuickLoginStatic is among the hidden ones because link_.pva is empty here; the test with
    // three fast accounts finds it visible.
    for (const wchar_t* hidden : {L"AccountLoginLinkStatic", L"FastLoginFrame",
                                  L"KyxCodeLoginFrame", L"YomoCodeLoginFrame",
                                  L"QuickLoginStatic"})
      EXPECT_TRUE(El(panel, hidden)->IsHidden()) << hidden;
    // The chat app's page only has its address; nothing was handed to a browser.
    auto web = Child<IVeldWebCtrl>(Root(panel), L"KyxCodeLoginWebkit");
    BSTR location = nullptr;
    // The returned BSTR belongs to the caller, so it is freed once its text has been compared.
    web->GetLocation(&location);
    EXPECT_EQ(CLoginViewPanel::kKyxLoginPage, veld::TextOf(location));
    SysFreeString(location);
    EXPECT_EQ(L"", veld::NodeOf(web)->Attribute(L"openedInBrowser"));
    EXPECT_TRUE(panel->IsHangMonitorRunning());
    EXPECT_NE(std::string::npos, panel->HangMonitor().Config().find("\"hung_time\":3000"));
    // The modes, one after another.
    panel->SetLoginMode(CLoginViewPanel::kYomoCodeMode);
    // The mode was set directly and not through its button, whose first click would raise the QR
    // warning, and this test sets no answer for that.
    EXPECT_FALSE(El(panel, L"YomoCodeLoginFrame")->IsHidden());
    EXPECT_TRUE(El(panel, L"IC_SCAN_OK")->IsHidden());
    EXPECT_EQ(ZentLoadString(L"LoginScanText").Std(), Text(El(panel, L"IC_SCAN_TEXT")));
    EXPECT_TRUE(El(panel, L"AccountLoginFrame")->IsHidden());
    panel->SetLoginMode(7);  // not a mode: nothing changes
    EXPECT_EQ(CLoginViewPanel::kYomoCodeMode, panel->GetLoginMode());
    Click(panel, L"AccountLoginLinkStatic");
    EXPECT_EQ(0, panel->GetLoginMode());
    // Changing modes back and forth must not start a sign-in by itself.
    EXPECT_TRUE(link_.calls.empty());
    // The chat app's page reports its finished sign-in through the bridge only.
    std::string code;
    panel->SubscribeOnKyxLoginFin([&](const std::string& c) { code = c; }, 0);
    // The page passes one JSON text, and the subscriber gets only the value of its code member:
    // {"code":"auth-code-1"} arrives as auth-code-1.
    com::Variant argument(std::wstring(L"{\"code\":\"auth-code-1\"}"));
    // One positional argument and no named ones, in the form IDispatch::Invoke takes.
    DISPPARAMS params{argument.Get(), nullptr, 1, 0};
    com::Variant result;
    EXPECT_EQ(S_OK, web->InvokeFromPage(L"KyxLoginFin", &params, result.Get()));
    EXPECT_EQ("auth-code-1", code);
    EXPECT_FALSE(Shown(panel));
  });
}

// The checks run in a fixed order, account first and password second, and nothing reaches the
// login manager until both are filled in.
TEST_F(LoginPanelTest, EmptyInputsGetTheirTipsAndEnterInTheFormLogsInWithTheDigest) {
  WithPanel(L"LoginPanel@LoginViewPanel", [&](CLoginViewPanel* panel) {
    Click(panel, L"AccountLoginBtn");
    EXPECT_EQ(L"账号输入为空", TipText(panel->InputTip()));
    auto edit = Child<IVeldAccountEdit>(Root(panel), L"AccountEdit");
    edit->TypeText(L"10001");
    EXPECT_FALSE(panel->InputTip());  // typing closes the tip
    // Enter anywhere in the form is the login button.
    veld::NodeOf(El(panel, L"AccountLoginFrame"))->SendVeldMessage(VeldMsg::kKeyDown, 13, 0);
    EXPECT_EQ(L"密码为空", TipText(panel->InputTip()));
    EXPECT_TRUE(link_.calls.empty());
    // The result is asserted because the password box can refuse typing, as it does when its
    // module fails its checks; the digest below would then mean nothing.
    ASSERT_EQ(S_OK, veld::NodeOf(panel->PasswordInput())->TypeText(L"abc"));
    veld::NodeOf(El(panel, L"AccountLoginFrame"))->SendVeldMessage(VeldMsg::kKeyDown, 13, 0);
    ASSERT_EQ(std::vector<std::wstring>{L"LoginWithPwd 10001"}, link_.calls);
    // This is the MD5 of the three characters abc. The recorded call names only the account; the
    // digest is kept apart in link_.digest.
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", loginuitest::Hex(link_.digest));
    EXPECT_EQ(0, link_.autoLogin);
    EXPECT_EQ(0, link_.rememberPwd);
    EXPECT_FALSE(Shown(panel));  // a started sign-in hides the panel
  });
}

TEST_F(LoginPanelTest, ThePanelIsCentredInsideTheScreenItOpensOn) {
  for (const frontendtest::TestScreen& s : frontendtest::TestScreens()) {
    SCOPED_TRACE(s.Name());
    // The screen has to be chosen before the panel is made, since the panel takes its position
    // when it opens.
    s.Use();
    WithPanel(L"LoginPanel@LoginViewPanel", [&](CLoginViewPanel* panel) {
      RECT r{};
      Root(panel)->GetWindowRect(&r);
      const RECT area = s.Available();
      EXPECT_TRUE(frontendtest::InsideArea(r, area));
      // One pixel of difference is allowed because an odd remainder cannot be split: a 501-pixel
      // panel in a 1000-pixel area leaves margins of 249 and 250.
      EXPECT_LE(std::abs((r.left - area.left) - (area.right - r.right)), 1);
      EXPECT_LE(std::abs((r.top - area.top) - (area.bottom - r.bottom)), 1);
    });
  }
  // The screen source is global, so the last test screen would otherwise stay in force for later
  // tests.
  veld::SetScreenSource(nullptr);
}

TEST_F(LoginPanelTest, ARememberedAccountSignsInWithItsCredentialUntilAPasswordIsTyped) {
  // The trailing 1, 1 of the first account goes with the ticked AutoLoginCbx and the masked
  // password below. The second account leaves both at their defaults and gets an empty box.
  link_.remembered = {Account(10001, L"10001", L"Ann", 1, 1), Account(10002, L"10002", L"Bo")};
  WithPanel(L"LoginPanel@LoginViewPanel", [&](CLoginViewPanel* panel) {
    EXPECT_EQ(L"10001", Text(El(panel, L"AccountEdit")));
    EXPECT_TRUE(Child<IVeldCheckBox>(Root(panel), L"AutoLoginCbx")->GetCheck());
    int length = 0;
    panel->PasswordInput()->GetPwdLen(&length);
    EXPECT_EQ(10, length);  // ten mask characters stand for the remembered password
    EXPECT_EQ(2u, Child<IVeldAccountEdit>(Root(panel), L"AccountEdit")->GetDropDownCount());
    Click(panel, L"AccountLoginBtn");
    // With the mask untouched the panel asks for a sign-in by the remembered credential, and no
    // typed digest is involved.
    EXPECT_EQ(std::vector<std::wstring>{L"LoginByRememberedPassword 10001"}, link_.calls);
    EXPECT_EQ(1, link_.autoLogin);
    EXPECT_FALSE(Shown(panel));

    // Typing in the box marks the account edited: the typed password is used.
    panel->Show(5);
    // The sign-in just started hid the panel, hence the new Show. Clearing the list lets the next
    // comparison see only what follows.
    link_.calls.clear();
    veld::NodeOf(panel->PasswordInput())->TypeText(L"abc");
    Click(panel, L"AccountLoginBtn");
    EXPECT_EQ(std::vector<std::wstring>{L"LoginWithPwd 10001"}, link_.calls);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", loginuitest::Hex(link_.digest));

    // Another remembered account without automatic sign-in empties the box when chosen.
    panel->Show(5);
    Child<IVeldAccountEdit>(Root(panel), L"AccountEdit")->ChooseDropDownItem(1);
    EXPECT_EQ(L"10002", Text(El(panel, L"AccountEdit")));
    panel->PasswordInput()->GetPwdLen(&length);
    EXPECT_EQ(0, length);
    EXPECT_FALSE(Child<IVeldCheckBox>(Root(panel), L"AutoLoginCbx")->GetCheck());
    // Deleting a remembered row forgets that account; the last one switches the list off.
    link_.calls.clear();
    auto accounts = Child<IVeldAccountEdit>(Root(panel), L"AccountEdit");
    // Rows are deleted from the end. Deleting row 0 first would move account 10002 to row 0 and
    // leave no row 1.
    accounts->DeleteDropDownItem(1);
    accounts->DeleteDropDownItem(0);
    EXPECT_EQ((std::vector<std::wstring>{L"DeleteAccount 10002", L"DeleteAccount 10001"}),
              link_.calls);
    EXPECT_EQ(L"0", veld::NodeOf(accounts)->Attribute(L"dropdown"));
    // Unticking the terms hides the box behind the notice.
    veld::NodeOf(El(panel, L"ProcotolCbx"))->UserSetChecked(FALSE);
    EXPECT_FALSE(El(panel, L"NoReadProtocolFrame")->IsHidden());
    EXPECT_TRUE(panel->PasswordInput()->IsHidden());
  });
}

TEST_F(LoginPanelTest, TheQrWarningIsAskedUntilItsBoxIsTickedAndItsSecondButtonReturnsToTheForm) {
  int warnings = 0;
  // The hook answers the modal window in place of a user: it ticks the box and then leaves through
  // the second button, so the tick must be kept even on that way out.
  veld::testing::SetModalHook(L"LoginViewPanel@notifyView", [&](IVeldStandardWin* window) {
    ++warnings;
    EXPECT_EQ(S_OK, veld::testing::RunScript(window, L"check WarningCbx 1; click CancelBtn"));
  });
  WithPanel(L"LoginPanel@LoginViewPanel", [&](CLoginViewPanel* panel) {
    Click(panel, L"YomoCodeLoginBtn");
    EXPECT_EQ(1, warnings);
    EXPECT_EQ(0, panel->GetLoginMode());  // "账号登录"
    std::wstring value;
    CKvStoreDB::GetSingletonPtr()->GetValue(L"ShowQRCWarning", value);
    // The value says whether to show the warning, so a ticked box is stored as FALSE.
    EXPECT_EQ(L"FALSE", value);
    // One stored answer covers both code buttons: this one goes straight to mode 2 and the count
    // stays at 1.
    Click(panel, L"KyxCodeLoginBtn");
    EXPECT_EQ(1, warnings);
    EXPECT_EQ(2, panel->GetLoginMode());
  });
  // A later panel reads the stored answer and asks no more.
  WithPanel(L"LoginView@LoginViewPanel", [&](CLoginViewPanel* panel) {
    // The store is cleared in SetUp only, so the answer given to the first panel is still there
    // for this one, although its view id differs.
    Click(panel, L"YomoCodeLoginBtn");
    EXPECT_EQ(1, warnings);
    EXPECT_EQ(3, panel->GetLoginMode());
  });
}

TEST_F(LoginPanelTest, ThreeFastAccountsPageOnceAndTheSecondItemSignsInTheThird) {
  // Three accounts are one more than the two visible places, so there is exactly one step forward:
  // index 0 shows One and Two, index 1 shows Two and Three.
  link_.pva = {Account(1, L"a1", L"One"), Account(2, L"a2", L"Two"), Account(3, L"a3", L"Three")};
  WithPanel(L"LoginPanel@LoginViewPanel", [&](CLoginViewPanel* panel) {
    EXPECT_FALSE(El(panel, L"QuickLoginStatic")->IsHidden());
    Click(panel, L"QuickLoginStatic");
    EXPECT_EQ(1, panel->GetLoginMode());
    EXPECT_TRUE(El(panel, L"GetNextUserBtn")->IsEnabled());
    EXPECT_FALSE(El(panel, L"GetFrontUserBtn")->IsEnabled());
    auto stack = El(panel, L"FastLoginStackPanel");
    ASSERT_EQ(2u, stack->GetChildCount());
    Click(panel, L"GetNextUserBtn");  // ShowNext moves once and says there is no more
    EXPECT_EQ(1, panel->FastList()->FirstIndex());
    EXPECT_FALSE(El(panel, L"GetNextUserBtn")->IsEnabled());
    EXPECT_TRUE(El(panel, L"GetFrontUserBtn")->IsEnabled());
    // At the last position ShowNext answers false, and the second place keeps showing Three.
    EXPECT_FALSE(panel->FastList()->ShowNext());
    CZentComPtr<IVeldElement> second;
    stack->GetChild(1, &second);
    EXPECT_EQ(L"Three", Text(Child<IVeldElement>(second, L"FastLoginUserName")));
    // Hovering swaps only that item's rings.
    veld::NodeOf(second)->SendVeldMessage(VeldMsg::kMouseEnter, 0, 0);
    EXPECT_FALSE(Child<IVeldElement>(second, L"FastLoginUserHoverFrame")->IsHidden());
    EXPECT_TRUE(Child<IVeldElement>(second, L"FastLoginUserNormalFrame")->IsHidden());
    veld::NodeOf(second)->SendVeldMessage(VeldMsg::kClick, 0, 0);
    EXPECT_EQ(std::vector<std::wstring>{L"LoginAccount a3"}, link_.calls);
    std::wstring stored;
    CKvStoreDB::GetSingletonPtr()->GetValue(L"FastLoginAccount", stored);
    // The account chosen in the list is also stored under FastLoginAccount.
    EXPECT_EQ(L"a3", stored);
    EXPECT_FALSE(Shown(panel));
    // The messenger's list empties while it is shown: back to the form.
    panel->Show(5);
    // The list is emptied before the callback runs, so that the panel finds no accounts when it
    // reacts to the update.
    link_.pva.clear();
    link_.pvaUpdate();
    EXPECT_EQ(0, panel->GetLoginMode());
    // A refresh after the manager saw the list change does the same.
    panel->SetLoginMode(1);
    link_.updatePva = 1;
    panel->Refresh(0);
    EXPECT_EQ(0, panel->GetLoginMode());
    // Refresh uses the flag up: it was set to 1 above and is 0 again afterwards.
    EXPECT_EQ(0, link_.updatePva);
  });
}

TEST_F(LoginPanelTest, AScannedCodeShowsItsMarkAndAConfirmationSignsInWithItsTicket) {
  // Both outlive the single steps, because each step runs on a later turn of the loop than the one
  // before.
  CLoginViewPanel* panel = nullptr;
  std::unique_ptr<CDiskViewMgr> views;
  auto post = [&](WPARAM type, std::function<void(IZentSSOData*)> fill) {
    // The raw pointer travels in lParam and its reference goes with the message, so nothing is
    // released here.
    IZentSSOData* record = gatewise::CreateData();
    fill(record);
    PostMessageW(panel->QrLogin().NotifyWindow(), gatewise::kGatewiseEventMessage, type,
                 reinterpret_cast<LPARAM>(record));
  };
  // Each step is an action and a condition; the next action runs once the condition holds. The
  // last step has nullptr because nothing follows it.
  RunSteps({
      {[&] {
         views.reset(new CDiskViewMgr);
         views->ShowView(L"LoginPanel@LoginViewPanel", 5, nullptr, nullptr);
         panel = dynamic_cast<CLoginViewPanel*>(
             views->FindView(L"LoginPanel@LoginViewPanel").get());
         ASSERT_TRUE(panel);
       },
       [&] {
         // The condition is evaluated repeatedly, so each evaluation frees its own string.
         // SysStringLen gives 0 for null, which covers a picture that has not arrived.
         BSTR image = nullptr;
         Child<IVeldImage>(Root(panel), L"QR_CODE")->GetImage(&image);
         const bool shown = SysStringLen(image) > 0;
         SysFreeString(image);
         return shown;
       }},
      {[&] {
         // This time the warning is accepted, so the click goes on to mode 3 instead of back to
         // the form.
         veld::testing::SetModalScript(L"LoginViewPanel@notifyView", L"click OKBtn");
         Click(panel, L"YomoCodeLoginBtn");
         EXPECT_EQ(3, panel->GetLoginMode());
         // The time-out is given in seconds and the renewal period in milliseconds.
         EXPECT_EQ(gatewise::kQrTimeoutSeconds * 1000, panel->QrLogin().RenewPeriod());
         post(gatewise::kQrScanState, [](IZentSSOData* r) {
           r->PutDWord(L"SSO_QR_dwValidateState", 1);
         });
       },
       [&] { return !El(panel, L"IC_SCAN_OK")->IsHidden(); }},
      {[&] {
         EXPECT_EQ(ZentLoadString(L"LoginScanOKText").Std(), Text(El(panel, L"IC_SCAN_TEXT")));
         post(gatewise::kQrConfirmed, [](IZentSSOData* r) {
           gatewise::PutBytes(r, L"SSO_QR_bufQRTicket", "qr-ticket");
           r->PutString(L"SSO_QR_strAccount", L"10001");
         });
       },
       [&] { return !link_.calls.empty(); }},
      {[&] {
         EXPECT_EQ(std::vector<std::wstring>{L"LoginWithQRC 10001"}, link_.calls);
         ASSERT_TRUE(link_.qrTicket);
         // The ticket qr-ticket has nine characters, so no terminator was added on the way.
         EXPECT_EQ(9u, link_.qrTicket->GetLength());
         EXPECT_EQ(0u, panel->QrLogin().RenewPeriod());
         EXPECT_FALSE(Shown(panel));
         // Destroyed inside the step, while the loop is still running; panel must not be used
         // after this.
         views.reset();
       },
       nullptr},
  });
}

TEST_F(LoginPanelTest, ClosingThePanelForgetsTheAccountAndEndsTheLoop) {
  frontendtest::RunOnUiLoop([] {});  // warms the toolkit on this thread
  // A loop of its own, so that the test can see whether closing the panel really ends it.
  VurUrar::CMessageLoopUI loop;
  struct Start : VurUrar::CTask {
    std::function<void()> fn;
    void Run() override { fn(); }
  };
  std::unique_ptr<CDiskViewMgr> views;
  auto* start = new Start;
  start->fn = [&] {
    views.reset(new CDiskViewMgr);
    views->ShowView(L"LoginPanel@LoginViewPanel", 5, nullptr, nullptr);
    auto* panel = dynamic_cast<CLoginViewPanel*>(
        views->FindView(L"LoginPanel@LoginViewPanel").get());
    ASSERT_TRUE(panel);
    veld::NodeOf(Root(panel))->UserClose(2);
    EXPECT_FALSE(panel->IsHangMonitorRunning());
  };
  loop.PostTask(start, 0);
  loop.Run();  // returns only because the close posted the quit
  EXPECT_EQ(std::vector<std::wstring>{L"ClearLoginAccount"}, link_.calls);
  views.reset();
}

TEST_F(LoginPanelTest, WithoutItsLayoutThePanelSaysSoAtOnceAndStaysAnEmptyView) {
  // A writable array, because mkdtemp replaces the six X characters in place.
  char empty[] = "/tmp/loginui_no_layouts_XXXXXX";
  ASSERT_TRUE(mkdtemp(empty));
  FS::AddFileSystem(FS::kFolderFileSystem, winplat::Utf8ToWide(empty).c_str(), L"platformxtml:");
  // The cache is cleared after the new folder is mapped; a layout kept from an earlier test would
  // otherwise still be found and the failure would not occur.
  veld::ClearLayoutCache();
  std::vector<std::wstring> lines;
  Tavkit::SetLogObserverForTesting(
      [&](const std::wstring&, const std::wstring& line) { lines.push_back(line); });
  WithPanel(L"LoginPanel@LoginViewPanel", [&](CLoginViewPanel* panel) {
    EXPECT_FALSE(Root(panel));
    // None of these calls may rely on a root element, since there is none.
    panel->Show(5);
    panel->Refresh(0);
    panel->SetLoginMode(1);
    EXPECT_FALSE(panel->IsHangMonitorRunning());
  });
  // The observer refers to the local vector lines, so it is taken out before that goes away.
  Tavkit::SetLogObserverForTesting(nullptr);
  bool logged = false;
  for (const auto& line : lines) logged |= line.find(L"CreateInternal failed(") != std::wstring::npos;
  EXPECT_TRUE(logged);
  rmdir(empty);
}

// ---- the second-password window

class SecondPasswordTest : public LoginPanelTest {};

// The steps cover an empty box, a sent password, a wrong one and the general error, all on the
// same window, so each part starts from the state the one before left.
TEST_F(SecondPasswordTest, TheWindowSendsTheDigestShowsItsTipsAndTheGeneralError) {
  std::wstring notice;
  veld::testing::SetModalHook(L"LoginError@notifyView", [&](IVeldStandardWin* window) {
    notice = Text(Child<IVeldElement>(window, L"WndTips"));
    veld::testing::RunScript(window, L"click OKBtn");
  });
  CQuery2ndPswView* view = nullptr;
  std::unique_ptr<CDiskViewMgr> views;
  RunSteps({
      {[&] {
         views.reset(new CDiskViewMgr);
         views->ShowView(L"LoginView@Query2ndPwdPanel", 5, nullptr, nullptr);
         view = dynamic_cast<CQuery2ndPswView*>(
             views->FindView(L"LoginView@Query2ndPwdPanel").get());
         ASSERT_TRUE(view);
         Click(view, L"Login_Btn");
         EXPECT_EQ(L"输入独立密码为空", TipText(view->Tip()));
         EXPECT_TRUE(El(view, L"Login_Btn")->IsEnabled());
         EXPECT_TRUE(link_.calls.empty());
         veld::NodeOf(view->PasswordInput())->TypeText(L"abc");
         EXPECT_FALSE(view->Tip());  // typing closes it
         Click(view, L"Login_Btn");
         // The 16 is the length in bytes of the MD5 digest handed over.
         EXPECT_EQ(std::vector<std::wstring>{L"Verify2ndPswValid 16"}, link_.calls);
         EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", loginuitest::Hex(link_.verified));
         // Button and box stay disabled while the answer is awaited, so the same password cannot
         // be sent twice.
         EXPECT_FALSE(El(view, L"Login_Btn")->IsEnabled());
         EXPECT_FALSE(view->PasswordInput()->IsEnabled());
         // A wrong password: the manager shows the window again with last result 4.
         view->SetLastResult(4);
         views->ShowView(L"LoginView@Query2ndPwdPanel", 1, nullptr, nullptr);
         EXPECT_EQ(L"独立密码错误", TipText(view->Tip()));
         EXPECT_TRUE(El(view, L"Login_Btn")->IsEnabled());
         int length = -1;
         view->PasswordInput()->GetPwdLen(&length);
         EXPECT_EQ(0, length);
         view->Show(0);  // hiding shows no tip and focuses nothing, but clears the box
         view->Show(5);
         // Message 1500: only wParam 5002 is the general error.
         PostMessageW(view->RootWindow(), CQuery2ndPswView::kVerifyErrorMessage, 1, 510004);
         // Posted messages keep their order, so by the time this one has filled notice, the one
         // with wParam 1 has been handled too.
         PostMessageW(view->RootWindow(), CQuery2ndPswView::kVerifyErrorMessage,
                      CQuery2ndPswView::kGeneralError, 510004);
       },
       [&] { return !notice.empty(); }},
      {[&] {
         // The number in brackets is the lParam of the message, 510004, followed by the general
         // text.
         EXPECT_EQ(L"[510004]" + ZentLoadString(L"Login2ndPsw_GeneralError").Std(), notice);
         EXPECT_TRUE(El(view, L"Login_Btn")->IsEnabled());
         // The close box quits the program through the login manager.
         link_.calls.clear();
         // Closing this window asks the manager to quit, whereas closing the login panel makes it
         // forget the account.
         veld::NodeOf(Root(view))->UserClose(2);
         EXPECT_EQ(std::vector<std::wstring>{L"DoQuitOmbrix"}, link_.calls);
         views.reset();
       },
       nullptr},
  });
}

}  // namespace
