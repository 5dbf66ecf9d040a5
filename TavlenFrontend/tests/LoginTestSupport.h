#pragma once
// What the sign-in tests share: the second-password panel as the login manager sees it.
#include <vector>

#include "TavlenFrontend/login/LoginViews.h"
#include "TavlenFrontend/src/DiskViewMgr.h"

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
  std::vector<int> shows, lastResults, errors;
  bool visible = false;
};

}  // namespace logintest
