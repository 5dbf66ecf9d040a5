// The sign-in windows' calls into the login manager and the second-password manager.
#include "TavlenFrontend/loginui/LoginPanelLink.h"

#include "TavlenFrontend/login/DiskLoginMgr.h"
#include "TavlenFrontend/login/Verify2ndPswMgr.h"

namespace VurUrar {
namespace GUI {

namespace {

// Forwards each call to its manager and keeps no state. The singleton is looked up again on each
// call, so a manager that appears or goes away between two calls is taken into account without a
// stale pointer.
class CManagersLink : public ILoginPanelLink {
 public:
  // The list is cleared before the lookup, so without a manager the caller gets an empty list
  // rather than its old entries.
  void GetPVAList(std::vector<tagYomoAccountItem>& accounts) override {
    accounts.clear();
    if (auto* m = Mgr()) m->GetPVAList(accounts);
  }
  void GetLoginAccList(std::vector<tagYomoAccountItem>& accounts) override {
    accounts.clear();
    if (auto* m = Mgr()) m->GetLoginAccList(accounts);
  }
  CZentStringW GetLoginAccount() override {
    auto* m = Mgr();
    return m ? m->GetLoginAccount() : CZentStringW();
  }
  void LoginAccount(const CZentStringW& account) override {
    if (auto* m = Mgr()) m->LoginAccount(account);
  }
  // 0 also stands for a missing manager; OnLoginClick then goes on with the typed password.
  int LoginByRememberedPassword(unsigned long uin, int flag) override {
    auto* m = Mgr();
    return m ? m->LoginByRememberedPassword(uin, flag) : 0;
  }
  void LoginWithPwd(const CZentStringW& account, const unsigned char* digest16) override {
    if (auto* m = Mgr()) m->LoginWithPwd(account, digest16);
  }
  void LoginWithQRC(const CZentStringW& account, CZentComPtr<IZentSSOBuffer>& ticket) override {
    if (auto* m = Mgr()) m->LoginWithQRC(account, ticket);
  }
  void SetRememberPwd(int value) override {
    if (auto* m = Mgr()) m->SetRememberPwd(value);
  }
  void SetAutoLogin(int value) override {
    if (auto* m = Mgr()) m->SetAutoLogin(value);
  }
  void DeleteAccount(unsigned long uin) override {
    if (auto* m = Mgr()) m->DeleteAccount(uin);
  }
  void ClearLoginAccount() override {
    if (auto* m = Mgr()) m->ClearLoginAccount();
  }
  // Without a manager the connection is a default one; disconnecting it later is harmless, so the
  // caller need not tell the cases apart.
  boost::signals2::connection SubscribeOnSSOPVAUpdate(std::function<void()> slot) override {
    auto* m = Mgr();
    return m ? m->SubscribeOnSSOPVAUpdate(slot, 0) : boost::signals2::connection();
  }
  int IsUpdatePVA() override {
    auto* m = Mgr();
    return m ? m->IsUpdatePVA() : 0;
  }
  void ResetUpdatePVA() override {
    if (auto* m = Mgr()) m->ResetUpdatePVA();
  }
  int ReLoginWhenUpdateTGTError() override {
    auto* m = Mgr();
    return m ? m->ReLoginWhenUpdateTGTError() : 0;
  }
  void DoQuitOmbrix() override {
    if (auto* m = Mgr()) m->DoQuitOmbrix();
  }
  // True means that the digest was handed to the manager, not that the password is right; the
  // manager's own answer is not passed on here.
  bool Verify2ndPswValid(const unsigned char* digest, int length) override {
    auto* m = CVerify2ndPswMgr::GetSingletonPtr();
    if (!m) return false;
    m->Verify2ndPswValid(digest, length);
    return true;
  }

 private:
  static CDiskLoginMgr* Mgr() { return CDiskLoginMgr::GetSingletonPtr(); }
};

CManagersLink g_managers;
ILoginPanelLink* g_link = nullptr;

}  // namespace

// The choice is made on each call, so a replaced link takes effect at once for code that asks
// again instead of keeping the reference.
ILoginPanelLink& LoginLink() { return g_link ? *g_link : g_managers; }

// The pointer is stored as it is, so the object has to stay alive until another link or null is
// set.
void SetLoginLinkForTesting(ILoginPanelLink* link) { g_link = link; }

}  // namespace GUI
}  // namespace VurUrar
