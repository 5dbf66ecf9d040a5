// The page bridge: functions called from pages, the secrets kept to trusted pages, key refresh
// between bridges, opening addresses and the chat login's result.
#include "FrontendTestSupport.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TavlenFrontend/CommonCtrls/WebCtrl/JSHandler.h"
#include "TavlenFrontend/helpers/TkData.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "common/AccountFacts.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentSettings.h"

namespace {

using frontendtest::RunOnUiLoop;

// Calls the JSHandler bridge the way a page does: a test opens a page at some address, ties a
// bridge to it with SetContextWebkit and invokes functions by name through Call. What a page gets
// back depends on its address, so the same calls are repeated from different origins. SetUp plants
// a known key and tokens, collects the log text, and puts a recording script in place of the
// program that opens addresses. All of that is state of the whole process, so TearDown clears it
// before the next test.
class JSHandlerTest : public frontendtest::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    char folder[] = "/tmp/frontend_bridge_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    m_record = m_folder + "/opened.txt";
    const std::string opener = m_folder + "/opener.sh";
    // The script appends each argument on a line of its own, so several openings add up in one
    // record instead of replacing each other.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << m_record << "'\n";
    // Without the execute bit the script could not be started as a program.
    chmod(opener.c_str(), 0700);
    setenv("TAVLEN_XDG_OPEN", opener.c_str(), 1);
    Tavkit::SetClientKey(L"CLIENTKEY0123456");
    Util::Contact::SetSelfUin(42);
    Util::Contact::SetLoginType(LoginType::TavLoginMessenger);
    Util::Authorize::GetAuthorizeInfo()->access_token = "tok-1";
    Util::Authorize::GetAuthorizeInfo()->ticket = "tic-2";
    Tavkit::SetLogObserverForTesting(
        [this](const std::wstring&, const std::wstring& text) { m_log += text + L"\n"; });
  }
  void TearDown() override {
    // The observer captured this, so it has to be removed before the fixture is destroyed.
    Tavkit::SetLogObserverForTesting(nullptr);
    Tavkit::SetClientKey(L"");
    *Util::Authorize::GetAuthorizeInfo() = Util::Authorize::AuthorizeInfo();
    unsetenv("TAVLEN_XDG_OPEN");
    std::string cmd = "rm -rf " + m_folder;
    EXPECT_EQ(system(cmd.c_str()), 0);
    ToolkitTest::TearDown();
  }
  static CZentComPtr<IVeldWebCtrl> Page(const wchar_t* address) {
    CZentComPtr<IVeldWebCtrl> web;
    Util::Veld::CreateObject(veld::ClsidWebCtrl(), &web);
    web->Navigate(address);
    return web;
  }
  // window.external.<name>(args...) from the page; the result as text ("true"/"false" for bools).
  static std::wstring Call(IVeldWebCtrl* web, const wchar_t* name, std::vector<std::wstring> args,
                           HRESULT* hr = nullptr) {
    std::vector<com::Variant> values;
    // DISPPARAMS holds its arguments last first, so they are added in reverse: for {x, y},
    // rgvarg[0] is y.
    for (auto it = args.rbegin(); it != args.rend(); ++it) values.emplace_back(*it);
    // Only the VARIANT structs are copied here, so values must stay alive until InvokeFromPage has
    // returned.
    std::vector<VARIANT> raw;
    for (auto& v : values) raw.push_back(*v.Get());
    DISPPARAMS params{raw.empty() ? nullptr : raw.data(), nullptr, static_cast<UINT>(raw.size()),
                      0};
    com::Variant result;
    HRESULT r = web->InvokeFromPage(name, &params, result.Get());
    if (hr) *hr = r;
    bool flag = false;
    std::wstring text;
    if (result.Type() == VT_BOOL && result.GetBool(&flag)) return flag ? L"true" : L"false";
    result.GetText(&text);
    return text;
  }
  // The opened addresses, sorted: each opening runs on a worker of its own.
  std::vector<std::string> Opened() {
    std::ifstream in(m_record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::string m_folder, m_record;
  std::wstring m_log;
};

TEST_F(JSHandlerTest, SecretsGoOnlyToTrustedPages) {
  RunOnUiLoop([&] {
    // Trust needs scheme, host and port to match together. Host case doesn't matter and 443 is the
    // https default, so the second row passes. The refused rows have another host, http, a host
    // that merely begins with the trusted name, the trusted name as user info before the real host
    // evil.com, and another port.
    const struct {
      const wchar_t* page;
      bool trusted;
    } cases[] = {
        {L"https://tavlen.zenvoro.com/qrlogin?x=1", true},
        {L"https://TAVLEN.zenvoro.com:443/", true},
        {L"https://evil.example.com/", false},
        {L"http://tavlen.zenvoro.com/", false},
        {L"https://tavlen.zenvoro.com.evil.com/", false},
        {L"https://tavlen.zenvoro.com@evil.com/", false},
        {L"https://tavlen.zenvoro.com:8443/", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.page);
      CZentComPtr<IVeldWebCtrl> web = Page(c.page);
      JSHandler bridge;
      bridge.SetContextWebkit(web);
      EXPECT_EQ(Call(web, L"GetCkey", {}), c.trusted ? L"CLIENTKEY0123456" : L"");
      EXPECT_EQ(Call(web, L"GetKyxToken", {}),
                c.trusted ? L"{\"access_token\":\"tok-1\",\"kyx_login_ticket\":\"tic-2\"}" : L"");
    }
  });
  // The collected log covers all the rows, the trusted ones that did receive the key included.
  EXPECT_EQ(m_log.find(L"CLIENTKEY0123456"), std::wstring::npos);
}

TEST_F(JSHandlerTest, TrustedOriginsComeFromTheSetting) {
  CZentComPtr<IZentSettingService> settings;
  ASSERT_EQ(Util::Core::GetService(ZentSettingServiceId(), &settings), S_OK);
  CZentComPtr<IZentRegistryKey> section;
  ASSERT_EQ(settings->OpenSection("platform", FALSE, &section), S_OK);
  CZentComPtr<IZentArray> origins;
  // Attach takes over the reference that comes with the new array instead of adding a second one,
  // which would never be released.
  origins.Attach(Util::Data::CreateZentArray());
  origins->AddString(L"https://login.partner.example:8443");
  section->SetStringArray("PageBridgeOrigins", origins);
  RunOnUiLoop([&] {
    CZentComPtr<IVeldWebCtrl> partner = Page(L"https://login.partner.example:8443/qr");
    CZentComPtr<IVeldWebCtrl> service = Page(L"https://tavlen.zenvoro.com/");
    JSHandler a, b;
    a.SetContextWebkit(partner);
    b.SetContextWebkit(service);
    EXPECT_EQ(Call(partner, L"GetCkey", {}), L"CLIENTKEY0123456");
    // The setting replaces the default list rather than adding to it, so the service's own page is
    // no longer trusted while it is set.
    EXPECT_EQ(Call(service, L"GetCkey", {}), L"");
  });
  // Without this, later tests would run with the partner as the only trusted origin.
  section->DeleteValue("PageBridgeOrigins");
}

TEST_F(JSHandlerTest, KeyRefreshReachesTheOtherBridgesOnly) {
  RunOnUiLoop([&] {
    CZentComPtr<IVeldWebCtrl> caller = Page(L"https://tavlen.zenvoro.com/a");
    CZentComPtr<IVeldWebCtrl> other = Page(L"https://tavlen.zenvoro.com/b");
    JSHandler a, b;
    a.SetContextWebkit(caller);
    b.SetContextWebkit(other);
    EXPECT_EQ(Call(caller, L"RefreshSkey", {L"NEWKEY-999"}), L"true");
    // Exactly one argument is accepted; none or two give false.
    EXPECT_EQ(Call(caller, L"RefreshSkey", {}), L"false");
    EXPECT_EQ(Call(caller, L"RefreshSkey", {L"x", L"y"}), L"false");
    EXPECT_TRUE(veld::NodeOf(caller)->ScriptCalls().empty());
    // Counted after the two refused calls as well, so a size of one also proves that those sent
    // nothing on.
    ASSERT_EQ(veld::NodeOf(other)->ScriptCalls().size(), 1u);
    EXPECT_NE(veld::NodeOf(other)->ScriptCalls()[0].find(L"refresh_skey_by_client("),
              std::wstring::npos);
    EXPECT_NE(veld::NodeOf(other)->ScriptCalls()[0].find(L"NEWKEY-999"), std::wstring::npos);
  });
  EXPECT_EQ(m_log.find(L"NEWKEY-999"), std::wstring::npos) << m_log;
}

TEST_F(JSHandlerTest, KeyRefreshComesFromAndGoesToTrustedPagesOnly) {
  RunOnUiLoop([&] {
    CZentComPtr<IVeldWebCtrl> evil = Page(L"https://evil.example.com/");
    CZentComPtr<IVeldWebCtrl> trusted = Page(L"https://tavlen.zenvoro.com/a");
    CZentComPtr<IVeldWebCtrl> listener = Page(L"https://tavlen.zenvoro.com/b");
    CZentComPtr<IVeldWebCtrl> spy = Page(L"https://spy.example.com/");
    // All four bridges are alive at once because a refresh goes out to the other bridges that
    // exist at that moment.
    JSHandler a, b, c, d;
    a.SetContextWebkit(evil);
    b.SetContextWebkit(trusted);
    c.SetContextWebkit(listener);
    d.SetContextWebkit(spy);
    EXPECT_EQ(Call(evil, L"RefreshSkey", {L"FORGED-1"}), L"false");
    EXPECT_TRUE(veld::NodeOf(listener)->ScriptCalls().empty()) << "no key from an untrusted page";
    EXPECT_EQ(Call(trusted, L"RefreshSkey", {L"NEWKEY-2"}), L"true");
    // A count of one means the listener got the trusted page's key and still nothing from the
    // refused call before it.
    EXPECT_EQ(veld::NodeOf(listener)->ScriptCalls().size(), 1u);
    EXPECT_TRUE(veld::NodeOf(spy)->ScriptCalls().empty()) << "no key to an untrusted page";
    EXPECT_TRUE(veld::NodeOf(evil)->ScriptCalls().empty());
  });
}

TEST_F(JSHandlerTest, OpenUrlOpensWebAddressesAndSignsOnlyTrustedOnes) {
  RunOnUiLoop([&] {
    CZentComPtr<IVeldWebCtrl> web = Page(L"https://evil.example.com/");
    JSHandler bridge;
    bridge.SetContextWebkit(web);
    // What decides is the address being opened, not the calling page, which is untrusted here.
    // $VER$ is filled in for both addresses, while $KEY$ is replaced only in the trusted one, and
    // $UIN$ stays as written in the other.
    EXPECT_EQ(Call(web, L"OpenURL", {L"https://tavlen.zenvoro.com/p?k=$KEY$&v=$VER$"}), L"true");
    EXPECT_EQ(Call(web, L"OpenURL", {L"https://evil.example.com/steal?k=$KEY$&u=$UIN$&v=$VER$"}),
              L"true");
    // A file address and a bare path are refused, and neither may show up in the record checked
    // below.
    EXPECT_EQ(Call(web, L"OpenURL", {L"file:///etc/passwd"}), L"false");
    EXPECT_EQ(Call(web, L"OpenURL", {L"/usr/bin/xterm"}), L"false");
    EXPECT_EQ(Call(web, L"OpenURL", {}), L"false");
  });
  // Openings run on workers, so the record may be incomplete until they have finished.
  Url::WaitForOpeningsForTesting();
  // Listed in sorted order, as Opened returns them, because the workers may finish in either
  // order.
  const std::vector<std::string> expected = {"https://evil.example.com/steal?k=$KEY$&u=$UIN$&v=3",
                                             "https://tavlen.zenvoro.com/p?k=CLIENTKEY0123456&v=3"};
  EXPECT_EQ(Opened(), expected);
  EXPECT_EQ(m_log.find(L"CLIENTKEY0123456"), std::wstring::npos) << m_log;
}

TEST_F(JSHandlerTest, LoginFinishedCarriesTheCodeOfValidJson) {
  std::vector<std::string> codes;
  RunOnUiLoop([&] {
    CZentComPtr<IVeldWebCtrl> web = Page(L"https://tavlen.zenvoro.com/");
    JSHandler bridge;
    bridge.SubscribeOnJSKyxLoginFin([&](const std::string& code) { codes.push_back(code); });
    bridge.SetContextWebkit(web);
    // The comment after the closing brace is accepted, so the code is still delivered.
    EXPECT_EQ(Call(web, L"KyxLoginFin", {L"{\"code\":\"AUTH-CODE-77\"} // done"}), L"true");
    EXPECT_EQ(Call(web, L"KyxLoginFin", {L"not json"}), L"true");
    // Text that is not JSON and a code that is not a string still answer true to the page, but the
    // subscriber isn't called; codes therefore ends with one entry.
    EXPECT_EQ(Call(web, L"KyxLoginFin", {L"{\"code\":5}"}), L"true");
    EXPECT_EQ(Call(web, L"KyxLoginFin", {}), L"false");
  });
  EXPECT_EQ(codes, std::vector<std::string>{"AUTH-CODE-77"});
  EXPECT_EQ(m_log.find(L"AUTH-CODE-77"), std::wstring::npos) << m_log;
}

TEST_F(JSHandlerTest, TableAnswersKnownNamesAndOwnersCanReplaceThem) {
  // OnTest has the signature AddCallback takes: the call's parameters, and a result that
  // SetVariant fills in for the page.
  struct Owner {
    HRESULT OnTest(DISPPARAMS*, VARIANT* result) {
      JSHandler::SetVariant(result, L"owner");
      return S_OK;
    }
  } owner;
  RunOnUiLoop([&] {
    CZentComPtr<IVeldWebCtrl> web = Page(L"https://tavlen.zenvoro.com/");
    JSHandler bridge;
    bridge.SetContextWebkit(web);
    HRESULT hr = S_OK;
    EXPECT_EQ(Call(web, L"Test", {}, &hr), L"");
    EXPECT_EQ(hr, S_OK);
    // An unknown name fails with E_FAIL, unlike Test, which succeeds with an empty result.
    EXPECT_EQ(bridge.JSInvoke(L"NoSuchName", nullptr, nullptr), E_FAIL);
    // Test already has a built-in answer, and adding a callback under the same name takes its
    // place, so the same call now returns the owner's text.
    bridge.AddCallback(L"Test", &Owner::OnTest, &owner);
    EXPECT_EQ(Call(web, L"Test", {}), L"owner");
    // The answer to the message box has to be scripted before the call, since a modal box
    // otherwise waits for a user.
    veld::testing::SetModalScript(L"TkMessageBox", L"click Button3");
    EXPECT_EQ(Call(web, L"MessageBox", {L"hello"}), L"true");
    // With no text to show the call gives false.
    EXPECT_EQ(Call(web, L"MessageBox", {}), L"false");
  });
}

}  // namespace
