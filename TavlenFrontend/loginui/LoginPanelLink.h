#pragma once
// What the sign-in windows ask of the login manager (login/DiskLoginMgr.h) and of the
// second-password manager (login/Verify2ndPswMgr.h), in one place, so that their tests can put
// a recording stand-in there.  By default every call goes to the process's managers; without
// one a call does nothing and answers 0 or an empty list.
//
//   LoginLink().LoginWithPwd(account, digest16);
//
// UI thread only.
#include <functional>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/login/MgrSSOLogin.h"
#include "platform/gatewise/GatewiseData.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT ILoginPanelLink {
 public:
  virtual ~ILoginPanelLink() = default;
  virtual void GetPVAList(std::vector<tagYomoAccountItem>& accounts) = 0;
  virtual void GetLoginAccList(std::vector<tagYomoAccountItem>& accounts) = 0;
  virtual CZentStringW GetLoginAccount() = 0;
  virtual void LoginAccount(const CZentStringW& account) = 0;
  virtual int LoginByRememberedPassword(unsigned long uin, int flag) = 0;
  virtual void LoginWithPwd(const CZentStringW& account, const unsigned char* digest16) = 0;
  virtual void LoginWithQRC(const CZentStringW& account, CZentComPtr<IZentSSOBuffer>& ticket) = 0;
  virtual void SetRememberPwd(int value) = 0;
  virtual void SetAutoLogin(int value) = 0;
  virtual void DeleteAccount(unsigned long uin) = 0;
  virtual void ClearLoginAccount() = 0;
  virtual boost::signals2::connection SubscribeOnSSOPVAUpdate(std::function<void()> slot) = 0;
  virtual int IsUpdatePVA() = 0;
  virtual void ResetUpdatePVA() = 0;
  virtual int ReLoginWhenUpdateTGTError() = 0;
  virtual void DoQuitOmbrix() = 0;
  // False when there is no second-password manager (nothing was sent).
  virtual bool Verify2ndPswValid(const unsigned char* digest, int length) = 0;
};

// The link in use.
TAVLEN_FRONTEND_EXPORT ILoginPanelLink& LoginLink();
// Tests put their own (not owned); null restores the managers.
TAVLEN_FRONTEND_EXPORT void SetLoginLinkForTesting(ILoginPanelLink* link);

}  // namespace GUI
}  // namespace VurUrar
