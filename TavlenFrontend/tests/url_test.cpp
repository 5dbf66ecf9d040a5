// Address templates filled from the account, opened through the desktop's opener, logged masked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "TavlenFrontend/helpers/TkData.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "common/AccountFacts.h"
#include "platform/win/registry.h"

namespace {

// Gives each test a folder of its own, an account with fixed credentials and an opener script in
// place of the desktop's. Opened returns what that script received, and m_log collects the log
// lines, so a test can compare what was opened with what was logged.
class UrlTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/frontend_url_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    setenv("HOME", folder, 1);
    setenv("XDG_DATA_HOME", (m_folder + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder, 1);
    // The language behind the 2052 that the tests expect for $LANG$.
    setenv("LANG", "zh_CN.UTF-8", 1);
    m_record = m_folder + "/opened.txt";
    const std::string opener = m_folder + "/opener.sh";
    // The script appends each argument on a line of its own, so an address split into several
    // arguments would show as several lines. The unnamed stream closes the file at the end of the
    // statement, before the script can be run.
    std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << m_record
                          << "'; done\n";
    chmod(opener.c_str(), 0700);
    setenv("TAVLEN_XDG_OPEN", opener.c_str(), 1);
    // Twelve digits do not fit in 32 bits, so a narrowed account number would show in the filled
    // address.
    Util::Contact::SetSelfUin(123456789012LL);
    Util::Contact::SetLoginType(LoginType::TavLoginMessenger);
    Tavkit::SetClientKey(L"0011223344556677");
    auto* info = Util::Authorize::GetAuthorizeInfo();
    info->access_token = "ACCESS-TOKEN-1";
    info->credential2 = "OPEN-ID-1";
    info->ticket = "TICKET-XYZ";
    info->app_id = "appid7";
    info->reserved = 9;
    // The observer holds a pointer to this fixture, so TearDown removes it first.
    Tavkit::SetLogObserverForTesting(
        [this](const std::wstring&, const std::wstring& text) { m_log += text + L"\n"; });
  }
  void TearDown() override {
    Tavkit::SetLogObserverForTesting(nullptr);
    Tavkit::SetClientKey(L"");
    *Util::Authorize::GetAuthorizeInfo() = Util::Authorize::AuthorizeInfo();
    Util::Contact::SetLoginType(LoginType::TavLoginNone);
    unsetenv("TAVLEN_XDG_OPEN");
    std::string cmd = "rm -rf " + m_folder;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Empty when the opener was not started, since the record file then does not exist.
  std::string Opened() {
    std::ifstream in(m_record);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string m_folder;
  std::string m_record;
  std::wstring m_log;
};

TEST_F(UrlTest, LevelsFillTheirPlaceholders) {
  const wchar_t* templ =
      L"https://h/p?u=$UIN$&k=$KEY$&l=$LANG$&v=$VER$.$MINIVER$&y=$YOMO$&t=$token$";
  EXPECT_EQ(Url::AdjustUrl(L"", 15), L"about:blank");
  // The level is a set of bits that pick groups of placeholders: 0 leaves the template as it is,
  // 15 fills the account, key, language and version.
  EXPECT_EQ(Url::AdjustUrl(templ, 0), templ);
  EXPECT_EQ(Url::AdjustUrl(templ, 15),
            L"https://h/p?u=123456789012&k=0011223344556677&l=2052&v=3.0&y=123456789012&t=$token$");
  // Bit 4 alone fills the language and leaves the others standing as text.
  EXPECT_EQ(Url::AdjustUrl(templ, 4),
            L"https://h/p?u=$UIN$&k=$KEY$&l=2052&v=$VER$.$MINIVER$&y=$YOMO$&t=$token$");
  Util::Contact::SetLoginType(LoginType::TavLoginChat);
  // The token placeholders need the chat login: with the messenger login above, $token$ stayed
  // even at level 15. $KEY$ stays here, and $type$ is filled from the reserved field, 9.
  EXPECT_EQ(Url::AdjustUrl(L"$KEY$|$token$|$openid$|$ticket$|$appid$|$type$", 1),
            L"$KEY$|ACCESS-TOKEN-1|OPEN-ID-1|TICKET-XYZ|appid7|9");
}

TEST_F(UrlTest, FragmentsAndTemplatesFollowTheLogin) {
  CZentStringW text;
  // Both fragments end in "&", so a further parameter can be appended directly.
  Url::GetSign(text);
  EXPECT_EQ(text, L"clientuin=123456789012&clientkey=0011223344556677&");
  Url::GetVersionAndUin(text);
  EXPECT_EQ(text, L"version=3&miniversion=0&uin=123456789012&");
  EXPECT_EQ(Url::LoadURLString(L"URL_RemoveLimited").Left(8), L"https://");
  Util::Contact::SetLoginType(LoginType::TavLoginChat);
  // With the chat login the name is looked up with _KYX added. No such text is loaded here, so the
  // marker for a missing text comes back and shows the name that was tried.
  EXPECT_EQ(Url::LoadURLString(L"URL_RemoveLimited"),
            ZentText::MissingText(L"URL_RemoveLimited_KYX"));
}

TEST_F(UrlTest, OpenHandsTheFilledAddressToTheOpenerAsOneArgument) {
  // The space, the semicolon and $(id) would be split or run by a shell. The single unchanged line
  // in the record shows that none sits between.
  Url::OpenUrl(L"https://h/p?k=$KEY$&x=a b;$(id)", 15);
  // The opening runs in the background, so the record can be read only after this wait.
  Url::WaitForOpeningsForTesting();
  EXPECT_EQ(Opened(), "https://h/p?k=0011223344556677&x=a b;$(id)\n");
  EXPECT_EQ(m_log.find(L"0011223344556677"), std::wstring::npos) << m_log;
  EXPECT_NE(m_log.find(L"OpenUrlWithDefault strUrl = https://h/p?k=***&x=***"), std::wstring::npos)
      << m_log;
}

TEST_F(UrlTest, OnlyAbsoluteWebAddressesAreOpened) {
  // A program that really exists and can be run, so its refusal is due to the form of the address
  // and not to a missing file.
  const std::string program = m_folder + "/opener.sh";
  for (const std::wstring& address :
       {Util::Convert::Utf8ToWS(program).Std(), std::wstring(L"file:///etc/passwd"),
        std::wstring(L"-e http://x"), std::wstring(L"javascript:alert(1)"),
        std::wstring(L"http:///path"), std::wstring(L"")}) {
    EXPECT_FALSE(Url::IsOpenableAddress(address)) << address;
    Url::OpenUrl(address.c_str(), 0);
  }
  Url::WaitForOpeningsForTesting();
  EXPECT_EQ(Opened(), "");
  // The scheme is compared without regard to case.
  EXPECT_TRUE(Url::IsOpenableAddress(L"HTTPS://h"));
  // The client's own scheme is accepted besides the web ones.
  EXPECT_TRUE(Url::IsOpenableAddress(L"zenvoro://open"));
  EXPECT_EQ(Url::OpenUrlByIE(L"http://h/$UIN$", 8), 1);
}

TEST_F(UrlTest, DefaultBrowserKindFollowsTheHttpHandler) {
  // No handler has been registered yet, and that counts as an ordinary browser, not a missing one.
  EXPECT_EQ(Url::GetDefaultBrowserKind(), Url::kBrowserOther);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"http\\shell\\open\\Command", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  auto setCommand = [&](const std::wstring& command) {
    // The null name sets the key's default value. The size is in bytes and includes the
    // terminating zero, as REG_SZ requires.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  };
  const std::wstring program = Util::Convert::Utf8ToWS(m_folder + "/opener.sh").Std();
  // An unquoted command: the program ends at the first space, and that file exists.
  setCommand(program + L" --new %1");
  EXPECT_EQ(Url::GetDefaultBrowserKind(), Url::kBrowserOther);
  // The quotes keep the space inside the path; the file does not exist, which gives the missing
  // kind.
  setCommand(L"\"/no such/browser\" %1");
  EXPECT_EQ(Url::GetDefaultBrowserKind(), Url::kBrowserMissing);
  // Recognised by the name iexplore.exe; the test creates no such file.
  setCommand(L"/usr/bin/iexplore.exe %1");
  EXPECT_EQ(Url::GetDefaultBrowserKind(), Url::kBrowserSystem);
  RegCloseKey(key);
  CZentStringW quoted;
  Url::QuoteIfNeeded(L"a b", quoted);
  EXPECT_EQ(quoted, L"\"a b\"");
  // Text that already has its quotes is left alone, so a second call does not double them.
  Url::QuoteIfNeeded(L"\"a b\"", quoted);
  EXPECT_EQ(quoted, L"\"a b\"");
}

TEST(UrlMaskTest, MaskKeepsTheAddressShapeAndHidesCredentials) {
  // The client key is masked in the path too, where no parameter name marks it, so it has to be
  // known before the call.
  Tavkit::SetClientKey(L"SECRETKEY123");
  // Names stay and values go, even the empty one of y. The bare z has no "=" to tell name from
  // value, so it is masked whole, and the fragment is treated like the query.
  EXPECT_EQ(Tavkit::MaskUrlForLog(L"https://h/a/SECRETKEY123/b?x=1&y=&z#f=2"),
            L"https://h/a/***/b?x=***&y=***&***#f=***");
  EXPECT_EQ(Tavkit::MaskUrlForLog(L"https://h/p"), L"https://h/p");
  // Only the length is kept, enough to tell in a log whether a secret was present.
  EXPECT_EQ(Tavkit::MaskSecretForLog(L"abcdef"), L"***(6)");
  EXPECT_EQ(Tavkit::MaskSecretForLog(L""), L"(0)");
  Tavkit::SetClientKey(L"");
}

}  // namespace
