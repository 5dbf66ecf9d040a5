#pragma once
// CAvatarLogin: the fast-login list of the login panel.  It fills the panel's container with at
// most two items (avatar, name, normal and hover rings) for the accounts signed in to the
// messenger on this computer, pages one account at a time, shows each account's round picture
// from the cache or downloads it (AvatarDownload.h), and reports the clicked account's index.
//
//   auto list = boost::make_shared<CAvatarLogin>();
//   list->SetContainer(stack);  list->SetAccounts(accounts);  list->Build();
//   list->SubscribeOnUserSelected([](unsigned index) { ... });
//
// UI thread only.
#include <memory>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/login/MgrSSOLogin.h"
#include "TavlenFrontend/loginui/AvatarDownload.h"
#include "platform/veld/VeldEvents.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CAvatarLogin {
 public:
  typedef boost::signals2::signal<void(unsigned)> UserSelectedSignal;

  CAvatarLogin();
  ~CAvatarLogin();
  CAvatarLogin(const CAvatarLogin&) = delete;
  CAvatarLogin& operator=(const CAvatarLogin&) = delete;

  // Empties the container (it stays in place).
  void SetContainer(IVeldElement* container);
  void SetAccounts(const std::vector<tagYomoAccountItem>& accounts);
  void Build();
  // Page by one account; true when more lie in that direction.
  bool ShowPrevious();
  bool ShowNext();
  boost::signals2::connection SubscribeOnUserSelected(const UserSelectedSignal::slot_type& slot);
  int FirstIndex() const { return m_first; }

  LRESULT OnMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                    BOOL& handled);

 private:
  void Rebind();
  void FillItem(IVeldElement* item, size_t index);
  void SetAvatar(const CZentStringW& account, IVeldImage* image);

  CZentComPtr<IVeldElement> m_container;
  veld::CVeldMessageListener<CAvatarLogin> m_listener;
  std::vector<tagYomoAccountItem> m_accounts;
  UserSelectedSignal m_selected;
  int m_first = 0;
  std::vector<std::unique_ptr<CAvatarHttpDownload>> m_downloads;
};

}  // namespace GUI
}  // namespace VurUrar
