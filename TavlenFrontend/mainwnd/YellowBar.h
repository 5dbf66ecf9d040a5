#pragma once
// The notice strip of the main window: shows the first active entry of YellowBarData.h (text,
// icon, link, close button), refreshes every hour and on the delegate's user-configuration and
// activity-notion replies, opens the entry's page and reports showing and clicks.
//
//   auto bar = std::make_shared<CYellowBar>();
//   bar->Create(mainRoot, 0);                 // "MainFrame.xml|YellowBar" inside the window
//   bar->SetShownCallback([](int shown) { ... });
//   bar->RefreshContent(1053);                // an error-code notice joins and shows
//
// UI thread only.
#include <functional>

#include <boost/signals2/connection.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentTimer.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CYellowBar {
 public:
  static constexpr UINT kRefreshTimer = 1001;
  static constexpr UINT kRefreshPeriodMs = 3600000;

  CYellowBar();
  ~CYellowBar();
  CYellowBar(const CYellowBar&) = delete;
  CYellowBar& operator=(const CYellowBar&) = delete;

  int Create(IVeldElement* parent, int reserved);
  void SetShownCallback(std::function<void(int)> callback);
  void RefreshContent(int id);
  bool IsShowing() const;
  bool IsVisible() const { return IsShowing(); }
  IVeldElement* Root() const { return m_root; }

  void OnJumpClick();
  void OnCloseClick();
  void OnTimer(UINT id);

 private:
  CZentComPtr<IVeldElement> m_root, m_icon, m_text, m_link, m_close;
  std::function<void(int)> m_shown;
  veld::CVeldEventListenerHelper<CYellowBar> m_events{this};
  CZentTimerCallback<CYellowBar> m_timer{this};
  boost::signals2::scoped_connection m_notion;
  boost::signals2::scoped_connection m_userConfig;
};

}  // namespace GUI
}  // namespace VurUrar
