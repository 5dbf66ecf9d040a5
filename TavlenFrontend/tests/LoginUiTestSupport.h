#pragma once
// What the sign-in windows' tests share: steps on a UI loop that wait (by loop turns, never by
// time) for a condition, and a login manager stand-in that records what the windows ask of it.
#include <functional>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "FrontendTestSupport.h"
#include "TavlenFrontend/SourcePaths.h"
#include "TavlenFrontend/loginui/LoginPanelLink.h"

namespace loginuitest {

// The library's own pictures as "platformtheme:".
inline void MountTheme() {
  const std::string theme = TAVLEN_FRONTEND_THEME;
  FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(theme.begin(), theme.end()).c_str(),
                    L"platformtheme:");
}

struct Step {
  std::function<void()> act;
  std::function<bool()> until;  // null: go on at the next turn
};

// Runs the steps on a UI loop of this thread; a condition that still fails after many turns
// fails the test instead of hanging it.  The bound is far above what the toolkit's own short
// timers take in the fastest build (a protected field joins its window on a 50 ms timer, some
// 5,000 turns of an optimised build).
inline void RunSteps(std::vector<Step> steps) {
  struct Runner : VurUrar::CTask {
    std::vector<Step>* steps;
    size_t index = 0;
    bool acted = false;
    int turns = 0;
    void Run() override {
      VurUrar::CMessageLoop* loop = VurUrar::CMessageLoop::Current();
      if (index >= steps->size()) {
        loop->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
        return;
      }
      Step& s = (*steps)[index];
      auto* next = new Runner(*this);
      if (!acted) {
        if (s.act) s.act();
        next->acted = true;
        next->turns = 0;
      }
      if (!s.until || s.until()) {
        next->index++;
        next->acted = false;
      } else if (++next->turns > 500000) {
        ADD_FAILURE() << "step " << index << " never got its condition";
        next->index = steps->size();
      }
      loop->PostTask(next, 0);
    }
  };
  VurUrar::CMessageLoopUI loop;
  auto* first = new Runner;
  first->steps = &steps;
  loop.PostTask(first, 0);
  loop.Run();
}

// Records the windows' calls; answers from its fields.
class FakeLoginLink : public VurUrar::GUI::ILoginPanelLink {
 public:
  FakeLoginLink() { VurUrar::GUI::SetLoginLinkForTesting(this); }
  ~FakeLoginLink() override { VurUrar::GUI::SetLoginLinkForTesting(nullptr); }

  void GetPVAList(std::vector<VurUrar::GUI::tagYomoAccountItem>& a) override { a = pva; }
  void GetLoginAccList(std::vector<VurUrar::GUI::tagYomoAccountItem>& a) override {
    a = remembered;
  }
  CZentStringW GetLoginAccount() override { return lastAccount; }
  void LoginAccount(const CZentStringW& account) override {
    calls.push_back(L"LoginAccount " + account.Std());
  }
  int LoginByRememberedPassword(unsigned long uin, int flag) override {
    calls.push_back(L"LoginByRememberedPassword " + std::to_wstring(uin));
    return rememberedAnswer;
  }
  void LoginWithPwd(const CZentStringW& account, const unsigned char* digest16) override {
    calls.push_back(L"LoginWithPwd " + account.Std());
    digest.assign(reinterpret_cast<const char*>(digest16), 16);
  }
  void LoginWithQRC(const CZentStringW& account, CZentComPtr<IZentSSOBuffer>& ticket) override {
    calls.push_back(L"LoginWithQRC " + account.Std());
    qrTicket = ticket;
  }
  void SetRememberPwd(int v) override { rememberPwd = v; }
  void SetAutoLogin(int v) override { autoLogin = v; }
  void DeleteAccount(unsigned long uin) override {
    calls.push_back(L"DeleteAccount " + std::to_wstring(uin));
  }
  void ClearLoginAccount() override { calls.push_back(L"ClearLoginAccount"); }
  boost::signals2::connection SubscribeOnSSOPVAUpdate(std::function<void()> slot) override {
    return pvaUpdate.connect(slot);
  }
  int IsUpdatePVA() override { return updatePva; }
  void ResetUpdatePVA() override { updatePva = 0; }
  int ReLoginWhenUpdateTGTError() override {
    calls.push_back(L"ReLoginWhenUpdateTGTError");
    return 1;
  }
  void DoQuitOmbrix() override { calls.push_back(L"DoQuitOmbrix"); }
  bool Verify2ndPswValid(const unsigned char* d, int length) override {
    calls.push_back(L"Verify2ndPswValid " + std::to_wstring(length));
    verified.assign(reinterpret_cast<const char*>(d), static_cast<size_t>(length));
    return true;
  }

  std::vector<VurUrar::GUI::tagYomoAccountItem> pva, remembered;
  CZentStringW lastAccount;
  int rememberedAnswer = 1;
  int rememberPwd = -1, autoLogin = -1, updatePva = 0;
  std::vector<std::wstring> calls;
  std::string digest, verified;
  CZentComPtr<IZentSSOBuffer> qrTicket;
  boost::signals2::signal<void()> pvaUpdate;
};

inline VurUrar::GUI::tagYomoAccountItem Account(uint32_t uin, const wchar_t* account,
                                                const wchar_t* nickname, int saved = 0,
                                                int autoLogin = 0) {
  VurUrar::GUI::tagYomoAccountItem item;
  item.uin = uin;
  item.account = account;
  item.nickname = nickname;
  item.savedPassword = saved;
  item.autoLogin = autoLogin;
  return item;
}

inline std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace loginuitest
