#pragma once
// What the sign-in tests share: the second-password panel as the login manager sees it, and the
// chat app's page handing the login panel its result.
#include <string>
#include <vector>

#include "TavlenFrontend/login/LoginViews.h"
#include "TavlenFrontend/loginui/LoginViewPanel.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "platform/com/oleauto.h"

namespace logintest {

class FakeSecondPanel : public VurUrar::GUI::CDiskView, public VurUrar::GUI::ISecondPasswordPanel {
 public:
  FakeSecondPanel() : CDiskView(L"LoginView@Query2ndPwdPanel") {}
  void Show(int command) override {
    shows.push_back(command);
    visible = command != 0;
  }
  void CreateInternal(void*) override {}
  void OnCreated() override {}
  void SetLastResult(int result) override { lastResults.push_back(result); }
  bool IsPanelVisible() override { return visible; }
  void OnVerifyError(int value) override { errors.push_back(value); }
  void OnClose() override { ++closes; }
  std::vector<int> shows, lastResults, errors;
  int closes = 0;
  bool visible = false;
};

// The chat app's page, in the shown login panel, calls the bridge's "KyxLoginFin" with its
// result text: S_OK when the panel and its page are there and took the call.
inline HRESULT ChatAppPageFinishes(VurUrar::GUI::CDiskViewMgr* views, const std::wstring& result) {
  auto* panel = dynamic_cast<VurUrar::GUI::CLoginViewPanel*>(
      views->FindView(L"LoginPanel@LoginViewPanel").get());
  if (!panel) return E_FAIL;
  CZentComPtr<IVeldElement> root;
  panel->GetRootElement(&root);
  CZentComPtr<IVeldWebCtrl> web;
  if (root)
    root->GetChildByName(L"KyxCodeLoginWebkit", __uuidof(IVeldWebCtrl),
                         reinterpret_cast<void**>(&web));
  if (!web) return E_FAIL;
  com::Variant argument(result);
  DISPPARAMS params{argument.Get(), nullptr, 1, 0};
  com::Variant answer;
  return web->InvokeFromPage(L"KyxLoginFin", &params, answer.Get());
}

}  // namespace logintest
