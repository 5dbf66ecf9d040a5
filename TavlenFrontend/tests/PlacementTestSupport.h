#pragma once
// What the tests of window placement share: screens of a given size, a check that a rectangle
// lies inside an area, and a stand-in for the main window that other windows open over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TavlenFrontend/src/ViewVeld.h"
#include "platform/veld/VeldScreen.h"
#include "platform/veld/VeldUtil.h"

namespace frontendtest {

// One screen of width x height whose desktop panel takes `panel` pixels at the bottom (at the
// top when panelOnTop).
struct TestScreen {
  LONG width, height, panel;
  bool panelOnTop;
  RECT Available() const {
    return RECT{0, panelOnTop ? panel : 0, width, height - (panelOnTop ? 0 : panel)};
  }
  std::string Name() const { return std::to_string(width) + "x" + std::to_string(height); }
  void Use() const {
    const veld::ScreenArea area{RECT{0, 0, width, height}, Available()};
    veld::SetScreenSource([area] { return std::vector<veld::ScreenArea>{area}; });
  }
};

inline const std::vector<TestScreen>& TestScreens() {
  static const std::vector<TestScreen> screens{
      {1000, 700, 40, false}, {1600, 1000, 0, false}, {1920, 1080, 32, true}};
  return screens;
}

inline ::testing::AssertionResult InsideArea(const RECT& r, const RECT& area) {
  if (r.left >= area.left && r.top >= area.top && r.right <= area.right && r.bottom <= area.bottom)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ") leaves ("
         << area.left << "," << area.top << "," << area.right << "," << area.bottom << ")";
}

// The main window's layout as a view of the main window's id, for windows that open over it.
class MainWindowStandIn : public VurUrar::GUI::CVeldView {
 public:
  MainWindowStandIn() : CVeldView(L"MainWindow@VurUrarMain") {}
  ~MainWindowStandIn() override {
    if (m_root) m_root->Destroy();
  }
  void CreateInternal(void*) override {
    Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:MainFrame.xml|SyncMainWnd", &m_root);
  }
  void GetRootElement(IVeldElement** root) override {
    if (m_root) m_root.CopyTo(root);
  }
  void MoveTo(LONG x, LONG y) {
    const RECT r{x, y, x + 420, y + 600};
    if (m_root) m_root->SetRect(&r);
  }

 private:
  CZentComPtr<IVeldElement> m_root;
};

}  // namespace frontendtest
